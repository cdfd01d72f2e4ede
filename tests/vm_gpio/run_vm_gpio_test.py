#!/usr/bin/env python3
"""Proves the GPIO build of the port library on a real kernel GPIO driver:
Debian's arm64 kernel in qemu's "virt" machine, whose PL061 GPIO controller
(eight lines) is driven by the kernel's built-in gpio-pl061 driver. The
machine is one release's: its kernel (Debian 12: 6.1, Debian 13: 6.12),
its libgpiod runtime (libgpiod2 1.6, libgpiod3 2.2) and libgpiod's tools.

Vireluce itself is built for arm64 by the project's own build with the
cross toolchain (cmake/aarch64-linux-gnu.cmake): the program with its test
driver (tests/vm/guest_chase, offscreen) and the GPIO build, which the
machine runs with Qt's arm64 libraries: the load step, nine ticks at
100 ms, + down to 10 ms, nine ticks, Stop, Quit, the lamp kept after, and a
bad configuration. A small guest program that binds the library as
Vireluce does (dlopen of libvb32io.so by its bare name, Out32, Out32Error)
plays the faults: rights, a missing or busy line, another port, the chip
unbound in mid-run. The chase runs on lines in a scrambled order, and the
command that a message gives to list a chip's lines is run as given, with
the release's own gpioinfo. What reached the lines is read on the host
from qemu's own trace of the PL061's registers.

What it needs comes from scripts/setup vm (the :arm64 packages) and
tests/vm_gpio/fetch.sh, which it runs when they are not there yet: the
release's arm64 kernel, busybox, libgpiod and its tools, unpacked in
DOWNLOADS, by default ${XDG_CACHE_HOME:-~/.cache}/vireluce/vm-gpio-arm64-RELEASE.

Usage: run_vm_gpio_test.py [--release CODENAME] BUILD_DIR SOURCE_DIR [DOWNLOADS]
The release is this machine's (VERSION_CODENAME in /etc/os-release) unless
named, by --release or VM_RELEASE. For debugging, VM_SCENARIOS
(comma-separated) picks the scenarios, and VM_TIMEOUT the seconds the boot
may take.
"""
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

# No Python caches in the source tree, which the source package takes in.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "vm"))
import run_vm_test  # noqa: E402
from run_vm_test import Checks, cache_folder, copy_into, run, run_machine, value, values  # noqa: E402

HERE = Path(__file__).resolve().parent


def fail(message):
    run_vm_test.fail(message, "vm_gpio test")

CROSS = "aarch64-linux-gnu-"
CROSS_LIBS = Path("/usr/aarch64-linux-gnu/lib")  # the cross compiler's C and C++ runtime
ARM64_LIBS = [Path("/usr/lib/aarch64-linux-gnu"), Path("/lib/aarch64-linux-gnu")]  # the :arm64 packages
ARM64_QT_PLUGINS = Path("/usr/lib/aarch64-linux-gnu/qt6/plugins")
APPLETS = ["sh", "mount", "sleep", "chown", "chmod", "cat", "su", "poweroff", "mkdir", "sed", "tr",
           "printf", "echo"]
# The chip goes in the last one.
SCENARIOS = "chase,kept,norights,nochip,noline,listlines,busy,kernelheld,port,program,programkept,programbad,gone"
# The lines of D0 to D7 in the chase, as guest_init.sh names them.
CHASE_LINES = [5, 2, 7, 0, 3, 6, 1, 4]


def chase_writes(ticks):
    """The load step's 0, then the lamp of each tick in turn, as the lines
    show them: bit k of a value on line CHASE_LINES[k]."""
    return [0] + [1 << CHASE_LINES[k % 8] for k in range(ticks)]
MACHINE = ["-machine", "virt", "-cpu", "cortex-a57", "-m", "1024"]
# The kernel sets the lines one by one, within microseconds; a level is
# one that stood longer (2 ms for the program's 10 ms ticks).
SETTLED_SECONDS = 0.02
SETTLED_FAST = 0.002


def needed_tools():
    tools = {"qemu-system-aarch64": "qemu-system-arm", f"{CROSS}g++": "g++-aarch64-linux-gnu",
             f"{CROSS}readelf": "binutils-aarch64-linux-gnu", "fdtput": "device-tree-compiler",
             "dtc": "device-tree-compiler", "cpio": "cpio"}
    for tool, package in tools.items():
        if not shutil.which(tool):
            fail(f"{tool} is missing: install {package} (scripts/setup vm does)")
    if not (CROSS_LIBS / "libstdc++.so.6").exists():
        fail(f"{CROSS_LIBS}/libstdc++.so.6 is missing: install g++-aarch64-linux-gnu (scripts/setup vm does)")
    if not (ARM64_LIBS[0] / "libQt6Widgets.so").exists() or not shutil.which("qemu-aarch64-static"):
        fail("the arm64 Qt and libgpiod development packages are missing: run scripts/setup arm64")


def build_program(source, tree):
    """Vireluce for arm64, from the project's own build with the cross
    toolchain: the program with the test driver (guest_chase) and the GPIO
    build of the port library."""
    configure = ["cmake", "-S", str(source), "-B", str(tree), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/aarch64-linux-gnu.cmake"]
    for command in [configure, ["cmake", "--build", str(tree), "--target", "guest_chase", "vb32io_gpio"]]:
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"building Vireluce for arm64 failed:\n{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return tree


def libgpiod_version(downloads):
    """The version of the release's libgpiod, from its pkg-config file."""
    pc = downloads / "root/usr/lib/aarch64-linux-gnu/pkgconfig/libgpiod.pc"
    found = re.search(r"^Version:\s*(\S+)", pc.read_text(), re.M) if pc.exists() else None
    if not found:
        fail(f"no libgpiod version in {pc}: remove {downloads} and run the test again")
    return found.group(1)


def built_libgpiod_version(tree):
    """The version of the libgpiod that the arm64 build found (this machine's :arm64 one)."""
    found = re.search(r"^LIBGPIOD_VERSION:INTERNAL=(\S+)$", (tree / "CMakeCache.txt").read_text(), re.M)
    if not found:
        fail(f"the arm64 build in {tree} found no libgpiod: run scripts/setup arm64")
    return found.group(1)


def cross_build(source, downloads, out):
    """The guest program that binds the library as Vireluce does, and the
    probe on the release's libgpiod, for arm64."""
    out.mkdir(parents=True, exist_ok=True)
    arm64 = downloads / "root"
    common = ["-std=c++20", "-O2", "-Wall", "-Wextra", f"-I{source}", f"-I{arm64}/usr/include"]
    v2 = [] if libgpiod_version(downloads).startswith("1.") else ["-DLIBGPIOD_V2"]
    gpiod = [*v2, f"-L{arm64}/usr/lib/aarch64-linux-gnu", "-lgpiod"]
    jobs = [
        [*common, str(HERE / "guest_gpio.cpp"), "-ldl", "-o", str(out / "guest_gpio")],
        [*common, str(HERE / "gpio_probe.cpp"), *gpiod, "-o", str(out / "gpio_probe")],
    ]
    builds = [subprocess.Popen([f"{CROSS}g++", *job], stderr=subprocess.PIPE, text=True) for job in jobs]
    for job, build in zip(jobs, builds):
        _, errors = build.communicate()
        if build.returncode != 0:
            fail(f"cross-building {job[-1]} failed:\n{errors}")
    return out


def needed_libraries(elf, search):
    """The shared libraries elf needs, found in the folders of search, transitively."""
    found, todo = {}, [elf]
    while todo:
        dynamic = run(f"{CROSS}readelf", "-d", str(todo.pop()))
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic):
            if name in found:
                continue
            path = next((folder / name for folder in search if (folder / name).exists()), None)
            if not path:
                fail(f"no arm64 {name} in {', '.join(map(str, search))}")
            found[name] = path
            todo.append(path)
    return found


def build_initramfs(work, downloads, programs, program):
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ["bin", "lib", "proc", "sys", "dev", "tmp", "etc", "vireluce/gpio", "qtplugins/platforms",
                   "qtplugins/imageformats"]:
        (root / folder).mkdir(parents=True, exist_ok=True)
    # Debian 13 has its /bin in /usr/bin.
    busybox = next(path for path in [downloads / "root/bin/busybox", downloads / "root/usr/bin/busybox"]
                   if path.exists())
    shutil.copy2(busybox, root / "bin/busybox")
    for applet in APPLETS:
        (root / "bin" / applet).symlink_to("busybox")
    (root / "etc/passwd").write_text("root:x:0:0::/root:/bin/sh\nlamp:x:1000:1000::/tmp:/bin/sh\n"
                                     "guest:x:1001:1001::/tmp:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\ngpio:x:997:lamp\nlamp:x:1000:\nguest:x:1001:\n")
    init = root / "init"
    shutil.copy2(HERE / "guest_init.sh", init)
    init.chmod(0o755)

    elves = [copy_into(root, str(program / "lib/vireluce/gpio/libvb32io.so"), "/vireluce/gpio/libvb32io.so"),
             copy_into(root, str(program / "tests/vm/guest_chase"), "/vireluce/guest_chase"),
             copy_into(root, str(ARM64_QT_PLUGINS / "platforms/libqoffscreen.so"),
                       "/qtplugins/platforms/libqoffscreen.so"),
             copy_into(root, str(ARM64_QT_PLUGINS / "imageformats/libqico.so"), "/qtplugins/imageformats/libqico.so"),
             copy_into(root, str(programs / "guest_gpio"), "/vireluce/guest_gpio"),
             copy_into(root, str(programs / "gpio_probe"), "/vireluce/gpio_probe"),
             copy_into(root, str(downloads / "root/usr/bin/gpioinfo"), "/bin/gpioinfo")]
    # The release's libgpiod before the build machine's, where both are one.
    search = [CROSS_LIBS, downloads / "root/usr/lib/aarch64-linux-gnu", *ARM64_LIBS]
    libraries = {}
    for elf in elves:
        libraries.update(needed_libraries(elf, search))
    for name, path in libraries.items():
        copy_into(root, str(path), f"/lib/{name}")
    copy_into(root, str(CROSS_LIBS / "ld-linux-aarch64.so.1"), "/lib/ld-linux-aarch64.so.1")
    image = work / "initramfs.cpio"
    files = run("find", ".", cwd=root)
    with open(image, "wb") as out:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=files.encode(),
                       stdout=out, check=True)
    return image


def device_tree(work):
    """The virt board's own tree without its gpio-keys node, which holds line 3
    for a power key. It is passed compacted: one padded to the size qemu dumps
    hangs the guest."""
    dumped, tree = work / "virt-dumped.dtb", work / "virt.dtb"
    subprocess.run(["qemu-system-aarch64", *MACHINE[:1], f"{MACHINE[1]},dumpdtb={dumped}", *MACHINE[2:],
                    "-nographic", "-nodefaults"], check=True, capture_output=True)
    subprocess.run(["fdtput", "-r", str(dumped), "/gpio-keys"], check=True)
    subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", str(tree), str(dumped)], check=True)
    return tree


def settled_states(trace, settled_seconds=SETTLED_SECONDS):
    """The states the lines settled at, from the PL061's register trace: each
    (host time, GPIODIR, GPIODATA & GPIODIR) that stood for settled_seconds or
    more, or until the end of the phase; repeats folded."""
    states = []
    for line in trace:
        found = re.search(r"@(\d+\.\d+):pl061_update \S+ GPIODIR 0x([0-9a-f]+) GPIODATA 0x([0-9a-f]+)", line)
        if found:
            direction, data = int(found.group(2), 16), int(found.group(3), 16)
            states.append((float(found.group(1)), direction, data & direction))
    settled = []
    for i, (at, direction, driven) in enumerate(states):
        last = i + 1 == len(states)
        if (last or states[i + 1][0] - at >= settled_seconds) and (not settled or settled[-1][1:] != (direction, driven)):
            settled.append((at, direction, driven))
    return settled


def settled_levels(trace, settled_seconds=SETTLED_SECONDS):
    """The (GPIODIR, driven lines) of each settled state."""
    return [(direction, driven) for _, direction, driven in settled_states(trace, settled_seconds)]


def without_passing_states(levels):
    """The levels without those the lines passed through on their way from one
    level to the next: the kernel sets the lines of a write one by one, and on a
    busy host a state between two lamps (lamp 1 on before lamp 8 is off, or both
    off) may stand for milliseconds. Such a state lights no lamp or two, holds
    every line its neighbours share and no line that neither has; a level of
    the chase lights one lamp, but for the load step's first."""
    kept = list(levels)
    changed = True
    while changed:
        changed = False
        for i in range(1, len(kept) - 1):
            (_, before), (direction, driven), (_, after) = kept[i - 1], kept[i], kept[i + 1]
            if bin(driven).count("1") != 1 and (before & after) & ~driven == 0 \
                    and driven & ~(before | after) == 0 and kept[i - 1][0] == direction == kept[i + 1][0]:
                del kept[i]
                changed = True
                break
    return kept


def phases(lines):
    """{phase: {"console": [...], "trace": [...]}}, split at the guest's markers."""
    result, current = {"boot": {"console": [], "trace": []}}, "boot"
    for _, kind, line in lines:
        marker = re.search(r"@@ phase ([\w-]+)", line) if kind == "console" else None
        if marker:
            current = marker.group(1)
            result[current] = {"console": [], "trace": []}
        else:
            result[current][kind].append(line)
    return result


def host_release():
    """This machine's release, as /etc/os-release names it."""
    text = Path("/etc/os-release").read_text()
    found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)\"?$", text, re.M)
    if not found:
        fail("/etc/os-release names no VERSION_CODENAME: give --release")
    return found.group(1)


def main():
    args = sys.argv[1:]
    release = os.environ.get("VM_RELEASE") or None
    if args[:1] == ["--release"] and len(args) > 1:
        release, args = args[1], args[2:]
    if len(args) < 2:
        fail("usage: run_vm_gpio_test.py [--release CODENAME] BUILD_DIR SOURCE_DIR [DOWNLOADS]")
    release = release or host_release()
    build, source = Path(args[0]).resolve(), Path(args[1]).resolve()
    downloads = Path(args[2]).resolve() if len(args) > 2 else cache_folder(f"vm-gpio-arm64-{release}")
    needed_tools()
    if not (downloads / "unpacked").exists():
        fetch = [str(HERE / "fetch.sh"), "--release", release, str(downloads)]
        if subprocess.run(fetch).returncode != 0:
            fail(f"Debian {release}'s arm64 kernel, busybox and libgpiod could not be fetched into {downloads}: "
                 f"see above, then run {' '.join(fetch)}")
    version = libgpiod_version(downloads)
    print(f"vm_gpio test: Debian {release}'s arm64 machine, libgpiod {version}"
          + ("" if release == host_release() else f"; the program is this machine's ({host_release()})"))
    work = build / "vm_gpio"
    started = time.monotonic()
    programs = cross_build(source, downloads, work / "arm64")
    program = build_program(source, work / "arm64-build")
    built = built_libgpiod_version(program)
    kernel = next((downloads / "root/boot").glob("vmlinuz-*"))
    initramfs = build_initramfs(work, downloads, programs, program)
    tree = device_tree(work)
    print(f"vm_gpio test: cross-built and initramfs of {initramfs.stat().st_size // 1_000_000} MB "
          f"ready after {time.monotonic() - started:.1f} s")

    booted = time.monotonic()
    scenarios = os.environ.get("VM_SCENARIOS", SCENARIOS)
    lines = run_machine([
        "qemu-system-aarch64", *MACHINE, "-nodefaults", "-nographic", "-no-reboot",
        "-serial", "stdio", "-trace", "pl061_update", "-msg", "timestamp=on",
        "-kernel", str(kernel), "-initrd", str(initramfs), "-dtb", str(tree),
        "-append", f"console=ttyAMA0 panic=-1 vm.scenarios={scenarios}",
    ], "vm_gpio test")
    (work / "console.log").write_text("\n".join(f"{kind}: {line}" for _, kind, line in lines))
    print(f"vm_gpio test: the machine ran {time.monotonic() - booted:.1f} s")
    got = phases(lines)
    empty = {"console": [], "trace": []}

    check = Checks("vm_gpio test")

    chip = value(got["boot"], "chip") or ""
    check("arm,pl061" in chip, f"gpiochip0 is the PL061 ({chip})")
    chase = got.get("chase", empty)
    levels = without_passing_states(settled_levels(chase["trace"]))
    expected = chase_writes(9)
    check(value(chase, "exit") == "0" and value(chase, "ticks") == "9",
          f"a user in group gpio ran the chase: nine ticks, status {value(chase, 'exit')} "
          f"{value(chase, 'error') or ''}")
    check(all(direction == 0xff for direction, _ in levels) and [v for _, v in levels] == expected,
          f"lines 0 to 7 settled at {[v for _, v in levels]} as outputs "
          f"({sorted({hex(d) for d, _ in levels})}), expected {expected} (D0 to D7 on lines {CHASE_LINES})")
    kept = got.get("kept", empty)
    check(value(kept, "readback") == str(expected[-1]) and not settled_levels(kept["trace"]),
          f"after the program ended the lines still hold {expected[-1]} (read back as they are: "
          f"{value(kept, 'readback')}), and nothing changed them ({settled_levels(kept['trace'])})")
    # The message gives the command of the tools of the program's libgpiod,
    # which take the chip as 1.x or 2.x does.
    gpioinfo = "gpioinfo gpiochip0" if built.startswith("1.") else "gpioinfo -c gpiochip0"
    for phase, status, wanted in [
        ("norights", "1", "no rights on /dev/gpiochip0 (group gpio, mode 0660): add user guest to group gpio"),
        # The chips listed as each one's info has them.
        ("nochip", "1", 'no GPIO chip "pinctrl-rp1" (the chip in VB32IO_GPIO); the chips here are gpiochip0 '
                        "[9030000.pl061] (8 lines). "),
        ("noline", "1", 'no line named "GPIO17" on gpiochip0 [9030000.pl061] (D7 in /tmp/lamp/vireluce/gpio.conf; '
                        f"{gpioinfo} lists its lines)"),
        ("busy", "1", 'line 5 of gpiochip0 [9030000.pl061] (D6) is in use by "lamp-test"'),
        ("busykernel", "1", 'line 7 of gpiochip0 [9030000.pl061] (D7) is in use by "sysfs"'),
        ("port", "1", "the GPIO port drives the lamps of port 888 (0x378) only; refused a write to port 632"),
    ]:
        result = got.get(phase, empty)
        message = value(result, "error") or ""
        changes = settled_levels(result["trace"])
        check(value(result, "exit") == status and message.startswith(wanted) and not changes,
              f"{phase}: status {value(result, 'exit')}, lines changed {changes}: {message}")
    listed = got.get("listlines", empty)
    if built.split(".")[0] != version.split(".")[0]:
        print(f"vm_gpio test: the command the message gives is not run: the program's libgpiod {built} "
              f"and its tools are not Debian {release}'s, {version}")
    else:
        check(value(listed, "exit") == "0" and any("gpiochip0 - 8 lines:" in line for line in listed["console"]),
              f"the message's command, run as given ({value(listed, 'command')}), lists the chip's lines: "
              f"status {value(listed, 'exit')}: {listed['console'][-4:]}")
    gone = got.get("gone", empty)
    message = value(gone, "error") or ""
    driven = [v for _, v in without_passing_states(settled_levels(gone["trace"]))]
    check(value(gone, "exit") == "1" and message.startswith("the GPIO chip gpiochip0 [9030000.pl061] is gone")
          and driven[:3] == chase_writes(2),
          f"the chip unbound in mid-run: status {value(gone, 'exit')} after {driven}: {message}")

    # Vireluce itself for arm64, on its GPIO build: Start, nine ticks at
    # 100 ms, + down to 10 ms, nine ticks, Stop, Quit.
    program = got.get("program", empty)
    levels = without_passing_states(settled_levels(program["trace"], SETTLED_FAST))
    # Nine ticks at 100 ms (or a few more, for a GUI thread that comes
    # late), nine at 10 ms; Stop may let one or two more through.
    ticks = int(value(program, "ticks") or 0)
    slow_ticks = int(value(program, "slow-ticks") or 0)  # when + was clicked: 9, or later
    expected = chase_writes(ticks)
    check(value(program, "exit") == "0" and ticks >= 18 and 9 <= slow_ticks < ticks - 8
          and value(program, "period") == "10",
          f"the arm64 program chased at 10 ms after + and quit with status {value(program, 'exit')}, "
          f"after {value(program, 'ticks')} ticks, {value(program, 'slow-ticks')} of them before +, "
          f"at {value(program, 'period')} ms {value(program, 'error') or ''}")
    check(all(direction == 0xff for direction, _ in levels) and [v for _, v in levels] == expected,
          f"the program's load step and chase reached lines 0 to 7 in order: {[v for _, v in levels]}, "
          f"expected {expected}")
    times = [at for at, _, _ in settled_states(program["trace"], SETTLED_FAST)]
    if len(times) == len(expected) and 9 <= slow_ticks < ticks - 8:
        slow, fast = times[slow_ticks] - times[1], times[slow_ticks + 9] - times[slow_ticks + 1]
        # For the figures only: an emulated machine on a busy host may
        # hold any tick back.
        print(f"vm_gpio test: nine ticks took {slow:.2f} s at 100 ms and {fast:.2f} s at 10 ms")
    kept = got.get("programkept", empty)
    check(value(kept, "readback") == str(expected[-1]) and not settled_levels(kept["trace"]),
          f"after Quit the lines still hold the last lamp, {expected[-1]}: read back "
          f"{value(kept, 'readback')}, changed {settled_levels(kept['trace'])}")
    bad = got.get("programbad", empty)
    messages = values(bad, "error")
    check(value(bad, "exit") == "1" and len(messages) == 1
          and "VB32IO_GPIO: eight lines are needed, one for each of D0 to D7, but 3 are named" in messages[0],
          f"a bad configuration: the program's one message and status {value(bad, 'exit')}: {messages}")
    check(not settled_levels(bad["trace"]), f"a bad configuration drives no line: {settled_levels(bad['trace'])}")

    check.finish(started, f"console and trace in {work}/console.log")


if __name__ == "__main__":
    main()
