#!/usr/bin/env python3
"""Draws Vireluce's two icons and writes them as Windows icon files.

Each icon is drawn from shapes in unit coordinates, so every size is drawn
afresh, not scaled: vireluce.ico (the main icon) and about.ico (the About
dialog's own icon), each with a 32 x 32 and a 16 x 16 image in 4 bits per
pixel, the standard 16-colour palette, and a transparency mask. With
--png DIR it also writes the main icon for the desktop's icon theme: PNG
files at 16, 32 and 48 pixels, pixel for pixel in the palette like the
Windows icons, at 64, 128 and 256 pixels smoothed, and vireluce.svg, the
same shapes as a scalable drawing.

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

# The desktop's sizes: the small ones pixel for pixel, the large ones smoothed.
PALETTE_SIZES = (16, 32, 48)
SMOOTH_SIZES = (64, 128, 256)


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


# The shapes, in unit coordinates (0 to 1, y downwards). Each can say whether
# a point lies inside it grown by g, and draw itself grown by g as SVG, so
# that the pixel images and the scalable one come from the same artwork.
SVG_SIZE = 256


def svg_number(value):
    return f"{value * SVG_SIZE:.3f}".rstrip("0").rstrip(".")


def svg_colour(colour):
    return "#%02x%02x%02x" % PALETTE[colour]


class Rect:
    def __init__(self, x0, y0, x1, y1):
        self.x0, self.y0, self.x1, self.y1 = x0, y0, x1, y1

    def inside(self, x, y, g):
        return self.x0 - g <= x <= self.x1 + g and self.y0 - g <= y <= self.y1 + g

    def bounds(self, g):
        return self.x0 - g, self.y0 - g, self.x1 + g, self.y1 + g

    def svg(self, colour, g):
        x0, y0, x1, y1 = self.bounds(g)
        return [f'<rect x="{svg_number(x0)}" y="{svg_number(y0)}" width="{svg_number(x1 - x0)}" '
                f'height="{svg_number(y1 - y0)}" fill="{svg_colour(colour)}"/>']


class Disc:
    def __init__(self, cx, cy, r):
        self.cx, self.cy, self.r = cx, cy, r

    def inside(self, x, y, g):
        return math.hypot(x - self.cx, y - self.cy) <= self.r + g

    def bounds(self, g):
        r = self.r + g
        return self.cx - r, self.cy - r, self.cx + r, self.cy + r

    def svg(self, colour, g):
        return [f'<circle cx="{svg_number(self.cx)}" cy="{svg_number(self.cy)}" '
                f'r="{svg_number(self.r + g)}" fill="{svg_colour(colour)}"/>']


class Stroke:
    """A line through points, width wide, with round ends and corners."""

    def __init__(self, points, width):
        self.points, self.width = points, width

    def inside(self, x, y, g):
        return any(segment_distance(x, y, *self.points[i], *self.points[i + 1]) <= self.width / 2 + g
                   for i in range(len(self.points) - 1))

    def bounds(self, g):
        r = self.width / 2 + g
        xs, ys = [p[0] for p in self.points], [p[1] for p in self.points]
        return min(xs) - r, min(ys) - r, max(xs) + r, max(ys) + r

    def svg(self, colour, g):
        points = " ".join(f"{svg_number(x)},{svg_number(y)}" for x, y in self.points)
        return [f'<polyline points="{points}" fill="none" stroke="{svg_colour(colour)}" '
                f'stroke-width="{svg_number(self.width + 2 * g)}" stroke-linecap="round" '
                f'stroke-linejoin="round"/>']


class Union:
    def __init__(self, *shapes):
        self.shapes = shapes

    def inside(self, x, y, g):
        return any(shape.inside(x, y, g) for shape in self.shapes)

    def bounds(self, g):
        boxes = [shape.bounds(g) for shape in self.shapes]
        return (min(b[0] for b in boxes), min(b[1] for b in boxes),
                max(b[2] for b in boxes), max(b[3] for b in boxes))

    def svg(self, colour, g):
        return [element for shape in self.shapes for element in shape.svg(colour, g)]


class Stripes:
    """Every other diagonal band of width pitch (along x + y) inside a rectangle, never grown."""

    def __init__(self, within, pitch):
        self.within, self.pitch = within, pitch

    def inside(self, x, y, g):
        return self.within.inside(x, y, 0) and int((x + y) / self.pitch) % 2 == 0

    def bounds(self, g):
        return self.within.bounds(0)

    def svg(self, colour, g):
        x0, y0, x1, y1 = self.within.bounds(0)
        bands = []
        for k in range(int((x0 + y0) / self.pitch) // 2 * 2, int((x1 + y1) / self.pitch) + 1, 2):
            a, b = k * self.pitch, (k + 1) * self.pitch
            # The band a <= x + y < b, as a parallelogram reaching past the rectangle.
            corners = [(a - y0 + 1, y0 - 1), (b - y0 + 1, y0 - 1), (b - y1 - 1, y1 + 1), (a - y1 - 1, y1 + 1)]
            points = " ".join(f"{svg_number(x)},{svg_number(y)}" for x, y in corners)
            bands.append(f'<polygon points="{points}"/>')
        clip = f"stripes-{svg_number(x0)}-{svg_number(y0)}"
        return [f'<clipPath id="{clip}"><rect x="{svg_number(x0)}" y="{svg_number(y0)}" '
                f'width="{svg_number(x1 - x0)}" height="{svg_number(y1 - y0)}"/></clipPath>',
                f'<g clip-path="url(#{clip})" fill="{svg_colour(colour)}">{"".join(bands)}</g>']


# An outline's width: one pixel in the small palette images, and 1/64 of the
# icon where a pixel is thinner than that, so that outlines keep their weight
# in the large images and in the scalable one.
OUTLINE = 1 / 64


class Drawing:
    """An icon as shapes painted in turn, each in a palette colour, some with an outline."""

    def __init__(self):
        self.steps = []  # (colour, shape, grown by outlines)

    def paint(self, colour, shape, outlines=0):
        self.steps.append((colour, shape, outlines))

    def outlined(self, fill, outline, shape):
        self.paint(outline, shape, outlines=1)
        self.paint(fill, shape)

    def canvas(self, size, outline=None):
        c = Canvas(size)
        for colour, shape, outlines in self.steps:
            c.paint(colour, shape, outlines * (outline if outline is not None else c.px))
        return c

    def svg(self):
        elements = [element for colour, shape, outlines in self.steps
                    for element in shape.svg(colour, outlines * OUTLINE)]
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                f'<svg xmlns="http://www.w3.org/2000/svg" width="{SVG_SIZE}" height="{SVG_SIZE}" '
                f'viewBox="0 0 {SVG_SIZE} {SVG_SIZE}">\n'
                + "".join(f"  {element}\n" for element in elements) + "</svg>\n")


class Canvas:
    """A square of palette indices, None where transparent."""

    def __init__(self, size):
        self.size = size
        self.px = 1.0 / size
        self.pixels = [[None] * size for _ in range(size)]

    def paint(self, colour, shape, grow=0.0):
        """Paints every pixel whose centre lies inside the shape grown by grow (unit coordinates)."""
        x0, y0, x1, y1 = shape.bounds(grow)
        cols = range(max(0, int(x0 * self.size) - 1), min(self.size, int(x1 * self.size) + 2))
        for row in range(max(0, int(y0 * self.size) - 1), min(self.size, int(y1 * self.size) + 2)):
            y = (row + 0.5) * self.px
            line = self.pixels[row]
            for col in cols:
                if shape.inside((col + 0.5) * self.px, y, grow):
                    line[col] = colour

    def rgba(self):
        """Rows of (r, g, b, a)."""
        return [[PALETTE[i] + (255,) if i is not None else (0, 0, 0, 0) for i in row]
                for row in self.pixels]


def smoothed(drawing, size, samples=4):
    """The drawing at size pixels, each the mean of samples x samples points (rows of RGBA)."""
    fine = drawing.canvas(size * samples, outline=max(1.0 / size, OUTLINE)).pixels
    rows = []
    for row in range(size):
        out = []
        for col in range(size):
            r = g = b = n = 0
            for sub in fine[row * samples:(row + 1) * samples]:
                for index in sub[col * samples:(col + 1) * samples]:
                    if index is not None:
                        pr, pg, pb = PALETTE[index]
                        r, g, b, n = r + pr, g + pg, b + pb, n + 1
            if n:
                out.append((round(r / n), round(g / n), round(b / n), round(255 * n / samples ** 2)))
            else:
                out.append((0, 0, 0, 0))
        rows.append(out)
    return rows


def draw_main():
    d = Drawing()
    # The olive-and-black striped bar at the upper left.
    bar = Rect(0.06, 0.06, 0.40, 0.22)
    d.paint(BLACK, bar, outlines=1)
    d.paint(OLIVE, Stripes(bar, 0.08))
    # The long grey handle, from the tool head up to the right.
    d.outlined(SILVER, GRAY, Stroke([(0.30, 0.70), (0.94, 0.06)], 0.10))
    # The white cloud in the middle.
    cloud = Union(Disc(0.44, 0.50, 0.13), Disc(0.60, 0.44, 0.14), Disc(0.72, 0.54, 0.10),
                  Rect(0.36, 0.52, 0.76, 0.62))
    d.outlined(WHITE, GRAY, cloud)
    # The grey tool head with its row of white squares, at the lower left.
    d.outlined(GRAY, BLACK, Rect(0.04, 0.62, 0.42, 0.94))
    for i in range(3):
        left = 0.08 + i * 0.115
        d.paint(WHITE, Rect(left, 0.80, left + 0.07, 0.88))
    # Small blue zig-zag marks.
    for marks in ([(0.60, 0.76), (0.68, 0.70), (0.76, 0.80), (0.84, 0.72), (0.92, 0.82)],
                  [(0.08, 0.36), (0.14, 0.30), (0.20, 0.38), (0.26, 0.32)]):
        d.paint(BLUE, Stroke(marks, 0.05))
    return d


def draw_about():
    d = Drawing()
    d.outlined(GREEN, BLACK, Disc(0.5, 0.5, 0.44))
    # The question mark: a hook of a ring, a short stem and a dot.
    cx, cy, r = 0.5, 0.36, 0.15
    hook = [(cx + r * math.cos(math.radians(a)), cy - r * math.sin(math.radians(a)))
            for a in range(170, -91, -20)]
    hook.append((0.5, 0.60))
    d.paint(WHITE, Stroke(hook, 0.11))
    d.paint(WHITE, Disc(0.5, 0.76, 0.075))
    return d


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


def png_file(rows):
    """A PNG of rows of (r, g, b, a), 8 bits a channel."""
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)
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
    main_icon, about_icon = draw_main(), draw_about()
    (out / "vireluce.ico").write_bytes(icon_file([main_icon.canvas(32), main_icon.canvas(16)]))
    (out / "about.ico").write_bytes(icon_file([about_icon.canvas(32), about_icon.canvas(16)]))
    if png_dir:
        png_dir.mkdir(parents=True, exist_ok=True)
        for size in PALETTE_SIZES:
            (png_dir / f"vireluce-{size}.png").write_bytes(png_file(main_icon.canvas(size).rgba()))
        for size in SMOOTH_SIZES:
            (png_dir / f"vireluce-{size}.png").write_bytes(png_file(smoothed(main_icon, size)))
        (png_dir / "vireluce.svg").write_text(main_icon.svg())


if __name__ == "__main__":
    main(sys.argv[1:])
