#!/usr/bin/env python3
"""Proves the relay build of the port library and the real program against
the kernel's own USB stack, in qemu x86-64 machines with Debian's kernel:
dummy_hcd gives each two gadget controllers whose boards its own host side
sees, and usb_board plays a board of each family on them: an FTDI bit-bang
board, a V-USB HID board or a CH340 chip with an LCUS board or a Modbus
board behind it through FunctionFS, an LCUS HID or Ucreatefun board on the
kernel's hid function, a Numato or Devantech module on its acm function; so
that the library meets usbcore, ftdi_sio, ch341, cdc_acm, usbhid, hidraw,
usbfs and Debian's udev with the package's rule. Each board notes every
request and relay change; the checks below judge the chase from those
notes. The scenarios run on three machines, two at once: the FTDI and
V-USB boards', then the boards that misbehave; beside them, the other
families' chase, rights, unplugging and choice.

Usage: run_vm_relay_test.py BUILD_DIR QT_PLUGIN_DIR SOURCE_DIR [--cost]
       run_vm_relay_test.py --fetch-udev   (what scripts/setup vm runs)
Debian's kernel is the vm test's (tests/vm); Debian's udev is kept in
${XDG_CACHE_HOME:-~/.cache}/vireluce/udev-amd64. VM_SCENARIOS
(comma-separated) picks scenarios, and VM_TIMEOUT the seconds a boot may take.
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "vm"))
import run_vm_test as vm  # noqa: E402  the kernel, the initramfs's helpers, the machine's run

APPLETS = ["sh", "mount", "umount", "sleep", "cat", "su", "poweroff", "mkdir", "rmdir", "sed", "tr", "grep",
           "touch", "rm", "echo", "ls", "ln", "kill", "printf", "env", "chmod", "mv", "readlink", "pidof"]
KMOD_TOOLS = ["modprobe", "lsmod", "depmod"]
MODULES = ["fs/configfs/configfs.ko", "drivers/usb/common/usb-common.ko", "drivers/usb/core/usbcore.ko",
           "drivers/usb/gadget/udc/udc-core.ko", "drivers/usb/gadget/udc/dummy_hcd.ko",
           "drivers/usb/gadget/libcomposite.ko", "drivers/usb/gadget/function/usb_f_fs.ko",
           "drivers/usb/gadget/function/usb_f_hid.ko", "drivers/usb/gadget/function/u_serial.ko",
           "drivers/usb/gadget/function/usb_f_acm.ko",
           "drivers/usb/serial/usbserial.ko", "drivers/usb/serial/ftdi_sio.ko", "drivers/usb/serial/ch341.ko",
           "drivers/usb/class/cdc-acm.ko", "drivers/hid/hid.ko", "drivers/hid/hid-generic.ko",
           "drivers/hid/usbhid/usbhid.ko"]
# Debian's udev rules that the machine keeps: those that make /dev/bus/usb
# nodes root's, 0664.
UDEV_RULES = ["50-udev-default.rules"]
RULE = "60-vireluce-relay.rules"
# The scenarios of each machine, in their order (the guest's side is in
# guest_init.sh).
FAMILIES = ["lcus", "modbus", "lcushid", "ucreatefun", "numato", "devantech"]
MACHINES = {
    "boards": ["ftdi", "hid", "hid4", "other", "none", "rights", "norule", "held", "unplug", "two"],
    "families": [f"chase-{kind}" for kind in FAMILIES] + ["rights-lcus", "rights-numato", "two-lcus",
                                                          "two-modbus", "none-modbus"]
                + [f"unplug-{kind}" for kind in FAMILIES],
}
# With --cost, the figures of a write's cost too, on the first machine;
# nothing checks them.
COST = ["cost"]

# Boards that misbehave, met by relay_probe: kind, fault (usb_board's
# name, "none" for a board that behaves), the command it misbehaves from
# (counted from 0, questions too), the most writes made (at 10 ms), the
# board's address where the program names 17 (Modbus), and what must be
# said: the failure's parts, in order (a tuple: any of its texts), or
# none; a note's parts, or none. Each ends in that message alone, the
# first write within FIRST_BOUND_US, the end within END_BOUND_US, nothing
# more sent once it is told, and no spin.
SWITCHING = "switch the relays on "
LCUS_STATUS = "answered its status query with "
NO_FORM = ", which is none of the forms known (a byte 00 or 01 for each relay, or a line CH1:OFF for each): " \
          "its relays are driven as eight"
FLOOD = "it sends what it was not asked for: more than 1024 bytes"
# A flood on a board that answers: before a request, or in the midst of an
# answer, before or after its end, as the moments fall.
FLOODED = (FLOOD, "does not end: 256 bytes came without its end", ", is not the one due: ")
# Shown as the first 16 bytes of 17.
ESCAPES = "1B 5B 32 4A 1B 5D 30 3B 43 48 31 3A 4F 4E 07 0D ... (17 bytes)"
HIDG_STOP = "Connection timed out"
ASK_ID = "ask the board its module ID on "
COILS = "read the board's coils on "
BAD = [
    dict(kind=kind, fault="none", what="behaves") for kind in FAMILIES
] + [
    dict(kind="lcus", fault="silent", what="leaves its status query unanswered, as many do"),
    dict(kind="lcus", fault="garbage", note=[LCUS_STATUS + "13 37 C0 DE 42" + NO_FORM],
         what="answers its status query with garbage"),
    dict(kind="lcus", fault="escapes", note=[LCUS_STATUS + ESCAPES + NO_FORM],
         what="answers its status query with a terminal's escapes"),
    dict(kind="lcus", fault="endless", message=["ask the board how many relays it has on ",
                                                ": its answer to FF does not end: 256 bytes came without its end"],
         what="answers its status query without end"),
    dict(kind="lcus", fault="flood", start=8, message=[SWITCHING, FLOOD], what="floods after the first value"),
    dict(kind="lcus", fault="stop", start=12, message=[SWITCHING, ": it does not take what it is sent: 4 bytes of A0 ",
                                                       " were still waiting after 500 ms"],
         what="stops taking its commands in mid-chase"),
    dict(kind="lcushid", fault="silent", what="leaves its status query unanswered"),
    dict(kind="lcushid", fault="garbage", note=[LCUS_STATUS + "13 37 C0 DE 42 00 00", "(64 bytes)" + NO_FORM],
         what="answers its status query with garbage"),
    dict(kind="lcushid", fault="escapes", note=[LCUS_STATUS + "1B 5B 32 4A 1B 5D 30 3B 43 48 31 3A 4F 4E 07 0D ...",
                                                "(64 bytes)" + NO_FORM],
         what="answers its status query with a terminal's escapes"),
    dict(kind="lcushid", fault="endless", message=["ask the board how many relays it has on ",
                                                   ": its answer to A0 0F 02 B1 does not end: 256 bytes came "
                                                   "without its end"],
         what="answers its status query without end"),
    dict(kind="lcushid", fault="stop", start=12, writes=900,
         message=[SWITCHING, HIDG_STOP, "; the kernel's log may say more"],
         what="stops taking its reports in mid-chase (usbhid gives up after 5 s)"),
    dict(kind="ucreatefun", fault="stop", start=4, writes=900,
         message=[SWITCHING, HIDG_STOP, "; the kernel's log may say more"],
         what="stops taking its reports in mid-chase (usbhid gives up after 5 s)"),
    dict(kind="numato", fault="silent", message=[SWITCHING, ': it did not answer "relay off 0\\r" within 500 ms'],
         what="answers nothing"),
    dict(kind="numato", fault="garbage",
         message=[SWITCHING, ': its answer to "relay off 0\\r", "\\x13\\x7f#@!\\n\\r>", is not the one due: its echo '
                             '"\\x13\\x7f#@!" is not the line sent'],
         what="answers garbage"),
    dict(kind="numato", fault="noecho", start=1,
         message=[SWITCHING, ': its answer to "relay off 0\\r", "\\n\\r>", is not the one due: its echo "" is not '
                             'the line sent'],
         what="does not echo its lines"),
    dict(kind="numato", fault="escapes", start=1,
         message=[SWITCHING, ': its answer to "relay off 0\\r", "\\e[2J\\e]0;relay off 0\\x07\\n\\r>", is not the '
                             'one due: its echo "\\e[2J\\e]0;relay off 0\\x07" is not the line sent'],
         what="answers with a terminal's escapes"),
    dict(kind="numato", fault="endless", start=1,
         message=[SWITCHING, ': its answer to "relay off 0\\r" does not end: 256 bytes came without its end'],
         what="answers without end"),
    dict(kind="numato", fault="flood", start=9, message=[SWITCHING, FLOODED],
         what="floods in mid-chase"),
    dict(kind="numato", fault="silent", start=14, message=[SWITCHING, ": it did not answer \"relay ", " within 500 ms"],
         what="stops answering in mid-chase"),
    dict(kind="devantech", fault="silent", message=[ASK_ID, ": it did not answer 5A within 500 ms"],
         what="leaves its ID unanswered"),
    dict(kind="devantech", fault="garbage",
         message=[ASK_ID, ": its answer to 5A, 07 01, is not the one due: module ID 7, which is no relay module "
                          "known"],
         what="answers another module's ID"),
    dict(kind="devantech", fault="short",
         message=[ASK_ID, ": its answer to 5A, 08, is not the one due: an answer of 1 byte where 2 are due"],
         what="answers its ID a byte short"),
    dict(kind="devantech", fault="long",
         message=[ASK_ID, ": its answer to 5A, 08 03 00, is not the one due: an answer of 3 bytes where 2 are due"],
         what="answers its ID a byte long"),
    dict(kind="devantech", fault="flood", start=2, message=[SWITCHING, FLOOD], what="floods in mid-chase"),
    dict(kind="modbus", fault="none", address=18,
         message=[COILS + "Modbus relay board at address 17 on ",
                  ": it did not answer 11 01 00 00 00 08 3F 5C within 500 ms; check that the board has power, that its "
                  "address is 17, that it speaks at 9600 baud, 8 data bits, no parity, 1 stop bit, and that the "
                  "adapter's A and B go to the board's A and B"],
         what="at address 18, named 17: silence"),
    dict(kind="modbus", fault="wrongcrc",
         message=[COILS, ": its answer to 11 01 00 00 00 08 3F 5C, ", "is not the one due: a wrong CRC ("],
         what="answers with a wrong CRC"),
    dict(kind="modbus", fault="short", start=1, message=[SWITCHING, ", is not the one due: an answer of 7 bytes where "
                                                                    "8 are due"],
         what="answers a write a byte short"),
    dict(kind="modbus", fault="long", start=2, message=[SWITCHING, ", is not the one due: an answer of 9 bytes where "
                                                                   "8 are due"],
         what="answers a write a byte long"),
    dict(kind="modbus", fault="garbage", message=[COILS, ", is not the one due: an answer from address 19, not 17"],
         what="answers from another address"),
    dict(kind="modbus", fault="endless",
         message=[COILS, ": its answer to 11 01 00 00 00 08 3F 5C does not end: 256 bytes came without its end"],
         what="answers without end"),
    dict(kind="modbus", fault="refuses", start=1, message=[SWITCHING, ", is not the one due: it refused the request: "
                                                                      "exception 4, server device failure"],
         what="refuses a write (exception 4)"),
    dict(kind="modbus", fault="flood", start=3, message=[SWITCHING, FLOODED],
         what="floods in mid-chase"),
    dict(kind="modbus", fault="silent", start=6, message=[SWITCHING, ": it did not answer 11 05 00 ", " within 500 ms; "
                                                          "check that the board has power, that its address is 17"],
         what="stops answering in mid-chase"),
]


def bad_name(case):
    name = f"bad-{case['kind']}-{case['fault']}-{case.get('start', 0)}-{case.get('writes', 150)}"
    return name + (f"-{case['address']}" if "address" in case else "")


MACHINES["misbehaving"] = [bad_name(case) for case in BAD]
# The machines run two at once, each lane's in turn: on two busy cores a
# third slowed each machine so much that the chase's ticks bunched up after
# a stall and a value gave way to the next before the board had it.
LANES = [["boards", "misbehaving"], ["families"]]
# The first write's bound, a second whatever the board does, and the
# end's: the library's second and the process's teardown, with a margin
# for TCG emulation on two busy cores.
FIRST_BOUND_US = 1_000_000
END_BOUND_US = 1_500_000
START_CPU_MS = 300


def udev_cache():
    return vm.cache_folder("udev-amd64")


# Where Debian 13's udevadm finds systemd's private library (its run path).
SYSTEMD_LIBRARIES = "usr/lib/x86_64-linux-gnu/systemd"


def lacks_library(udev_tree):
    """Whether the udevadm unpacked is linked to systemd's private library
    (Debian 13's is) and the library is not beside it."""
    udevadm = vm.under_usr(udev_tree, "bin/udevadm")
    return (udevadm.exists() and b"libsystemd-shared-" in udevadm.read_bytes()
            and not list((udev_tree / SYSTEMD_LIBRARIES).glob("libsystemd-shared-*.so")))


def udev_packages():
    """udev, and the package of systemd's private library where udev is
    linked to it, in udev's own version, as udev's dependency says."""
    shown = subprocess.run(["apt-cache", "show", "--no-all-versions", "udev"], capture_output=True,
                           text=True).stdout
    shared = re.search(r"libsystemd-shared \(= ([^)\s]+)\)", shown)
    return ["udev"] + ([f"libsystemd-shared={shared.group(1)}"] if shared else [])


def fetch_udev(cache):
    # A Debian 13 udev fetched without its library is fetched again, with it.
    if lacks_library(cache / "x"):
        (cache / "unpacked").unlink(missing_ok=True)
    vm.fetch_package(cache, "udev", udev_packages)


def build_initramfs(build, source, work, kernel_tree, udev_tree, plugins):
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ["bin", "sbin", "proc", "sys", "dev", "tmp", "run", "etc/udev/rules.d", "lib/systemd",
                   "usr/lib/udev/rules.d", "src/packaging",
                   "vireluce/relay", "qtplugins/platforms", "qtplugins/imageformats"]:
        (root / folder).mkdir(parents=True, exist_ok=True)
    shutil.copy2("/bin/busybox", root / "bin/busybox")
    for applet in APPLETS:
        (root / "bin" / applet).symlink_to("busybox")
    kmod = shutil.which("kmod")
    vm.copy_into(root, kmod, "/bin/kmod")
    for tool in KMOD_TOOLS:
        (root / "sbin" / tool).symlink_to("/bin/kmod")
    vm.copy_modules(root, kernel_tree, MODULES)
    # udev: one program under two names (Debian 12 keeps it in /bin,
    # Debian 13 in /usr/bin), and Debian 13's with systemd's private library
    # where its run path says.
    vm.copy_into(root, str(vm.under_usr(udev_tree, "bin/udevadm")), "/bin/udevadm")
    (root / "lib/systemd/systemd-udevd").symlink_to("/bin/udevadm")
    for library in (udev_tree / SYSTEMD_LIBRARIES).glob("libsystemd-shared-*.so"):
        vm.copy_into(root, str(library), f"/{SYSTEMD_LIBRARIES}/{library.name}")
    for rule in UDEV_RULES:
        vm.copy_into(root, str(vm.under_usr(udev_tree, "lib/udev/rules.d") / rule), f"/usr/lib/udev/rules.d/{rule}")
    vm.copy_into(root, str(source / "packaging" / RULE), f"/usr/lib/udev/rules.d/{RULE}")
    # The source tree's copy, which the message names to a user without the package.
    vm.copy_into(root, str(source / "packaging" / RULE), f"/src/packaging/{RULE}")
    vm.add_stand_ins(root)
    (root / "etc/passwd").write_text("root:x:0:0::/root:/bin/sh\nlamp:x:1000:1000::/tmp/home:/bin/sh\n"
                                     "guest:x:1001:1001::/tmp/home:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\ndialout:x:20:lamp\nsudo:x:27:lamp\nplugdev:x:46:lamp\n"
                                    "lamp:x:1000:\nguest:x:1001:\n")
    # lamp may use sudo, guest may not.
    init = root / "init"
    shutil.copy2(HERE / "guest_init.sh", init)
    init.chmod(0o755)
    elves = [
        vm.copy_into(root, kmod, "/bin/kmod"),
        root / "bin/udevadm",
        # coreutils' install, which the message for a missing rule names.
        vm.copy_into(root, shutil.which("install"), "/bin/install"),
        vm.copy_into(root, str(build / "tests/vm/guest_chase"), "/vireluce/guest_chase"),
        vm.copy_into(root, str(build / "tests/vm_relay/usb_board"), "/vireluce/usb_board"),
        vm.copy_into(root, str(build / "tests/vm_relay/relay_probe"), "/vireluce/relay_probe"),
        vm.copy_into(root, str(build / "lib/vireluce/relay/libvb32io.so"), "/vireluce/relay/libvb32io.so"),
        vm.copy_into(root, plugins[0], "/qtplugins/platforms/" + Path(plugins[0]).name),
        vm.copy_into(root, plugins[1], "/qtplugins/imageformats/" + Path(plugins[1]).name),
    ]
    for elf in elves:
        for library in vm.shared_libraries(elf, root / SYSTEMD_LIBRARIES):
            if not library.startswith(str(root)):
                vm.copy_into(root, library)
    image = work / "initramfs.cpio"
    files = vm.run("find", ".", cwd=root)
    with open(image, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=files.encode(),
                       stdout=out, check=True)
    return image


def boot(kernel, initramfs, machine, scenarios, work):
    command = ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "512", "-nodefaults", "-nographic",
               "-no-reboot", "-serial", "stdio", "-kernel", str(kernel), "-initrd", str(initramfs),
               "-append", f"console=ttyS0 panic=-1 loglevel=4 vm.scenarios={','.join(scenarios)}"]
    # Only the kernel's warnings and errors on the console: its notes would
    # come in the midst of the lines judged below.
    lines = vm.run_machine(command, f"usb test ({machine} machine)")
    console = [line for _, kind, line in lines if kind == "console"]
    (work / f"console-{machine}.log").write_text("\n".join(console) + "\n")
    return console


def phases(console):
    """{phase: {"said": [...], "values": {key: [...]}, "logs": {board: [...]}, "times": {board: [...]}}}
    from the console: each board's log lines without their moments, which are
    in "times" (None for the lines the machine adds)."""
    result, current, board = {}, None, None
    for line in console:
        marked = re.match(r"@@ phase (\S+)", line)
        if marked:
            current, board = marked.group(1), None
            result[current] = {"said": [], "values": {}, "logs": {}, "times": {}}
            continue
        if current is None or not line.startswith("@@ "):
            continue
        text = line[3:]
        if text.startswith("| ") and board:
            stamped = re.match(r"(\d+\.\d+) (.*)", text[2:])
            result[current]["logs"][board].append(stamped.group(2) if stamped else text[2:])
            result[current]["times"][board].append(float(stamped.group(1)) if stamped else None)
        elif text.startswith("log "):
            board = text[4:]
            result[current]["logs"][board] = []
            result[current]["times"][board] = []
        elif text.startswith("said "):
            result[current]["said"].append(text[5:])
        else:
            key, _, rest = text.partition(" ")
            result[current]["values"].setdefault(key, []).append(rest)
    return result


def failure(phase):
    """The program's one failure line, without the library's name, or None."""
    lines = [line for line in phase["said"] if line.startswith("vireluce: ")]
    return re.sub(r"^vireluce: (cannot write to the parallel port at 0x378 through \S+: )?", "", lines[-1]) \
        if lines else None


def last(phase, key, default=None):
    found = phase["values"].get(key)
    return found[-1] if found else default


def switched(log):
    """The relays' switches the board noted, as (relay, on), before the program ended."""
    run = log[:log.index("exited")] if "exited" in log else log
    return [(int(m.group(1)), m.group(2) == "on") for m in (re.match(r"switch (\d) (on|off)$", l) for l in run) if m]


def judge_chase(check, name, phase, log, relays, kind, start=0):
    """The board followed the chase: after the load step's 0, one lamp a tick,
    each relay switched once where its bit changed and never else, and
    nothing once the program had ended. The board had relays start on
    before; the first value sets each relay, those already off too."""
    ticks = int(last(phase, "ticks", "0"))
    mask = (1 << relays) - 1
    states = [v & mask for v in vm.chase_writes(ticks)]
    check(ticks >= 9, f"{name}: the chase ran its nine ticks: {ticks}")
    events = switched(log)
    state, at, wrong = start, 0, []
    for target in states:
        changed = state ^ target
        wanted = sorted((bit + 1, bool(target >> bit & 1)) for bit in range(8) if changed >> bit & 1)
        got = sorted(events[at:at + len(wanted)])
        if got != wanted:
            wrong.append((f"{state:08b}->{target:08b}", got, wanted))
        at += len(wanted)
        state = target
    check(not wrong and at == len(events),
          f"{name}: each write's relays, each switched once where its bit changed and never else "
          f"({len(events)} switches for {len(states)} writes): {wrong[:3]} {events[at:][:5]}")
    # Where the second value's switches begin in the log.
    switches = [i for i, l in enumerate(log) if re.match(r"switch \d (on|off)$", l)]
    first = bin(start & mask).count("1")
    second = switches[first] if len(switches) > first else len(log)
    odd = [l for i, l in enumerate(log)
           if re.match(r"(again|no relay|unknown|refused|get short|request|garbled|wrong|junk)", l)
           and not (i < second and re.match(r"again \d off$", l))]
    check(not odd, f"{name}: no command for a relay already so (but the first value's), or for none, and no "
                   f"report, request or line the board refuses: {odd}")
    if kind == "ftdi":
        run = log[:log.index("exited")] if "exited" in log else log
        bitmode = [l for l in run if l.startswith("bitmode")]
        sent = [int(l.split()[1], 16) for l in run if l.startswith("byte ")]
        first_byte = next((i for i, l in enumerate(run) if l.startswith("byte ")), len(run))
        check(bitmode == ["bitmode 01 ff"] and run.index(bitmode[0]) < first_byte,
              f"{name}: bit-bang mode on all eight pins, once, before the first byte: {bitmode}")
        check(sent == states, f"{name}: one byte for each write, the chase's: {[f'{s:02x}' for s in sent]}")
    after = log[log.index("exited") + 1:log.index("later")] if "exited" in log and "later" in log else ["?"]
    check(not after, f"{name}: nothing reaches the board once the program has ended: {after}")
    lit = 0
    for relay, on in events:
        lit = lit | 1 << (relay - 1) if on else lit & ~(1 << (relay - 1))
    check(lit == states[-1], f"{name}: the last value stays on the relays after the end: {lit:08b}")


# What each family's board is called in the program's messages.
DESCRIBED = {
    "lcus": "LCUS serial relay board on /dev/ttyUSB0, no serial known, USB path 1-1",
    "modbus": 'Modbus relay board at address 17 on USB serial adapter "USB Serial" (1a86:7523) on /dev/ttyUSB0, '
              'no serial known, USB path 1-1',
    "lcushid": "LCUS HID relay board, no serial known, USB path 1-1",
    "ucreatefun": 'Ucreatefun HID relay board, serial "A0001", USB path 1-1',
    "numato": 'Numato relay module "Numato Lab 8 Channel USB Relay Module" on /dev/ttyACM0, no serial known, '
              'USB path 1-1',
    "devantech": 'Devantech relay module "USB-RLY08" on /dev/ttyACM0, no serial known, USB path 1-1',
}
# The serial families' ttys, from their host drivers (ch341, cdc_acm).
TTYS = {"lcus": "/dev/ttyUSB0", "modbus": "/dev/ttyUSB0", "numato": "/dev/ttyACM0", "devantech": "/dev/ttyACM0"}
# The relays on at the start of the family scenarios' boards: 3 and 6, as
# kept from before (guest_init.sh's START=24).
KEPT = 0x24
# The lines of a board's log for what reached it.
REACHED = r"(ask|command|wrong|junk|refused|garbled) "


def said_failures(phase):
    return [re.sub(r"^vireluce: (cannot write to the parallel port at 0x378 through \S+: )?", "", l)
            for l in phase["said"] if l.startswith("vireluce: ")]


def after_first_run(log):
    return log[log.index("later") + 1:] if "later" in log else []


def judge_family(name, phase, check):
    """The serial and output-report families' scenarios."""
    scenario, _, kind = name.partition("-")
    exit_status = last(phase, "exit")
    logs = phase["logs"]
    told = failure(phase) or ""
    if scenario == "chase":
        check(exit_status == "0" and not told, f"{name}: the program ran and ended well: {exit_status} {told}")
        judge_chase(check, name, phase, logs.get(kind, []), 8, kind, KEPT)
        node = TTYS.get(kind)
        nodes = phase["values"].get("node", [])
        if node:
            check(any(re.match(rf"crw-rw---- +\d+ root +dialout .* {node}$", n) for n in nodes),
                  f"{name}: its host driver's tty, {node}, is group dialout's, 0660: {nodes}")
        else:
            check(any(re.match(r"crw-rw---- +\d+ root +plugdev .* /dev/hidraw0$", n) for n in nodes),
                  f"{name}: usbhid's hidraw node is plugdev's, 0660, by the package's rule: {nodes}")
    elif scenario == "rights":
        said = said_failures(phase)
        check(last(phase, "exit-refused") == "1" and said == [
            f"no rights on {TTYS[kind]} (group dialout, mode 0660), the serial "
            f"port of {DESCRIBED[kind]}: add user guest to group dialout (su - -c 'adduser guest dialout'), then log "
            f"out and in again"],
            f"{name}: a user outside dialout is told, once, how to join it: {said}")
        commands = list(zip(phase["values"].get("command", []), phase["values"].get("command-status", [])))
        check(len(commands) == 1 and commands[0][1] == "0", f"{name}: the message's command ran as given: {commands}")
        log = logs.get(kind, [])
        reached = [l for l in log[:log.index("later")] if re.match(REACHED, l)] if "later" in log else ["?"]
        check(not reached, f"{name}: nothing reached the board while it was refused: {reached}")
        check(exit_status == "0", f"{name}: then the program runs: {exit_status} {told}")
        judge_chase(check, name, phase, after_first_run(log), 8, kind, KEPT)
    elif scenario == "two":
        said = said_failures(phase)
        first = said[0] if said else ""
        if kind == "lcus":
            listed = ("2 relay boards are plugged in: name the one for the lamps in /tmp/home/.config/vireluce/"
                      "relay.conf with the line that picks it; LCUS serial relay board on /dev/ttyUSB0, no serial "
                      "known, USB path 1-1: path=1-1; LCUS serial relay board on /dev/ttyUSB1, no serial known, "
                      "USB path 2-1: path=2-1")
            chased, other = "lcus2", "lcus1"
        else:
            adapter = 'Modbus relay board at address 17 on USB serial adapter "USB Serial" (1a86:7523) on /dev/ttyUSB'
            listed = ("2 USB serial adapters are plugged in for the Modbus relay board at address 17 (named in "
                      f"VB32IO_RELAY): name the one for the lamps with the line that picks it; {adapter}0, no serial "
                      f"known, USB path 1-1: modbus=17; path=1-1; {adapter}1, no serial known, USB path 2-1: "
                      "modbus=17; path=2-1")
            chased, other = "modbus", "lcus"
        check(last(phase, "exit-unnamed") == "1" and first == listed,
              f"{name}: without a board named, each is listed with the line that picks it: {first}")
        check(exit_status == "0" and len(said) == 1, f"{name}: the board named by its path is driven: {exit_status} "
                                                     f"{said[1:]}")
        judge_chase(check, name, phase, after_first_run(logs.get(chased, [])), 8, kind, 0)
        touched = [l for l in logs.get(other, []) if re.match(REACHED, l)]
        check(not touched, f"{name}: the other board is left alone: {touched}")
    elif scenario == "none":
        check(exit_status == "1" and told.startswith("no USB serial adapter is plugged in for the Modbus relay board "
                                                     "at address 17 (named in VB32IO_RELAY)"),
              f"{name}: no adapter is told: {exit_status} {told}")
    elif scenario == "unplug":
        unreported = int(last(phase, "unreported-ticks", "99"))
        said = said_failures(phase)
        check(exit_status == "1" and said == [f"{DESCRIBED[kind]} was unplugged while the lamps were on it; plug it "
                                              f"in again, then start again"],
              f"{name}: the unplugging is told, once: {exit_status} {said}")
        check(0 <= unreported <= 2, f"{name}: told by the next write or the one after: {unreported} ticks untold")
        log = logs.get(kind, [])
        late = [l for l in log[log.index("gone"):] if re.match(REACHED, l)] if "gone" in log else ["?"]
        check(not late, f"{name}: nothing more for the board once it was gone: {late}")


def in_order(text, parts):
    """Whether text holds each part, in order; a part may be a tuple of
    texts, any of which will do."""
    at = 0
    for part in parts:
        found = [(text.find(one, at), one) for one in (part if isinstance(part, tuple) else (part,))]
        found = [(where, one) for where, one in found if where >= 0]
        if not found:
            return False
        where, one = min(found)
        at = where + len(one)
    return True


def judge_bad(name, phase, check):
    """A board that misbehaves, met by relay_probe: the one message due, told
    the same at each write after, the first write and the end bounded,
    nothing sent once it is told, no spin."""
    case = next(c for c in BAD if bad_name(c) == name)
    said = said_failures(phase)
    told = said[0] if said else ""
    wanted = case.get("message")
    if wanted:
        check(last(phase, "exit") == "1" and len(said) == 1 and in_order(told, wanted),
              f"{name}: a board that {case['what']} is told: {wanted} in {said}")
        check(last(phase, "told-same") == "1", f"{name}: the same message at each write after")
    else:
        check(last(phase, "exit") == "0" and not said, f"{name}: a board that {case['what']} drives the lamps, "
                                                        f"nothing told: {last(phase, 'exit')} {said}")
    # Beside the note that says which board it took.
    notes = [l for l in phase["said"] if l.startswith("relay_probe: ")
             and not re.match(r"relay_probe: no (relay board|USB serial adapter) named ", l)]
    if case.get("note"):
        check(len(notes) == 1 and in_order(notes[0], case["note"]), f"{name}: one note: {case['note']} in {notes}")
    else:
        check(not notes, f"{name}: no note: {notes}")
    first = float(last(phase, "first-us", "inf"))
    check(first <= FIRST_BOUND_US, f"{name}: the first write returned within {FIRST_BOUND_US} us: {first:.0f}")
    end = float(last(phase, "end-us", "inf"))
    check(0 <= end <= END_BOUND_US, f"{name}: the process ended within {END_BOUND_US} us of main's return: "
                                     f"{end:.0f}")
    life, cpu = float(last(phase, "life-ms", "0")), float(last(phase, "cpu-ms", "inf"))
    # Starting takes its CPU time, which counts in a short life.
    check(cpu <= life / 2 + START_CPU_MS, f"{name}: no spin: {cpu:.0f} ms of CPU in {life:.0f} ms")
    if wanted:
        told_at = float(last(phase, "told-at", "0"))
        log, times = phase["logs"].get(case["kind"], []), phase["times"].get(case["kind"], [])
        late = [l for l, t in zip(log, times) if t is not None and t > told_at and re.match(REACHED, l)]
        check(told_at > 0 and not late, f"{name}: nothing reached the board once the failure was told: {late[:3]}")


def judge(name, phase, check):
    if name.split("-")[0] in ("chase", "rights", "two", "none", "unplug") and "-" in name:
        judge_family(name, phase, check)
        return
    if name.startswith("bad-"):
        judge_bad(name, phase, check)
        return
    exit_status = last(phase, "exit")
    logs = phase["logs"]
    told = failure(phase) or ""
    if name in ("ftdi", "hid", "hid4"):
        kind = "ftdi" if name == "ftdi" else "hid"
        check(exit_status == "0" and not failure(phase), f"{name}: the program ran and ended well: {exit_status} {told}")
        judge_chase(check, name, phase, logs.get(kind, []), 4 if name == "hid4" else 8, kind)
        if name != "hid4":
            nodes = phase["values"].get("node", [])
            wanted = 1 if name == "ftdi" else 2 # the usbfs node, and a HID board's hidraw node
            check(len(nodes) == wanted and all(re.match(r"crw-rw---- +\d+ root +plugdev ", n) for n in nodes),
                  f"{name}: udev gave the board's nodes to plugdev, 0660, by the package's rule: {nodes}")
        if name == "ftdi":
            check(last(phase, "tty") == "ttyUSB0", f"ftdi: ftdi_sio had the board first: {last(phase, 'tty')}")
        if name == "hid4":
            check(any("has 4 relays, for D0 to D3: D4 to D7 have no relay and their lamps stay dark" in l
                      for l in phase["said"]), f"hid4: said once which bits have no relay: {phase['said']}")
    elif name == "other":
        check(exit_status == "1" and told.startswith(
            "the relay port drives the lamps of port 888 (0x378) only; refused a write to port 889 (0x379)"),
            f"other: a write to another port is refused: {exit_status} {told}")
        reached = [l for l in logs.get("hid", []) if l.startswith(("get", "command"))]
        check(not reached, f"other: nothing reached the board: {reached}")
    elif name == "none":
        check(exit_status == "1" and told.startswith("no relay board is plugged in"),
              f"none: no board is told: {exit_status} {told}")
    elif name in ("rights", "norule"):
        refused = last(phase, "exit-refused")
        told = next((re.sub(r"^vireluce: (cannot write to the parallel port at 0x378 through \S+: )?", "", l)
                     for l in phase["said"] if l.startswith("vireluce: ")), "")
        if name == "rights":
            check(refused == "1" and re.match(r"no rights on /dev/bus/usb/001/\d+ \(group plugdev, mode 0660\)", told)
                  and "add user guest to group plugdev (su - -c 'adduser guest plugdev')" in told,
                  f"rights: a user outside plugdev away from the seat is told what to do: {refused} {told}")
        else:
            check(refused == "1" and re.match(r"no rights on /dev/bus/usb/001/\d+ \(group root, mode 0664\)", told)
                  and "no udev rule gives relay boards to this user" in told
                  and "(sudo install -m 0644 packaging/60-vireluce-relay.rules /etc/udev/rules.d/"
                      "60-vireluce-relay.rules && sudo udevadm control --reload)" in told
                  and "unplug the board and plug it in again" in told,
                  f"norule: without the rule, the user is told how to install it from the sources: {refused} {told}")
        log = logs.get("ftdi", [])
        first = log[:log.index("later")] if "later" in log else log
        opened = [l for l in first if l.startswith(("reset", "bitmode", "byte"))]
        check(not opened, f"{name}: nothing reached the board while it was refused: {opened}")
        commands = list(zip(phase["values"].get("command", []), phase["values"].get("command-status", [])))
        check(len(commands) == 1 and commands[0][1] == "0", f"{name}: the message's command ran as given: {commands}")
        check(exit_status == "0", f"{name}: then the program runs: {exit_status} {failure(phase)}")
        judge_chase(check, name, phase, log[log.index("later") + 1:] if "later" in log else [], 8, "ftdi")
    elif name == "held":
        said = [re.sub(r"^vireluce: (cannot write to the parallel port at 0x378 through \S+: )?", "", l)
                for l in phase["said"] if l.startswith("vireluce: ")] + ["", "", ""]
        check(last(phase, "exit-hid") == "1" and re.fullmatch(
            r'HID relay board "USBRelay8", serial "QWERT", USB path 1-1 is in use by another program: "sleep" '
            r'\(pid \d+\) \(through /dev/hidraw0\); close it, then start again', said[0]),
            f"held: a HID board another program of the user's has open is refused, naming it: {said[0]}")
        check(last(phase, "exit-tty") == "1" and re.fullmatch(
            r'FTDI bit-bang board, serial "A50285BI", USB path 2-1 is in use by another program: "sleep" '
            r'\(pid \d+\) \(through /dev/ttyUSB0\); close it, then start again', said[1]),
            f"held: an FTDI board whose serial port another program of the user's has open is refused, "
            f"naming it: {said[1]}")
        check(exit_status == "1" and re.fullmatch(
            r'FTDI bit-bang board, serial "A50285BI", USB path 2-1 is in use by another program \(through '
            r'/dev/bus/usb/002/\d+\), which the system does not name to this user; find it with "sudo fuser -v '
            r'/dev/bus/usb/002/\d+", close it, then start again', said[2]),
            f"held: an FTDI board that another user's program has claimed is refused: {exit_status} {said[2]}")
        ftdi = logs.get("ftdi", [])
        touched = [l for l in logs.get("hid", []) + ftdi[:ftdi.index("untouched")] if "untouched" in ftdi
                   if l.startswith(("command", "bitmode", "byte"))]
        check("untouched" in ftdi and not touched, f"held: the boards held were not touched: {touched}")
    elif name == "unplug":
        unreported = int(last(phase, "unreported-ticks", "99"))
        check(exit_status == "1" and told.endswith("was unplugged while the lamps were on it; plug it in again, "
                                                   "then start again"),
              f"unplug: the unplugging is told: {exit_status} {told}")
        check(0 <= unreported <= 2, f"unplug: told by the next write or the one after: {unreported} ticks untold")
        log = logs.get("hid", [])
        # Once the gadget is off the bus, nothing can reach it; what the
        # library tried is in its failure, told once.
        gone = next((i for i, l in enumerate(log) if l in ("disable", "unbind")), None)
        late = [l for l in log[gone:] if l.startswith(("get", "command"))] if gone is not None else ["?"]
        check(not late, f"unplug: nothing more for the board once it was gone: {late}")
        check(sum(l.startswith("vireluce: ") for l in phase["said"]) == 1, "unplug: told once")
    elif name == "two":
        unnamed = last(phase, "exit-unnamed")
        first = next((re.sub(r"^vireluce: (cannot write to the parallel port at 0x378 through \S+: )?", "", l)
                      for l in phase["said"] if "relay boards are plugged in" in l), "")
        check(unnamed == "1" and first.startswith("2 relay boards are plugged in") and
              'FTDI bit-bang board, serial "A50285BI", USB path 1-1: serial=A50285BI' in first and
              'HID relay board "USBRelay8", serial "QWERT", USB path 2-1: serial=QWERT' in first,
              f"two: without a board named, each is listed with the line that picks it: {unnamed} {first}")
        check(exit_status == "0", f"two: the board named by its serial is driven: {exit_status} {told}")
        # The second run's part of the log: after the first run's end.
        hid = logs.get("hid", [])
        judge_chase(check, "two", phase, hid[hid.index("later") + 1:] if "later" in hid else [], 8, "hid")
        touched = [l for l in logs.get("ftdi", []) if l.startswith(("reset", "bitmode", "byte"))]
        check(not touched, f"two: the other board is left alone: {touched}")


def main():
    if sys.argv[1:] == ["--fetch-udev"]:
        fetch_udev(udev_cache())
        return 0
    build, plugin_dir, source = Path(sys.argv[1]).resolve(), Path(sys.argv[2]), Path(sys.argv[3]).resolve()
    plugins = [str(plugin_dir / "platforms/libqoffscreen.so"), str(plugin_dir / "imageformats/libqico.so")]
    for tool in ["qemu-system-x86_64", "cpio", "ldd", "kmod"]:
        if not shutil.which(tool):
            vm.fail(f"{tool} is missing: run scripts/setup vm", "usb test")
    if not (vm.kernel_cache() / "unpacked").exists():
        vm.fail(f"Debian's kernel is missing in {vm.kernel_cache()}: run scripts/setup vm", "usb test")
    if not (udev_cache() / "unpacked").exists() or lacks_library(udev_cache() / "x"):
        vm.fail(f"Debian's udev is missing in {udev_cache()}: run scripts/setup vm", "usb test")
    work = build / "vm_relay"
    work.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    kernel_tree = vm.kernel_cache() / "x"
    kernel = next((kernel_tree / "boot").glob("vmlinuz-*"))
    initramfs = build_initramfs(build, source, work, kernel_tree, udev_cache() / "x", plugins)
    picked = os.environ.get("VM_SCENARIOS")
    plan = {machine: [s for s in names if not picked or s in picked.split(",")] for machine, names in MACHINES.items()}
    if "--cost" in sys.argv[4:]:
        plan["boards"] += COST
    plan = {machine: names for machine, names in plan.items() if names}
    consoles = {}

    def boot_lane(lane):
        for machine in lane:
            if machine in plan:
                consoles[machine] = boot(kernel, initramfs, machine, plan[machine], work)

    lanes = [threading.Thread(target=boot_lane, args=(lane,)) for lane in LANES]
    for thread in lanes:
        thread.start()
    for thread in lanes:
        thread.join()
    if set(consoles) != set(plan):
        vm.fail("a machine did not run", "usb test")
    check = vm.Checks("usb test")
    for machine, scenarios in plan.items():
        got = phases(consoles[machine])
        for name in scenarios:
            check(name in got, f"{name}: the scenario ran")
            if name in got:
                judge(name, got[name], check)
        check(list(got)[-1:] == ["end"], f"the {machine} machine ran every scenario to the end")
    got = phases(consoles.get("boards", []))
    if "--cost" in sys.argv[4:] and "cost" in got:
        values = got["cost"]["values"]
        for board, first, writes, end in zip(values.get("cost-board", []), values.get("cost-first", []),
                                             values.get("cost-writes", []), values.get("cost-end", [])):
            median, p99, most = writes.split()
            print(f"usb test: figure: {board} board under TCG, 500 writes at 10 ms: Out32 median {median} us, "
                  f"p99 {p99} us, at most {most} us; the first write (finding and opening the board) {first} us; "
                  f"the library's end (the last value sent) {end} us")
    check.finish(started, f"console logs in {work}")


if __name__ == "__main__":
    sys.exit(main())
