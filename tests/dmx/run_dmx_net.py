#!/usr/bin/env python3
"""The DMX build to a lighting network node: the real program
(tests/vm/guest_chase hold: Start, nine ticks at 100 ms, Stop, and Quit
only some seconds later) through an olad of its own, whose E1.31 (sACN)
and Art-Net outputs send across a veth pair to a node: a second olad, in
a network namespace of its own, with the same plugins' inputs patched to
the universes. What reaches the node is read twice, frame by frame: on
the wire, by a listener on the node's end of the veth that reads every
E1.31 and Art-Net packet from the standards' layouts (ANSI E1.31-2016's
data packet, Art-Net 4's ArtDmx), and through the node's olad, by a
client registered for the universe (tests/dmx/dmx_monitor).

The cases, each its own run of the program: E1.31 to its multicast group
(239.255.0.U), Art-Net unicast to the node (which answered olad's ArtPoll
for the port address), and Art-Net broadcast (always_broadcast). In each:

- the chase exact: on the wire and at the node's olad, the frames 0, then
  1, 2, 4 ... 128, 1 for each tick, each on the configured channels at
  the configured level with every other channel at 0, in order, one
  packet per frame, the packets' sequence numbers unbroken; any frame in
  between is its frame before again (the library's refresh);
- the refresh while the program runs on after its last step: the last
  frame again about once a second (the library's interval) for the
  seconds that the program runs on, counted over that span, never more
  often than the interval allows, none sooner than the interval after the
  frame before (by the kernel's time of each packet's arrival, with room
  for olad's own delay), and never with the universe silent for E1.31's
  network data loss timeout (2.5 s);
- nothing more once the program has ended: olad sends no frame of its own.

The program's olad is set up as the README says: started once, so that it
writes its plugins' files, stopped, each plugin's address set with the
README's sed command, started again, and its outputs patched with
ola_dev_info and ola_patch; olad then keeps the patches in its
ola-port.conf, and for the broadcast case it is stopped, always_broadcast
set with the README's sed command, and started again, the patches kept.

The two namespaces: the test's own (unshare), which holds the program and
its olad, and the node's, made from it; each has its own loopback, and so
its own olad's port 9010. olad refuses root: as root, both olads run as
nobody; as another user the test's namespace comes with a user namespace
that maps the user to itself (as dmx_olad's).

Usage: run_dmx_net.py BUILD_DIR. Exits 77 (skipped) where no network
namespace can be had, or no veth pair made in it (a user namespace that
the kernel keeps from it); 1 when olad is missing (scripts/setup dmx).
"""
import re
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_dmx_test import Olad, Test, changes, chase_values, frame, script_main  # noqa: E402

NAME = "dmx net"
WAIT = 20  # seconds: a bound against hanging, never a figure that is checked
SENDER, NODE, BROADCAST = "10.37.0.1", "10.37.0.2", "10.37.0.255"  # on a /24
SENDER_LINK, NODE_LINK = "vireluce-send", "vireluce-node"
E131_PORT, ARTNET_PORT = 5568, 6454
E131_UNIVERSE, ARTNET_UNIVERSE = 5, 6  # Art-Net's port address 6, net and subnet 0
CHANNEL, LEVEL = 10, 200
# Seconds that the program runs on after its last step: the end comes
# half-way between two refreshes, so that a frame sent as the program ends
# comes sooner than the interval.
HOLD = 3.5
REFRESH = 1.0  # seconds: the library's DmxRefreshInterval
# How much sooner than the interval a refresh may reach the node: olad may
# have been slower to send the frame before it than to send it.
OLAD_DELAY = 0.25
LOSS = 2.5  # seconds: E1.31's network data loss timeout
# Seconds after the program's end in which nothing may come: longer than the
# interval, so that a sender that went on refreshing would show.
AFTER = 1.5
# ola-port.conf's names: E1.31's device is 11-1, Art-Net's 2-1.
E131_PORT_NAME, ARTNET_PORT_NAME = "11-1-{}-0", "2-1-{}-0"
# ola_dev_info's names of those devices.
E131_DEVICE, ARTNET_DEVICE = "E1.31 (DMX over ACN)", "ArtNet"
# The README's commands for olad's files (there in /etc/ola/): the address
# of the interface that the plugins send on, and Art-Net to the broadcast
# address.
SET_ADDRESS = ["sed", "-i", f"s/^ip = .*/ip = {SENDER}/", "ola-e131.conf", "ola-artnet.conf"]
SET_BROADCAST = ["sed", "-i", "s/^always_broadcast = .*/always_broadcast = true/", "ola-artnet.conf"]

ACN_IDENTIFIER = b"ASC-E1.17\0\0\0"
ARTNET_ID = b"Art-Net\0"
ARTNET_DMX = 0x5000


class Failure(Exception):
    pass


class Skip(Exception):
    """The test cannot run here: what the kernel does not allow."""


def check(ok, what):
    print(f"{NAME}: {'ok  ' if ok else 'FAIL'} {what}", flush=True)
    if not ok:
        raise Failure(what)


# The node's side: its listener, which reads the packets from the layouts.

def e131_data(payload):
    """An E1.31 data packet as (universe, sequence, options, levels): its
    root, framing and DMP layers as ANSI E1.31-2016 lays them out, each
    length in its flags and length field right; ValueError else."""
    if len(payload) < 126:
        raise ValueError(f"{len(payload)} bytes")
    preamble, postamble = struct.unpack_from("!HH", payload, 0)
    if (preamble, postamble, payload[4:16]) != (0x0010, 0, ACN_IDENTIFIER):
        raise ValueError("not an ACN root layer")
    for at in (16, 38, 115):
        (flags_length,) = struct.unpack_from("!H", payload, at)
        if flags_length >> 12 != 0x7 or flags_length & 0x0FFF != len(payload) - at:
            raise ValueError(f"a flags and length of {flags_length:#06x} at {at}")
    root_vector, framing_vector = struct.unpack_from("!I", payload, 18)[0], struct.unpack_from("!I", payload, 40)[0]
    if (root_vector, framing_vector) != (0x00000004, 0x00000002):
        raise ValueError(f"vectors {root_vector:#x} and {framing_vector:#x}")
    sequence, options, universe = struct.unpack_from("!BBH", payload, 111)
    dmp_vector, address_type, first, increment, count = struct.unpack_from("!BBHHH", payload, 117)
    if (dmp_vector, address_type, first, increment) != (0x02, 0xA1, 0, 1):
        raise ValueError("not a DMP set property message")
    if count != len(payload) - 125 or payload[125] != 0:
        raise ValueError(f"{count} values for {len(payload) - 125} bytes, start code {payload[125]}")
    return universe, sequence, options, list(payload[126:])


def artnet_dmx(payload):
    """An ArtDmx packet as (port address, sequence, 0, levels), as Art-Net 4
    lays it out; None for Art-Net's other packets (ArtPoll, ArtPollReply);
    ValueError for what is not Art-Net."""
    if len(payload) < 10 or payload[:8] != ARTNET_ID:
        raise ValueError("not Art-Net")
    (opcode,) = struct.unpack_from("<H", payload, 8)
    if opcode != ARTNET_DMX:
        return None
    version, sequence, _physical, sub_uni, net, length = struct.unpack_from("!HBBBBH", payload, 10)
    if version < 14 or length % 2 or not 2 <= length <= 512 or length != len(payload) - 18:
        raise ValueError(f"version {version}, length {length} for {len(payload) - 18} bytes")
    return net << 8 | sub_uni, sequence, 0, list(payload[18:])


# SO_TIMESTAMPNS (Linux's asm-generic/socket.h): each packet with the time
# the kernel took it in, as a struct timespec of CLOCK_REALTIME.
SO_TIMESTAMPNS = 35


def packet_socket(link):
    """A socket that reads every IPv4 packet that crosses the link, whoever
    else takes its port, each with the time it came."""
    listener = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    listener.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    listener.bind((link, 0x0800))
    return listener


def arrived(ancillary):
    """When the kernel took the packet in, on time.monotonic()'s clock,
    however late the listener reads it; None without its time."""
    for level, kind, data in ancillary:
        if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS):
            seconds, nanoseconds = struct.unpack("@ll", data[:struct.calcsize("@ll")])
            return seconds + nanoseconds / 1e9 - (time.time() - time.monotonic())
    return None


def listen(listener, say):
    """Says each E1.31 and Art-Net packet from the sender, as a line:
    "packet TIME PROTOCOL SOURCE DESTINATION UNIVERSE SEQUENCE OPTIONS
    LEVELS...", or "bad PROTOCOL SOURCE REASON"."""
    while True:
        packet, ancillary, _, _ = listener.recvmsg(65536, socket.CMSG_SPACE(struct.calcsize("@ll")))
        seen = arrived(ancillary)
        if seen is None:
            say("bad packet without the time it came")
            continue
        header = (packet[0] & 0x0F) * 4
        if packet[9] != socket.IPPROTO_UDP or len(packet) < header + 8:
            continue
        source, destination = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
        _, port = struct.unpack_from("!HH", packet, header)
        payload = packet[header + 8:]
        protocol, read = {E131_PORT: ("e131", e131_data), ARTNET_PORT: ("artnet", artnet_dmx)}.get(port, (None, None))
        if protocol is None or source != SENDER:
            continue
        try:
            data = read(payload)
        except (ValueError, struct.error) as error:
            say(f"bad {protocol} {source} {error}")
            continue
        if data is not None:
            universe, sequence, options, levels = data
            say(f"packet {seen:.6f} {protocol} {source} {destination} {universe} {sequence} {options} "
                + " ".join(map(str, levels)))


def node(build, scratch):
    """The node, in its own namespace: once the test has given it its end of
    the veth ("go" on stdin), its link, its listener, its olad with the E1.31
    and Art-Net inputs patched, and a client of that olad for each universe,
    all said on stdout; until stdin closes."""
    lock = threading.Lock()

    def say(line):
        with lock:
            print(f"@@ {line}", flush=True)

    say("namespace")
    if sys.stdin.readline().strip() != "go":
        return 1
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "address", "add", f"{NODE}/24", "broadcast", BROADCAST, "dev", NODE_LINK],
                    ["ip", "link", "set", NODE_LINK, "up"]):
        subprocess.run(command, check=True)
    try:
        listener = packet_socket(NODE_LINK)
    except OSError as error:
        say(f"failed: no packet socket on {NODE_LINK}: {error}")
        return 1
    threading.Thread(target=listen, args=(listener, say), daemon=True).start()
    olad = Olad(scratch / "node-olad", build / "tests/dmx/node-olad.log",
                {"e131": f"ip = {NODE}\n", "artnet": f"ip = {NODE}\n"},
                [(E131_PORT_NAME.format("I"), E131_UNIVERSE), (ARTNET_PORT_NAME.format("I"), ARTNET_UNIVERSE)])
    monitors = []
    try:
        if not olad.start():
            say(f"failed: the node's olad does not start (its log: {olad.log})")
            return 1
        for universe in (E131_UNIVERSE, ARTNET_UNIVERSE):
            monitor = subprocess.Popen([str(build / "tests/dmx/dmx_monitor"), "watch", str(universe)],
                                       stdout=subprocess.PIPE, text=True)
            monitors.append(monitor)
            if monitor.stdout.readline().strip() != "@@ registered":
                say(f"failed: no client registers for universe {universe} on the node's olad")
                return 1

            def relay(monitor=monitor, universe=universe):
                for line in monitor.stdout:
                    if line.startswith("@@ frame"):
                        say(f"node-frame {time.monotonic():.6f} {universe}{line.removeprefix('@@ frame').rstrip()}")

            threading.Thread(target=relay, daemon=True).start()
        say("ready")
        sys.stdin.read()
    finally:
        for monitor in monitors:
            monitor.terminate()
        olad.stop()
    return 0


# The test's side: the program and its olad.

class Reports:
    """What the node says, line by line, kept as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.rstrip("\n").removeprefix("@@ "))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, line):
        """Whether the node has said line (or a failure, which is shown)."""
        with self.changed:
            self.changed.wait_for(lambda: line in self.lines or self.ended
                                  or any(said.startswith("failed") for said in self.lines), WAIT)
            failed = [said for said in self.lines if said.startswith("failed")]
            return line in self.lines, failed


class Packet:
    """A frame as the node saw it: on the wire, or at its olad."""

    def __init__(self, line):
        words = line.split()
        self.kind = words[0]
        self.time = float(words[1])
        if self.kind == "packet":
            self.protocol, self.source, self.destination = words[2:5]
            self.universe, self.sequence, self.options = map(int, words[5:8])
            self.levels = [int(level) for level in words[8:]]
        else:
            self.universe = int(words[2])
            self.levels = [int(level) for level in words[3:]]

    def value(self):
        """The value written whose frame this is, or None: the lamps'
        channels at LEVEL or 0, the channels before them at 0, any after
        them (Art-Net's even length) at 0."""
        lamps = self.levels[CHANNEL - 1:CHANNEL + 7]
        value = sum(1 << k for k, level in enumerate(lamps) if level == LEVEL)
        return value if self.levels[:CHANNEL + 7] == frame(value, CHANNEL, LEVEL) and \
            not any(self.levels[CHANNEL + 7:]) else None


def run(command):
    subprocess.run(command, check=True)


class Network:
    """The node, and the program's side of the veth pair."""

    def __init__(self, build, scratch):
        self.build = build
        self.scratch = scratch
        self.test = Test(build, scratch)
        self.olad = None
        self.node = subprocess.Popen(["unshare", "--net", sys.executable, __file__, "--node", str(build),
                                      str(scratch)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reports = Reports(self.node.stdout)

    def join(self):
        if not self.reports.wait_for("namespace")[0]:
            raise Skip("the node can have no network namespace of its own (unshare --net)")
        veth = subprocess.run(["ip", "link", "add", SENDER_LINK, "type", "veth", "peer", "name", NODE_LINK,
                               "netns", str(self.node.pid)], capture_output=True, text=True)
        if veth.returncode != 0:
            raise Skip(f"no veth pair can be made here (ip link add ... type veth: {veth.stderr.strip()})")
        run(["ip", "address", "add", f"{SENDER}/24", "broadcast", BROADCAST, "dev", SENDER_LINK])
        run(["ip", "link", "set", SENDER_LINK, "up"])
        self.node.stdin.write("go\n")
        self.node.stdin.flush()
        ready, failed = self.reports.wait_for("ready")
        check(ready, f"the node listens on its end of the veth, its olad's inputs patched {failed}")

    def close(self):
        if self.olad:
            self.olad.stop()
        self.node.stdin.close()
        self.node.wait(WAIT)

    def sender(self):
        """The program's olad, set up as the README says: its files written
        at its first start, the plugins' address set in them, its E1.31 and
        Art-Net outputs patched, Art-Net to the nodes that answer its poll."""
        log = self.build / "tests/dmx/sender-olad.log"
        log.unlink(missing_ok=True)
        self.olad = Olad(self.scratch / "olad", log, {"e131": "", "artnet": ""}, [])
        check(self.olad.start(), f"the program's olad starts (its log: {log})")
        self.olad.stop()
        self.edit(SET_ADDRESS)
        check(self.olad.start(), f"the program's olad starts again, on {SENDER}")
        for device, universe in ((E131_DEVICE, E131_UNIVERSE), (ARTNET_DEVICE, ARTNET_UNIVERSE)):
            number = self.device(device)
            check(number is not None, f"ola_dev_info lists the device {device} [{SENDER}]")
            command = ["ola_patch", "--device", number, "--port", "0", "--universe", str(universe)]
            patched = subprocess.run(command, capture_output=True, text=True, timeout=WAIT)
            check(patched.returncode == 0, f"{' '.join(command)} patches {device}'s output {patched.stderr.strip()}")
        check(self.artnet_node_known(), "the program's olad knows the node as listening to Art-Net's "
                                        f"port address {ARTNET_UNIVERSE}")

    def to_broadcast(self):
        """The program's olad stopped, Art-Net set to the broadcast address,
        and started again: the patches kept."""
        self.olad.stop()
        kept = (self.olad.folder / "ola-port.conf").read_text().splitlines()
        patches = [f"{E131_PORT_NAME.format('O')} = {E131_UNIVERSE}",
                   f"{ARTNET_PORT_NAME.format('O')} = {ARTNET_UNIVERSE}"]
        check(all(patch in kept for patch in patches), f"olad keeps the patches in its ola-port.conf: {patches}")
        self.edit(SET_BROADCAST)
        check(self.olad.start(), "the program's olad starts again, Art-Net to the broadcast address")

    def edit(self, command):
        """Runs one of the README's sed commands on the program's olad's
        files, in its folder in place of /etc/ola/."""
        sed, files = command[:3], command[3:]
        edited = subprocess.run([*sed, *(str(self.olad.folder / name) for name in files)],
                                capture_output=True, text=True)
        check(edited.returncode == 0, f"{shlex.join(command)} in olad's folder {edited.stderr.strip()}")

    def device(self, name):
        """olad's number for its device named name on the sender's address,
        as ola_dev_info lists it; None if it lists none."""
        devices = subprocess.run(["ola_dev_info"], capture_output=True, text=True, timeout=WAIT).stdout
        found = re.search(rf"^Device (\d+): {re.escape(name)} \[{re.escape(SENDER)}\]$", devices, re.MULTILINE)
        return found.group(1) if found else None

    def artnet_node_known(self):
        """Whether the program's olad lists the node for the Art-Net
        universe (it unicasts only to nodes that have answered its poll)."""
        device = self.device(ARTNET_DEVICE)
        deadline = time.monotonic() + WAIT
        while device and time.monotonic() < deadline:
            listed = subprocess.run(["ola_artnet", "-d", device, "-u", str(ARTNET_UNIVERSE)],
                                    capture_output=True, text=True, timeout=WAIT).stdout
            if NODE in listed.split():
                return True
            time.sleep(0.1)
        return False

    def chase(self, what, protocol, universe, destination):
        start = len(self.reports.lines)
        program = self.test.start([str(self.build / "tests/vm/guest_chase"), "hold", str(HOLD)],
                                  {"VB32IO_DMX": f"universe={universe}; channel={CHANNEL}; level={LEVEL}"})
        status, out, err = self.test.ended(program)
        ended = time.monotonic()
        ticks = re.search(r"^@@ ticks (\d+)$", out, re.MULTILINE)
        check(status == 0 and ticks and int(ticks.group(1)) >= 9,
              f"{what}: the program chases and ends ({status}) {err.strip()}")
        # Whatever comes now, olad sent on its own.
        time.sleep(AFTER)
        with self.reports.changed:
            said = self.reports.lines[start:]
        bad = [line for line in said if line.startswith("bad")]
        check(not bad, f"{what}: every packet reads as its standard lays it out: {bad}")
        wire = [Packet(line) for line in said if line.startswith("packet ") and line.split()[2] == protocol]
        at_node = [Packet(line) for line in said if line.startswith("node-frame ") and
                   int(line.split()[2]) == universe]
        wanted = chase_values(int(ticks.group(1)))
        values = [packet.value() for packet in wire]
        check(None not in values and changes(values) == wanted,
              f"{what}: on the wire, 0, then each tick's lamp on channels {CHANNEL} to {CHANNEL + 7} at "
              f"{LEVEL}, in order, nothing else but a frame again: {values}")
        check(all(packet.universe == universe and packet.destination == destination and packet.options == 0
                  for packet in wire),
              f"{what}: each packet for universe {universe}, to {destination}, live (E1.31's options 0: no "
              "preview, not terminated)")
        sequences = [packet.sequence for packet in wire]
        check(all((b - a) % 256 == 1 for a, b in zip(sequences, sequences[1:])),
              f"{what}: the packets' sequence numbers unbroken: {sequences}")
        node_values = [packet.value() for packet in at_node]
        check(node_values == values, f"{what}: the node's olad has each packet's frame, in order: {node_values}")
        # The refresh, from the last step's frame to the program's end.
        last = next(k for k in range(len(values)) if values[k:] == [values[-1]] * (len(values) - k))
        span = ended - wire[last].time
        refreshes = len(values) - 1 - last
        times = [packet.time for packet in wire if packet.time <= ended] + [ended]
        silence = max(b - a for a, b in zip(times, times[1:]))
        # Any frame that follows the last step's sooner than the interval
        # after the one before came as the program ended, or too often.
        held = [packet.time for packet in wire[last:]]
        soonest = min((b - a for a, b in zip(held, held[1:])), default=None)
        print(f"{NAME}: figure: {what}: {refreshes} refreshes in the {span:.2f} s after the last step, "
              f"{soonest or 0:.3f} s apart at the soonest; the universe silent for {silence:.3f} s at most",
              flush=True)
        check(2 <= refreshes <= span / REFRESH + 1,
              f"{what}: the last frame again about each {REFRESH} s while the program runs on: {refreshes} "
              f"times in {span:.2f} s")
        check(soonest > REFRESH - OLAD_DELAY,
              f"{what}: no frame again sooner than {REFRESH} s after the one before, less {OLAD_DELAY} s for "
              f"olad's delay (none as the program ends): {soonest:.3f} s at the soonest")
        check(silence < LOSS, f"{what}: never silent for {LOSS} s while the program runs: {silence:.2f} s")
        late = [packet.time - ended for packet in wire if packet.time > ended]
        check(not late, f"{what}: nothing once the program has ended ({late} s after)")
        return at_node


def inside(build):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="vireluce-dmx-net-") as scratch:
        scratch = Path(scratch)
        scratch.chmod(0o755)
        (build / "tests/dmx/node-olad.log").unlink(missing_ok=True)
        network = Network(build, scratch)
        try:
            network.join()
            network.sender()
            # E1.31's multicast group for a universe: 239.255 and its two bytes.
            network.chase("E1.31", "e131", E131_UNIVERSE, f"239.255.{E131_UNIVERSE >> 8}.{E131_UNIVERSE & 0xFF}")
            network.chase("Art-Net unicast", "artnet", ARTNET_UNIVERSE, NODE)
            network.to_broadcast()
            network.chase("Art-Net broadcast", "artnet", ARTNET_UNIVERSE, BROADCAST)
        except Failure:
            return 1
        except Skip as reason:
            print(f"{NAME}: {reason}; skipped")
            return 77
        finally:
            network.close()
    print(f"{NAME}: passed")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--node":
        return node(Path(sys.argv[2]), Path(sys.argv[3]))
    return script_main(NAME, __file__, ("olad", "ola_dev_info", "ola_patch", "ola_artnet", "unshare", "ip", "setpriv"),
                       inside, __doc__)


if __name__ == "__main__":
    sys.exit(main())
