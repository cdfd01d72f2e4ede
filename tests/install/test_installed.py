#!/usr/bin/env python3
"""The installed package, as autopkgtest runs it (debian/tests/control):
the installed program on the installed simulated port, started by its
launcher with -platform offscreen and no display; the installed hardware
build's message on a machine without a port; the GPIO launcher's message
without a configuration; the DMX launcher's message on a refused
configuration; the relay launcher's message on a refused configuration;
the installed desktop files and metainfo validated.

Usage: test_installed.py [--gpio] [--hardware] [--dmx] [--relay] (the packages
hold the GPIO build, the hardware build, the DMX build, the relay build)
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import Checks, check_desktop_files, check_installed_program, check_launcher_answers, check_metainfo

check = Checks("installed package")


def main():
    with tempfile.TemporaryDirectory(prefix="vireluce-installed-", dir=os.environ.get("AUTOPKGTEST_TMP")) as scratch:
        check_installed_program(check, Path("/usr"), Path(scratch), "--gpio" in sys.argv[1:],
                                "--hardware" in sys.argv[1:], "--dmx" in sys.argv[1:],
                                "--relay" in sys.argv[1:])
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "vireluce"], check=True, capture_output=True,
                             text=True).stdout
    check_launcher_answers(check, Path("/usr"), version, "--gpio" in sys.argv[1:], "--dmx" in sys.argv[1:],
                           "--relay" in sys.argv[1:])
    check_desktop_files(check, Path("/usr"))
    check_metainfo(check, Path("/usr"), "--relay" in sys.argv[1:])
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
