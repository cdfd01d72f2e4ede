#!/usr/bin/env python3
"""Draws Vireluce's two icons and writes them as Windows icon files.

Each icon is drawn from shapes in unit coordinates, so every size is drawn
afresh, not scaled: vireluce.ico (the main icon) and about.ico (the About
dialog's own icon), each with a 32 x 32 and a 16 x 16 image in 4 bits per
pixel, the standard 16-colour palette, and a transparency mask. With
--png DIR it also writes the main icon as PNG files at 16, 32 and 48 pixels.

Usage: draw_icons.py [OUTDIR] [--png DIR]
"""
import math
import struct
import sys
import zlib
from pathlib import Path

# The standard 16-colour palette, in index order.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, GREEN, OLIVE, SILVER, GRAY, BLUE, WHITE = 0, 2, 3, 7, 8, 12, 15


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


class Canvas:
    """A square of palette indices, None where transparent."""

    def __init__(self, size):
        self.size = size
        self.px = 1.0 / size
        self.pixels = [[None] * size for _ in range(size)]

    def paint(self, colour, inside, grow=0.0):
        """Paints every pixel whose centre lies inside the shape grown by grow pixels."""
        for row in range(self.size):
            for col in range(self.size):
                x, y = (col + 0.5) * self.px, (row + 0.5) * self.px
                if inside(x, y, grow * self.px):
                    self.pixels[row][col] = colour

    def outlined(self, fill, outline, inside):
        self.paint(outline, inside, grow=1.0)
        self.paint(fill, inside)


def rect(x0, y0, x1, y1):
    return lambda x, y, g: x0 - g <= x <= x1 + g and y0 - g <= y <= y1 + g


def disc(cx, cy, r):
    return lambda x, y, g: math.hypot(x - cx, y - cy) <= r + g


def stroke(points, width):
    def inside(x, y, g):
        return any(segment_distance(x, y, *points[i], *points[i + 1]) <= width / 2 + g
                   for i in range(len(points) - 1))
    return inside


def union(*shapes):
    return lambda x, y, g: any(shape(x, y, g) for shape in shapes)


def draw_main(size):
    c = Canvas(size)
    # The olive-and-black striped bar at the upper left.
    bar = rect(0.06, 0.06, 0.40, 0.22)
    c.paint(BLACK, bar, grow=1.0)
    stripes = lambda x, y, g: bar(x, y, 0) and int((x + y) / 0.08) % 2 == 0
    c.paint(OLIVE, stripes)
    # The long grey handle, from the tool head up to the right.
    handle = stroke([(0.30, 0.70), (0.94, 0.06)], 0.10)
    c.outlined(SILVER, GRAY, handle)
    # The white cloud in the middle.
    cloud = union(disc(0.44, 0.50, 0.13), disc(0.60, 0.44, 0.14), disc(0.72, 0.54, 0.10),
                  rect(0.36, 0.52, 0.76, 0.62))
    c.outlined(WHITE, GRAY, cloud)
    # The grey tool head with its row of white squares, at the lower left.
    head = rect(0.04, 0.62, 0.42, 0.94)
    c.outlined(GRAY, BLACK, head)
    for i in range(3):
        left = 0.08 + i * 0.115
        c.paint(WHITE, rect(left, 0.80, left + 0.07, 0.88))
    # Small blue zig-zag marks.
    for marks in ([(0.60, 0.76), (0.68, 0.70), (0.76, 0.80), (0.84, 0.72), (0.92, 0.82)],
                  [(0.08, 0.36), (0.14, 0.30), (0.20, 0.38), (0.26, 0.32)]):
        c.paint(BLUE, stroke(marks, 0.05))
    return c


def draw_about(size):
    c = Canvas(size)
    c.outlined(GREEN, BLACK, disc(0.5, 0.5, 0.44))
    # The question mark: a hook of a ring, a short stem and a dot.
    cx, cy, r = 0.5, 0.36, 0.15
    hook = [(cx + r * math.cos(math.radians(a)), cy - r * math.sin(math.radians(a)))
            for a in range(170, -91, -20)]
    hook.append((0.5, 0.60))
    c.paint(WHITE, stroke(hook, 0.11))
    c.paint(WHITE, disc(0.5, 0.76, 0.075))
    return c


def bitmap(canvas):
    """One icon image: BITMAPINFOHEADER, palette, 4-bit colours, 1-bit mask, rows bottom-up."""
    n = canvas.size
    colour_row = ((n * 4 + 31) // 32) * 4
    mask_row = ((n + 31) // 32) * 4
    colours, mask = bytearray(), bytearray()
    for row in reversed(canvas.pixels):
        line = bytearray(colour_row)
        bits = bytearray(mask_row)
        for col, index in enumerate(row):
            if index is None:
                bits[col // 8] |= 0x80 >> (col % 8)
                index = 0
            line[col // 2] |= index << (4 if col % 2 == 0 else 0)
        colours += line
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, len(colours) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(colours) + bytes(mask)


def icon_file(canvases):
    images = [bitmap(c) for c in canvases]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for canvas, image in zip(canvases, images):
        out += struct.pack("<BBBBHHII", canvas.size, canvas.size, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def png_file(canvas):
    raw = bytearray()
    for row in canvas.pixels:
        raw.append(0)
        for index in row:
            raw += bytes(PALETTE[index]) + b"\xff" if index is not None else b"\0\0\0\0"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", canvas.size, canvas.size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(argv):
    args = list(argv)
    png_dir = None
    if "--png" in args:
        at = args.index("--png")
        png_dir = Path(args[at + 1])
        del args[at:at + 2]
    out = Path(args[0]) if args else Path(__file__).resolve().parent
    (out / "vireluce.ico").write_bytes(icon_file([draw_main(32), draw_main(16)]))
    (out / "about.ico").write_bytes(icon_file([draw_about(32), draw_about(16)]))
    if png_dir:
        png_dir.mkdir(parents=True, exist_ok=True)
        for size in (16, 32, 48):
            (png_dir / f"vireluce-{size}.png").write_bytes(png_file(draw_main(size)))


if __name__ == "__main__":
    main(sys.argv[1:])
