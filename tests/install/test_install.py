#!/usr/bin/env python3
"""Installs Vireluce into a DESTDIR and runs the installed program: the
launcher vireluce-simulated must start it on the installed simulated port
(which must see the load step's write), and vireluce alone must find the
installed hardware port library through its run path (with --hardware; else
the GPIO build through a link). With --gpio, the
launcher vireluce-gpio must start it on the installed GPIO build, and with
--dmx, vireluce-dmx on the installed DMX build, and with --relay,
vireluce-relay on the installed relay build, whose udev rule is installed
where udev reads it. Then validates the desktop files and the AppStream
metainfo as installed.

Usage: test_install.py BUILD_DIR [--gpio] [--hardware] [--dmx] [--relay]
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import (APP_ID, Checks, check_desktop_files, check_installed_program, check_launcher_answers, check_metainfo,
                    missing_tool)

SOURCE = Path(__file__).resolve().parents[2]

check = Checks("install test")


def main():
    if missing_tool(check.name, ["cmake", "desktop-file-validate", "appstreamcli", "dpkg-parsechangelog"]):
        return 1
    with tempfile.TemporaryDirectory(prefix="vireluce-install-") as scratch:
        check_install(Path(sys.argv[1]).resolve(), Path(scratch), "--gpio" in sys.argv[2:],
                      "--hardware" in sys.argv[2:], "--dmx" in sys.argv[2:], "--relay" in sys.argv[2:])
    return check.result()


def check_install(build, scratch, gpio, hardware, dmx, relay):
    destdir = scratch / "root"
    subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"], check=True,
                   env=dict(os.environ, DESTDIR=str(destdir)), stdout=subprocess.DEVNULL)
    usr = destdir / "usr"
    private = usr / "lib/vireluce"
    icons = usr / "share/icons/hicolor"
    man = usr / "share/man/man1"
    for path in [usr / "bin/vireluce", usr / "bin/vireluce-simulated", private / "libvb32io.so",
                 private / "simulated/libvb32io.so", man / "vireluce.1", man / "vireluce-simulated.1",
                 *[icons / f"{n}x{n}/apps/{APP_ID}.png" for n in (16, 32, 48, 64, 128, 256)],
                 icons / f"scalable/apps/{APP_ID}.svg"]:
        check(path.exists(), f"installed {path.relative_to(destdir)}")
    for build_dir in ["gpio"] * gpio + ["dmx"] * dmx + ["relay"] * relay:
        for path in [usr / f"bin/vireluce-{build_dir}", private / f"{build_dir}/libvb32io.so",
                     man / f"vireluce-{build_dir}.1"]:
            check(path.exists(), f"installed {path.relative_to(destdir)}")
    if relay:
        rule = usr / "lib/udev/rules.d/60-vireluce-relay.rules"
        check(rule.exists(), f"installed {rule.relative_to(destdir)}")
    check(not list(usr.rglob("*recording*")), "no test library is installed")

    check_installed_program(check, usr, scratch, gpio, hardware, dmx, relay)
    # The source's version: a build from the tree is no release's.
    version = subprocess.run(["dpkg-parsechangelog", "-l", str(SOURCE / "debian/changelog"), "-S", "Version"],
                             check=True, capture_output=True, text=True).stdout.strip()
    check_launcher_answers(check, usr, version, gpio, dmx, relay)
    check_desktop_files(check, usr)
    check_metainfo(check, usr, relay)


if __name__ == "__main__":
    sys.exit(main())
