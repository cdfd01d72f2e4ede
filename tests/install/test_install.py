#!/usr/bin/env python3
"""Installs Vireluce into a DESTDIR and runs the installed program: the
launcher vireluce-simulated must start it on the installed simulated port
(which must see the load step's write), and vireluce alone must find the
installed hardware port library through its run path. With --gpio, the
launcher vireluce-gpio must start it on the installed GPIO build. Then
validates the desktop files and the AppStream metainfo as installed.

Usage: test_install.py BUILD_DIR [--gpio]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

failures = []


def check(ok, what):
    print(f"install test: {'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)


def run_until(command, env, done, seconds=20):
    """Runs command until done(stderr_so_far) holds or time runs out, then ends it."""
    with tempfile.TemporaryFile() as err:
        program = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + seconds
        text = ""
        while time.monotonic() < deadline and program.poll() is None:
            err.seek(0)
            text = err.read().decode(errors="replace")
            if done(text):
                break
            time.sleep(0.1)
        program.terminate()
        program.wait(10)
        err.seek(0)
        return err.read().decode(errors="replace")


def main():
    for tool in ["cmake", "desktop-file-validate", "appstreamcli"]:
        if not shutil.which(tool):
            print(f"install test: FAILED: {tool} is missing: run scripts/setup package")
            return 1
    with tempfile.TemporaryDirectory(prefix="vireluce-install-") as scratch:
        return check_install(Path(sys.argv[1]).resolve(), Path(scratch), "--gpio" in sys.argv[2:])


def check_install(build, scratch, gpio):
    destdir = scratch / "root"
    subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"], check=True,
                   env=dict(os.environ, DESTDIR=str(destdir)), stdout=subprocess.DEVNULL)
    usr = destdir / "usr"
    private = next(usr.glob("lib*/vireluce"))
    for path in [usr / "bin/vireluce", usr / "bin/vireluce-simulated", private / "libvb32io.so",
                 private / "simulated/libvb32io.so", usr / "share/man/man1/vireluce.1",
                 *[usr / f"share/icons/hicolor/{n}x{n}/apps/org.example.Vireluce.png" for n in (16, 32, 48)]]:
        check(path.exists(), f"installed {path.relative_to(destdir)}")
    if gpio:
        for path in [usr / "bin/vireluce-gpio", private / "gpio/libvb32io.so", usr / "share/man/man1/vireluce-gpio.1"]:
            check(path.exists(), f"installed {path.relative_to(destdir)}")
    check(not list(usr.rglob("*recording*")), "no test library is installed")

    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "VB32IO_FAIL_AFTER", "VB32IO_GPIO")}
    runtime = scratch / "runtime"
    runtime.mkdir(mode=0o700)
    env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime))
    record = scratch / "writes"
    run_until([str(usr / "bin/vireluce-simulated")], dict(env, VB32IO_RECORD=str(record)),
              lambda _: record.exists() and record.read_text().strip() != "")
    writes = record.read_text().split() if record.exists() else []
    check(writes[:2] == ["888", "0"] and writes[3:4] == ["ok"],
          f"the launcher runs the program on the installed simulated port, which saw {writes[:2]}")

    # With no launcher, the run path must find the installed hardware build. This
    # machine has no port at 0x378, so it says so, naming the library it loaded.
    err = run_until([str(usr / "bin/vireluce")], env, lambda text: "vireluce:" in text)
    loaded = re.search(r"through (\S+/libvb32io\.so)", err)
    check(bool(loaded) and Path(loaded.group(1)).resolve() == (private / "libvb32io.so").resolve(),
          f"the run path finds the installed hardware library: {err.strip()}")

    if gpio:
        # No configuration here: the installed GPIO build must say so, and how.
        config_home = scratch / "config"
        config_home.mkdir()
        err = run_until([str(usr / "bin/vireluce-gpio")], dict(env, XDG_CONFIG_HOME=str(config_home)),
                        lambda text: "vireluce:" in text)
        loaded = re.search(r"through (\S+/libvb32io\.so): (.*)", err)
        check(bool(loaded) and Path(loaded.group(1)).resolve() == (private / "gpio/libvb32io.so").resolve()
              and loaded.group(2).startswith("the GPIO lamps are not configured (VB32IO_GPIO is not set "
                                             f"and {config_home}/vireluce/gpio.conf does not exist)"),
              f"the launcher runs the program on the installed GPIO build: {err.strip()}")

    for desktop in sorted((usr / "share/applications").glob("*.desktop")):
        result = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
        check(result.returncode == 0 and not result.stdout.strip(),
              f"desktop-file-validate {desktop.name} {result.stdout.strip()}")
    metainfo = usr / "share/metainfo/org.example.Vireluce.metainfo.xml"
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", str(metainfo)],
                            capture_output=True, text=True)
    check(result.returncode == 0, f"appstreamcli validate --no-net {metainfo.name}: {result.stdout.strip()}")

    if failures:
        print(f"install test: FAILED: {len(failures)} check(s)")
        return 1
    print("install test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
