#!/usr/bin/env python3
"""Draws qz's icon and writes it as a Windows .ico (16 to 48 pixels as bitmaps, 256 as PNG).

The icon is committed (src/qz.ico); run this again only to change it:
    scripts/gen-icon.py src/qz.ico
A white "q" on a rounded square shaded from dusk violet at the top to amber at the bottom.
"""
import math
import struct
import sys
import zlib

TOP = (58, 42, 112)
BOTTOM = (232, 124, 76)
SAMPLES = 4  # per axis, for smooth edges


def coverage_rounded_square(x, y):
    # Unit square with corners rounded at radius 0.2.
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= 1 and 0 <= y <= 1


def in_q(x, y):
    # A ring (the bowl) and a stem down its right side.
    cx, cy, outer, inner = 0.46, 0.44, 0.25, 0.14
    d = math.hypot(x - cx, y - cy)
    if inner <= d <= outer:
        return True
    return 0.60 <= x <= 0.71 and 0.30 <= y <= 0.86


def pixel(size, px, py):
    inside = letter = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if coverage_rounded_square(x, y):
                inside += 1
                if in_q(x, y):
                    letter += 1
    n = SAMPLES * SAMPLES
    if inside == 0:
        return (0, 0, 0, 0)
    t = (py + 0.5) / size
    bg = [round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3)]
    w = letter / inside
    rgb = [round(bg[i] * (1 - w) + 255 * w) for i in range(3)]
    return (rgb[0], rgb[1], rgb[2], round(255 * inside / n))


def image(size):
    return [[pixel(size, x, y) for x in range(size)] for y in range(size)]


def bmp_entry(size):
    rows = image(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\0" * (mask_row * size)  # the alpha channel decides
    return header + xor + and_mask


def png_entry(size):
    rows = image(size)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/qz.ico"
    entries = [(s, bmp_entry(s)) for s in (16, 24, 32, 48)] + [(256, png_entry(256))]
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    directory = b""
    for size, data in entries:
        dim = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(head + directory + b"".join(d for _, d in entries))


if __name__ == "__main__":
    main()
