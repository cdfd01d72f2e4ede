#!/usr/bin/env python3
"""Real-time priority of the chase thread, as a normal user.

Starts for each case a private system bus, polkitd and RealtimeKit (rtkit-
daemon), and runs the program (tests/rt/rt_driver: runVireluce on the
recording port, chasing at 100 ms) as the test user vireluce-rt, made for
the test if it does not exist and removed again after. polkitd reads its
rules from a folder of the test's, bound over /etc/polkit-1/rules.d in a
mount namespace of its own, so the machine's rules are neither used nor
touched. The scheduling policy of the chase thread, and of the GUI thread,
which must keep its normal priority, is read from outside with
sched_getscheduler; what the program chose it says on stderr
(VIRELUCE_DEBUG_RT=1).

The direct route (RLIMIT_RTPRIO from limits.d) cannot be had here, as root
lacks CAP_SYS_RESOURCE to raise the limit; the test user is given
CAP_SYS_NICE instead (setpriv --ambient-caps), which lets the same call
succeed.

Usage: run_rt_test.py BUILD_DIR. Needs root; exits 77 (skipped) without it.
"""
import fcntl
import os
import pwd
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

USER = "vireluce-rt"
DAEMONS = {
    "dbus-daemon": shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon",
    "dbus-send": shutil.which("dbus-send") or "/usr/bin/dbus-send",
    "polkitd": "/usr/lib/polkit-1/polkitd",
    "rtkit-daemon": "/usr/libexec/rtkit-daemon",
    "unshare": shutil.which("unshare") or "/usr/bin/unshare",
    "setpriv": shutil.which("setpriv") or "/usr/bin/setpriv",
    "useradd": shutil.which("useradd") or "/usr/sbin/useradd",
    "userdel": shutil.which("userdel") or "/usr/sbin/userdel",
}
RR, OTHER, RESET = os.SCHED_RR, os.SCHED_OTHER, os.SCHED_RESET_ON_FORK
POLICY = {RR: "SCHED_RR", OTHER: "SCHED_OTHER"}
RULE = """polkit.addRule(function(action, subject) {
    if (%s.indexOf(action.id) >= 0 && subject.isInGroup("%s"))
        return polkit.Result.YES;
});
"""
GRANTS = {
    "realtime": '["org.freedesktop.RealtimeKit1.acquire-real-time", "org.freedesktop.RealtimeKit1.acquire-high-priority"]',
    "high-priority": '["org.freedesktop.RealtimeKit1.acquire-high-priority"]',
}
# Lets root reset RealtimeKit's threads, as its watchdog does.
DEMOTE_RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.RealtimeKit1.demote-real-time" && subject.user == "root")
        return polkit.Result.YES;
});
"""
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <!-- No activation: the daemons are the test's, one RealtimeKit at a time. -->
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
"""
WAIT = 20  # seconds: a bound against hanging, never a figure that is checked

# bus: start a private system bus; rtkit: start RealtimeKit on it; rule: the
# polkit rule for the test user's group (what it grants); caps: CAP_SYS_NICE for the direct
# route; stall: a tick that spins 300 ms; reset: RealtimeKit demotes its
# threads as its watchdog does. route: how the debug line starts; policy and
# nice: the chase thread's then.
CASES = [
    dict(name="no system bus", bus=False, rtkit=False, rule=False, caps=False,
         route="none (directly: Operation not permitted; RealtimeKit: no system bus)", policy=OTHER),
    dict(name="a system bus without RealtimeKit", bus=True, rtkit=False, rule=False, caps=False,
         route="none (directly: Operation not permitted; RealtimeKit: org.freedesktop.DBus.Error.ServiceUnknown)",
         policy=OTHER),
    dict(name="RealtimeKit refuses without the rule", bus=True, rtkit=True, rule=False, caps=False,
         route="none (directly: Operation not permitted; RealtimeKit MakeThreadRealtime: "
               "org.freedesktop.DBus.Error.AccessDenied; RealtimeKit MakeThreadHighPriority: "
               "org.freedesktop.DBus.Error.AccessDenied)",
         policy=OTHER),
    dict(name="RealtimeKit grants only a nice level", bus=True, rtkit=True, rule="high-priority", caps=False,
         route="nice -10 through RealtimeKit (directly: Operation not permitted; RealtimeKit MakeThreadRealtime: "
               "org.freedesktop.DBus.Error.AccessDenied)", policy=OTHER | RESET, nice=-10),
    dict(name="RealtimeKit grants with the rule", bus=True, rtkit=True, rule="realtime", caps=False,
         route="SCHED_RR priority 10 through RealtimeKit; RLIMIT_RTTIME 100/200 ms", policy=RR | RESET),
    dict(name="a 300 ms stall in a tick under RealtimeKit", bus=True, rtkit=True, rule="realtime", caps=False,
         route="SCHED_RR priority 10 through RealtimeKit", policy=RR | RESET, stall=True),
    dict(name="RealtimeKit's watchdog demotes", bus=True, rtkit=True, rule="realtime", caps=False,
         route="SCHED_RR priority 10 through RealtimeKit", policy=RR | RESET, reset=True),
    dict(name="directly, CAP_SYS_NICE standing in for RLIMIT_RTPRIO", bus=False, rtkit=False, rule=False,
         caps=True, route="SCHED_RR priority 10, directly (RLIMIT_RTPRIO 0); RLIMIT_RTTIME 100/200 ms",
         policy=RR | RESET),
    dict(name="a 300 ms stall in a tick, directly", bus=False, rtkit=False, rule=False, caps=True,
         route="SCHED_RR priority 10, directly", policy=RR | RESET, stall=True),
]


class Failure(Exception):
    pass


def describe(policy):
    return POLICY.get(policy & ~RESET, str(policy)) + (" | SCHED_RESET_ON_FORK" if policy & RESET else "")


class Lines:
    """The lines a pipe gives, gathered by a thread of their own."""

    def __init__(self, pipe):
        self.all = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            self.all.append(line.rstrip("\n"))
            self.queue.put(self.all[-1])
        self.queue.put(None)

    def pending(self):
        """Whether a line came that no wait_for has taken yet."""
        return not self.queue.empty()

    def wait_for(self, pattern, what):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"no {what} within {WAIT} s")
            if line is None:
                raise Failure(f"the output ended before {what}")
            if re.search(pattern, line):
                return line


class Daemons:
    """A private system bus with polkitd and RealtimeKit on it, ended on exit."""

    def __init__(self, scratch, case):
        self.scratch, self.case = scratch, case
        self.processes = []  # (name, Popen, Lines)
        self.address = f"unix:path={scratch}/no-bus"

    def __enter__(self):
        try:
            return self.start_all()
        except BaseException:
            # __exit__ is not called when __enter__ raises: end what started.
            self.__exit__()
            raise

    def start_all(self):
        if not self.case["bus"]:
            return self
        services = self.scratch / "services"
        services.mkdir()
        config = self.scratch / "bus.conf"
        config.write_text(BUS_CONFIG % (self.scratch / "bus", services))
        bus = self.start("dbus-daemon", [DAEMONS["dbus-daemon"], f"--config-file={config}", "--nofork",
                                         "--print-address=1"])
        self.address = bus.wait_for(r"^unix:", "bus address").split(",")[0]
        rules = self.scratch / "rules"
        rules.mkdir(mode=0o755)
        if self.case["rule"]:
            (rules / "50-vireluce-rt.rules").write_text(RULE % (GRANTS[self.case["rule"]], USER) + DEMOTE_RULE)
            (rules / "50-vireluce-rt.rules").chmod(0o644)
        self.start("polkitd", [DAEMONS["unshare"], "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$0" /etc/polkit-1/rules.d && exec "$1" --no-debug',
                               str(rules), DAEMONS["polkitd"]])
        self.wait_for_name("org.freedesktop.PolicyKit1")
        if self.case["rtkit"]:
            # Through a pipe: rtkit sets RLIMIT_FSIZE to 0, so writing a file would kill it.
            self.start("rtkit-daemon", [DAEMONS["rtkit-daemon"], "--stderr"])
            self.wait_for_name("org.freedesktop.RealtimeKit1")
        return self

    def start(self, name, command):
        process = subprocess.Popen(command, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        lines = Lines(process.stdout)
        self.processes.append((name, process, lines))
        return lines

    def env(self):
        return dict(PATH=os.environ.get("PATH", "/usr/bin:/bin"), DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def send(self, *args):
        return subprocess.run([DAEMONS["dbus-send"], "--system", "--print-reply", *args], env=self.env(),
                              capture_output=True, text=True, timeout=WAIT)

    def wait_for_name(self, name):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            reply = self.send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", f"string:{name}")
            if "boolean true" in reply.stdout:
                return
            time.sleep(0.1)
        raise Failure(f"{name} did not come on the bus within {WAIT} s\n{self.logs()}")

    def reset_known(self):
        reply = self.send("--dest=org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                          "org.freedesktop.RealtimeKit1.ResetKnown")
        if reply.returncode != 0:
            raise Failure(f"RealtimeKit's ResetKnown failed: {reply.stderr.strip()}")

    def logs(self):
        return "\n".join(f"  {name}: {line}" for name, _, lines in self.processes for line in lines.all)

    def __exit__(self, *_):
        for _, process, _ in reversed(self.processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Program:
    """The driver, run as the test user."""

    def __init__(self, scratch, daemons, case, user):
        run = scratch / "run"
        run.mkdir(mode=0o700)
        os.chown(run, user.pw_uid, user.pw_gid)
        self.record = run / "writes"
        # A UTF-8 locale, as a session has: from 6.8 on, Qt warns on stderr
        # under the plain C locale.
        env = dict(PATH=os.environ.get("PATH", "/usr/bin:/bin"), HOME=str(run), XDG_RUNTIME_DIR=str(run),
                   LC_ALL="C.UTF-8",
                   QT_QPA_PLATFORM="offscreen", LD_LIBRARY_PATH=str(scratch / "lib"),
                   VB32IO_RECORD=str(self.record), VIRELUCE_DEBUG_RT="1",
                   DBUS_SYSTEM_BUS_ADDRESS=daemons.address)
        caps = ["--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"] if case["caps"] else []
        stall = ["--stall", "300", "30"] if case.get("stall") else []
        self.process = subprocess.Popen(
            [DAEMONS["setpriv"], f"--reuid={USER}", f"--regid={USER}", "--init-groups", *caps,
             str(scratch / "bin/rt_driver"), *stall],
            env=env, cwd=run, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.process.stdout)
        self.err = Lines(self.process.stderr)
        self.gui_thread = int(self.out.wait_for(r"^gui-thread \d+$", "GUI thread id").split()[1])
        self.thread = int(self.out.wait_for(r"^chase-thread \d+$", "chase thread id").split()[1])

    def policy(self):
        return os.sched_getscheduler(self.thread)

    def gui_is_normal(self, when):
        policy, nice = os.sched_getscheduler(self.gui_thread), os.getpriority(os.PRIO_PROCESS, self.gui_thread)
        expect(policy == OTHER and nice == 0, f"{when}: the GUI thread is {describe(policy)}, nice {nice}")

    def writes(self):
        return len(self.record.read_text().splitlines()) if self.record.exists() else 0

    def chases_on(self, what):
        """The chase still writes to the port."""
        seen = self.writes()
        deadline = time.monotonic() + WAIT
        while self.writes() < seen + 3:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise Failure(f"the chase stopped {what}")
            time.sleep(0.1)

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def quit(self):
        self.tell("quit")
        try:
            return self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the program did not end on Quit")


def expect(condition, message):
    if not condition:
        raise Failure(message)


def run_case(case, scratch, user):
    with Daemons(scratch, case) as daemons:
        program = Program(scratch, daemons, case, user)
        try:
            line = program.err.wait_for(r"^vireluce: real-time: ", "real-time line on stderr")
            route = line[len("vireluce: real-time: "):]
            expect(route.startswith(case["route"]), f"route: {route!r}, wanted {case['route']!r}")
            policy = program.policy()
            expect(policy == case["policy"], f"chase thread is {describe(policy)}, wanted {describe(case['policy'])}")
            nice = os.getpriority(os.PRIO_PROCESS, program.thread)
            expect(nice == case.get("nice", 0), f"the chase thread's nice level is {nice}")
            program.gui_is_normal("after the request")
            program.chases_on("after the request")
            if case["policy"] & RESET:
                program.tell("fork")
                _, child, _, child_nice = program.out.wait_for(r"^child-policy ", "the child's policy").split()
                expect(int(child) == OTHER, f"a forked child is {describe(int(child))}, wanted SCHED_OTHER")
                expect(int(child_nice) == 0, f"a forked child has nice level {child_nice}")
            if case.get("stall"):
                program.out.wait_for(r"^stall-end$", "the end of the stall")
                line = program.err.wait_for(r"^vireluce: real-time: ", "a line after the stall")
                expect("SIGXCPU: dropped to SCHED_OTHER" in line, f"after the stall: {line!r}")
                policy = program.policy()
                expect(policy & ~RESET == OTHER, f"after the stall the chase thread is {describe(policy)}")
                program.chases_on("after the stall")
                # It asks again: here after 10 s.
                line = program.err.wait_for(r"^vireluce: real-time: ", "a second request after the stall")
                expect(line.startswith("vireluce: real-time: " + case["route"]), f"asked again: {line!r}")
                expect(program.policy() == case["policy"], f"asked again: {describe(program.policy())}")
                # Granted again, it keeps it: the stall's run does not count twice.
                program.chases_on("after asking again")
                expect(program.policy() == case["policy"], f"after asking again: {describe(program.policy())}")
                expect(not program.err.pending(), f"after asking again: {program.err.all[-1]!r}")
                program.gui_is_normal("after asking again")
            if case.get("reset"):
                daemons.reset_known()
                line = program.err.wait_for(r"^vireluce: real-time: ", "a line after the demotion")
                expect("demoted by the system" in line, f"after RealtimeKit's reset: {line!r}")
                expect(program.policy() & ~RESET == OTHER, f"after the reset: {describe(program.policy())}")
                program.chases_on("after the demotion")
            status = program.quit()
            expect(status == 0, f"exit status {status}"
                   + (f" (signal {signal.Signals(-status).name})" if status < 0 else ""))
            expect(not [l for l in program.err.all if not l.startswith("vireluce: real-time: ")],
                   "other output on stderr:\n" + "\n".join(program.err.all))
        except Failure as failure:
            raise Failure(f"{failure}\n  program stderr: {program.err.all}\n  program stdout: {program.out.all}\n"
                          f"{daemons.logs()}") from None
        finally:
            if program.process.poll() is None:
                program.process.kill()
                program.process.wait()


def make_user():
    """The test user, and whether this run made it."""
    try:
        return pwd.getpwnam(USER), False
    except KeyError:
        subprocess.run([DAEMONS["useradd"], "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", USER], check=True)
        return pwd.getpwnam(USER), True


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1])
    if os.geteuid() != 0:
        print("rt test: needs root, to start the system daemons and run as a test user; skipped")
        return 77
    missing = [name for name, path in DAEMONS.items() if not Path(path).exists()]
    if missing:
        print(f"rt test: missing {', '.join(missing)}: run scripts/setup rt")
        return 1
    # One RealtimeKit at a time on this machine.
    lock = open("/run/lock/vireluce-rt-test.lock" if Path("/run/lock").is_dir() else "/tmp/vireluce-rt-test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    user, made = make_user()
    failures = 0
    try:
        for case in CASES:
            scratch = Path(tempfile.mkdtemp(prefix="vireluce-rt-"))
            try:
                scratch.chmod(0o755)
                (scratch / "bin").mkdir(mode=0o755)
                (scratch / "lib").mkdir(mode=0o755)
                # Copies the test user can reach, wherever the build lies.
                shutil.copy(build / "tests/rt/rt_driver", scratch / "bin/rt_driver")
                shutil.copy(build / "vb32io/recording/libvb32io.so", scratch / "lib/libvb32io.so")
                run_case(case, scratch, user)
                print(f"PASS {case['name']}")
            except Failure as failure:
                failures += 1
                print(f"FAIL {case['name']}: {failure}")
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            sys.stdout.flush()
    finally:
        if made:
            subprocess.run([DAEMONS["userdel"], USER], check=False)
        lock.close()
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
