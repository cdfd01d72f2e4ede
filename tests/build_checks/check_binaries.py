#!/usr/bin/env python3
"""Checks what the build made, as the loader will see it:
- no binary has an empty or relative entry in its run path: the loader
  reads those as the current directory, so a libvb32io.so lying there
  would be loaded instead of the right one;
- each build of libvb32io.so exports its routines and nothing else;
- the chase's own tests, which link the chase alone, need no widgets: the
  chase is Qt Core and D-Bus.

Usage: check_binaries.py BUILD_DIR
"""
import re
import shutil
import subprocess
import sys
from pathlib import Path

CONTRACT = {"Out32", "Out32Error"}
RECORDING = CONTRACT | {"Vb32ioWriteCount", "Vb32ioWriteAt", "Vb32ioDuringWrite"}
# The linker's own markers, present in every shared object.
LINKER = {"_edata", "_end", "__bss_start", "_init", "_fini"}
CHASE_ONLY = ["tests/test_chase_timer", "tests/test_realtime_policy"]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def run_path_entries(path):
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True).stdout
    entries = []
    for found in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic):
        entries += found.group(1).split(":")
    return entries


def needed(path):
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()} - LINKER


def main():
    for tool in ["readelf", "nm"]:
        if not shutil.which(tool):
            print(f"binaries: FAILED: {tool} is missing: install binutils")
            return 1
    build = Path(sys.argv[1]).resolve()
    failures = []
    checked = 0
    for path in sorted(build.rglob("*")):
        if not path.is_file() or path.is_symlink() or "CMakeFiles" in path.parts or not is_elf(path):
            continue
        if path.suffix in (".o", ".a"):
            continue
        checked += 1
        bad = [e for e in run_path_entries(path) if not (e.startswith("/") or e.startswith("$ORIGIN"))]
        if bad:
            failures.append(f"{path.relative_to(build)}: run path entries {bad} name the current directory")
    libraries = [p for p in build.rglob("libvb32io.so") if "tests" not in p.relative_to(build).parts]
    for library in sorted(libraries):
        wanted = RECORDING if "recording" in library.parts else CONTRACT
        got = exported(library)
        if got != wanted:
            failures.append(f"{library.relative_to(build)} exports {sorted(got)}, not {sorted(wanted)}")
    for name in CHASE_ONLY:
        path = build / name
        if not path.exists():
            failures.append(f"{name} is missing")
        elif graphical := [n for n in needed(path) if n.startswith(("libQt6Widgets", "libQt6Gui"))]:
            failures.append(f"{name} needs {graphical}: the chase links no widgets")
    for failure in failures:
        print(f"binaries: FAIL {failure}")
    print(f"binaries: {checked} binaries and {len(libraries)} port libraries checked")
    if not libraries or checked < 5:
        print("binaries: FAILED: the build looks empty")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
