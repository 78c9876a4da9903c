#!/usr/bin/env python3
"""Draws the 20 built-in placeholder avatars (a coloured disc with a face) as
PPM pictures and turns them into the WebP files of src/server/avatars with
Debian's cwebp (package webp). The WebP files are committed; run this only to
draw them again."""
import colorsys
import os
import subprocess
import sys
import tempfile

KEYS = ["calico-cat", "beluga", "sea-otter", "shiba", "tiger-cub", "penguin", "hamster", "deer",
        "baby-seal", "sea-turtle", "narwhal", "fox", "panda", "rabbit", "koala", "bear", "red-panda",
        "hedgehog", "duck", "fennec-fox"]
SIZE = 96


def draw(hue):
    bg = [int(c * 255) for c in colorsys.hls_to_rgb(hue, 0.88, 0.6)]
    disc = [int(c * 255) for c in colorsys.hls_to_rgb(hue, 0.55, 0.55)]
    ink = (40, 36, 48)
    px = bytearray()
    c = SIZE / 2
    for y in range(SIZE):
        for x in range(SIZE):
            d2 = (x - c) ** 2 + (y - c) ** 2
            col = bg
            if d2 < (SIZE * 0.40) ** 2:
                col = disc
            for ex in (c - 14, c + 14):  # eyes
                if (x - ex) ** 2 + (y - (c - 6)) ** 2 < 25:
                    col = ink
            if (y - (c + 6)) ** 2 + (x - c) ** 2 < 200 and y > c + 10 and y < c + 14:  # smile
                col = ink
            px += bytes(col)
    return b"P6\n%d %d\n255\n" % (SIZE, SIZE) + bytes(px)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "server", "avatars")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for i, key in enumerate(KEYS):
            ppm = os.path.join(tmp, key + ".ppm")
            with open(ppm, "wb") as f:
                f.write(draw(i / len(KEYS)))
            subprocess.run(["cwebp", "-quiet", "-q", "70", ppm, "-o", os.path.join(out, key + ".webp")], check=True)


if __name__ == "__main__":
    sys.exit(main())
