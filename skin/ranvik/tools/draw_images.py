#!/usr/bin/env python3
"""Draws the 24 built-in images of the ranvik skin (50006.png .. 50029.png).

Pure Python (zlib only), deterministic: the same script gives the same bytes, so the PNGs are
committed beside it and rebuilt only when the look changes:

    python3 skin/ranvik/tools/draw_images.py skin/ranvik/images

Shapes are drawn from signed distances (coverage = 0.5 - distance, clamped), which gives clean
anti-aliased edges at any size without a drawing library. Images with several states or frames
are strips laid side by side from left to right, each frame the same size.
"""
import math
import os
import struct
import sys
import zlib

# Theme colours (r, g, b). The list background RGB(51, 73, 98) is the anchor of the palette.
BG_LIST = (51, 73, 98)
BG_BODY = (38, 56, 77)
BG_TITLE = (28, 42, 59)
ACCENT = (26, 140, 181)       # "1a8cb5", the percentage colour
ACCENT_HI = (46, 166, 210)
ACCENT_LO = (18, 104, 140)
HANDLE = (30, 160, 122)       # handle-mode (cleaning edition) accent
HANDLE_HI = (46, 188, 146)
HANDLE_LO = (20, 122, 92)
DANGER = (222, 84, 62)
DANGER_HI = (240, 110, 86)
TEXT = (194, 202, 209)        # "c2cad1"
TEXT_DIM = (152, 170, 183)    # "98aab7"
WHITE = (255, 255, 255)
DISABLED = (84, 100, 118)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


class Canvas:
    """RGBA canvas with premultiplied-free 'over' compositing; values 0..1."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(w * h)]

    def blend(self, x, y, rgb, a):
        if a <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        p = self.px[y * self.w + x]
        sa = clamp(a)
        da = p[3]
        oa = sa + da * (1 - sa)
        if oa <= 0:
            return
        for i in range(3):
            p[i] = (rgb[i] / 255.0 * sa + p[i] * da * (1 - sa)) / oa
        p[3] = oa

    def shape(self, sdf, paint, box=None, alpha=1.0):
        """Fills where sdf(x, y) < 0; paint(x, y) gives the colour at a pixel centre."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)))):
                cx, cy = x + 0.5, y + 0.5
                cov = clamp(0.5 - sdf(cx, cy))
                if cov > 0:
                    self.blend(x, y, paint(cx, cy), cov * alpha)

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                p = other.px[y * other.w + x]
                if p[3] > 0:
                    self.blend(ox + x, oy + y, (p[0] * 255, p[1] * 255, p[2] * 255), p[3])

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                p = self.px[y * self.w + x]
                a = clamp(p[3])
                raw += bytes((int(round(clamp(p[0]) * 255)), int(round(clamp(p[1]) * 255)),
                              int(round(clamp(p[2]) * 255)), int(round(a * 255))))

        def chunk(tag, data):
            c = struct.pack(">I", len(data)) + tag + data
            return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# Signed distance functions (negative inside).
def sd_round_rect(x0, y0, x1, y1, r):
    cx, cy, hw, hh = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2

    def f(x, y):
        qx, qy = abs(x - cx) - hw + r, abs(y - cy) - hh + r
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return f


def sd_circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def sd_segment(ax, ay, bx, by, r):
    def f(x, y):
        px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
        t = clamp((px * dx + py * dy) / (dx * dx + dy * dy))
        return math.hypot(px - dx * t, py - dy * t) - r
    return f


def sd_polyline(points, r):
    segs = [sd_segment(*points[i], *points[i + 1], r) for i in range(len(points) - 1)]
    return lambda x, y: min(s(x, y) for s in segs)


def sd_polygon(points):
    points = [p for i, p in enumerate(points) if p != points[i - 1]]
    n = len(points)

    def f(x, y):
        d = float("inf")
        inside = False
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            dx, dy = bx - ax, by - ay
            t = clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy))
            d = min(d, math.hypot(x - ax - dx * t, y - ay - dy * t))
            if (ay > y) != (by > y) and x < ax + (y - ay) * dx / (by - ay):
                inside = not inside
        return -d if inside else d
    return f


def sd_ring(cx, cy, r, w):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - w / 2


def sd_union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def sd_subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def solid(rgb):
    return lambda x, y: rgb


def vgrad(top, bottom, y0, y1):
    return lambda x, y: mix(top, bottom, clamp((y - y0) / max(1e-6, y1 - y0)))


def strip(frames):
    w, h = frames[0].w, frames[0].h
    out = Canvas(w * len(frames), h)
    for i, f in enumerate(frames):
        out.blit(f, i * w, 0)
    return out


# Shield outline in a unit box (0..1), point-down.
def shield_points(x0, y0, s, steps=24):
    pts = []
    # flat-ish top with rounded shoulders, sides curving to a point
    top = [(0.50, 0.04), (0.64, 0.10), (0.80, 0.14), (0.92, 0.15)]
    pts += top
    for i in range(steps + 1):
        t = i / steps
        # right side from shoulder to the tip along a smooth curve
        x = 0.92 - 0.42 * (t ** 1.6)
        y = 0.15 + 0.80 * (1 - (1 - t) ** 1.25) if t < 1 else 0.96
        pts.append((x, y))
    left = [(1 - x, y) for (x, y) in reversed(pts[:-1])]
    pts += left[:-1]
    return [(x0 + x * s, y0 + y * s) for (x, y) in pts]


def draw_shield(c, ox, s, body, body_hi, mark):
    pts = shield_points(ox + 4, 4, s - 8)
    glow = sd_polygon(shield_points(ox + 1, 1, s - 2))
    c.shape(glow, solid(body), alpha=0.18)
    c.shape(sd_polygon(pts), vgrad(body_hi, body, 4, s - 4))
    inner = sd_polygon(shield_points(ox + 12, 12, s - 24))
    c.shape(sd_subtract(sd_polygon(shield_points(ox + 9, 9, s - 18)), inner), solid(WHITE), alpha=0.22)
    k = s / 88.0
    if mark == "check":
        c.shape(sd_polyline([(ox + 30 * k, 45 * k), (ox + 40 * k, 55 * k), (ox + 59 * k, 34 * k)], 4.2 * k),
                solid(WHITE))
    elif mark == "alert":
        c.shape(sd_segment(ox + 44 * k, 27 * k, ox + 44 * k, 49 * k, 4.4 * k), solid(WHITE))
        c.shape(sd_circle(ox + 44 * k, 60 * k, 4.6 * k), solid(WHITE))
    elif mark == "sweep":
        # magnifier: the scanning edition's mark
        c.shape(sd_ring(ox + 40 * k, 41 * k, 11 * k, 5 * k), solid(WHITE))
        c.shape(sd_segment(ox + 48 * k, 49 * k, ox + 58 * k, 59 * k, 3.6 * k), solid(WHITE))


def logo(body, body_hi, mark0):
    frames = []
    for body_c, hi_c, mark in ((body, body_hi, mark0), (DANGER, DANGER_HI, "alert")):
        f = Canvas(88, 88)
        draw_shield(f, 0, 88, body_c, hi_c, mark)
        frames.append(f)
    return strip(frames)


def button(w, h, base, hi, lo, radius, filled=True):
    """Four states: normal, hover, pressed, disabled."""
    frames = []
    for state in range(4):
        f = Canvas(w, h)
        box = sd_round_rect(0.5, 0.5, w - 0.5, h - 0.5, radius)
        if state == 3:
            f.shape(box, solid(DISABLED), alpha=0.9 if filled else 0.5)
        elif filled:
            top, bottom = {0: (hi, base), 1: (mix(hi, WHITE, 0.12), hi), 2: (lo, lo)}[state]
            f.shape(box, vgrad(top, bottom, 0, h))
            f.shape(sd_subtract(box, sd_round_rect(1.5, 1.5, w - 1.5, h - 1.5, radius - 1)),
                    solid(WHITE), alpha=0.10 if state != 2 else 0.0)
        else:
            fill = {0: 0.0, 1: 0.22, 2: 0.38}[state]
            if fill:
                f.shape(box, solid(base), alpha=fill)
            f.shape(sd_subtract(box, sd_round_rect(1.5, 1.5, w - 1.5, h - 1.5, radius - 1)),
                    solid(hi if state else base))
        frames.append(f)
    return strip(frames)


def sys_button(kind):
    frames = []
    for state in range(4):
        f = Canvas(30, 30)
        if state in (1, 2):
            bg = (DANGER if state == 1 else (190, 64, 46)) if kind == "close" else \
                 ((60, 84, 110) if state == 1 else (48, 68, 90))
            f.shape(sd_round_rect(0, 0, 30, 30, 3), solid(bg))
        ink = DISABLED if state == 3 else (WHITE if state else TEXT)
        if kind == "close":
            f.shape(sd_segment(10.5, 10.5, 19.5, 19.5, 0.85), solid(ink))
            f.shape(sd_segment(19.5, 10.5, 10.5, 19.5, 0.85), solid(ink))
        else:
            f.shape(sd_segment(10, 15.5, 20, 15.5, 0.75), solid(ink))
        frames.append(f)
    return strip(frames)


def checkbox(size, accent):
    """Frames: 0 unchecked, 1 unchecked hover, 2 checked, 3 disabled."""
    frames = []
    s = size
    for state in range(4):
        f = Canvas(s, s)
        outer = sd_round_rect(0.5, 0.5, s - 0.5, s - 0.5, 2.2)
        inner = sd_round_rect(1.5, 1.5, s - 1.5, s - 1.5, 1.4)
        if state == 2:
            f.shape(outer, solid(accent))
            k = s / 13.0
            f.shape(sd_polyline([(3.2 * k, 6.6 * k), (5.5 * k, 9.0 * k), (9.9 * k, 4.1 * k)], 0.95 * k),
                    solid(WHITE))
        else:
            edge = {0: TEXT_DIM, 1: ACCENT_HI, 3: DISABLED}[state]
            f.shape(outer, solid(edge))
            f.shape(inner, solid(mix(BG_LIST, (20, 30, 42), 0.35)))
        frames.append(f)
    return strip(frames)


def scroll_thumb():
    f = Canvas(12, 40)
    f.shape(sd_round_rect(3, 1, 9, 39, 3), solid((128, 150, 172)))
    return f


def tip_background():
    # drawn stretched into the tip: a light card with a thin border, no rounded corners to
    # smear when stretched
    f = Canvas(40, 30)
    f.shape(sd_round_rect(0, 0, 40, 30, 0.01), solid((170, 186, 200)))
    f.shape(sd_round_rect(1, 1, 39, 29, 0.01), vgrad((246, 249, 251), (228, 235, 241), 1, 29))
    return f


def shadow():
    # 20 x 20: corners of 9 px; the outer 4 px are what shows beyond the window
    f = Canvas(20, 20)
    for y in range(20):
        for x in range(20):
            d = min(x, y, 19 - x, 19 - y)  # distance from the image's edge
            a = (0.03, 0.08, 0.16, 0.26, 0.34)[min(d, 4)]
            # soften the corners: fade with the distance from the inner square
            cx = max(0, 4 - x, x - 15)
            cy = max(0, 4 - y, y - 15)
            r = math.hypot(cx, cy)
            if r > 0:
                a = (0.34, 0.26, 0.16, 0.08, 0.03, 0.0)[min(int(round(r)), 5)]
            f.blend(x, y, (0, 0, 0), a)
    return f


def busy():
    frames = []
    for i in range(10):
        f = Canvas(32, 32)
        f.shape(sd_ring(16, 16, 11, 3.2), solid(WHITE), alpha=0.12)
        for j in range(10):
            ang = (i + j) * 2 * math.pi / 10 - math.pi / 2
            a = 0.12 + 0.88 * (j / 9.0) ** 2
            cx, cy = 16 + 11 * math.cos(ang), 16 + 11 * math.sin(ang)
            f.shape(sd_circle(cx, cy, 1.5 + 1.1 * j / 9.0), solid(ACCENT_HI), alpha=a)
        frames.append(f)
    return strip(frames)


def app_icon(size):
    f = Canvas(size, size)
    pts = shield_points(1, 1, size - 2)
    f.shape(sd_polygon(pts), vgrad(ACCENT_HI, ACCENT, 0, size))
    k = size / 20.0
    f.shape(sd_polyline([(6.2 * k, 10 * k), (8.8 * k, 12.6 * k), (13.6 * k, 7.4 * k)], 1.2 * k), solid(WHITE))
    return f


def radar():
    # a quiet decoration behind the start button area: rings and a sweep line
    f = Canvas(220, 220)
    for r, a in ((100, 0.10), (74, 0.13), (48, 0.16), (22, 0.20)):
        f.shape(sd_ring(110, 110, r, 1.2), solid(ACCENT_HI), alpha=a)
    f.shape(sd_segment(110, 110, 110 + 100 * math.cos(-0.8), 110 + 100 * math.sin(-0.8), 0.8),
            solid(ACCENT_HI), alpha=0.35)
    for (x, y) in ((150, 70), (80, 150), (170, 140)):
        f.shape(sd_circle(x, y, 2.2), solid(ACCENT_HI), alpha=0.5)
    return f


def feature_icons():
    """Frames: 0 hash, 1 file name, 2 network."""
    frames = []
    for kind in range(3):
        f = Canvas(24, 24)
        f.shape(sd_circle(12, 12, 11.5), solid(BG_LIST))
        ink = ACCENT_HI
        if kind == 0:
            for x in (10, 14.5):
                f.shape(sd_segment(x + 0.8, 6.5, x - 0.8, 17.5, 0.8), solid(ink))
            for y in (10, 14):
                f.shape(sd_segment(6.5, y, 17.5, y, 0.8), solid(ink))
        elif kind == 1:
            doc = sd_polygon([(8, 5.5), (14, 5.5), (17, 8.5), (17, 18.5), (8, 18.5)])
            f.shape(sd_subtract(doc, sd_polygon([(9.4, 6.9), (13.4, 6.9), (15.6, 9.1), (15.6, 17.1), (9.4, 17.1)])),
                    solid(ink))
            f.shape(sd_segment(10.6, 12, 14.4, 12, 0.6), solid(ink))
            f.shape(sd_segment(10.6, 14.6, 14.4, 14.6, 0.6), solid(ink))
        else:
            f.shape(sd_ring(12, 12, 6.2, 1.4), solid(ink))
            f.shape(sd_segment(5.8, 12, 18.2, 12, 0.6), solid(ink))
            f.shape(sd_ring(12, 12, 3.0, 1.0), solid(ink), alpha=0.0)
            f.shape(sd_segment(12, 5.8, 12, 18.2, 0.6), solid(ink))
        frames.append(f)
    return strip(frames)


def field(w, h):
    """Frames: 0 normal, 1 hover (the export folder field)."""
    frames = []
    for state in range(2):
        f = Canvas(w, h)
        box = sd_round_rect(0.5, 0.5, w - 0.5, h - 0.5, 3)
        f.shape(box, solid((30, 44, 60)))
        f.shape(sd_subtract(box, sd_round_rect(1.5, 1.5, w - 1.5, h - 1.5, 2)),
                solid(ACCENT_HI if state else (74, 96, 120)))
        frames.append(f)
    return strip(frames)


def panel():
    # stretched panel behind the sweep status
    f = Canvas(40, 40)
    f.shape(sd_round_rect(0, 0, 40, 40, 0.01), solid((44, 64, 86)))
    f.shape(sd_round_rect(0, 39, 40, 40, 0.01), solid((62, 86, 112)))
    return f


def divider():
    f = Canvas(8, 2)
    f.shape(sd_round_rect(0, 0, 8, 1, 0.01), solid((22, 33, 46)))
    f.shape(sd_round_rect(0, 1, 8, 2, 0.01), solid((62, 86, 112)))
    return f


def warn_icon():
    f = Canvas(16, 16)
    f.shape(sd_polygon([(8, 1.5), (15, 14.5), (1, 14.5)]), solid(DANGER))
    f.shape(sd_segment(8, 6, 8, 9.8, 1.0), solid(WHITE))
    f.shape(sd_circle(8, 12.2, 1.0), solid(WHITE))
    return f


def link_arrow():
    frames = []
    for state in range(2):
        f = Canvas(12, 12)
        ink = ACCENT_HI if state else TEXT_DIM
        f.shape(sd_polyline([(4, 2.5), (8, 6), (4, 9.5)], 0.9), solid(ink))
        frames.append(f)
    return strip(frames)


def about_emblem():
    f = Canvas(120, 120)
    f.shape(sd_circle(60, 60, 58), solid(ACCENT), alpha=0.12)
    f.shape(sd_ring(60, 60, 52, 1.2), solid(ACCENT_HI), alpha=0.35)
    g = Canvas(88, 88)
    draw_shield(g, 0, 88, ACCENT, ACCENT_HI, "check")
    f.blit(g, 16, 14)
    return f


def title_bar():
    # stretched horizontally across the caption area
    f = Canvas(4, 40)
    f.shape(sd_round_rect(0, 0, 4, 40, 0.01), vgrad((32, 48, 67), BG_TITLE, 0, 40))
    f.shape(sd_round_rect(0, 39, 4, 40, 0.01), solid((20, 30, 42)))
    return f


IMAGES = {
    50006: ("Logo", lambda: logo(ACCENT, ACCENT_HI, "sweep")),
    50007: ("nLogo", lambda: logo(HANDLE, HANDLE_HI, "check")),
    50008: ("start", lambda: button(200, 52, ACCENT, ACCENT_HI, ACCENT_LO, 6)),
    50009: ("nstart", lambda: button(200, 52, HANDLE, HANDLE_HI, HANDLE_LO, 6)),
    50010: ("footerBtn", lambda: button(96, 32, ACCENT, ACCENT_HI, ACCENT_LO, 4)),
    50011: ("nfooterBtn", lambda: button(96, 32, HANDLE, HANDLE_HI, HANDLE_LO, 4)),
    50012: ("btn_min", lambda: sys_button("min")),
    50013: ("btn_close", lambda: sys_button("close")),
    50014: ("tarn_checkbox", lambda: checkbox(13, ACCENT)),
    50015: ("tarn_scroll_bar", scroll_thumb),
    50016: ("tipbg", tip_background),
    50017: ("Ranvik_shadow", shadow),
    50018: ("busy", busy),
    50019: ("app_icon", lambda: app_icon(20)),
    50020: ("radar", radar),
    50021: ("checkbox", lambda: checkbox(16, ACCENT)),
    50022: ("feature_icons", feature_icons),
    50023: ("about_emblem", about_emblem),
    50024: ("field", lambda: field(60, 30)),
    50025: ("lineBtn", lambda: button(84, 30, ACCENT, ACCENT_HI, ACCENT_LO, 4, filled=False)),
    50026: ("divider", divider),
    50027: ("panel", panel),
    50028: ("warn_icon", warn_icon),
    50029: ("link_arrow", link_arrow),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "images")
    os.makedirs(out, exist_ok=True)
    for num, (name, make) in sorted(IMAGES.items()):
        with open(os.path.join(out, "%d.png" % num), "wb") as fh:
            fh.write(make().png())
    # a line per image, so the skins table can be checked against what was drawn
    with open(os.path.join(out, "IMAGES.txt"), "w") as fh:
        for num, (name, _) in sorted(IMAGES.items()):
            fh.write("%d %s\n" % (num, name))


if __name__ == "__main__":
    main()
