#!/usr/bin/env python3
"""Draws the PNG sizes of the program icon (the disc with the red M of
miru.svg) without any imaging library, so the build needs nothing extra."""
import math
import struct
import sys
import zlib


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    # in the 128 x 128 design space
    r = math.hypot(x - 64, y - 64)
    m = [(30, 96), (44, 40), (64, 72), (84, 40), (98, 96)]
    if min(seg_dist(x, y, *m[i], *m[i + 1]) for i in range(4)) <= 4.5:
        return (192, 57, 43, 255)
    if r <= 8:
        return (255, 255, 255, 255)
    if r <= 18:
        return (61, 74, 102, 255)
    if r <= 56.5:
        f = r / 58.0
        a = (244, 246, 250)
        b = (159, 183, 217) if f < 0.6 else (216, 198, 239)
        t = min(1.0, f)
        return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3)) + (255,)
    if r <= 59.5:
        return (61, 74, 102, 255)
    return (0, 0, 0, 0)


def png(size):
    rows = []
    ss = 3
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    p = pixel((x + (sx + 0.5) / ss) * 128 / size, (y + (sy + 0.5) / ss) * 128 / size)
                    for i in range(3):
                        acc[i] += p[i] * p[3]
                    acc[3] += p[3]
            a = acc[3] / (ss * ss)
            if acc[3]:
                row += bytes(int(acc[i] / acc[3]) for i in range(3)) + bytes([int(a)])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for s in (16, 32, 48, 64, 128, 256):
        with open(f"{folder}/miru-{s}.png", "wb") as f:
            f.write(png(s))
