#!/usr/bin/env python3
"""Configures the project anew, in scratch build trees, with and without
the hardware build and with libgpiod hidden from pkg-config or not:
bin/vireluce loads the port library in lib/vireluce/ itself, so a
configuration that would leave that folder without one must fail, saying
why, and the others must not.

Usage: check_port_folder.py SOURCE_DIR [--hardware] [--gpio] (--hardware:
the hardware build is made here, an x86 machine; --gpio: libgpiod is found
here, so that the GPIO build is made)
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REFUSAL = "no port library for lib/vireluce/libvb32io.so"


def configure(source, scratch, name, hardware, libgpiod):
    env = dict(os.environ)
    if not libgpiod:
        # pkg-config finds nothing; Qt is found through CMake's own files.
        empty = scratch / "no-pkgconfig"
        empty.mkdir(exist_ok=True)
        env["PKG_CONFIG_LIBDIR"] = str(empty)
        env.pop("PKG_CONFIG_PATH", None)
    result = subprocess.run(["cmake", "-S", str(source), "-B", str(scratch / name), "-G", "Ninja",
                             "-DBUILD_TESTING=OFF", f"-DVIRELUCE_HARDWARE_BUILD={'ON' if hardware else 'OFF'}"],
                            env=env, capture_output=True, text=True)
    return result.returncode, " ".join((result.stdout + result.stderr).split())


def main():
    source = Path(sys.argv[1]).resolve()
    hardware, gpio = "--hardware" in sys.argv[2:], "--gpio" in sys.argv[2:]
    # (name, hardware build, libgpiod visible, configures)
    cases = [("neither", False, False, False)]
    if hardware:
        cases.append(("hardware only", True, False, True))
    if gpio:
        cases.append(("GPIO only", False, True, True))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vireluce-port-folder-") as scratch:
        for index, (name, hardware, libgpiod, wanted) in enumerate(cases):
            status, text = configure(source, Path(scratch), f"case{index}", hardware, libgpiod)
            refused = status != 0 and REFUSAL in text
            ok = (status == 0 and REFUSAL not in text) if wanted else refused
            print(f"port folder: {'ok  ' if ok else 'FAIL'} {name}: "
                  f"{'configures' if wanted else 'refused with the reason'} (exit {status})")
            if not ok:
                print(text[-3000:])
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
