#!/usr/bin/env python3
"""A stand-in for olad on 127.0.0.1:9010 that speaks OLA's RPC as far as the
DMX port needs, and misbehaves as it is told. Only for a network namespace
of a test's own: it takes olad's port.

OLA's RPC: each message is a 32-bit header in the machine's byte order (the
protocol's version, 1, in the top four bits, the length of the rest below)
and an RpcMessage in protobuf's wire format: type (1: request, 2: response,
4: failed), id (2), the method's name (3), the call's own message (4).

Behaviours (the first argument):
  good          answers every request as olad does: universe UNIVERSE has
                an output, every frame is taken
  silent        reads every request and never answers
  deaf          takes the connection and reads nothing
  stalls        answers the first request (the word on the universe), then
                reads and never answers
  random        answers the first request with 200 random bytes
  flood         answers the first request with data, without end
  huge          answers the first request with a header for a message of
                268435455 bytes
  unasked       answers the first request with an answer to another id
  inputs        universe UNIVERSE has an input and no output; the device
                list has an Art-Net output free to patch
  inputs-late   the same, with the device list 600 ms late
  unlisted      the same, with the device list refused
  hangs-up      closes the connection on the first request

It says "@@ listening" on stdout once it takes connections, and "@@
request NAME TIME" for each request it reads, with the time it read it
(time.monotonic()).

Usage: stand_in_olad.py BEHAVIOUR UNIVERSE
"""
import random
import socket
import struct
import sys
import time

REQUEST, RESPONSE, RESPONSE_FAILED = 1, 2, 4
ARTNET = 2  # OLA's plugin id


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def number(field, value):
    return varint(field << 3) + varint(value)


def data(field, value):
    value = value.encode() if isinstance(value, str) else value
    return varint(field << 3 | 2) + varint(len(value)) + value


def fields(message):
    """protobuf's wire format, as {field: [values]}: numbers and bytes."""
    found, at = {}, 0

    def read_varint():
        nonlocal at
        value, shift = 0, 0
        while True:
            byte = message[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while at < len(message):
        key = read_varint()
        if key & 7 == 0:
            value = read_varint()
        elif key & 7 == 2:
            length = read_varint()
            value = message[at:at + length]
            at += length
        else:
            raise ValueError(f"wire type {key & 7}")
        found.setdefault(key >> 3, []).append(value)
    return found


def framed(body):
    return struct.pack("=I", 1 << 28 | len(body)) + body


def answer(request_id, reply, kind=RESPONSE):
    return framed(number(1, kind) + number(2, request_id) + data(4, reply))


def port(port_id, description, universe=None):
    """PortInfo: port_id 1, priority_capability 2, universe 3, active 4,
    description 5."""
    out = number(1, port_id) + number(2, 0) + data(5, description)
    if universe is not None:
        out += number(3, universe) + number(4, 1)
    return out


def universe_info(universe, outputs):
    """UniverseInfoReply: UniverseInfo (1): universe 1, name 2, merge_mode
    3, input_port_count 4, output_port_count 5, rdm_devices 6, input_ports
    7, output_ports 8."""
    ins, outs = (0, 1) if outputs else (1, 0)
    info = (number(1, universe) + data(2, f"Universe {universe}") + number(3, 1) + number(4, ins)
            + number(5, outs) + number(6, 0))
    info += b"".join(data(7, port(0, "input", universe)) for _ in range(ins))
    info += b"".join(data(8, port(0, "output", universe)) for _ in range(outs))
    return data(1, info)


def device_list(universe):
    """DeviceInfoReply: DeviceInfo (1): device_alias 1, plugin_id 2,
    device_name 3, input_port 4, output_port 5, device_id 6. An Art-Net
    node's input on the universe, and its output free."""
    device = (number(1, 3) + number(2, ARTNET) + data(3, "ArtNet [127.0.0.1]") + data(4, port(0, "in", universe))
              + data(5, port(0, "out")) + data(6, "2-1"))
    return data(1, device)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def request(self):
        """The next request's (id, name), or None once the link has gone."""
        while True:
            if len(self.buffer) >= 4:
                (header,) = struct.unpack("=I", self.buffer[:4])
                length = header & 0x0FFFFFFF
                if len(self.buffer) >= 4 + length:
                    message = fields(self.buffer[4:4 + length])
                    self.buffer = self.buffer[4 + length:]
                    name = message.get(3, [b""])[0].decode()
                    print(f"@@ request {name} {time.monotonic():.6f}", flush=True)
                    return message.get(2, [0])[0], name
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def send(self, data_):
        try:
            self.sock.sendall(data_)
            return True
        except OSError:
            return False


def reply_as_olad(connection, request_id, name, universe, outputs, late=0.0, listed=True):
    if name == "GetUniverseInfo":
        connection.send(answer(request_id, universe_info(universe, outputs)))
    elif name == "GetDeviceInfo" and not listed:
        connection.send(answer(request_id, b"Device list unavailable", RESPONSE_FAILED))
    elif name == "GetDeviceInfo":
        time.sleep(late)
        connection.send(answer(request_id, device_list(universe)))
    elif name == "UpdateDmxData":
        connection.send(answer(request_id, b""))  # Ack
    else:
        connection.send(answer(request_id, b"Not Implemented", RESPONSE_FAILED))


def serve(behaviour, universe, connection):
    if behaviour == "deaf":
        while True:
            time.sleep(60)
    first = True
    while (request := connection.request()) is not None:
        request_id, name = request
        if behaviour == "silent" or (behaviour == "stalls" and not first):
            pass
        elif behaviour == "good" or behaviour == "stalls":
            reply_as_olad(connection, request_id, name, universe, outputs=True)
        elif behaviour in ("inputs", "inputs-late", "unlisted"):
            reply_as_olad(connection, request_id, name, universe, outputs=False,
                          late=0.6 if behaviour == "inputs-late" else 0.0, listed=behaviour != "unlisted")
        elif first and behaviour == "random":
            connection.send(random.Random(28).randbytes(200))
        elif first and behaviour == "flood":
            block = random.Random(9010).randbytes(65536)
            while connection.send(block):
                pass
            return
        elif first and behaviour == "huge":
            connection.send(struct.pack("=I", 1 << 28 | 0x0FFFFFFF) + b"\0" * 64)
        elif first and behaviour == "unasked":
            connection.send(answer(request_id + 1000, universe_info(universe, True)))
        elif first and behaviour == "hangs-up":
            return
        first = False


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    behaviour, universe = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 9010))
    listener.listen(8)
    print("@@ listening", flush=True)
    while True:
        sock, _ = listener.accept()
        with sock:
            serve(behaviour, universe, Connection(sock))


if __name__ == "__main__":
    main()
