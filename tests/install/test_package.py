#!/usr/bin/env python3
"""Builds the Debian packages from a copy of the source tree with
dpkg-buildpackage, as a maintainer would, and judges them as Debian and the
software centres do: the build draws no compiler warning; lintian on the
.changes reports nothing but the package's own overrides; the control data,
the documentation files and the icons are as Debian has them; the binaries
carry Debian's hardening, and their debug info is in the -dbgsym packages; the
packaged program runs; its desktop files and metainfo validate;
`appstreamcli compose` accepts the app with its icons. The packages are
installed, removed and purged in a scratch dpkg root (dpkg --root), which
leaves this machine's packages alone. The DMX and relay builds are in
packages of their own, vireluce-dmx and vireluce-relay, so that vireluce
alone pulls in neither OLA nor the USB libraries.

Reproducible: a second build, from a copy at another path (its folder named
otherwise too), with other file times, another umask, time zone and locale,
and without the build's tests, must give the same .deb files byte for byte.

The packages are left in OUT_DIR for the autopkgtest run.

With --host-arch ARCH, the packages are cross-built for ARCH (arm64) with
dpkg-buildpackage -a ARCH -Pcross, and judged without running them: the
build's own tests run under qemu's user-mode emulation there.

Usage: test_package.py SOURCE_DIR OUT_DIR [--gpio] [--hardware] [--dmx] [--relay] [--host-arch ARCH]
(--gpio, --hardware, --dmx, --relay: the GPIO, the hardware, the DMX or the
relay port library is built, which the packages must hold too)
"""
import gzip
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

from checks import (APP_ID, Checks, check_desktop_files, check_installed_program, check_launcher_answers, check_metainfo,
                    missing_tool)

COMPOSE = "/usr/libexec/appstreamcli-compose"  # what appstreamcli compose runs
ICON_SIZES = (16, 32, 48, 64, 128, 256)
BINARIES = ["usr/bin/vireluce", "usr/lib/vireluce/simulated/libvb32io.so"]
HARDWARE_BINARY = "usr/lib/vireluce/libvb32io.so"
GPIO_BINARY = "usr/lib/vireluce/gpio/libvb32io.so"
DMX_BINARY = "usr/lib/vireluce/dmx/libvb32io.so"
RELAY_BINARY = "usr/lib/vireluce/relay/libvb32io.so"
RELAY_RULE = "usr/lib/udev/rules.d/60-vireluce-relay.rules"
# What each package's own libraries bring, from dpkg-shlibdeps: none of
# them in vireluce itself.
# The libraries of the DMX and relay builds, by soname: the packages that
# hold them are named differently on each release (libola1, libola1t64).
DMX_SONAMES = ["libola.so.1"]
RELAY_SONAMES = ["libftdi1.so.2", "libhidapi-hidraw.so.0", "libusb-1.0.so.0"]
# DEP-5 licence names and their SPDX names, as the metainfo has them.
SPDX = {"GPL-3+": "GPL-3.0-or-later", "CC0-1.0": "CC0-1.0"}
# What a compiler or a linker says about the code, as opposed to the
# build's own notices.
COMPILER_WARNING = re.compile(r"^\S+:\d+(?::\d+)?: warning: |^/usr/bin/ld: warning: ", re.MULTILINE)

# The Debian releases that a build is made for, by codename, with their
# numbers.
RELEASES = {name: int(number) for name, number in (line.split() for line in subprocess.run(
    [str(Path(__file__).resolve().parents[2] / "scripts/release-tree"), "--releases"],
    check=True, capture_output=True, text=True).stdout.splitlines())}

# Debian's testing release, whose lintian moves ahead of the releases'.
TESTING_RELEASE = "forky"

check = Checks("package test")


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def main():
    source, out = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    options = sys.argv[3:]
    gpio, hardware, dmx = "--gpio" in options, "--hardware" in options, "--dmx" in options
    relay = "--relay" in options
    native = output("dpkg", "--print-architecture")
    arch = options[options.index("--host-arch") + 1] if "--host-arch" in options else native
    if arch != native:
        # What scripts/setup arm64 installs, as far as the build needs it.
        gnu = output("dpkg-architecture", "-a", arch, "-q", "DEB_HOST_GNU_TYPE")
        if missing_tool(check.name, [f"{gnu}-g++", f"/usr/lib/{gnu}/libQt6Widgets.so",
                                     f"/usr/bin/qemu-{gnu.split('-')[0]}-static"]):
            return 1
    if missing_tool(check.name, ["dpkg-buildpackage", "dh", "lintian", "dpkg-deb", "dpkg-parsechangelog",
                                 "readelf", "desktop-file-validate", "appstreamcli", COMPOSE]
                    + ([] if os.geteuid() == 0 else ["fakeroot"])):
        return 1
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="vireluce-package-") as scratch:
        scratch = Path(scratch)
        version, changelog = release_version(source, scratch / "release")
        first = build_packages(source, scratch / "first", version, check_too=True,
                               host_arch=None if arch == native else arch)
        if first is None:
            return check.result()
        check_changes(next(first.glob("*.changes")), version)
        names = sorted(deb.name for deb in first.glob("*.deb"))
        packages = ["vireluce"] + ["vireluce-dmx"] * dmx + ["vireluce-relay"] * relay
        wanted = sorted(f"{package}{kind}_{version}_{arch}.deb" for package in packages for kind in ("", "-dbgsym"))
        check(names == wanted, f"dpkg-buildpackage makes {wanted}: {names}")
        if names != wanted:
            return check.result()
        debs = {package: first / f"{package}_{version}_{arch}.deb" for package in packages}
        dbgsyms = [first / f"{package}-dbgsym_{version}_{arch}.deb" for package in packages]
        for made in first.iterdir():
            if made.is_file():
                shutil.copy2(made, out)
        check_lintian(next(first.glob("*.changes")))
        root = scratch / "root"
        for deb in debs.values():
            subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        check_control(debs, root, arch, gpio, dmx, relay, version)
        check_contents(debs, dmx, relay)
        check_documents(root, source, changelog, gpio, dmx, relay)
        check_icons(root, source)
        check_binaries(root, BINARIES + [HARDWARE_BINARY] * hardware + [GPIO_BINARY] * gpio + [DMX_BINARY] * dmx
                       + [RELAY_BINARY] * relay, dbgsyms)
        if not hardware:
            link = root / HARDWARE_BINARY
            check(link.is_symlink() and os.readlink(link) == "gpio/libvb32io.so",
                  f"without the hardware build, {HARDWARE_BINARY} is a link to the GPIO build")
        check_desktop_files(check, root / "usr")
        check_metainfo(check, root / "usr", relay)
        check_compose(root, scratch)
        if arch != native:
            return check.result()
        check_installed_program(check, root / "usr", scratch, gpio, hardware, dmx, relay)
        check_launcher_answers(check, root / "usr", version, gpio, dmx, relay)
        check_dpkg_root(debs, scratch)
        second = build_packages(source, scratch / "second/elsewhere", version, check_too=False)
        if second is not None:
            check_same(first, second, wanted, scratch)
    return check.result()


def release_version(source, scratch):
    """The version of this release's build and the changelog it ships:
    debian/changelog with scripts/release-tree's entry on top. The build of
    release N is VERSION~debNu1, between the builds of the releases before
    and after it and below VERSION itself, which an upload to unstable
    carries, so that apt upgrades from one release's build to the next's and
    never swaps one for another of the same version."""
    (scratch / "debian").mkdir(parents=True)
    for name in ("changelog", "control", "watch"):
        shutil.copy2(source / "debian" / name, scratch / "debian" / name)
    subprocess.run([str(source / "scripts/release-tree"), str(scratch)], check=True)
    changelog = scratch / "debian/changelog"
    version = output("dpkg-parsechangelog", "-l", str(changelog), "-S", "Version")
    plain = output("dpkg-parsechangelog", "-l", str(source / "debian/changelog"), "-S", "Version")
    codename = output("sh", "-c", ". /etc/os-release && echo \"${VERSION_CODENAME:-}\"")
    number = RELEASES.get(codename)
    wanted = f"{plain}~deb{number}u1" if number else plain
    check(version == wanted, f"the {codename or 'unnamed'} build's version is {wanted}: {version}")
    if number:
        before, after = f"{plain}~deb{number - 1}u1", f"{plain}~deb{number + 1}u1"
        order = [before, version, after, plain]
        ordered = all(subprocess.run(["dpkg", "--compare-versions", lower, "lt", higher]).returncode == 0
                      for lower, higher in zip(order, order[1:]))
        check(ordered, f"dpkg orders {' < '.join(order)}")
    return version, changelog


def check_changes(changes, version):
    """The .changes names this release as the build's distribution."""
    fields = deb822(changes.read_text())[0]
    codename = output("sh", "-c", ". /etc/os-release && echo \"${VERSION_CODENAME:-}\"")
    wanted = codename if codename in RELEASES else "unstable"
    check(fields.get("Distribution") == wanted and fields.get("Version") == version,
          f"{changes.name}: Distribution {wanted}, Version {version}: "
          f"{fields.get('Distribution')}, {fields.get('Version')}")


def source_files(source):
    """The files of the source tree: git's, with what is not yet committed,
    or, outside a git work tree, everything but build trees and Python's
    caches, which git ignores too."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        return sorted({Path(p.decode()) for p in listed.stdout.split(b"\0") if p
                       and (source / p.decode()).is_file()})
    # The build trees are those at the top: scripts/build is a source file.
    return sorted(p.relative_to(source) for p in source.rglob("*")
                  if p.is_file() and p.relative_to(source).parts[0] not in (".git", "build")
                  and not p.relative_to(source).parts[0].startswith(("build-", "obj-"))
                  and "__pycache__" not in p.relative_to(source).parts and p.suffix not in (".pyc", ".pyo"))


def orig_tarball(tree, version, epoch):
    """vireluce_UPSTREAM.orig.tar.xz beside tree: the tree without debian/,
    with the changelog's time on every file, in name order."""
    upstream = version.rsplit("-", 1)[0]
    tarball = tree.parent / f"vireluce_{upstream}.orig.tar.xz"
    with tarfile.open(tarball, "w:xz", format=tarfile.GNU_FORMAT) as archive:
        for path in sorted(p for p in tree.rglob("*") if p.is_file() and p.relative_to(tree).parts[0] != "debian"):
            info = archive.gettarinfo(str(path), f"vireluce-{upstream}/{path.relative_to(tree)}")
            info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
            info.mode = 0o755 if path.stat().st_mode & 0o100 else 0o644
            with open(path, "rb") as data:
                archive.addfile(info, data)


def build_packages(source, where, version, check_too, host_arch=None):
    """Copies the source tree under where and builds it there: the first
    build in full (source and binaries, with the build's tests), the second
    binaries only, without tests, from files of other times, under another
    umask, time zone and locale. Returns the folder of what it made."""
    upstream = version.rsplit("-", 1)[0]
    # The second build's folder has another name too, as a clone of one's own would.
    tree = where / (f"vireluce-{upstream}" if check_too else "my-checkout")
    tree.mkdir(parents=True)
    for name in source_files(source):
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, tree / name)
    subprocess.run([str(source / "scripts/release-tree"), str(tree)], check=True)
    epoch = int(output("dpkg-parsechangelog", "-l", str(tree / "debian/changelog"), "-S", "Timestamp"))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DEB_", "DH_", "VB32IO_", "QT_", "CTEST_")) and k not in ("LD_LIBRARY_PATH",
                                                                                            "SOURCE_DATE_EPOCH")}
    jobs = f"parallel={len(os.sched_getaffinity(0))}"
    # The profiles of a build on this machine (no vireluce-dmx without libola-dev).
    profiles = output(str(source / "scripts/release-tree"), "--profiles")
    if profiles:
        env.update(DEB_BUILD_PROFILES=profiles)
    if check_too:
        orig_tarball(tree, version, epoch)
        command = ["dpkg-buildpackage", "-us", "-uc"]
        if host_arch:
            command = [*command, "-b", "-a", host_arch, "-Pcross"]
        env.update(DEB_BUILD_OPTIONS=jobs, TZ="UTC", LC_ALL="C.UTF-8")
        umask = 0o022
    else:
        stamp = time.time() - 12345
        for path in tree.rglob("*"):
            os.utime(path, (stamp, stamp), follow_symlinks=False)
        command = ["dpkg-buildpackage", "-us", "-uc", "-b"]
        env.update(DEB_BUILD_OPTIONS=f"nocheck {jobs}", TZ="Pacific/Kiritimati", LC_ALL="C")
        umask = 0o002
    if os.geteuid() != 0:
        command.append("-rfakeroot")
    log = where / "build.log"
    started = time.monotonic()
    previous = os.umask(umask)
    try:
        with open(log, "w") as f:
            result = subprocess.run(command, cwd=tree, env=env, stdout=f, stderr=subprocess.STDOUT)
    finally:
        os.umask(previous)
    text = log.read_text(errors="replace")
    what = f"the build for {host_arch} (binaries, with its tests under emulation)" if host_arch else \
        "the first build (source and binaries, with its tests)" if check_too else \
        "the second build (at another path, binaries only, no tests)"
    if not check(result.returncode == 0, f"dpkg-buildpackage: {what} in {time.monotonic() - started:.0f} s"):
        print(text[-6000:])
        return None
    if check_too:
        warnings = COMPILER_WARNING.findall(text)
        check(not warnings, f"the build draws no compiler or linker warning: {len(warnings)}")
        if warnings:
            print("\n".join(line for line in text.splitlines() if COMPILER_WARNING.match(line))[:4000])
        check("100% tests passed" in text, "the build ran its tests (unit and gui), and they passed")
    return where


def check_same(first, second, names, scratch):
    for name in names:
        a, b = first / name, second / name
        same = b.exists() and a.read_bytes() == b.read_bytes()
        if not check(same, f"{name}: the second build gives the same bytes"):
            if b.exists() and shutil.which("diffoscope"):
                report = subprocess.run(["diffoscope", "--no-progress", "--text", "-", str(a), str(b)],
                                        capture_output=True, text=True).stdout
                print(report[:8000])


def control_fields(deb):
    fields, key = {}, None
    for line in output("dpkg-deb", "-f", str(deb)).splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def installed_here(atom):
    """Whether this machine has the package that one dependency names, in a version that serves."""
    match = re.fullmatch(r"([a-z0-9.+-]+)(?::\S+)?(?: \((<<|<=|=|>=|>>) ([^)]+)\))?", atom.strip())
    if not match:
        return False
    name, relation, wanted = match.groups()
    # One line for each architecture installed of a multi-arch library.
    for line in subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}\n", name],
                               capture_output=True, text=True).stdout.splitlines():
        state = line.split()
        if len(state) == 2 and state[0] == "ii" and (
                not relation
                or subprocess.run(["dpkg", "--compare-versions", state[1], relation, wanted]).returncode == 0):
            return True
    return False


def dependency_names(fields, field="Depends"):
    depends = [alternatives.split("|") for alternatives in fields.get(field, "").split(",") if alternatives.strip()]
    return depends, {re.split(r"[ :(]", atom.strip())[0] for alternatives in depends for atom in alternatives}


def needed(path, prefix):
    """The shared libraries that a binary needs whose names start with prefix."""
    dynamic = output("readelf", "-dW", str(path)) if path.exists() else ""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(" + re.escape(prefix) + r"[^]]*)\]", dynamic)


def library_package(soname, arch):
    """The package of this machine's release that holds a shared library:
    its name differs between releases (libola1, libola1t64; libgpiod2 for
    libgpiod 1.x, libgpiod3 for 2.x)."""
    gnu = output("dpkg-architecture", "-a", arch, "-q", "DEB_HOST_MULTIARCH")
    for folder in (f"/usr/lib/{gnu}", f"/lib/{gnu}"):
        found = subprocess.run(["dpkg-query", "-S", f"{folder}/{soname}"], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.partition(":")[0]
    return f"(no package holds {soname})"


def check_control(debs, root, arch, gpio, dmx, relay, version):
    fields = control_fields(debs["vireluce"])
    check(fields.get("Package") == "vireluce" and fields.get("Section") == "electronics",
          f"package vireluce in section electronics: {fields.get('Package')}, {fields.get('Section')}")
    depends, names = dependency_names(fields)
    # The port libraries' own dependencies come from dpkg-shlibdeps too:
    # the simulated build's Qt Widgets and the GPIO build's libgpiod, under
    # the names of the packages that hold them here.
    sonames = ["libQt6Widgets.so.6", "libc.so.6"] + (needed(root / GPIO_BINARY, "libgpiod.so.") or
                                                     ["libgpiod.so"]) * gpio
    wanted = {library_package(soname, arch) for soname in sonames}
    check(wanted <= names, f"Depends from dpkg-shlibdeps, with {sorted(wanted)}: {fields.get('Depends')}")
    # Neither OLA nor the USB libraries for those who drive neither.
    dmx_libraries = {library_package(soname, arch) for soname in DMX_SONAMES}
    relay_libraries = {library_package(soname, arch) for soname in RELAY_SONAMES}
    foreign = names & (dmx_libraries | relay_libraries | {"ola"})
    check(not foreign, f"vireluce depends on none of the DMX and relay builds' libraries: {sorted(foreign)}")
    # Both, also where this build makes neither (a cross build): they are
    # the source's, built on the machine itself.
    suggested = {"vireluce-dmx", "vireluce-relay"}
    check(dependency_names(fields, "Suggests")[1] == suggested,
          f"vireluce suggests {sorted(suggested)}: {fields.get('Suggests')}")
    unmet = [alternatives for alternatives in depends if not any(installed_here(a) for a in alternatives)]
    for package, own in (("vireluce-dmx", dmx_libraries), ("vireluce-relay", relay_libraries)):
        if package not in debs:
            continue
        extra = control_fields(debs[package])
        extra_depends, extra_names = dependency_names(extra)
        check(extra.get("Section") == "electronics" and own <= extra_names
              and f"vireluce (= {version})" in [a.strip() for alts in extra_depends for a in alts],
              f"{package} in section electronics, depends on vireluce of its own version and {sorted(own)}: "
              f"{extra.get('Depends')}")
        if package == "vireluce-dmx":
            # The DMX build's daemon runs apart, and only for those with DMX lamps.
            check(extra.get("Suggests") == "ola" and "ola" not in extra_names,
                  f"olad's package ola is suggested by vireluce-dmx, not a dependency: {extra.get('Suggests')}")
        unmet += [alternatives for alternatives in extra_depends
                  if not alternatives[0].strip().startswith("vireluce ")
                  and not any(installed_here(a) for a in alternatives)]
    check(not unmet, f"every dependency is met on this machine: {unmet}")
    versions = {package: control_fields(deb).get("Version") for package, deb in debs.items()}
    check(set(versions.values()) == {version}, f"every package is of this release's version {version}: {versions}")
    for package, deb in debs.items():
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], check=True, capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(control)) as archive:
            members = sorted(Path(member.name).name for member in archive.getmembers() if member.isfile())
        check(members == ["control", "md5sums"],
              f"{package}: no maintainer scripts (no ldconfig for private libraries): {members}")


def check_contents(debs, dmx, relay):
    """Each launcher with its build and its manual page's name in its own package."""
    def files(deb):
        return {re.sub(r"^\./", "", line.split()[5]) for line in output("dpkg-deb", "-c", str(deb)).splitlines()
                if not line.startswith("d")}
    contents = {package: files(deb) for package, deb in debs.items()}
    own = {"vireluce-dmx": {"usr/bin/vireluce-dmx", DMX_BINARY, "usr/share/man/man1/vireluce-dmx.1.gz"},
           "vireluce-relay": {"usr/bin/vireluce-relay", RELAY_BINARY, RELAY_RULE,
                              "usr/share/metainfo/org.example.Vireluce.Relay.metainfo.xml",
                              "usr/share/man/man1/vireluce-relay.1.gz"}}
    for package, wanted in own.items():
        if package not in debs:
            continue
        mine = {f for f in contents[package] if not f.startswith("usr/share/doc/")}
        check(mine == wanted, f"{package} holds {sorted(wanted)}: {sorted(mine)}")
        check(not wanted & contents["vireluce"], f"vireluce holds none of {package}'s files")
    if relay:
        rule = re.findall(r"^[^#\n].*$", subprocess.run(
            ["dpkg-deb", "--fsys-tarfile", str(debs["vireluce-relay"])], capture_output=True).stdout.decode(
            errors="replace"), re.MULTILINE)
        check(any('TAG+="uaccess"' in line and 'GROUP="plugdev"' in line and "hidraw" in line for line in rule)
              and any('TAG+="uaccess"' in line and "usb_device" in line and "0403" in line for line in rule),
              "the relay package's udev rule gives the usbfs and hidraw nodes to the seat and to plugdev")


def check_lintian(changes):
    # Overridden tags stay hidden: shown, lintian would count them towards
    # --fail-on. An override that no longer matches is reported as
    # unused-override or mismatched-override, which the second check catches.
    result = subprocess.run(["lintian", "-EvIL", "+pedantic", "--fail-on", "error,warning", "--color", "never",
                             str(changes)], capture_output=True, text=True)
    # Every package's: vireluce, vireluce-dmx, vireluce-relay, the source.
    tags = re.findall(r"^([A-Z]): (vireluce[-\w]*(?: \w+)?): (\S+)(.*)$", result.stdout, re.MULTILINE)
    check(result.returncode == 0 and not any(kind in "EW" for kind, _, _, _ in tags),
          f"lintian -EvIL +pedantic: no error and no warning (exit {result.returncode})")
    reported = [f"{kind}: {package}: {tag}{context}" for kind, package, tag, context in tags]
    # The lintian of Debian's testing release knows a newer policy than the
    # one the package claims to meet (debian/control's Standards-Version),
    # which is to be checked against the newer one's changes: that info
    # alone is let pass there, and named.
    codename = output("sh", "-c", ". /etc/os-release && echo \"${VERSION_CODENAME:-}\"")
    newer_policy = [line for line in reported if codename == TESTING_RELEASE
                    and line.startswith("I: vireluce source: out-of-date-standards-version ")]
    if newer_policy:
        print(f"package test: note {codename}'s lintian: {newer_policy[0]}")
    reported = [line for line in reported if line not in newer_policy]
    check(not reported, f"lintian reports nothing else either, info and pedantic included: {reported}")


def gzip_header(path):
    """(stores a file name, time stamp, extra flags) of a gzip file."""
    head = path.read_bytes()[:10]
    if head[:3] != b"\x1f\x8b\x08":
        return None
    return bool(head[3] & 0x08), struct.unpack("<I", head[4:8])[0], head[8]


def check_gzip_9n(path, plain, what):
    # gzip -9n: no name, no time, and the extra flag 2 of the best compression.
    header = gzip_header(path)
    check(header == (False, 0, 2), f"{what} is compressed by gzip -9n: (name, time, flags) {header}")
    check(header is not None and gzip.decompress(path.read_bytes()) == plain.read_bytes(),
          f"{what} holds {plain.name}")


def deb822(text):
    """The paragraphs of a Debian control-style file, as dictionaries."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def check_copyright(path, source):
    header, *paragraphs = deb822(path.read_text())
    check(header.get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
          f"copyright is machine-readable (DEP-5): Format {header.get('Format')}")
    files = {p["Files"]: p for p in paragraphs if "Files" in p}
    texts = {p["License"].split("\n")[0]: p["License"] for p in paragraphs if "Files" not in p and "License" in p}
    everything = files.get("*", {})
    check(everything.get("License") == "GPL-3+" and "The Vireluce developers" in everything.get("Copyright", ""),
          f"copyright: every file GPL-3+ by The Vireluce developers: {everything}")
    for pattern, paragraph in files.items():
        name = paragraph.get("License", "")
        check("\n" in texts.get(name, ""), f"copyright: licence {name} of {pattern} has its text")
        check(pattern == "*" or all((source / p).exists() for p in pattern.split()),
              f"copyright: the files of {pattern} exist")
    # The licence file, the copyright file and the metainfo say the same.
    licence = (source / "LICENSE").read_text()
    check(f"Copyright (C) {everything.get('Copyright')}" in licence
          and "either version 3 of the License, or (at your option)\nany later version" in licence
          and f"SPDX-License-Identifier: {SPDX.get(everything.get('License'))}" in licence,
          "LICENSE names the same holder and licence")
    metainfo = ET.parse(source / f"packaging/{APP_ID}.metainfo.xml").getroot()
    check(metainfo.findtext("project_license") == SPDX.get(everything.get("License")),
          f"metainfo project_license {metainfo.findtext('project_license')} is the licence of every file")
    metadata = files.get(f"packaging/{APP_ID}.metainfo.xml", everything).get("License")
    check(metainfo.findtext("metadata_license") == SPDX.get(metadata),
          f"metainfo metadata_license {metainfo.findtext('metadata_license')} is the metainfo file's licence")


def check_documents(root, source, changelog, gpio, dmx, relay):
    for package in ["vireluce"] + ["vireluce-dmx"] * dmx + ["vireluce-relay"] * relay:
        doc = root / f"usr/share/doc/{package}"
        check_copyright(doc / "copyright", source)
        check_gzip_9n(doc / "changelog.Debian.gz", changelog, f"{package}'s changelog.Debian.gz")
    man = root / "usr/share/man/man1"
    version = output("dpkg-parsechangelog", "-l", str(changelog), "-S", "Version")
    page = gzip.decompress((man / "vireluce.1.gz").read_bytes()).decode() if (man / "vireluce.1.gz").exists() else ""
    check(f'"Vireluce {version.rsplit("-", 1)[0]}"' in page.partition("\n")[0],
          f"vireluce.1.gz is the manual page of this version: {page.partition(chr(10))[0]!r}")
    header = gzip_header(man / "vireluce.1.gz") if page else None
    check(header == (False, 0, 2), f"vireluce.1.gz is compressed by gzip -9n: (name, time, flags) {header}")
    for launcher in ("simulated",) + ("gpio",) * gpio + ("dmx",) * dmx + ("relay",) * relay:
        link = man / f"vireluce-{launcher}.1.gz"
        check(link.is_symlink() and os.readlink(link) == "vireluce.1.gz",
              f"vireluce-{launcher}.1.gz is a link to vireluce.1.gz")
    plain = [str(p.relative_to(root)) for p in (root / "usr/share/man").rglob("*") if p.name.endswith(".1")]
    check(not plain, f"no uncompressed manual page: {plain}")


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def jxl_size(data):
    """The size in a JPEG XL codestream's header (its SizeHeader), as
    AppStream 1.2 (Debian 14) stores the catalog's icons."""
    if data[:2] != b"\xff\x0a":
        return None
    bits = int.from_bytes(data[2:14], "little")
    at = 0

    def take(count):
        nonlocal at
        value = (bits >> at) & ((1 << count) - 1)
        at += count
        return value

    def dimension(small):
        return (take(5) + 1) * 8 if small else take((9, 13, 18, 30)[take(2)]) + 1

    small = take(1)
    height = dimension(small)
    ratio = take(3)
    ratios = {1: (1, 1), 2: (12, 10), 3: (4, 3), 4: (3, 2), 5: (16, 9), 6: (5, 4), 7: (2, 1)}
    width = dimension(small) if ratio == 0 else height * ratios[ratio][0] // ratios[ratio][1]
    return width, height


def image_size(data):
    return png_size(data) or jxl_size(data)


def check_icons(root, source):
    hicolor = root / "usr/share/icons/hicolor"
    for size in ICON_SIZES:
        icon = hicolor / f"{size}x{size}/apps/{APP_ID}.png"
        data = icon.read_bytes() if icon.exists() else b""
        check(png_size(data) == (size, size) and data == (source / f"resources/icons/vireluce-{size}.png").read_bytes(),
              f"hicolor {size}x{size}: vireluce-{size}.png, {png_size(data)}")
    svg = hicolor / f"scalable/apps/{APP_ID}.svg"
    try:
        drawing = ET.parse(svg).getroot()
    except (OSError, ET.ParseError) as error:
        drawing = None
        print(f"package test: {svg.name}: {error}")
    check(drawing is not None and drawing.tag == "{http://www.w3.org/2000/svg}svg" and drawing.get("viewBox")
          and svg.read_bytes() == (source / "resources/icons/vireluce.svg").read_bytes(),
          "hicolor scalable: vireluce.svg, an SVG drawing with a viewBox")


def build_id(path):
    notes = output("readelf", "-nW", str(path))
    found = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return found.group(1) if found else None


def check_binaries(root, binaries, dbgsyms):
    debug = root.parent / "dbgsym"
    for dbgsym in dbgsyms:
        subprocess.run(["dpkg-deb", "-x", str(dbgsym), str(debug)], check=True)
    for name in binaries:
        path = str(root / name)
        dynamic = output("readelf", "-dW", path)
        segments = output("readelf", "-lW", path)
        symbols = output("readelf", "--dyn-syms", "-W", path)
        sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", output("readelf", "-SW", path), re.MULTILINE))
        hardening = {
            "bind-now": "BIND_NOW" in dynamic or re.search(r"FLAGS_1\).*\bNOW\b", dynamic),
            "relro": "GNU_RELRO" in segments,
            "stack protector": "__stack_chk_fail" in symbols,
            "fortify": re.search(r"__\w+_chk@", symbols),
        }
        missing = [feature for feature, present in hardening.items() if not present]
        check(not missing, f"{name} is hardened: missing {missing}")
        extra = sections & {".comment", ".note", ".symtab", ".debug_info"}
        check(not extra, f"{name} is stripped as Debian strips: left {sorted(extra)}")
        # Its debug info is in its package's -dbgsym, found by its build ID.
        identity = build_id(path)
        info = debug / f"usr/lib/debug/.build-id/{identity[:2]}/{identity[2:]}.debug" if identity else None
        has_info = bool(info and info.exists()) and ".debug_info" in output("readelf", "-SW", str(info))
        check(has_info and build_id(info) == identity,
              f"{name}: its debug info is in a -dbgsym package under its build ID {identity}")


def compose_hints(hints):
    """The compose run's hints for the app, with their severities."""
    text = hints.read_text() if hints.exists() else ""
    severities = dict(re.findall(r"^- Tag: (\S+)\n  Severity: (\S+)", text, re.MULTILINE))
    report = text.split("\n- Unit:", 1)[1] if "\n- Unit:" in text else ""
    return [(tag, severities.get(tag, "unknown")) for tag in re.findall(r"^\s+- tag: (\S+)", report, re.MULTILINE)]


def check_compose(root, scratch):
    out = scratch / "compose"
    result = subprocess.run(["appstreamcli", "compose", "--no-net", "--no-color", "--origin", "vireluce",
                             "--result-root", str(out), "--hints-dir", str(out / "hints"), str(root)],
                            capture_output=True, text=True)
    check(result.returncode == 0, f"appstreamcli compose accepts the package: {result.stdout.strip()}")
    hints = compose_hints(out / "hints/vireluce.hints.yaml")
    check(not [h for h in hints if h[1] in ("error", "warning", "unknown")],
          f"appstreamcli compose has no error or warning for the app: {hints}")
    catalog = out / "usr/share/swcatalog/xml/vireluce.xml.gz"
    components = ET.fromstring(gzip.decompress(catalog.read_bytes())) if catalog.exists() else ET.Element("none")
    app = next((c for c in components.iter("component") if c.findtext("id") == APP_ID), None)
    check(app is not None and app.get("type") == "desktop-application",
          f"the catalog holds the desktop application {APP_ID}")
    if app is None:
        return
    # Each size once, and from AppStream 1.2 on twice as large for HiDPI
    # screens too (scale 2, in a folder NxN@2).
    cached = {}
    for icon in app.iter("icon"):
        if icon.get("type") == "cached":
            size = int(icon.get("width")), int(icon.get("height"))
            scale = int(icon.get("scale", "1"))
            folder = f"{size[0]}x{size[1]}" + (f"@{scale}" if scale > 1 else "")
            file = out / "usr/share/swcatalog/icons/vireluce" / folder / icon.text
            cached[folder] = (image_size(file.read_bytes()) if file.exists() else None,
                              (size[0] * scale, size[1] * scale))
    check({"64x64", "128x128"} <= set(cached) and all(got == due for got, due in cached.values()),
          f"the app has its icon at 64 and 128 px in the catalog: {cached}")
    check(app.findtext("project_license") == "GPL-3.0-or-later", "the catalog has the app's licence")
    release = app.find("releases/release")
    check(release is not None and release.find("description/p") is not None,
          "the catalog's release has a description")


def check_dpkg_root(debs, scratch):
    """Installs, removes and purges the packages in a dpkg root of their own."""
    root = scratch / "dpkg-root"
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        (root / folder).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    as_root = [] if os.geteuid() == 0 else ["fakeroot"]
    here_before = subprocess.run(["dpkg-query", "-W", "vireluce"], capture_output=True, text=True).stdout

    # dpkg looks for ldconfig and start-stop-daemon on the path, also for a user's run.
    env = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")

    def dpkg(*args):
        # The libraries it depends on are this machine's, not in the scratch root.
        return subprocess.run([*as_root, "dpkg", f"--root={root}", f"--log={scratch / 'dpkg.log'}",
                               "--force-depends", "--force-not-root", *args], capture_output=True, text=True,
                              env=env)

    def left():
        return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                      if not p.is_dir() and not str(p.relative_to(root)).startswith("var/lib/dpkg"))

    def status():
        return " ".join(dpkg("-s", package).stdout.partition("Status: ")[2].partition("\n")[0] for package in debs)

    def done(result, ok, what):
        if not check(result.returncode == 0 and ok, what):
            print(result.stdout + result.stderr)

    listed = sorted(re.sub(r"^\./", "", line.split()[5]) for deb in debs.values()
                    for line in output("dpkg-deb", "-c", str(deb)).splitlines() if not line.startswith("d"))
    installed = " ".join(["install ok installed"] * len(debs))
    result = dpkg("-i", *map(str, debs.values()))
    done(result, status() == installed and left() == listed,
         f"dpkg installs {sorted(debs)}: {status()!r}, {len(left())} of their {len(listed)} files")
    result = dpkg("-r", *reversed(list(debs)))
    done(result, not left(), f"dpkg removes them, leaving no file: {left()}")
    result = dpkg("--purge", *reversed(list(debs)))
    done(result, status().strip() == "", f"dpkg purges them, leaving no trace in its database: {status()!r}")
    here_after = subprocess.run(["dpkg-query", "-W", "vireluce"], capture_output=True, text=True).stdout
    check(here_before == here_after, "this machine's own package database is untouched")


if __name__ == "__main__":
    sys.exit(main())
