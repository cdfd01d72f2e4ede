#!/usr/bin/env python3
"""Proves the hardware port library and the real program against the kernel's
own parallel-port drivers (parport, parport_pc, ppdev) in qemu machines with
emulated ISA parallel ports: one at 0x378 as on a PC, and two with 0x378 as
the second port. The scenarios below run in turn on their machine, the two
machines at once.

What reached each port is read from qemu's own trace of the guest's port
writes, by address, not from the program; the guest marks the start of each
scenario in that trace on a debug port. The guest also reads the register
back through ppdev once the program has ended.

Usage: run_vm_test.py BUILD_DIR QT_PLUGIN_DIR
       run_vm_test.py --fetch-kernel UPDATE   (what scripts/setup vm runs; UPDATE
                                           is apt-get update as this user runs it)
The kernel is kept in ${XDG_CACHE_HOME:-~/.cache}/vireluce/kernel-amd64.
For debugging, VM_SCENARIOS (comma-separated) picks scenarios, and
VM_TIMEOUT the seconds a boot may take.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
APPLETS = ["sh", "mount", "umount", "unshare", "sleep", "chown", "chmod", "cat", "su", "poweroff", "mkdir",
           "sed", "tr", "grep", "touch", "mdev", "mknod", "chgrp", "rm", "tee", "printf", "echo", "env",
           "readlink", "mkfifo", "ls"]
# Debian's own module tools (kmod), so that the messages' modprobe and rmmod
# lines run as they would on Debian, on a module tree of the kernel's own.
KMOD_TOOLS = ["modprobe", "rmmod", "insmod", "lsmod", "depmod"]
MODULES = ["drivers/parport/parport.ko", "drivers/parport/parport_pc.ko", "drivers/char/ppdev.ko",
           "drivers/char/lp.ko", "drivers/net/plip/plip.ko"]
# Debian's adduser, in the one form the messages use: adduser USER GROUP.
ADDUSER = """#!/bin/sh
[ $# -eq 2 ] || { echo "adduser: this machine knows only: adduser USER GROUP" >&2; exit 1; }
grep -q "^$2:" /etc/group || { echo "adduser: no group $2" >&2; exit 1; }
sed -i "/^$2:/{s/:$/:$1/;t;s/$/,$1/}" /etc/group
"""
# sudo's place: init runs the commands given with sudo through a sudo of
# its own, and this one only stands in for it on the PATH.
SUDO = "#!/bin/sh\necho 'sudo: not in this machine' >&2\nexit 1\n"
CHASE = [0, 1, 2, 4, 8, 16, 32, 64, 128, 1]


def chase_writes(ticks):
    """The load step's 0, then the lamp of each tick in turn."""
    return [0] + [1 << (k % 8) for k in range(ticks)]


def whole_chase(phase, data):
    """A chase of nine ticks or more, as the driver counted them: Stop may let
    one or two more through."""
    ticks = int(value(phase, "ticks") or 0)
    return ticks >= 9 and data == chase_writes(ticks)
DEBUG_PORT = 0xe9

# The machines' parallel ports, in the order given to qemu, which lists them
# to the guest in reverse: on "two", parport0 is at 0x278 and parport1 at 0x378.
# "cards" has no port at 0x378: one at 0x278 and one at a card's address.
MACHINES = {
    "one": ["0x378"],
    "two": ["0x378", "0x278"],
    "cards": ["0xd000", "0x278"],
}
PORTS = {"one": {"parport0": 888}, "two": {"parport0": 632, "parport1": 888},
         "cards": {"parport0": 632, "parport1": 0xd000}}
CARD = 0xd000
# The ports' interrupts, in the same order: edge-triggered ISA lines, as a
# PC's parallel ports have. Not 5, a real LPT2's: qemu's PC routes it as a
# level-triggered PCI link, and its parallel port holds its line while
# interrupts are enabled, as ppdev's claim leaves them, so that one claim of
# the port at 0x278 kept the guest in an interrupt storm to the end of the
# run, writing gigabytes of trace.
IRQS = [7, 3]

# Each scenario runs on its machine, in this order (the guest's side is in
# guest_init.sh), and its checks read:
#   exit      the program's exit status
#   message   texts its one failure line on stderr ("vireluce: ...") holds, in
#             this order; no key: no such line. Offscreen, the program shows
#             no message box: it says why on stderr and ends.
#   data      the values the data register at 0x378 received, exactly
#   quiet     a port, none of whose registers may be written at all
#   readback  what the data register reads once the program has ended
#   release   another program's release of the other port returned at once
#   after     the phase the guest marks once the port is gone: nothing may
#             be written in it, and the loss must be reported within a tick
#   what      the line printed for it
# Scenarios whose message gives commands go on in a phase NAME-again: the
# guest runs those commands as given (by the user's shell, sudo as root),
# then starts the program again, which must chase:
#   again     the data port's base address that the second start drives
#   commands  texts the commands run hold, in this order
#   note      a text the line said on stderr about the port chosen holds
SCENARIOS = [
    dict(name="chase", machine="one", exit=0, data=CHASE,
         what="a user in group lp runs the chase: nine ticks, then Quit"),
    dict(name="readback", machine="one", readback="1", data=[],
         what="after the program has ended the register still holds the last pattern"),
    dict(name="nolp", machine="one", exit=1, data=[], again=0x378, commands=["sudo adduser guest lp"],
         message=["permission denied on /dev/parport0 (parport0 (the port at 0x378); group lp, mode 0660)",
                  "log out and in again"],
         what="a user outside group lp"),
    dict(name="lp", machine="one", exit=1, data=[], again=0x378,
         commands=["sudo rmmod lp", "echo \"blacklist lp\" | sudo tee /etc/modprobe.d/vireluce-parport.conf"],
         message=["parport0 (the port at 0x378) is held by the kernel's printer driver lp"],
         what="the port held by the printer driver lp, which then stays out at a boot's module loading"),
    dict(name="plip", machine="one", exit=1, data=[], again=0x378,
         commands=["sudo rmmod plip", "blacklist plip"],
         message=["parport0 (the port at 0x378) is held by the kernel's driver plip0 (module plip)"],
         what="the port held by the network driver plip, named by its module"),
    dict(name="held", machine="one", exit=1, data=[],
         message=["is in use by another program: port_probe (pid "],
         what="the port held by another program"),
    dict(name="nodriver", machine="one", exit=1, data=[], again=0x378,
         commands=["sudo modprobe -a parport_pc ppdev"],
         message=["no parallel port: the kernel's parallel-port drivers are not loaded"],
         what="no parallel-port driver loaded"),
    dict(name="nopc", machine="one", exit=1, data=[], again=0x378,
         commands=["sudo modprobe -a parport_pc ppdev"],
         message=["the kernel's module parport is loaded, but not parport_pc"],
         what="parport loaded without parport_pc"),
    dict(name="noppdev", machine="one", exit=1, data=[], again=0x378, commands=["sudo modprobe ppdev"],
         message=["parport0 (the port at 0x378) is there, but the kernel's driver ppdev"],
         what="ppdev not loaded"),
    dict(name="nonode", machine="one", exit=1, data=[], again=0x378,
         commands=["sudo mknod -m 0660 /dev/parport0 c 99 0 && sudo chgrp lp /dev/parport0"],
         message=["ppdev is loaded, but its device file /dev/parport0 is missing"],
         what="ppdev loaded, its device file gone"),
    dict(name="noproc", machine="one", exit=1, data=[], again=0x378, commands=["sudo mount -t proc proc /proc"],
         message=["/proc is not mounted"],
         what="/proc not mounted"),
    dict(name="nosys", machine="one", exit=1, data=[], again=0x378, commands=["sudo mount -t sysfs sysfs /sys"],
         message=["/sys is not mounted"],
         what="/sys not mounted"),
    dict(name="cost", machine="one", what="the cost of a write"),
    dict(name="heldother", machine="two", exit=0, data=CHASE, release=True,
         what="parport0 held by another program's shared claim: the chase runs on parport1"),
    dict(name="twoports", machine="two", exit=0, data=CHASE, quiet=0x278,
         what="0x378 as parport1: the chase reaches it, and parport0 is not touched"),
    dict(name="unbind", machine="two", exit=1, data=None, after="unbound", again=0x378,
         commands=["| sudo tee /sys/bus/pnp/drivers/parport_pc/bind"],
         message=["parport1 (the port at 0x378) has gone away, and nothing more is written",
                  "was unbound from its device", "bind it again"],
         what="the driver unbound from the port in mid-run"),
    dict(name="several", machine="cards", exit=1, data=[], base=None, again="pinned",
         commands=["mkdir -p /tmp/.config/vireluce && echo port=0x"],
         message=["no parallel port at 0x378, and 2 others: parport0 at 0x278", "parport1 at 0xd000",
                  "port=0x278 for parport0 or port=0xd000 for parport1"],
         what="no port at 0x378 and two others: the refusal lists both, and its command pins one"),
    dict(name="bydevice0", machine="cards", exit=0, data=CHASE, base=0x278, quiet=CARD,
         what="VB32IO_PARPORT=port=/dev/parport0 drives 0x278 alone"),
    dict(name="bydevice1", machine="cards", exit=0, data=CHASE, base=CARD, quiet=0x278,
         what="VB32IO_PARPORT=port=parport1 drives the card alone"),
    dict(name="byaddress278", machine="cards", exit=0, data=CHASE, base=0x278, quiet=CARD,
         what="parport.conf's port=0x278 drives 0x278 alone"),
    dict(name="byaddresscard", machine="cards", exit=0, data=CHASE, base=CARD, quiet=0x278,
         what="parport.conf's port=0xd000 drives the card alone"),
    dict(name="badaddress", machine="cards", exit=1, data=[], base=None,
         message=["VB32IO_PARPORT: \"port\" is \"0xd01g\", which is neither a port"],
         what="a malformed address: refused, nothing written"),
    dict(name="absent", machine="cards", exit=1, data=[], base=None,
         message=["no parallel port \"0x3bc\" (the port in /tmp/.config/vireluce/parport.conf)",
                  "port=0x278 for parport0 or port=0xd000 for parport1"],
         what="a configured port that is not there: refused, nothing written"),
    dict(name="fifo", machine="cards", exit=1, data=[], base=None,
         message=["/tmp/.config/vireluce/parport.conf is a FIFO (named pipe), not a configuration file"],
         what="a FIFO as parport.conf: refused at once"),
    dict(name="onlycard", machine="cards", exit=0, data=CHASE, base=CARD, again=CARD,
         note="so the lamps are on parport1 at 0xd000", commands=["echo port=0xd000 >"],
         what="0x278 unbound, the card is the only port: driven with a note, whose command pins it"),
]

def fail(message, test="vm test"):
    print(f"{test}: FAILED: {message}")
    sys.exit(1)


class Checks:
    """The checks of one test, each printed as it is made."""

    def __init__(self, test):
        self.test, self.failures = test, []

    def __call__(self, ok, what):
        print(f"{self.test}: {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)

    def finish(self, started, logs):
        print(f"{self.test}: took {time.monotonic() - started:.1f} s; {logs}")
        if self.failures:
            fail(f"{len(self.failures)} check(s) failed", self.test)
        print(f"{self.test}: passed")


def run(*args, **kw):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kw).stdout


def cache_folder(name):
    """Where scripts/setup vm leaves the downloads of that name."""
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    return cache / "vireluce" / name


def kernel_cache():
    return cache_folder("kernel-amd64")


def fetch_package(cache, what, name):
    """Packages of Debian's, unpacked into cache/x once (nothing is
    installed); name() says which (a list), asked only when they are fetched."""
    done = cache / "unpacked"
    if done.exists():
        return
    print(f"setup: fetching Debian's {what} package into {cache}")
    cache.mkdir(parents=True, exist_ok=True)
    packages = name()
    for deb in cache.glob("*.deb"):
        deb.unlink()
    subprocess.run(["apt-get", "download", "-qq", *packages], cwd=cache, check=True)
    for deb in cache.glob("*.deb"):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(cache / "x")], check=True)
        deb.unlink()
    done.touch()


def fetch_kernel(cache, update):
    """Debian's kernel package, the one linux-image-amd64 depends on; update
    is the command that updates the package lists, in this user's form."""
    def package_name():
        # Lists that do not know the package make apt-cache fail: no name.
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*)", deps)
        return found.group(1) if found else None

    def name():
        found = package_name()
        if not found and os.geteuid() == 0:
            subprocess.run(["apt-get", "update", "-qq"], check=True)
            found = package_name()
        if not found:
            fail(f"the package lists name no kernel package (linux-image-amd64): update them "
                 f"({update}), then run scripts/setup vm again", "setup")
        return [found]
    fetch_package(cache, "kernel", name)


def add_stand_ins(root):
    """adduser and sudo in /bin, as the machines' users run them."""
    for tool, text in [("adduser", ADDUSER), ("sudo", SUDO)]:
        (root / "bin" / tool).write_text(text)
        (root / "bin" / tool).chmod(0o755)


def shared_libraries(elf, search=None):
    """The interpreter and every library elf needs, as ldd finds them (in the
    folder search too, where given)."""
    found = []
    env = dict(os.environ, LD_LIBRARY_PATH=str(search)) if search else None
    for line in run("ldd", str(elf), env=env).splitlines():
        match = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            found.append(match.group(1))
    return found


def copy_into(root, source, target=None):
    target = root / (target or source).lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists():
        shutil.copy2(os.path.realpath(source), target)
    return target


def under_usr(tree, path):
    """tree/usr/path where the package keeps path under /usr (merged /usr, as
    Debian 13's packages do), else tree/path."""
    merged = tree / "usr" / path
    return merged if merged.exists() else tree / path


def copy_modules(root, kernel_tree, modules):
    """The kernel's modules named (paths under its kernel/ folder, such as
    drivers/char/ppdev.ko) into root's /lib/modules, with the lists that kmod
    reads, and their dependencies worked out by depmod."""
    tree = next(under_usr(kernel_tree, "lib/modules").iterdir())
    for module in modules:
        # Debian 13 compresses its modules (parport.ko.xz), which kmod reads as they are.
        found = next(name for name in (module, module + ".xz", module + ".zst") if (tree / "kernel" / name).exists())
        copy_into(root, str(tree / "kernel" / found), f"/lib/modules/{tree.name}/kernel/{found}")
    for listing in ["modules.builtin", "modules.builtin.modinfo", "modules.order"]:
        copy_into(root, str(tree / listing), f"/lib/modules/{tree.name}/{listing}")
    subprocess.run([shutil.which("depmod") or "/sbin/depmod", "-b", str(root), tree.name], check=True)


def build_initramfs(build, work, kernel_tree, plugins):
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ["bin", "sbin", "proc", "sys", "dev", "tmp", "etc/modprobe.d", "vireluce/hardware",
                   "qtplugins/platforms", "qtplugins/imageformats"]:
        (root / folder).mkdir(parents=True, exist_ok=True)
    shutil.copy2("/bin/busybox", root / "bin/busybox")
    for applet in APPLETS:
        (root / "bin" / applet).symlink_to("busybox")
    kmod = shutil.which("kmod")
    copy_into(root, kmod, "/bin/kmod")
    for library in shared_libraries(kmod):
        copy_into(root, library)
    for tool in KMOD_TOOLS:
        (root / "sbin" / tool).symlink_to("/bin/kmod")
    add_stand_ins(root)
    copy_modules(root, kernel_tree, MODULES)
    # udev's part on Debian: the ppdev devices belong to group lp.
    (root / "etc/mdev.conf").write_text("parport[0-9]+ root:lp 0660\n")
    (root / "etc/passwd").write_text("root:x:0:0::/root:/bin/sh\nlamp:x:1000:1000::/tmp:/bin/sh\n"
                                     "guest:x:1001:1001::/tmp:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\nlp:x:7:lamp\nsudo:x:27:lamp,guest\nlamp:x:1000:\nguest:x:1001:\n")
    # Both users may use sudo, as on a Debian installed without a root
    # password, so the program gives its commands with sudo.
    init = root / "init"
    shutil.copy2(HERE / "guest_init.sh", init)
    init.chmod(0o755)

    elves = [
        copy_into(root, str(build / "tests/vm/guest_chase"), "/vireluce/guest_chase"),
        copy_into(root, str(build / "tests/vm/port_probe"), "/vireluce/port_probe"),
        copy_into(root, str(build / "lib/vireluce/libvb32io.so"), "/vireluce/hardware/libvb32io.so"),
        copy_into(root, plugins[0], "/qtplugins/platforms/" + Path(plugins[0]).name),
        copy_into(root, plugins[1], "/qtplugins/imageformats/" + Path(plugins[1]).name),
    ]
    for elf in elves:
        for library in shared_libraries(elf):
            copy_into(root, library)
    image = work / "initramfs.cpio"
    files = run("find", ".", cwd=root)
    with open(image, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=files.encode(),
                       stdout=out, check=True)
    return image


def boot(kernel, initramfs, machine, scenarios, work):
    """Boots the machine; returns its console lines and its trace of port writes."""
    trace_file = work / f"trace-{machine}.log"
    command = [
        "qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "512", "-nodefaults", "-nographic",
        "-no-reboot", "-serial", "stdio", "-chardev", "null,id=debug",
        "-device", f"isa-debugcon,chardev=debug,iobase={DEBUG_PORT:#x}",
    ]
    for number, iobase in enumerate(MACHINES[machine]):
        command += ["-chardev", f"null,id=lp{number}",
                    "-device", f"isa-parallel,chardev=lp{number},iobase={iobase},irq={IRQS[number]}"]
    # The trace goes to a file: a pipe that the reader empties too slowly
    # would hold the machine up and spoil the cost figure.
    command += [
        "-trace", "memory_region_ops_write", "-D", str(trace_file),
        "-kernel", str(kernel), "-initrd", str(initramfs),
        "-append", f"console=ttyS0 panic=-1 vm.scenarios={','.join(scenarios)}",
    ]
    lines = run_machine(command)
    console = [line for _, kind, line in lines if kind == "console"]
    (work / f"console-{machine}.log").write_text("\n".join(console) + "\n")
    with open(trace_file, errors="replace") as written:
        trace = [line for line in written if "'parallel'" in line or "'isa-debugcon'" in line]
    trace_file.unlink()
    return console, trace


# What every machine's kernel is told: a task blocked for 30 s is reported
# with its stack (the hung-task detector), and every sysrq request is
# taken, as the host makes them when a machine runs past its bound.
WATCHED = "sysrq_always_enabled=1 sysctl.kernel.hung_task_timeout_secs=30"
# A break on the console, which qemu's multiplexer sends for C-a b: the
# kernel takes the key that follows as a sysrq request.
BREAK = b"\x01b"
# Stack frames that say a task waits, not where: the scheduler's and the locks'.
WAITING = re.compile(r"(__)?(schedule|mutex_lock|rwsem|down|wait_for|raw_spin|preempt)")


def where(console):
    """Where a machine that ran past its bound was: its last scenario, and
    each task the kernel reported blocked (the hung-task detector's reports
    and sysrq's list of blocked tasks) with the first calls of its stack that
    are not a wait's own."""
    scenarios = [m.group(1) for m in (re.search(r"@@ phase ([\w-]+)", line) for line in console) if m]
    said = f"in scenario {scenarios[-1]}" if scenarios else "before its first scenario"
    tasks, task = {}, None
    for line in console:
        line = re.sub(r"^\[[^]]*\]", "", line)  # the kernel's time stamp
        blocked = re.search(r"task:(\S+)\s+state:D\b.*?\bpid:\s*(\d+)", line)
        # A frame the kernel is sure of (the others it marks with "?").
        frame = re.match(r"\s+([A-Za-z_][\w.]*)\+0x", line)
        if blocked:
            task = tasks.setdefault(f"{blocked.group(1)} (pid {blocked.group(2)})", [])
        elif "</TASK>" in line:
            task = None
        elif task is not None and frame and not WAITING.match(frame.group(1)) and len(task) < 4 \
                and frame.group(1) not in task:
            task.append(frame.group(1))
    if not tasks:
        return f"{said}; the kernel reported no blocked task"
    return f"{said}; blocked: " + "; ".join(f"{name} in {' < '.join(frames) or '?'}" for name, frames in tasks.items())


def run_machine(command, test="vm test"):
    """Runs qemu until the machine powers off; returns (host time, "console" or
    "trace", line) for each line of its serial console (stdout) and trace
    (stderr), in the order they came. command has its console on -serial
    stdio and its kernel's command line after -append: the console goes
    through qemu's multiplexer, and the kernel is told WATCHED. A machine
    that runs past its bound is asked for its blocked tasks through the
    console, and the failure says where it was."""
    command = list(command)
    at = command.index("-append") + 1
    command[at] = f"{command[at]} {WATCHED}"
    at = command.index("-serial")
    assert command[at + 1] == "stdio"
    command[at:at + 2] = ["-chardev", "stdio,id=console,mux=on,signal=off", "-serial", "chardev:console"]
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines, lock = [], threading.Lock()

    def read(stream, kind):
        for raw in iter(stream.readline, b""):
            with lock:
                lines.append((time.monotonic(), kind, raw.decode(errors="replace").rstrip()))

    readers = [threading.Thread(target=read, args=(qemu.stdout, "console")),
               threading.Thread(target=read, args=(qemu.stderr, "trace"))]
    for reader in readers:
        reader.start()
    # Generous: on a two-core machine the three machines share two cores.
    timeout = float(os.environ.get('VM_TIMEOUT', 480))
    try:
        qemu.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        ask_blocked_tasks(qemu, lines, lock)
        qemu.kill()
        for reader in readers:
            reader.join()
        console = [line for _, kind, line in sorted(lines) if kind == "console"]
        print("\n".join(console[-200:]))
        fail(f"the test machine did not power off within {timeout:.0f} s, {where(console)}", test)
    qemu.stdin.close()
    for reader in readers:
        reader.join()
    return sorted(lines)


def ask_blocked_tasks(qemu, lines, lock):
    """sysrq 9 (every message on the console: a machine may have quietened
    it) and w (the blocked tasks, with their stacks), then the answer: until
    the console has been quiet for 3 s, or 30 s at most."""
    try:
        for key in (b"9", b"w"):
            qemu.stdin.write(BREAK)
            qemu.stdin.flush()
            time.sleep(0.5)
            qemu.stdin.write(key)
            qemu.stdin.flush()
            time.sleep(0.5)
    except OSError:
        return
    asked = time.monotonic()
    while time.monotonic() - asked < 30:
        time.sleep(0.5)
        with lock:
            last = max((at for at, _, _ in lines), default=asked)
        if time.monotonic() - max(last, asked) > 3:
            break


def phases(console, trace):
    """{phase: {"console": [...], "writes": [(address, value), ...]}}: the console by its
    phase lines, the port writes by the marks on the debug port, one per phase."""
    names = ["boot"]
    result = {"boot": {"console": [], "writes": []}}
    for line in console:
        # The name alone: the kernel's own messages may follow it on the
        # console with no new line between (a warning as ppdev lets go of
        # an unbound port, say).
        marker = re.search(r"@@ phase ([\w-]+)", line)
        if marker:
            names.append(marker.group(1))
            result[names[-1]] = {"console": [], "writes": []}
        else:
            result[names[-1]]["console"].append(line)
    current = 0
    for line in trace:
        write = re.search(r"addr 0x([0-9a-f]+) value 0x([0-9a-f]+) size \d+ name '(\S+)'", line)
        if not write:
            continue
        address, value = int(write.group(1), 16), int(write.group(2), 16)
        if address == DEBUG_PORT:
            current += 1
            if current >= len(names) or value != current % 256:
                fail(f"the trace's mark {value} does not match the console's phases {names}")
        else:
            result[names[current]]["writes"].append((address, value))
    if current != len(names) - 1:
        fail(f"the trace holds {current} marks for the console's {len(names) - 1} phases")
    return result


def values(phase, key):
    found = []
    for line in phase["console"]:
        match = re.search(rf"@@ {key} (.*)", line)
        if match:
            found.append(match.group(1).strip())
    return found


def value(phase, key):
    found = values(phase, key)
    return found[0] if found else None


def data_at(phase, base):
    """Values written to the data register of the port at base."""
    return [v for address, v in phase["writes"] if address == base]


def parallel_writes(phase, base):
    """Values written to the data register at base, or to any parallel port's
    register when base is None."""
    if base is None:
        return [(hex(a), v) for a, v in phase["writes"]]
    return data_at(phase, base)


def told(phase):
    """The program's failure lines, and the port library's notes."""
    lines = phase["console"]
    return ([m.group(1) for m in (re.search(r"vireluce: (.*)", line) for line in lines) if m],
            [m.group(1) for m in (re.search(r"guest_chase: (.*)", line) for line in lines) if m])


def in_order(text, parts):
    positions = [text.find(part) for part in parts]
    return bool(text) and all(p >= 0 for p in positions) and positions == sorted(positions)


def judge(scenario, got, check):
    empty = {"console": [], "writes": []}
    phase = got.get(scenario["name"], empty)
    after = got.get(scenario.get("after"), empty) if scenario.get("after") else empty
    seen = {"console": phase["console"] + after["console"], "writes": phase["writes"]}
    status = value(seen, "exit1") if "again" in scenario else value(seen, "exit")
    failures, notes_said = told(seen)
    base = scenario.get("base", 0x378)
    data = parallel_writes(seen, base)
    notes = [f"status {status}", f"writes {data}" if len(data) <= 40 else f"{len(data)} writes"]
    ok = True
    if "exit" in scenario:
        ok &= status == str(scenario["exit"])
    if "message" in scenario:
        ok &= len(failures) == 1 and in_order(failures[0], scenario["message"])
        notes.append(f"message {failures}")
    else:
        ok &= not failures
    if "note" in scenario:
        ok &= len(notes_said) == 1 and scenario["note"] in notes_said[0]
        notes.append(f"note {notes_said}")
    else:
        ok &= not notes_said
    if scenario.get("data") is CHASE:
        ok &= whole_chase(seen, data)
    elif scenario.get("data") is not None:
        ok &= data == scenario["data"]
    if "quiet" in scenario:
        touched = [(hex(a), v) for a, v in phase["writes"] if scenario["quiet"] <= a < scenario["quiet"] + 8]
        ok &= not touched
        notes.append(f"writes at {scenario['quiet']:#x}..{scenario['quiet'] + 7:#x} {touched}")
    if "readback" in scenario:
        ok &= value(seen, "readback") == scenario["readback"]
        notes.append(f"read back {value(seen, 'readback')}")
    if scenario.get("release"):
        released = value(seen, "release-us")
        # The claim Vireluce makes never waits, nor keeps anyone waiting: a
        # release that took more than a second was stuck behind it.
        ok &= released is not None and int(released) < 1_000_000 and not values(seen, "hold-gave-up")
        ok &= not data_at(seen, 0x278)
        notes.append(f"the other program's release took {released} us, writes at 0x278 {data_at(seen, 0x278)}")
    if scenario.get("after"):
        unreported = value(seen, "unreported-ticks")
        # Reported by the first write after the loss, or one tick later.
        ok &= unreported is not None and int(unreported) <= 1
        ok &= bool(data) and all(v in CHASE for v in data)
        ok &= not after["writes"]
        notes.append(f"ticks unreported {unreported}, writes after the unbind {after['writes']}")
    check(ok, f"{scenario['what']}: {'; '.join(notes)}")
    if "again" in scenario:
        judge_again(scenario, got, check)


def judge_again(scenario, got, check):
    """The commands of the message, run as given, and the start after them."""
    empty = {"console": [], "writes": []}
    phase = got.get(scenario["name"], empty)
    after = got.get(scenario.get("after"), empty) if scenario.get("after") else empty
    fix = got.get(scenario["name"] + "-fix", empty)
    said = {"console": phase["console"] + after["console"] + fix["console"]}
    again = got.get(scenario["name"] + "-again", empty)
    commands = values(said, "command")
    statuses = values(said, "command-status")
    base = scenario["again"]
    if base == "pinned":
        pinned = [re.search(r"port=(0x[0-9a-f]+)", c) for c in commands]
        base = int(pinned[0].group(1), 16) if pinned and pinned[0] else -1
    failures, notes_said = told(again)
    data = data_at(again, base)
    ok = bool(commands) and statuses == ["0"] * len(commands)
    ok &= in_order(" ; ".join(commands), scenario["commands"])
    ok &= value(again, "exit") == "0" and whole_chase(again, data) and not failures and not notes_said
    ok &= not [a for a, _ in again["writes"] if not base <= a < base + 8]
    check(ok, f"{scenario['what']}, its commands run: {commands} (status {statuses}); started again: "
              f"status {value(again, 'exit')}, writes at {base:#x} {data}, elsewhere "
              f"{[(hex(a), v) for a, v in again['writes'] if not base <= a < base + 8]}, said {failures + notes_said}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fetch-kernel":
        fetch_kernel(kernel_cache(), sys.argv[2])
        return
    if len(sys.argv) != 3 or sys.argv[1].startswith("--"):
        sys.exit(__doc__)
    build, plugin_dir = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    plugins = [str(plugin_dir / "platforms/libqoffscreen.so"), str(plugin_dir / "imageformats/libqico.so")]
    for tool in ["qemu-system-x86_64", "cpio", "apt-get", "dpkg-deb", "ldd", "kmod"]:
        if not shutil.which(tool):
            fail(f"{tool} is missing: run scripts/setup vm")
    if not Path("/bin/busybox").exists():
        fail("/bin/busybox is missing: run scripts/setup vm")
    work = build / "vm"
    started = time.monotonic()
    if not (kernel_cache() / "unpacked").exists():
        fail(f"Debian's kernel is missing in {kernel_cache()}: run scripts/setup vm")
    kernel_tree = kernel_cache() / "x"
    kernel = next((kernel_tree / "boot").glob("vmlinuz-*"))
    initramfs = build_initramfs(build, work, kernel_tree, plugins)
    print(f"vm test: initramfs {initramfs.stat().st_size // 1_000_000} MB, "
          f"ready after {time.monotonic() - started:.1f} s")

    picked = os.environ.get("VM_SCENARIOS")
    scenarios = [s for s in SCENARIOS if not picked or s["name"] in picked.split(",")]
    results = {}

    def boot_machine(machine):
        names = [s["name"] for s in scenarios if s["machine"] == machine]
        if names:
            results[machine] = boot(kernel, initramfs, machine, names, work)

    machines = [threading.Thread(target=boot_machine, args=(m,)) for m in MACHINES]
    for thread in machines:
        thread.start()
    for thread in machines:
        thread.join()
    if len(results) != len({s["machine"] for s in scenarios}):
        fail("a machine did not run")

    check = Checks("vm test")
    got = {machine: phases(*lines) for machine, lines in results.items()}
    for machine, phase in got.items():
        bases = dict(line.split(maxsplit=1) for line in values(phase["boot"], "base"))
        found = {port: int(text.split()[0]) for port, text in bases.items() if text.split()[0].isdigit()}
        check(found == PORTS[machine], f"the {machine} machine's ports are {found}")
    for scenario in scenarios:
        judge(scenario, got[scenario["machine"]], check)

    if "cost" in got.get("one", {}):
        rounds = [[int(n) for n in line.split()] for line in values(got["one"]["cost"], "cost-round")]
        parts = (value(got["one"]["cost"], "cost-parts") or "").split()
        if rounds and len(parts) == 2:
            out32, bare = (statistics.median(r[i] for r in rounds) for i in (0, 1))
            # The emulator's pace drifts between rounds, but hardly within
            # one: each round's own ratio is the fairer figure.
            added = statistics.median(100 * (r[0] - r[1]) / r[1] for r in rounds)
            print(f"vm test: figure: ns per write, median of {len(rounds)} rounds in the guest under TCG "
                  f"emulation: Out32 {out32:.0f}, a bare PPWDATA {bare:.0f}, Out32 {added:+.1f} % within a "
                  f"round; Out32's own work: a coarse clock read {parts[0]} on every write, and a "
                  f"PPGETMODES {parts[1]} once per 5 ms")
        else:
            check(False, "the cost figure was reported")
    check.finish(started, f"console logs in {work}")


if __name__ == "__main__":
    main()
