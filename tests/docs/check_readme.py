#!/usr/bin/env python3
"""Checks README.md and docs/*.md against the tree they describe:

- no line is longer than 80 characters, but a line that is a URL alone;
- every relative link points to a file that exists;
- every scripts/NAME they mention exists and is executable;
- every purpose they give scripts/setup is one that it knows;
- every ```sh block parses with bash -n;
- every file under build/package/ that they name is one that scripts/package
  makes: the version from debian/changelog with this machine's release's
  suffix (scripts/release-tree), the packages from debian/control, the
  architecture from dpkg --print-architecture (a file named in full may
  name another of dpkg's architectures, or another release's build); a
  glob matches exactly one of those files, and the README names the main
  package.

Prints an "ok" or "FAIL" line for each check; exits 1 when one fails.

Usage: check_readme.py SOURCE_DIR
       check_readme.py --self-test SOURCE_DIR   (each check, on a copy of
       the tree with a fault put in, must fail; the copy without must pass)
"""
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

WIDTH = 80
LINK = re.compile(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)|^\s*\[[^\]]+\]:\s*(\S+)", re.M)
# A path from the top of the tree, or from ./ there (but not tests/scripts/).
SCRIPT = re.compile(r"(?<![\w./-])(?:\./)?scripts/([\w.-]*\w)")
PACKAGE_FILE = re.compile(r"(?<![\w./-])(?:\./)?build/package/([^\s`'\"()<>\[\]]*[\w*])")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
SETUP = re.compile(r"(?<![\w./-])(?:\./)?scripts/setup((?: [a-z0-9]+)+)")


def documents(source):
    return [source / "README.md"] + sorted((source / "docs").glob("*.md"))


def line_lengths(source):
    for doc in documents(source):
        for number, line in enumerate(doc.read_text().splitlines(), 1):
            alone = line.strip().strip("<>")
            if len(line) > WIDTH and not (" " not in alone and "://" in alone):
                yield False, f"{doc.name}:{number}: {len(line)} characters, more than {WIDTH}"


def links(source):
    for doc in documents(source):
        for match in LINK.finditer(doc.read_text()):
            target = (match.group(1) or match.group(2)).split("#")[0]
            if not target or re.match(r"[a-zA-Z][\w+.-]*:", target):
                continue
            path = doc.parent / target
            yield path.exists(), f"{doc.name}: link {target} -> {path.relative_to(source)}"


def scripts(source):
    named = set()
    for doc in documents(source):
        named |= {(doc.name, name) for name in SCRIPT.findall(doc.read_text())}
    for doc, name in sorted(named):
        path = source / "scripts" / name
        good = path.is_file() and os.access(path, os.X_OK)
        yield good, f"{doc}: scripts/{name} " + ("is executable" if good else "is missing or not executable")


def setup_purposes(source):
    """The purposes scripts/setup knows, as it lists them when given one it
    does not (it installs nothing then)."""
    run = subprocess.run(["bash", str(source / "scripts/setup"), "no-such-purpose"], capture_output=True, text=True)
    listed = re.search(r"\(purposes: ([^)]*)\)", run.stderr)
    known = set(listed.group(1).split()) if listed else set()
    yield bool(known), "scripts/setup lists its purposes" + (f": {' '.join(sorted(known))}" if known else
                                                               f": {run.stderr.strip()}")
    named = set()
    for doc in documents(source):
        for words in SETUP.findall(doc.read_text()):
            named |= {(doc.name, word) for word in words.split()}
    for doc, word in sorted(named):
        yield word in known, f"{doc}: scripts/setup {word} " + ("is a purpose" if word in known else
                                                               "is no purpose of scripts/setup")


def sh_blocks(source):
    for doc in documents(source):
        block, start, indent = None, 0, ""
        for number, line in enumerate(doc.read_text().splitlines(), 1):
            fence = FENCE.match(line)
            if block is None and fence and fence.group(2) == "sh":
                block, start, indent = [], number, fence.group(1)
            elif block is not None and fence and not fence.group(2):
                run = subprocess.run(["bash", "-n"], input="\n".join(block) + "\n",
                                     capture_output=True, text=True)
                yield run.returncode == 0, f"{doc.name}:{start}: sh block parses" + (
                    "" if run.returncode == 0 else f": {run.stderr.strip()}")
                block = None
            elif block is not None:
                block.append(line[len(indent):] if line.startswith(indent) else line)
        if block is not None:
            yield False, f"{doc.name}:{start}: sh block never closed"


def output(*command, cwd=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout


def package_files(source):
    """The files that scripts/package leaves in build/package/, for one
    architecture and one release's version: {(architecture, version):
    names}, the key of this machine's, and the main package's name."""
    version = output("dpkg-parsechangelog", "-l", str(source / "debian/changelog"), "-S", "Version").strip()
    version = version.split(":", 1)[-1]  # file names leave the epoch out
    # The source's version, also in a package build's copy of the tree,
    # which has its release's entry on top already.
    plain = re.sub(r"~deb\d+u\d+$", "", version)
    releases = dict(line.split() for line in output(str(source / "scripts/release-tree"), "--releases").splitlines())
    codename = output("sh", "-c", '. /etc/os-release && echo "${VERSION_CODENAME:-}"').strip()
    versions = {plain} | {f"{plain}~deb{number}u1" for number in releases.values()}
    here = f"{plain}~deb{releases[codename]}u1" if codename in releases else plain
    host = output("dpkg", "--print-architecture").strip()
    known = set(output("dpkg-architecture", "-L").split()) | {host}
    control = (source / "debian/control").read_text()
    source_name = re.search(r"^Source:\s*(\S+)", control, re.M).group(1)
    packages = re.findall(r"^Package:\s*(\S+)\s*\n(?:.+\n)*?Architecture:\s*(\S+)", control, re.M)

    def names(arch, version):
        files = {f"{source_name}_{version}_{arch}.changes", f"{source_name}_{version}_{arch}.buildinfo",
                 "build.log"}
        for package, architecture in packages:
            if architecture == "all":
                files.add(f"{package}_{version}_all.deb")
            else:
                files |= {f"{package}_{version}_{arch}.deb", f"{package}-dbgsym_{version}_{arch}.deb"}
        return files

    made = {(arch, version): names(arch, version) for arch in known for version in versions}
    return (host, here), made, f"{packages[0][0]}_{here}_{host}.deb"


def package_paths(source):
    made_there = "build/package" in (source / "scripts/package").read_text()
    yield made_there, "scripts/package leaves its files in build/package/"
    mine, made, main = package_files(source)
    readme = (source / "README.md").read_text()
    named = sorted(set(PACKAGE_FILE.findall(readme)))
    installs_main = False
    for name in named:
        if any(c in name for c in "*?["):
            matches = fnmatch.filter(sorted(made[mine]), name)
            good = len(matches) == 1
            installs_main |= matches == [main]
            yield good, f"README.md: build/package/{name} matches {', '.join(matches) or 'nothing'}" + (
                "" if good else ", not exactly one file")
        else:
            good = any(name in files for files in made.values())
            installs_main |= name == main
            yield good, f"README.md: build/package/{name} " + (
                "is made by scripts/package" if good else f"is not made by scripts/package "
                f"(it makes {', '.join(sorted(made[mine]))})")
    yield installs_main, f"README.md names {main}, the main package, under build/package/"


CHECKS = {"line lengths": line_lengths, "links": links, "scripts": scripts,
          "setup purposes": setup_purposes, "sh blocks": sh_blocks, "package files": package_paths}


def check(source, say=print):
    failed = []
    for title, function in CHECKS.items():
        for good, message in function(source):
            say(("ok   " if good else "FAIL ") + f"{title}: {message}")
            if not good:
                failed.append(title)
    return sorted(set(failed))


def self_test(source):
    """Each check on a copy of the tree with a fault of its own: the copy
    as it is passes, each fault fails its check and only that check."""
    readme = lambda t: t / "README.md"
    faults = [
        ("line lengths", "a long line", lambda t: append(readme(t), "word " * 17 + "\n")),
        ("links", "a link to no file", lambda t: append(t / "docs/development.md", "See [x](no-such-file.md).\n")),
        ("scripts", "a script not executable", lambda t: (t / "scripts/test").chmod(0o644)),
        ("scripts", "a script that is not there", lambda t: append(readme(t), "Run `scripts/nonesuch`.\n")),
        ("setup purposes", "a purpose that scripts/setup lacks",
         lambda t: append(t / "docs/development.md", "Run `scripts/setup run gui`.\n")),
        ("setup purposes", "a purpose gone from scripts/setup",
         lambda t: (t / "scripts/setup").write_text((t / "scripts/setup").read_text().replace(" bench)", ")"))),
        ("sh blocks", "a block that is not shell", lambda t: append(readme(t), "```sh\nif true; then echo\n```\n")),
        ("package files", "a glob for both packages", lambda t: append(readme(t), "`build/package/vireluce*.deb`\n")),
        ("package files", "a version never made", lambda t: append(readme(t), "`build/package/vireluce_0.0-0_amd64.deb`\n")),
        ("package files", "no install line",
         lambda t: readme(t).write_text(readme(t).read_text().replace("build/package/vireluce_", "build/vireluce_"))),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for number, (title, what, put_in) in enumerate([(None, "no fault", None), *faults]):
            tree = Path(scratch) / str(number)
            shutil.copytree(source, tree, symlinks=True, ignore=lambda folder, names: [
                name for name in names if Path(folder) == source and re.fullmatch(r"\.git|build|build-.*|obj-.*", name)])
            if put_in:
                put_in(tree)
            failed = check(tree, say=lambda line: line.startswith("FAIL") and print("    caught: " + line[5:]))
            good = failed == ([title] if title else [])
            print(("ok   " if good else "FAIL ") + f"self-test: {what}: failed checks {', '.join(failed) or 'none'}"
                  + ("" if good else f", where {title or 'none'} should"))
            failures += not good
    return failures


def append(path, text):
    with path.open("a") as file:
        file.write(text)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--self-test"]:
        sys.exit(1 if self_test(Path(args[1]).resolve()) else 0)
    if len(args) != 1:
        sys.exit(__doc__)
    sys.exit(1 if check(Path(args[0]).resolve()) else 0)


if __name__ == "__main__":
    main()
