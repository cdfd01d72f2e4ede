#!/usr/bin/env python3
"""Proves the hardware port library and the real program against the kernel's
own parallel-port drivers (parport, parport_pc, ppdev) in a qemu machine with
an emulated ISA parallel port.

What reached the data register is read from qemu's own trace of the guest's
port writes, not from the program; the guest also reads the register back
through ppdev once the program has ended.

Usage: run_vm_test.py BUILD_DIR QT_PLUGIN_DIR
       run_vm_test.py --fetch-kernel   (what scripts/setup vm runs)
The kernel is kept in ${XDG_CACHE_HOME:-~/.cache}/vireluce/kernel-amd64.
For debugging, VM_SCENARIOS (comma-separated) picks the scenarios of the
first boot, and VM_TIMEOUT the seconds a boot may take.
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
APPLETS = ["sh", "mount", "insmod", "sleep", "chown", "chmod", "cat", "su", "poweroff", "mkdir",
           "sed", "tr", "rmmod"]
EXPECTED_CHASE = [0, 1, 2, 4, 8, 16, 32, 64, 128, 1]


def fail(message):
    print(f"vm test: FAILED: {message}")
    sys.exit(1)


def run(*args, **kw):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kw).stdout


def kernel_cache():
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    return cache / "vireluce/kernel-amd64"


def fetch_kernel(cache):
    """Debian's kernel package, unpacked into cache (nothing is installed)."""
    done = cache / "unpacked"
    if done.exists():
        return
    print(f"setup: fetching Debian's kernel package into {cache}")
    cache.mkdir(parents=True, exist_ok=True)
    def package_name():
        deps = run("apt-cache", "depends", "linux-image-amd64")
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*)", deps)
        return found.group(1) if found else None
    name = package_name()
    if not name and os.geteuid() == 0:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        name = package_name()
    if not name:
        fail("cannot find Debian's kernel package: run apt-get update")
    for deb in cache.glob("*.deb"):
        deb.unlink()
    subprocess.run(["apt-get", "download", "-qq", name], cwd=cache, check=True)
    deb = next(cache.glob("*.deb"))
    subprocess.run(["dpkg-deb", "-x", str(deb), str(cache / "x")], check=True)
    deb.unlink()
    done.touch()


def shared_libraries(elf):
    """The interpreter and every library elf needs, as ldd finds them."""
    found = []
    for line in run("ldd", str(elf)).splitlines():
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


def build_initramfs(build, work, kernel_tree, plugins):
    root = work / "root"
    shutil.rmtree(root, ignore_errors=True)
    for folder in ["bin", "proc", "sys", "dev", "tmp", "etc", "modules", "vireluce/hardware",
                   "qtplugins/platforms", "qtplugins/imageformats"]:
        (root / folder).mkdir(parents=True, exist_ok=True)
    shutil.copy2("/bin/busybox", root / "bin/busybox")
    for applet in APPLETS:
        (root / "bin" / applet).symlink_to("busybox")
    modules = next((kernel_tree / "lib/modules").iterdir()) / "kernel/drivers"
    for module in ["parport/parport.ko", "parport/parport_pc.ko", "char/ppdev.ko", "char/lp.ko"]:
        shutil.copy2(modules / module, root / "modules")
    (root / "etc/passwd").write_text("root:x:0:0::/root:/bin/sh\nlamp:x:1000:1000::/tmp:/bin/sh\n"
                                     "guest:x:1001:1001::/tmp:/bin/sh\n")
    (root / "etc/group").write_text("root:x:0:\nlp:x:7:lamp\nlamp:x:1000:\nguest:x:1001:\n")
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


def boot(kernel, initramfs, iobase, scenarios):
    """Boots the machine; returns its console and trace lines in the order they came."""
    return run_machine([
        "qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "512", "-nodefaults", "-nographic",
        "-no-reboot", "-serial", "stdio", "-chardev", "null,id=lp0",
        "-device", f"isa-parallel,chardev=lp0,iobase={iobase},irq=7",
        "-trace", "parallel_ioport_write", "-msg", "timestamp=on",
        "-kernel", str(kernel), "-initrd", str(initramfs),
        "-append", f"console=ttyS0 panic=-1 vm.scenarios={','.join(scenarios)}",
    ])


def run_machine(command):
    """Runs qemu until the machine powers off; returns (host time, "console" or
    "trace", line) for each line of its serial console (stdout) and trace
    (stderr), in the order they came."""
    qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    lines, lock = [], threading.Lock()

    def read(stream, kind):
        for raw in iter(stream.readline, b""):
            with lock:
                lines.append((time.monotonic(), kind, raw.decode(errors="replace").rstrip()))

    readers = [threading.Thread(target=read, args=(qemu.stdout, "console")),
               threading.Thread(target=read, args=(qemu.stderr, "trace"))]
    for reader in readers:
        reader.start()
    timeout = float(os.environ.get('VM_TIMEOUT', 240))
    try:
        qemu.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        qemu.kill()
        for reader in readers:
            reader.join()
        print("\n".join(line for _, kind, line in sorted(lines) if kind == "console")[-3000:])
        fail(f"the test machine did not power off within {timeout:.0f} s")
    for reader in readers:
        reader.join()
    return sorted(lines)


def phases(lines):
    """{phase: {"console": [...], "data": [values written to the data register]}}."""
    result, current = {}, "boot"
    result[current] = {"console": [], "data": []}
    for _, kind, line in lines:
        if kind == "console":
            marker = re.search(r"@@ phase (\S+)", line)
            if marker:
                current = marker.group(1)
                result[current] = {"console": [], "data": []}
            else:
                result[current]["console"].append(line)
        else:
            # The data register is at offset 0 from the port's base address.
            write = re.search(r"parallel_ioport_write write \[\w+\] addr 0x0*0 val 0x([0-9a-fA-F]+)", line)
            if write:
                result[current]["data"].append(int(write.group(1), 16))
    return result


def value(phase, key):
    for line in phase["console"]:
        found = re.search(rf"@@ {key} (.*)", line)
        if found:
            return found.group(1).strip()
    return None


def main():
    if sys.argv[1:] == ["--fetch-kernel"]:
        fetch_kernel(kernel_cache())
        return
    build, plugin_dir = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    plugins = [str(plugin_dir / "platforms/libqoffscreen.so"), str(plugin_dir / "imageformats/libqico.so")]
    for tool in ["qemu-system-x86_64", "cpio", "apt-get", "dpkg-deb", "ldd"]:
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

    failures = []
    def check(ok, what):
        print(f"vm test: {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            failures.append(what)

    # A machine with the port at 0x378, as on a PC.
    lines = boot(kernel, initramfs, "0x378", os.environ.get("VM_SCENARIOS", "chase,readback,nolp,lp,held,cost").split(","))
    got = phases(lines)
    (work / "console-0x378.log").write_text("\n".join(f"{k}: {l}" for _, k, l in lines))
    base = value(got.get("boot", {"console": []}), "base")
    check(base is not None and base.split()[0] == "888", f"the kernel's parport0 is at 888 ({base})")
    chase = got.get("chase", {"console": [], "data": []})
    check(value(chase, "exit") == "0" and value(chase, "ticks") == "9",
          f"a user in group lp ran the chase: nine ticks, status {value(chase, 'exit')}")
    check(chase["data"] == EXPECTED_CHASE,
          f"the data register received {chase['data']}, expected {EXPECTED_CHASE}, nothing after Quit")
    readback = got.get("readback", {"console": [], "data": []})
    check(value(readback, "readback") == "1" and not readback["data"],
          f"after the program ended the register still holds the last pattern ({value(readback, 'readback')})")
    nolp = got.get("nolp", {"console": [], "data": []})
    message = value(nolp, "message-box") or ""
    check(value(nolp, "exit") == "1" and "permission denied on /dev/parport0" in message
          and "group lp" in message and not nolp["data"],
          f"a user outside lp gets status {value(nolp, 'exit')}, writes {nolp['data']}: {message}")
    for phase, wanted in [("lp", "held by the kernel's printer driver lp"),
                          ("held", "in use by another program")]:
        busy = got.get(phase, {"console": [], "data": []})
        message = value(busy, "message-box") or ""
        check(value(busy, "exit") == "1" and wanted in message and not busy["data"],
              f"port taken ({phase}): status {value(busy, 'exit')}, writes {busy['data']}: {message}")
    cost = (value(got.get("cost", {"console": []}), "cost") or "").split()

    # A machine with a port at 0x278 only.
    lines = boot(kernel, initramfs, "0x278", ["noport"])
    got = phases(lines)
    (work / "console-0x278.log").write_text("\n".join(f"{k}: {l}" for _, k, l in lines))
    noport = got.get("noport", {"console": [], "data": []})
    message = value(noport, "message-box") or ""
    check(value(noport, "exit") == "1" and "no parallel port at 0x378" in message and not noport["data"],
          f"with a port at 0x278 only: status {value(noport, 'exit')}, writes {noport['data']}: {message}")

    if len(cost) == 2:
        print(f"vm test: figure: one Out32 on the real driver path {cost[0]} ns, "
              f"a raw ppdev PPWDATA ioctl {cost[1]} ns (in the guest, under TCG emulation)")
    else:
        failures.append("the cost figure")
    print(f"vm test: took {time.monotonic() - started:.1f} s; console logs in {work}")
    if failures:
        fail(f"{len(failures)} check(s) failed")
    print("vm test: passed")


if __name__ == "__main__":
    main()
