#!/usr/bin/env python3
"""Checks the ranvik skin package as files: every layout, table and image that the program and
the kit rely on is there and consistent. Runs natively (no Wine): package_check.py <repo>.

Catches: a control id that a layout lost, an id used twice in one layout, a text or skin name
that a layout refers to but the tables lack, a skin whose image is missing or whose frames do
not divide the image, a string the program needs that is empty, an item outside its window.
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
PKG = os.path.join(ROOT, "skin", "ranvik", "package")
COMMON = os.path.join(ROOT, "skin", "ranvik", "common")
IMAGES = os.path.join(ROOT, "skin", "ranvik", "images")

# Ids the program addresses, by layout.
LAYOUT_IDS = {
    1021: list(range(7001, 7012)) + list(range(8001, 8006)) + [8007, 8008] +
          list(range(8010, 8020)) + [9002, 9003, 9004, 9005, 9006],
    1022: [7001, 7002, 8001, 8002],
    1023: [7001, 7003, 7004, 7010, 7011, 8002, 8003],
}
# Strings the program takes by number.
STRING_IDS = [131, 132, 133, 304, 200, 201, 300, 301, 302, 303, 400, 401, 402, 403, 351, 352]
# Skins the program names, with the least number of frames each needs.
PROGRAM_SKINS = {"Logo": 2, "nLogo": 2, "nstart": 4, "nfooterBtn": 4, "tarn_checkbox": 3,
                 "tarn_scroll_bar": 1, "tipbg": 1, "Ranvik_shadow": 1, "busy": 10}
TEXT_KINDS = {"text", "button", "check", "link", "richtext"}

failures = []


def fail(msg):
    failures.append(msg)


def png_size(path):
    with open(path, "rb") as fh:
        head = fh.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def parse(path):
    try:
        return ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        fail("%s: %s" % (os.path.relpath(path, ROOT), e))
        return None


def rect(pos, w, h):
    vals = [v.strip() for v in pos.split(",")]
    if len(vals) != 4:
        return None
    out = []
    for i, v in enumerate(vals):
        far = w if i % 2 == 0 else h
        out.append(far - int(v[1:]) if v.startswith("-") else int(v))
    return out


def main():
    strings = {}
    root = parse(os.path.join(PKG, "60002.xml"))
    if root is not None:
        for s in root.iter("string"):
            strings[int(s.get("id"))] = s.text or ""
    for sid in STRING_IDS:
        if not strings.get(sid, "").strip():
            fail("string %d is missing or empty" % sid)

    skins = {}
    root = parse(os.path.join(PKG, "60000.xml"))
    if root is not None:
        for s in root.iter("skin"):
            name, src, states = s.get("name"), s.get("src"), int(s.get("states", "1"))
            path = os.path.join(IMAGES, "%s.png" % src)
            size = png_size(path) if os.path.exists(path) else None
            if size is None:
                fail("skin %s: image %s missing or not a PNG" % (name, src))
                continue
            if size[0] % states:
                fail("skin %s: width %d does not divide into %d frames" % (name, size[0], states))
            skins[name] = (states, size)
    for name, need in PROGRAM_SKINS.items():
        if name not in skins:
            fail("skin %s is missing" % name)
        elif skins[name][0] < need:
            fail("skin %s has %d frames, needs %d" % (name, skins[name][0], need))
    if "tarn_scroll_bar" in skins and skins["tarn_scroll_bar"][1][1] < 10:
        fail("tarn_scroll_bar must be at least 10 rows high")

    classes = set()
    root = parse(os.path.join(COMMON, "60001.xml"))
    if root is not None:
        classes = {c.get("name") for c in root.iter("class")}

    levels = set()
    root = parse(os.path.join(PKG, "60003.xml"))
    if root is not None:
        levels = {lv.get("value") for lv in root.iter("level")}
    for lv in ("1", "2"):
        if lv not in levels:
            fail("colours: level %s missing" % lv)

    for layout, ids in LAYOUT_IDS.items():
        name = "%d.xml" % layout
        root = parse(os.path.join(PKG, name))
        if root is None:
            continue
        w, h = int(root.get("width")), int(root.get("height"))
        seen = {}
        for el in root.iter():
            if el is root:
                continue
            iid = el.get("id")
            if iid:
                if iid in seen:
                    fail("%s: id %s used twice" % (name, iid))
                seen[iid] = el
            if el.get("pos"):
                r = rect(el.get("pos"), w, h)
                if r is None or r[0] < 0 or r[1] < 0 or r[2] > w or r[3] > h or r[0] > r[2] or r[1] > r[3]:
                    fail("%s: item %s pos %s outside the %dx%d window" % (name, iid or el.tag, el.get("pos"), w, h))
            if el.get("skin") and el.get("skin") not in skins:
                fail("%s: item %s uses unknown skin %s" % (name, iid or el.tag, el.get("skin")))
            if el.get("class") and el.get("class") not in classes:
                fail("%s: item %s uses unknown class %s" % (name, iid or el.tag, el.get("class")))
            if el.get("textid") and not strings.get(int(el.get("textid")), "").strip():
                fail("%s: item %s uses missing string %s" % (name, iid or el.tag, el.get("textid")))
        for iid in ids:
            if str(iid) not in seen:
                fail("%s: control %d missing" % (name, iid))

    for msg in failures:
        print("FAIL:", msg)
    print("%d problem(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
