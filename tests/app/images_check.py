#!/usr/bin/env python3
"""Checks that the committed images of the ranvik skin are what the generator draws now, so a
change to skin/ranvik/tools/draw_images.py cannot ship without its redrawn output (and a
hand-edited PNG is noticed). Compares decoded pixels, not bytes: zlib builds may differ.

    images_check.py <repo>
"""
import importlib.util
import os
import struct
import sys
import zlib

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")


def png_pixels(data):
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    return size, zlib.decompress(idat)


def main():
    mod_info = importlib.util.spec_from_file_location(
        "draw_images", os.path.join(ROOT, "skin", "ranvik", "tools", "draw_images.py"))
    draw = importlib.util.module_from_spec(mod_info)
    mod_info.loader.exec_module(draw)
    folder = os.path.join(ROOT, "skin", "ranvik", "images")
    problems = 0
    for num, (name, make) in sorted(draw.IMAGES.items()):
        path = os.path.join(folder, "%d.png" % num)
        if not os.path.exists(path):
            print("FAIL: %d (%s) is not committed" % (num, name))
            problems += 1
            continue
        with open(path, "rb") as fh:
            committed = png_pixels(fh.read())
        if png_pixels(make().png()) != committed:
            print("FAIL: %d (%s) differs from what draw_images.py draws now" % (num, name))
            problems += 1
    if len(draw.IMAGES) != 24 or min(draw.IMAGES) != 50006 or max(draw.IMAGES) != 50029:
        print("FAIL: the generator must draw exactly 50006..50029")
        problems += 1
    print("%d problem(s)" % problems)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
