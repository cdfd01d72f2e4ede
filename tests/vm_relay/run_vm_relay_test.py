#!/usr/bin/env python3
"""Proves the relay build of the port library and the real program against
the kernel's own USB stack, in a qemu x86-64 machine with Debian's kernel:
dummy_hcd gives it two gadget controllers whose boards its own host side
sees, and usb_board plays an FTDI bit-bang board or a HID relay board on
each through FunctionFS, so that the library meets usbcore, ftdi_sio,
usbhid, hidraw, usbfs and Debian's udev with the package's rule. Each board
notes every relay change; the checks below judge the chase from those
notes.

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
           "drivers/usb/serial/usbserial.ko", "drivers/usb/serial/ftdi_sio.ko", "drivers/hid/hid.ko",
           "drivers/hid/hid-generic.ko", "drivers/hid/usbhid/usbhid.ko"]
# Debian's udev rules that the machine keeps: those that make /dev/bus/usb
# nodes root's, 0664.
UDEV_RULES = ["50-udev-default.rules"]
RULE = "60-vireluce-relay.rules"
SCENARIOS = ["ftdi", "hid", "hid4", "other", "none", "rights", "norule", "held", "unplug", "two"]
# With --cost, the figures of a write's cost too; nothing checks them.
COST = ["cost"]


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


def boot(kernel, initramfs, scenarios, work):
    command = ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "512", "-nodefaults", "-nographic",
               "-no-reboot", "-serial", "stdio", "-kernel", str(kernel), "-initrd", str(initramfs),
               "-append", f"console=ttyS0 panic=-1 vm.scenarios={','.join(scenarios)}"]
    lines = vm.run_machine(command, "usb test")
    console = [line for _, kind, line in lines if kind == "console"]
    (work / "console.log").write_text("\n".join(console) + "\n")
    return console


def phases(console):
    """{phase: {"said": [...], "values": {key: [...]}, "logs": {board: [...]}}} from the console."""
    result, current, board = {}, None, None
    for line in console:
        marked = re.match(r"@@ phase (\S+)", line)
        if marked:
            current, board = marked.group(1), None
            result[current] = {"said": [], "values": {}, "logs": {}}
            continue
        if current is None or not line.startswith("@@ "):
            continue
        text = line[3:]
        if text.startswith("| ") and board:
            result[current]["logs"][board].append(text[2:])
        elif text.startswith("log "):
            board = text[4:]
            result[current]["logs"][board] = []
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


def judge_chase(check, name, phase, log, relays, kind):
    """The board followed the chase: after the load step's 0, one lamp a tick,
    each relay switched once where its bit changed and never else, and
    nothing once the program had ended."""
    ticks = int(last(phase, "ticks", "0"))
    mask = (1 << relays) - 1
    states = [v & mask for v in vm.chase_writes(ticks)]
    check(ticks >= 9, f"{name}: the chase ran its nine ticks: {ticks}")
    events = switched(log)
    state, at, wrong = 0, 0, []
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
    odd = [l for l in log if re.match(r"(again|no relay|unknown|refused|get short|request)", l)]
    check(not odd, f"{name}: no command for a relay already so, or for none, and no report or request the "
                   f"board refuses: {odd}")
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


def judge(name, phase, check):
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
    scenarios = [s for s in SCENARIOS if not picked or s in picked.split(",")]
    if "--cost" in sys.argv[4:]:
        scenarios += COST
    console = boot(kernel, initramfs, scenarios, work)
    check = vm.Checks("usb test")
    got = phases(console)
    for name in scenarios:
        check(name in got, f"{name}: the scenario ran")
        if name in got:
            judge(name, got[name], check)
    check(list(got)[-1:] == ["end"], "the machine ran every scenario to the end")
    if "--cost" in sys.argv[4:] and "cost" in got:
        values = got["cost"]["values"]
        for board, first, writes, end in zip(values.get("cost-board", []), values.get("cost-first", []),
                                             values.get("cost-writes", []), values.get("cost-end", [])):
            median, p99, most = writes.split()
            print(f"usb test: figure: {board} board under TCG, 500 writes at 10 ms: Out32 median {median} us, "
                  f"p99 {p99} us, at most {most} us; the first write (finding and opening the board) {first} us; "
                  f"the library's end (the last value sent) {end} us")
    check.finish(started, f"console log in {work}")


if __name__ == "__main__":
    sys.exit(main())
