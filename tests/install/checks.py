"""What the install test and the package test share: a tally of checks,
running the installed program, and the desktop's own validators."""
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

APP_ID = "org.example.Vireluce"


class Checks:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def __call__(self, ok, what):
        print(f"{self.name}: {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)
        return ok

    def result(self):
        if self.failures:
            print(f"{self.name}: FAILED: {len(self.failures)} check(s)")
            return 1
        print(f"{self.name}: passed")
        return 0


def missing_tool(name, tools):
    """Says which tool is missing, if one is, and returns whether one was."""
    for tool in tools:
        if not (Path(tool).is_file() if os.sep in tool else shutil.which(tool)):
            print(f"{name}: FAILED: {tool} is missing: run scripts/setup package")
            return True
    return False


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


def check_installed_program(check, usr, scratch, gpio, hardware=True, dmx=False, relay=False):
    """The launcher must start the program under usr on its simulated port,
    passing on the options given to it, and the program alone must find the
    hardware port library through its run path (without the hardware build,
    the GPIO build through a link). With gpio, vireluce-gpio must start it
    on the GPIO build; with dmx, vireluce-dmx on the DMX build; with relay,
    vireluce-relay on the relay build."""
    private = usr / "lib/vireluce"
    # No display: the platform comes as an option, which the launchers must
    # pass on to the program.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "VB32IO_FAIL_AFTER", "VB32IO_GPIO", "VB32IO_DMX", "VB32IO_RELAY", "QT_QPA_PLATFORM",
                        "DISPLAY", "WAYLAND_DISPLAY")}
    runtime = scratch / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env.update(XDG_RUNTIME_DIR=str(runtime))
    offscreen = ["-platform", "offscreen"]
    record = scratch / "writes"
    record.unlink(missing_ok=True)
    run_until([str(usr / "bin/vireluce-simulated"), *offscreen], dict(env, VB32IO_RECORD=str(record)),
              lambda _: record.exists() and record.read_text().strip() != "")
    writes = record.read_text().split() if record.exists() else []
    check(writes[:2] == ["888", "0"] and writes[3:4] == ["ok"],
          f"the launcher runs the program on the installed simulated port, which saw {writes[:2]}")

    config_home = scratch / "config"
    config_home.mkdir(exist_ok=True)
    env.update(XDG_CONFIG_HOME=str(config_home))
    not_configured = ("the GPIO lamps are not configured (VB32IO_GPIO is not set "
                      f"and {config_home}/vireluce/gpio.conf does not exist)")
    # The program names the library it loaded by its real path.
    err = run_until([str(usr / "bin/vireluce"), *offscreen], env, lambda text: "vireluce:" in text)
    loaded = re.search(r"through (\S+/libvb32io\.so): (.*)", err)
    if hardware:
        # This machine has no port at 0x378, so the hardware build says so.
        check(bool(loaded) and loaded.group(1) == str((private / "libvb32io.so").resolve()),
              f"the run path finds the installed hardware library, named by its real path: {err.strip()}")
        check("start vireluce-simulated" in err, "the no-port message points to vireluce-simulated")
    else:
        link = private / "libvb32io.so"
        check(link.is_symlink() and os.readlink(link) == "gpio/libvb32io.so"
              and bool(loaded) and loaded.group(1) == str((private / "gpio/libvb32io.so").resolve())
              and loaded.group(2).startswith(not_configured),
              f"without a hardware build, the run path finds the GPIO build through a link: {err.strip()}")

    if gpio:
        # No configuration here: the installed GPIO build must say so, and how.
        err = run_until([str(usr / "bin/vireluce-gpio"), *offscreen], env, lambda text: "vireluce:" in text)
        loaded = re.search(r"through (\S+/libvb32io\.so): (.*)", err)
        check(bool(loaded) and loaded.group(1) == str((private / "gpio/libvb32io.so").resolve())
              and loaded.group(2).startswith(not_configured),
              f"the launcher runs the program on the installed GPIO build: {err.strip()}")

    if dmx:
        # A configuration it refuses: the installed DMX build says so before
        # it would talk to an olad, which may be the machine's own.
        refused = 'VB32IO_DMX: channel "600" is not a channel from 1 to 505'
        err = run_until([str(usr / "bin/vireluce-dmx"), *offscreen], dict(env, VB32IO_DMX="universe=1; channel=600"),
                        lambda text: "vireluce:" in text)
        loaded = re.search(r"through (\S+/libvb32io\.so): (.*)", err)
        check(bool(loaded) and loaded.group(1) == str((private / "dmx/libvb32io.so").resolve())
              and loaded.group(2).startswith(refused),
              f"the launcher runs the program on the installed DMX build: {err.strip()}")

    if relay:
        # A configuration it refuses: the installed relay build says so
        # before it would touch a board this machine may have.
        refused = 'VB32IO_RELAY: unknown setting "board" (the settings are serial, path and modbus)'
        err = run_until([str(usr / "bin/vireluce-relay"), *offscreen], dict(env, VB32IO_RELAY="board=1"),
                        lambda text: "vireluce:" in text)
        loaded = re.search(r"through (\S+/libvb32io\.so): (.*)", err)
        check(bool(loaded) and loaded.group(1) == str((private / "relay/libvb32io.so").resolve())
              and loaded.group(2).startswith(refused),
              f"the launcher runs the program on the installed relay build: {err.strip()}")


def check_launcher_answers(check, usr, version, gpio, dmx=False, relay=False):
    """Each launcher answers --version with the package's version and --help
    with the usage, the commands installed beside it and the variables that
    choose and configure a build, without starting the program (which, with
    no display here, would say so and fail)."""
    launchers = ["simulated"] + ["gpio"] * gpio + ["dmx"] * dmx + ["relay"] * relay
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    for launcher in launchers:
        name = f"vireluce-{launcher}"
        answer = subprocess.run([str(usr / "bin" / name), "--version"], env=env, capture_output=True, text=True,
                                timeout=30)
        check(answer.returncode == 0 and answer.stdout == f"{name} {version}\n" and not answer.stderr,
              f"{name} --version says {name} {version}, and no more: {answer.stdout!r} {answer.stderr!r}")
        answer = subprocess.run([str(usr / "bin" / name), "--help"], env=env, capture_output=True, text=True,
                                timeout=30)
        commands = re.findall(r"^  (vireluce\S*) ", answer.stdout, re.MULTILINE)
        variables = set(re.findall(r"\b(LD_LIBRARY_PATH|VB32IO_[A-Z]+)\b", answer.stdout))
        check(answer.returncode == 0 and answer.stdout.startswith(f"Usage: {name} ") and not answer.stderr
              and commands == ["vireluce"] + [f"vireluce-{other}" for other in launchers]
              and variables == {"LD_LIBRARY_PATH", "VB32IO_PARPORT", "VB32IO_GPIO", "VB32IO_DMX", "VB32IO_RELAY"},
              f"{name} --help gives the usage, the commands {commands} and the variables {sorted(variables)}: "
              f"{answer.stderr!r}")


def check_desktop_files(check, usr):
    desktops = sorted((usr / "share/applications").glob(f"{APP_ID}*.desktop"))
    check(len(desktops) == 2, f"two desktop files: {[d.name for d in desktops]}")
    for desktop in desktops:
        result = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
        check(result.returncode == 0 and not result.stdout.strip(),
              f"desktop-file-validate {desktop.name} {result.stdout.strip()}")


def check_metainfo(check, usr, relay=False):
    """The program's metainfo (and with relay the relay build's): this
    release's AppStream validator has nothing to say on it, not even a note
    (such as AppStream 1.0's developer-name-tag-deprecated)."""
    for name in [APP_ID] + [f"{APP_ID}.Relay"] * relay:
        metainfo = usr / f"share/metainfo/{name}.metainfo.xml"
        result = subprocess.run(["appstreamcli", "validate", "--no-net", str(metainfo)],
                                capture_output=True, text=True)
        notes = re.findall(r"^[EWI]: .*$", result.stdout, re.MULTILINE)
        check(result.returncode == 0 and not notes,
              f"appstreamcli validate --no-net {metainfo.name} has nothing to say: {notes or result.stdout.strip()}")
