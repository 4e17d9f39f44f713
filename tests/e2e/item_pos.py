#!/usr/bin/env python3
"""Prints the centre "x y" of a layout item (dialog client pixels): item_pos.py LAYOUT.xml ID.

Positions follow the kit's rule: four absolute values; a leading "-" counts from the far edge
(right for x, bottom for y) of the layout's size. Exit 1 when the item or its position is missing.
"""
import sys
import xml.etree.ElementTree as ET


def main():
    root = ET.parse(sys.argv[1]).getroot()
    width, height = int(root.get("width")), int(root.get("height"))
    for el in root.iter():
        if el.get("id") == sys.argv[2] and el.get("pos"):
            vals = [v.strip() for v in el.get("pos").split(",")]
            if len(vals) != 4:
                break
            out = []
            for i, v in enumerate(vals):
                far = width if i % 2 == 0 else height
                out.append(far - int(v[1:]) if v.startswith("-") else int(v))
            l, t, r, b = out
            print((l + r) // 2, (t + b) // 2)
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
