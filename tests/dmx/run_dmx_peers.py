#!/usr/bin/env python3
"""The DMX build of the port library against stand-ins for olad that
misbehave (tests/dmx/stand_in_olad.py), in a network namespace of the
test's own, whose loopback carries olad's port 9010.

Each case runs a stand-in and a writer: tests/dmx/dmx_writer, which binds
the library as the program does, writes 0 and then a value each 10 ms, and
ends with status 1 on the first fault it is told of (once, after its writes,
it runs on writing nothing for 3 s, while the library sends the last frame
again each second, which the stand-in must see); or the real program,
tests/vm/guest_chase, chasing at 10 ms until its port fails. Each must end
with one clear message, or none where the peer did nothing wrong, and the
status that goes with it, within its bound (the library's: 250 ms to
connect and hear of the universe, 2 s for any answer, 250 ms for the last
frame's answer at the end; the case's bound adds a slow machine's
start-up), having spun no core and grown no memory:

- its processor time (all its threads, from wait4) is a small share of the
  time it ran: a thread that spins takes a whole core;
- it sleeps a few times per write at most (its voluntary context
  switches): a wait that polls, wakes a thousand times a second;
- its resident memory after the last write is within 16 KiB of what it
  was a second in, once the first write's answers (a device list 600 ms
  late among them) are in: a frame kept for each write unanswered grows
  it by more (some 30 KiB a second at 10 ms).

And while the link is open to a peer that never answers, its socket is
non-blocking (its O_NONBLOCK in /proc/PID/fdinfo): a peer that stops
reading must never hold up the link's thread in a write.

Usage: run_dmx_peers.py BUILD_DIR. Exits 77 (skipped) where no network
namespace can be had.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_dmx_test import script_main  # noqa: E402

NAME = "dmx peers"
UNIVERSE = 5
CONFIG = f"universe={UNIVERSE}; channel=1"
WAIT = 20  # seconds: a bound against hanging
WRITES = 300  # 3 s at 10 ms, for a peer that does nothing wrong
# The library's longest way to a message, 250 ms to connect and ask, 2 s
# for an answer, 250 ms at the end, and a slow machine's start-up.
BOUND = 8.0
CPU_SHARE = 0.25
# Seconds: binding the library and libola, on a slow machine, and under
# a sanitizer.
CPU_START, CPU_START_SANITIZED = 0.06, 0.25
# And some three a write (the writer's sleep, the link's wake-up, olad's
# answer), with room for a busy machine.
WAKE_UPS, WAKE_UPS_A_WRITE = 40, 5
# While it writes nothing: its own sleep, and two a second (the library's
# refresh and olad's answer), with room.
WAKE_UPS_IDLE, WAKE_UPS_IDLE_A_SECOND = 4, 4
# Under a sanitizer its runtime's own thread wakes too (ThreadSanitizer's
# background thread ten times a second); a wait that polls still shows.
WAKE_UPS_IDLE_A_SECOND_SANITIZED = WAKE_UPS_IDLE_A_SECOND + 10
IDLE = 4  # seconds that a writer runs on after its last write
RSS_GROWTH_KB = 16

NOT_ANSWERING = "olad does not answer on 127.0.0.1:9010: the lamps waited 2000 ms for its answer"
NONSENSE = "olad's answer made no sense ("
UNPATCHED = f"olad has no output patched to universe {UNIVERSE}, so the chase would reach no dimmer. Patch your " \
            f"interface's output to it: for \"ArtNet [127.0.0.1]\", port 0, ola_patch --device 3 --port 0 " \
            f"--universe {UNIVERSE}"
GONE = "olad went away while the lamps were on it"

# (case, the stand-in's behaviour, stopped before the program starts, who
# writes ("writer", with how many values after the 0 and how long it runs
# on after them, or "program"), the message's start or None, the status)
CASES = [
    ("accepts and never answers", "silent", False, ("writer", WRITES), NOT_ANSWERING, 1),
    ("reads nothing", "deaf", False, ("writer", WRITES), NOT_ANSWERING, 1),
    ("answers the first request, then stalls", "stalls", False, ("writer", WRITES), NOT_ANSWERING, 1),
    ("stopped before the program starts", "good", True, ("writer", WRITES), NOT_ANSWERING, 1),
    ("stopped before the real program starts", "good", True, ("program", None), NOT_ANSWERING, 1),
    ("200 random bytes in answer", "random", False, ("writer", WRITES), NONSENSE, 1),
    ("a flood of data", "flood", False, ("writer", WRITES), NONSENSE, 1),
    ("an impossible length", "huge", False, ("writer", WRITES), NONSENSE + "a message of 268435455 bytes", 1),
    ("an answer to a request never sent", "unasked", False, ("writer", WRITES),
     NONSENSE + "an answer to a request never made", 1),
    ("a universe with an input and no output", "inputs", False, ("writer", WRITES), UNPATCHED, 1),
    ("the same, its device list late", "inputs-late", False, ("writer", WRITES), UNPATCHED, 1),
    ("the same, its device list refused", "unlisted", False, ("writer", WRITES),
     f"olad has no output patched to universe {UNIVERSE}, so the chase would reach no dimmer, and it would not "
     "list its devices (\"Device list unavailable\")", 1),
    ("closes the connection", "hangs-up", False, ("writer", WRITES), GONE, 1),
    ("answers as olad does", "good", False, ("writer", WRITES), None, 0),
    ("answers as olad does, then the writer writes nothing", "good", False, ("writer", 110, IDLE), None, 0),
    # Ended before the 2 s: the library's waits at the first write and at
    # the end, each with nothing from olad.
    ("never answers, one write", "silent", False, ("writer", 0), None, 0),
    ("reads nothing, one write", "deaf", False, ("writer", 0), None, 0),
    ("stalls after the first answer, one write", "stalls", False, ("writer", 0), None, 0),
]


class Failure(Exception):
    pass


def check(ok, what):
    print(f"{NAME}: {'ok  ' if ok else 'FAIL'} {what}", flush=True)
    if not ok:
        raise Failure(what)


def link_socket_flags(pid):
    """The flags of the process's TCP socket to port 9010, or None while it
    has none."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            columns = row.split()
            if columns[2].endswith(":2332"):  # the remote end, port 9010
                inodes.add(columns[9])
    try:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            if os.readlink(fd).removeprefix("socket:[").removesuffix("]") in inodes:
                for line in Path(f"/proc/{pid}/fdinfo/{fd.name}").read_text().splitlines():
                    if line.startswith("flags:"):
                        return int(line.split()[1], 8)
    except OSError:
        pass
    return None


class Run:
    """A writer or the program, to its end: status, output, rusage, time."""

    def __init__(self, command, env, watch_socket):
        self.started = started = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.socket_flags = None
        deadline = started + WAIT
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if watch_socket and self.socket_flags is None:
                self.socket_flags = link_socket_flags(process.pid)
            if time.monotonic() > deadline:
                process.kill()
                pid, status, usage = os.wait4(process.pid, 0)
                break
            time.sleep(0.01)
        self.ended = time.monotonic()
        self.elapsed = self.ended - started
        self.status = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.wake_ups = usage.ru_nvcsw
        self.out = process.stdout.read()
        self.err = process.stderr.read()


def stand_in(behaviour):
    peer = subprocess.Popen([sys.executable, str(Path(__file__).with_name("stand_in_olad.py")), behaviour,
                             str(UNIVERSE)], stdout=subprocess.PIPE, text=True)
    check(peer.stdout.readline().strip() == "@@ listening", f"the stand-in ({behaviour}) takes connections")
    return peer


def case(build, env, name, behaviour, stopped, writer, message, status):
    peer = stand_in(behaviour)
    try:
        if stopped:
            peer.send_signal(signal.SIGSTOP)
        who, writes, idle = writer if len(writer) == 3 else (*writer, 0)
        if who == "writer":
            command = [str(build / "tests/dmx/dmx_writer"), str(writes), "10", str(idle * 1000)]
        else:
            files = Path(env["HOME"])
            command = [str(build / "tests/vm/guest_chase"), "lose", str(files / "chasing"), str(files / "lost")]
        run = Run(command, env, watch_socket=message == NOT_ANSWERING and who == "writer")
    finally:
        peer.send_signal(signal.SIGCONT)
        peer.kill()
        peer.wait(WAIT)
    requests = [line.split()[2:] for line in peer.stdout.read().splitlines() if line.startswith("@@ request ")]
    said = [line.removeprefix("@@ error ") for line in run.out.splitlines() if line.startswith("@@ error ")]
    if who == "program":
        said = [line for line in run.err.splitlines() if line.startswith("vireluce: cannot write")]
    shown = f"status {run.status} in {run.elapsed:.2f} s, {run.cpu * 1000:.0f} ms of processor time, " \
            f"{run.wake_ups} wake-ups: {said or run.err.strip()}"
    check(run.status == status, f"{name}: status {status} ({shown})")
    if message is None:
        check(not said, f"{name}: no message")
    else:
        check(len(said) == 1 and message in said[0], f"{name}: one message, {message!r}...")
    check(run.elapsed < BOUND + idle, f"{name}: ended within {BOUND + idle} s")
    if who == "program":
        return
    rss = next((line.split()[2:] for line in run.out.splitlines() if line.startswith("@@ rss-kb ")), None)
    start = CPU_START_SANITIZED if rss == ["unmeasured"] else CPU_START
    check(run.cpu < start + CPU_SHARE * run.elapsed,
          f"{name}: no core spun (under {start} s and {CPU_SHARE:.0%} of its time)")
    most_writes = (run.elapsed - idle) / 0.01 if writes else 0
    check(run.wake_ups < WAKE_UPS + WAKE_UPS_A_WRITE * most_writes,
          f"{name}: no wait polled (at most {WAKE_UPS} wake-ups and {WAKE_UPS_A_WRITE} a write)")
    if idle:
        idle_wake_ups = next((int(line.split()[2]) for line in run.out.splitlines()
                              if line.startswith("@@ idle-wake-ups ")), None)
        a_second = WAKE_UPS_IDLE_A_SECOND_SANITIZED if rss == ["unmeasured"] else WAKE_UPS_IDLE_A_SECOND
        check(idle_wake_ups is not None and idle_wake_ups <= WAKE_UPS_IDLE + a_second * idle,
              f"{name}: no wait polled while it wrote nothing ({idle_wake_ups} wake-ups in {idle} s)")
        # Its last write came before the idle time, which began before the
        # writer's end.
        refreshes = sum(1 for request, at in requests
                        if request == "UpdateDmxData" and float(at) > run.ended - idle + 0.1)
        check(2 <= refreshes <= idle + 1,
              f"{name}: the last frame again about each second while it writes nothing ({refreshes} times)")
    if rss == ["unmeasured"]:
        print(f"{NAME}: skip {name}: memory, under a sanitizer")
    else:
        check(rss is not None and int(rss[1]) - int(rss[0]) <= RSS_GROWTH_KB,
              f"{name}: memory grew by at most {RSS_GROWTH_KB} KiB: {rss} KiB")
    if run.socket_flags is not None or message == NOT_ANSWERING:
        check(run.socket_flags is not None and run.socket_flags & os.O_NONBLOCK,
              f"{name}: the link's socket is non-blocking (flags {run.socket_flags and oct(run.socket_flags)})")


def inside(build):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = Path(os.environ.get("TMPDIR", "/tmp"))
    home = Path(subprocess.run(["mktemp", "-d", str(scratch / "vireluce-dmx-peers-XXXXXX")], capture_output=True,
                               text=True, check=True).stdout.strip())
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VB32IO_", "QT_", "LD_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(VB32IO_DMX=CONFIG, LD_LIBRARY_PATH=str(build / "lib/vireluce/dmx"), QT_QPA_PLATFORM="offscreen",
               HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_RUNTIME_DIR=str(home))
    home.chmod(0o700)
    # A sudo on the PATH, as most machines have: for a user the messages'
    # way to root then asks the group database, whose first lookup loads
    # glibc's name services. The library must ask before the writer's memory
    # is first read, not at a fault; on a machine without sudo that would
    # go unseen.
    (home / "bin").mkdir()
    (home / "bin/sudo").write_text("#!/bin/sh\nexit 1\n")
    (home / "bin/sudo").chmod(0o755)
    env["PATH"] = f"{home / 'bin'}:{env.get('PATH', '/usr/bin:/bin')}"
    only = os.environ.get("DMX_PEERS_ONLY")
    failed = 0
    for row in CASES:
        if only and only not in row[0]:
            continue
        try:
            case(build, env, *row)
        except Failure:
            failed += 1
    subprocess.run(["rm", "-rf", str(home)])
    print(f"{NAME}: {'passed' if not failed else f'{failed} cases failed'}")
    return 1 if failed else 0


def main():
    return script_main(NAME, __file__, ("unshare", "ip"), inside, __doc__)


if __name__ == "__main__":
    sys.exit(main())
