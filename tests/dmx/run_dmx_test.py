#!/usr/bin/env python3
"""The DMX build of the port library on a real olad, the daemon of the Open
Lighting Architecture, started for the test, and the real program on it:
tests/vm/guest_chase (Start, ticks at 100 ms, Stop, Quit) on Qt's offscreen
platform, with the DMX build first on the loader path. What olad received
is read by a second client of olad's, tests/dmx/dmx_monitor, registered
for the universe: every frame olad passes on, channel 1 first.

All of it runs in a network namespace of the test's own (unshare), whose
loopback carries olad's port 9010, so that an olad of the machine's own is
neither seen nor touched. olad refuses to run as root: as root the test
runs it as nobody; as another user the namespace comes with a user
namespace that maps the user to itself. olad's configuration folder is the
test's (olad -c), with every plugin off but the Dummy device, patched to
the chase's universe, and Art-Net on the loopback, left free; no web
server.

The cases, in order:
- no olad: the program says how to start it, once, and ends with status 1,
  with no olad started behind its back; with no olad on the PATH, how to
  install it;
- refused configurations, in the variable and in the file, each named;
- the chase: the frames 0, then 1, 2, 4 ... 128, 1 for each tick on the
  configured channels at the configured level, the channels before them
  at 0 and none after them (any frame between them the one before again,
  the library's refresh), and olad holding the last lamp's levels once
  the program has ended;
- back-to-back writes, faster than olad answers: olad ends with the
  newest value;
- the last frame while olad is paused: tests/vm_gpio/guest_gpio, whose
  last write comes right before it ends, writes while olad is stopped
  (SIGSTOP) and is let go on only once it has said it is done: olad must
  get the first frame, which waited for its answer, then the last, as the
  library waits for its answer to the last (olad drops what it has not
  read when a connection closes); the values between gave way;
- a universe without an output: the message gives the ola_patch command
  for the free Art-Net port, which the test runs as given; then the chase
  reaches that universe;
- a write to another port;
- olad killed in mid-run: the next write says so, and status 1.

With --cost, it also times the DMX build's writes and its end on that olad
(tests/dmx/dmx_cost: 1000 writes, one each 10 ms, at real-time priority
where it may) and prints the figures, which nothing checks.

Usage: run_dmx_test.py BUILD_DIR [--cost]. Exits 77 (skipped) where no
network namespace can be had; 1 when olad is missing (scripts/setup dmx).
"""
import grp
import os
import pwd
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

NAME = "dmx test"
WAIT = 20  # seconds: a bound against hanging, never a figure that is checked
RPC = ("127.0.0.1", 9010)  # olad's port, in the test's namespace
CHASE_UNIVERSE = 5  # patched to the Dummy device's output
FREE_UNIVERSE = 7  # no output until the message's command patches the Art-Net port
CONFIG = f"universe={CHASE_UNIVERSE}; channel=10; level=200"
# olad's plugins (OLA 0.10), each off but those a test turns on, so that
# olad starts at once and touches no hardware.
PLUGINS = ["artnet", "dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
           "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi", "uartdmx",
           "usbdmx", "usbserial"]


def as_root(command, path=None):
    """command, one that needs root, as the program gives it to the user who
    runs this test: as it is for root; through sudo for a user who has group
    sudo, with sudo on the program's PATH; else through su."""
    if os.geteuid() == 0:
        return command
    try:
        sudoers = grp.getgrnam("sudo").gr_gid
    except KeyError:
        sudoers = None
    if shutil.which("sudo", path=path) and sudoers in os.getgroups() + [os.getegid()]:
        return "sudo " + command
    return f"su - -c '{command}'"


def not_running():
    return ("olad, the daemon of the Open Lighting Architecture, is not running: nothing answers on "
            f"127.0.0.1:9010; start it, as the system's service ({as_root('systemctl restart olad')}) or as "
            "yourself (olad -f), then start again")


def not_installed(path):
    return ("olad, the daemon of the Open Lighting Architecture, is not installed, so nothing answers on "
            f"127.0.0.1:9010: install it ({as_root('apt install ola', path)})")


DEFAULT_NOTE = "no DMX configuration (VB32IO_DMX is not set and"
GONE = "olad went away while the lamps were on it (it closed the connection); start it"
# (name, variable or None, file text or None, the message's start)
REFUSED = [
    ("a channel past 505, in the variable", "universe=1; channel=506", None,
     'VB32IO_DMX: channel "506" is not a channel from 1 to 505'),
    ("a universe by name, in the file", None, "universe = stage\nchannel = 1\n",
     '{config}/vireluce/dmx.conf: universe "stage" is not a whole number from 0 to 4294967295'),
    ("a misspelt setting, in the file", None, "universe = 1\nchanel = 1\n",
     '{config}/vireluce/dmx.conf, line 2: unknown setting "chanel"'),
]


class Failure(Exception):
    pass


def check(ok, what):
    print(f"{NAME}: {'ok  ' if ok else 'FAIL'} {what}", flush=True)
    if not ok:
        raise Failure(what)


def frame(value, channel, level):
    """The frame for a value: the channels before the lamps' at 0, then
    D0 to D7 at level or 0, and no channel after them."""
    return [0] * (channel - 1) + [level if value >> k & 1 else 0 for k in range(8)]


def chase_values(ticks):
    """The program's load step's 0, then the lamp of each tick in turn."""
    return [0] + [1 << (k % 8) for k in range(ticks)]


def changes(frames):
    """The frames as written: each one that repeats the one before it, which
    the library sends again while nothing else goes, left out. (No two
    writes in a row are the same here.)"""
    return [f for k, f in enumerate(frames) if k == 0 or f != frames[k - 1]]


class Lines:
    """A process's stdout, line by line, as it comes."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, wanted):
        """The first line from now on for which wanted(line) holds, or None."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line is None:
                self.queue.put(None)
                return None
            self.lines.append(line)
            if wanted(line):
                return line
        return None

    def rest(self):
        """All lines once the process has ended."""
        self.process.wait(WAIT)
        while self.wait_for(lambda line: False) is not None:
            pass
        return self.lines


class Olad:
    """olad with a configuration folder of its own: the plugins named in on
    with their settings (lines of their ola-PLUGIN.conf), every other off,
    and the ports in patches, each a port as ola-port.conf names it (device,
    I or O, index: "1-1-O-0") and its universe."""

    def __init__(self, folder, log, on, patches):
        self.folder = folder
        self.folder.mkdir()
        for plugin in PLUGINS:
            settings = on.get(plugin)
            (self.folder / f"ola-{plugin}.conf").write_text("enabled = false\n" if settings is None else
                                                            "enabled = true\n" + settings)
        (self.folder / "ola-port.conf").write_text("".join(f"{port} = {universe}\n" for port, universe in patches))
        self.log = log
        self.process = None
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for path in [self.folder, *self.folder.iterdir()]:
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]

    def start(self):
        """Whether it takes connections, once started."""
        with open(self.log, "a") as log:
            self.process = subprocess.Popen([*self.as_user, "olad", "-c", str(self.folder), "--no-http",
                                             "--no-register-with-dns-sd", "-l", "3"],
                                            stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while not answering() and self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        return answering()

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            self.process.wait(WAIT)


def answering():
    """Whether anything takes connections on olad's port: a bare connect,
    which can start no olad."""
    try:
        socket.create_connection(RPC, timeout=1).close()
        return True
    except OSError:
        return False


class Test:
    def __init__(self, build, scratch):
        self.build = build
        self.scratch = scratch
        self.config = scratch / "config"
        self.config.mkdir()
        runtime = scratch / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VB32IO_", "QT_", "LD_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime), XDG_CONFIG_HOME=str(self.config),
                        HOME=str(scratch), LD_LIBRARY_PATH=str(build / "lib/vireluce/dmx"))
        self.monitor_tool = str(build / "tests/dmx/dmx_monitor")

    def start(self, program, env=None):
        return subprocess.Popen(program, env=dict(self.env, **(env or {})), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def chase(self, env=None):
        return self.start([str(self.build / "tests/vm/guest_chase")], env)

    def ended(self, process):
        """Its status and what it said on stdout and stderr, once it has ended."""
        try:
            out, err = process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        return process.returncode, out, err

    def monitor(self, universe):
        watch = Lines(subprocess.Popen([self.monitor_tool, "watch", str(universe)], stdout=subprocess.PIPE,
                                       text=True))
        check(watch.wait_for(lambda line: line == "@@ registered") is not None,
              f"a second client registers for universe {universe}")
        return watch

    def frames(self, watch, last, at_least=1):
        """The frames the monitor has printed, once it has printed at least
        that many, the newest being last, or once the bound has passed:
        olad answers the sender before it passes a frame on to its other
        clients, so the monitor may still be on its way when the sender has
        ended."""
        printed = lambda: [[int(level) for level in line.split()[2:]] for line in watch.lines
                           if line.startswith("@@ frame")]
        enough = lambda: len(printed()) >= at_least and printed()[-1] == last
        if not enough():
            watch.wait_for(lambda _: enough())
        watch.process.terminate()
        watch.rest()
        return printed()

    def levels(self, universe):
        out = subprocess.run([self.monitor_tool, "fetch", str(universe)], capture_output=True, text=True,
                             timeout=WAIT).stdout
        found = re.search(r"^@@ levels(.*)$", out, re.MULTILINE)
        return [int(level) for level in found.group(1).split()] if found else None

    def fails_with(self, process, message, what):
        status, _, err = self.ended(process)
        check(status == 1 and message in err, f"{what}: status 1 and the message ({status}): {err.strip()}")
        return err

    def no_olad(self):
        err = self.fails_with(self.chase(), not_running(), "no olad")
        check(err.count(DEFAULT_NOTE) == 1, "no olad: the lamps' channels without a configuration, said once")
        check(not answering(), "no olad: none was started for the program")
        self.fails_with(self.chase({"PATH": "/nonexistent"}), not_installed("/nonexistent"), "no olad on the PATH")

    def refused(self):
        for name, variable, text, message in REFUSED:
            dmx_conf = self.config / "vireluce/dmx.conf"
            dmx_conf.parent.mkdir(exist_ok=True)
            dmx_conf.unlink(missing_ok=True)
            if text is not None:
                dmx_conf.write_text(text)
            env = {"VB32IO_DMX": variable} if variable else {}
            self.fails_with(self.chase(env), message.format(config=self.config), name)
        dmx_conf.unlink(missing_ok=True)

    def chases(self, universe, config, what):
        channel = int(re.search(r"channel=(\d+)", config).group(1))
        level = int(re.search(r"level=(\d+)", config).group(1)) if "level=" in config else 255
        watch = self.monitor(universe)
        program = self.chase({"VB32IO_DMX": config})
        status, out, err = self.ended(program)
        ticks = re.search(r"^@@ ticks (\d+)$", out, re.MULTILINE)
        check(status == 0 and ticks and int(ticks.group(1)) >= 9, f"{what}: the program chases ({status}) {err}")
        wanted = [frame(value, channel, level) for value in chase_values(int(ticks.group(1)))]
        # olad has answered the last frame before the program ended: it
        # holds it, and passes it on to the monitor.
        levels = self.levels(universe)
        got = self.frames(watch, wanted[-1], len(wanted))
        check(changes(got) == wanted, f"{what}: olad received 0, then each tick's lamp on channels {channel} to "
                                      f"{channel + 7} at {level}, and nothing else but a frame again: {got}")
        check(levels == wanted[-1], f"{what}: olad holds the last lamp's levels once the program has ended: {levels}")

    def back_to_back(self):
        # dmx_writer: 0, then 1, 2, 4 ... 128 with no wait between, faster
        # than olad answers: each value gives way to the next while a frame
        # waits for olad's answer, and the last is the one that stays.
        watch = self.monitor(CHASE_UNIVERSE)
        writer = self.start([str(self.build / "tests/dmx/dmx_writer"), "8", "0"], {"VB32IO_DMX": CONFIG})
        status, out, err = self.ended(writer)
        check(status == 0 and "@@ wrote 8" in out, f"back-to-back writes: the writer ends ({status}) {err}")
        levels = self.levels(CHASE_UNIVERSE)
        last = frame(128, 10, 200)
        got = self.frames(watch, last)
        check(levels == last and got[-1:] == [last],
              f"back-to-back writes: olad ends with the newest value: {levels}, after {len(got)} frames")

    def last_frame_while_paused(self, olad):
        watch = self.monitor(CHASE_UNIVERSE)
        olad.signal(signal.SIGSTOP)
        try:
            writer = self.start([str(self.build / "tests/dmx/guest_gpio"), "3"], {"VB32IO_DMX": CONFIG})
            said = Lines(writer)
            done = said.wait_for(lambda line: line.startswith("@@ "))
        finally:
            olad.signal(signal.SIGCONT)
        check(done == "@@ ticks 3", f"olad paused: the writer writes 0 and three ticks: {done}")
        said.rest()
        check(writer.returncode == 0, f"olad paused: the writer ends once olad has answered ({writer.returncode}) "
                                      f"{writer.stderr.read()}")
        # The first frame waited for olad's answer, and each tick's value
        # meanwhile gave way to the next.
        wanted = [frame(value, 10, 200) for value in [0, chase_values(3)[-1]]]
        got = self.frames(watch, wanted[-1], len(wanted))
        check(changes(got) == wanted,
              f"olad paused until the writer's end: it gets the first frame, then the last: {got}")

    def unpatched(self):
        err = self.fails_with(self.chase({"VB32IO_DMX": f"universe={FREE_UNIVERSE}; channel=1"}),
                              f"olad has no output patched to universe {FREE_UNIVERSE}, so the chase would reach "
                              "no dimmer", "a universe without an output")
        command = re.search(r"ola_patch --device \d+ --port \d+ --universe \d+", err)
        check(bool(command) and "ArtNet" in err, f"the message gives the command for the free Art-Net port: {err}")
        result = subprocess.run(shlex.split(command.group(0)), capture_output=True, text=True, timeout=WAIT)
        check(result.returncode == 0, f"{command.group(0)}, run as given: {result.returncode} {result.stderr}")
        self.chases(FREE_UNIVERSE, f"universe={FREE_UNIVERSE}; channel=1", "after the message's ola_patch")

    def other_port(self):
        writer = self.start([str(self.build / "tests/dmx/guest_gpio"), "1", "889"], {"VB32IO_DMX": CONFIG})
        said = Lines(writer).rest()
        check(writer.returncode == 1 and "@@ error the DMX port drives the lamps of port 888 (0x378) only; refused "
              "a write to port 889 (0x379)" in said, f"a write to another port is refused: {said}")

    def cost(self):
        # At the chase thread's real-time priority where this user may have
        # it, else at normal priority, where a busy machine's other work
        # comes in between.
        timer = [str(self.build / "tests/dmx/dmx_cost"), "1000", "10"]
        for priority, command in [("SCHED_RR 10", ["chrt", "-r", "10", *timer]), ("normal priority", timer)]:
            result = subprocess.run(command, capture_output=True, text=True, env=dict(self.env, VB32IO_DMX=CONFIG),
                                    timeout=WAIT + 20)
            if "@@ end-us" in result.stdout:
                break
        for line in result.stdout.splitlines():
            print(f"{NAME}: figure ({priority}): {line.removeprefix('@@ ')}")

    def olad_killed(self, olad):
        watch = self.monitor(CHASE_UNIVERSE)
        program = self.chase({"VB32IO_DMX": CONFIG})
        third = frame(4, 10, 200)
        seen = watch.wait_for(lambda line: line.split()[2:] == [str(level) for level in third])
        check(seen is not None, "olad killed: the chase reaches its third tick")
        olad.signal(signal.SIGKILL)
        olad.process.wait(WAIT)
        self.fails_with(program, GONE, "olad killed in mid-run")


def inside(build, cost):
    """The cases, in the test's own network namespace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    check(not answering(), "nothing answers on olad's port in the test's namespace")
    logs = build / "tests/dmx"
    with tempfile.TemporaryDirectory(prefix="vireluce-dmx-") as scratch:
        scratch = Path(scratch)
        scratch.chmod(0o755)
        test = Test(build, scratch)
        (logs / "olad.log").unlink(missing_ok=True)
        # The Dummy device's output port (device 1-1, port 0) on the chase's
        # universe, and Art-Net on the loopback with its port free.
        olad = Olad(scratch / "olad", logs / "olad.log",
                    {"dummy": "", "artnet": "ip = 127.0.0.1\nuse_loopback = true\noutput_ports = 1\n"},
                    [("1-1-O-0", CHASE_UNIVERSE)])
        try:
            test.no_olad()
            test.refused()
            check(olad.start(), f"olad starts and takes connections (its log: {olad.log})")
            test.chases(CHASE_UNIVERSE, CONFIG, "the chase")
            test.back_to_back()
            test.last_frame_while_paused(olad)
            test.unpatched()
            test.other_port()
            if cost:
                test.cost()
            test.olad_killed(olad)
        except Failure:
            return 1
        finally:
            olad.stop()
    print(f"{NAME}: passed")
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        return inside(Path(sys.argv[2]), "--cost" in sys.argv[3:])
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--cost"]):
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    missing = [tool for tool in ("olad", "ola_patch", "unshare", "ip", "setpriv") if not shutil.which(tool)]
    if missing:
        print(f"{NAME}: missing {', '.join(missing)}: run scripts/setup dmx")
        return 1
    return run_inside(NAME, __file__, build, sys.argv[2:])


def script_main(name, script, tools, inside, usage):
    """The main of a test that needs only a build: SCRIPT BUILD_DIR, once
    the tools are there, runs SCRIPT --inside BUILD_DIR in a network
    namespace of its own, whose inside(BUILD_DIR) runs the cases."""
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        return inside(Path(sys.argv[2]))
    if len(sys.argv) != 2:
        sys.exit(usage)
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        print(f"{name}: missing {', '.join(missing)}: run scripts/setup dmx")
        return 1
    return run_inside(name, script, Path(sys.argv[1]).resolve(), [])


def run_inside(name, script, build, args):
    """Runs script --inside BUILD ARGS in a network namespace of its own;
    77 (skipped) where none can be had."""
    # As root, a namespace of the network alone; else one with the user
    # mapped to itself, and the rights to bring its loopback up.
    namespace = ["unshare", "--net"] if os.geteuid() == 0 else \
        ["unshare", "--map-current-user", "--net", "--keep-caps"]
    if subprocess.run([*namespace, "true"], capture_output=True).returncode != 0:
        print(f"{name}: no network namespace of its own can be had here ({shlex.join(namespace)}); skipped")
        return 77
    return subprocess.run([*namespace, sys.executable, script, "--inside", str(build), *args]).returncode


if __name__ == "__main__":
    sys.exit(main())
