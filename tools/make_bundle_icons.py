#!/usr/bin/env python3
"""Packs the application mark into the ICO and ICNS files that the packages
list beside icon.png. Both formats may carry PNG data as it is, so the
images are the committed PNGs byte for byte: nothing is redrawn or scaled.

    tools/make_bundle_icons.py config/icons
"""
import os
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def ico(images):
    # ICONDIR, then one ICONDIRENTRY per image; a width or height of 256
    # is written as 0.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for data in images:
        w, h = png_size(data)
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(chunks):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in chunks)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main(folder):
    read = lambda name: open(os.path.join(folder, name), "rb").read()
    big, small = read("icon.png"), read("256x256.png")
    if png_size(big) != (512, 512) or png_size(small) != (256, 256):
        raise SystemExit("icon.png must be 512x512 and 256x256.png 256x256")
    with open(os.path.join(folder, "icon.ico"), "wb") as f:
        f.write(ico([small]))
    with open(os.path.join(folder, "icon.icns"), "wb") as f:
        f.write(icns([(b"ic08", small), (b"ic09", big)]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "config/icons")
