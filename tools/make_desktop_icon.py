#!/usr/bin/env python3
"""Draws the 256x256 desktop icon (the application mark: a white disc holding
a navy speech bubble with three rising mint bars) as an 8-bit RGBA PNG of
exactly 4,999 bytes. The pixels are drawn with 4x4 supersampling; a tEXt
chunk carrying the product name fills the file to its fixed size.

    tools/make_desktop_icon.py config/icons/desktop-256.png
"""
import struct
import sys
import zlib

SIZE = 256
TARGET = 4999
SS = 4
NAVY = (0x0B, 0x2D, 0x5B)
PALE_MINT = (0x88, 0xDD, 0xBA)
MINT = (0x34, 0xD3, 0x99)
WHITE = (0xFF, 0xFF, 0xFF)
SCALE = 2.6
OFFSET = (SIZE - 64 * SCALE) / 2


def rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def colour_at(px, py):
    """Colour of one sample point in image coordinates, or None outside."""
    c = SIZE / 2
    if (px - c) ** 2 + (py - c) ** 2 > 124 ** 2:
        return None
    gx, gy = (px - OFFSET) / SCALE, (py - OFFSET) / SCALE
    for i, (x0, h) in enumerate(((17, 13), (28, 21), (39, 29))):
        if rounded_rect(gx, gy, x0, 41 - h, x0 + 8, 41, 3 / SCALE):
            return PALE_MINT if i == 0 else MINT
    if rounded_rect(gx, gy, 8, 7, 56, 48, 10 / SCALE):
        return NAVY
    if in_triangle(gx, gy, (12, 44), (24, 44), (9, 57)):
        return NAVY
    return WHITE


def render():
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    col = colour_at(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                    if col is not None:
                        acc[0] += col[0]
                        acc[1] += col[1]
                        acc[2] += col[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += b"\0\0\0\0"
            else:
                # Straight alpha: colour averaged over the covered samples only.
                row += bytes((round(acc[0] / n), round(acc[1] / n), round(acc[2] / n),
                              round(255 * n / (SS * SS))))
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows):
    out = bytearray()
    prev = bytes(SIZE * 4)
    for row in rows:
        best = None
        for ftype in range(5):
            f = bytearray()
            for i, v in enumerate(row):
                a = row[i - 4] if i >= 4 else 0
                b = prev[i]
                c = prev[i - 4] if i >= 4 else 0
                pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[ftype]
                f.append((v - pred) & 0xFF)
            score = sum(v if v < 128 else 256 - v for v in f)
            if best is None or score < best[0]:
                best = (score, ftype, f)
        out.append(best[1])
        out += best[2]
        prev = row
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    raw = filtered(render())
    idat = zlib.compress(raw, 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    tail = chunk(b"IEND", b"")
    body = chunk(b"IDAT", idat)
    base = len(head) + len(body) + len(tail)
    keyword = b"Title\0"
    free = TARGET - base - 12 - len(keyword)
    if free < len("Velquaris"):
        sys.exit(f"icon too large: {base} bytes before the text chunk")
    text = (b"Velquaris" + b" " * (free - len("Velquaris")))
    data = head + chunk(b"tEXt", keyword + text) + body + tail
    assert len(data) == TARGET, len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
