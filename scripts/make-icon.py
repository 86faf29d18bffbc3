#!/usr/bin/env python3
"""Draw the program's icon and write it as a .ico file with a 32x32 and a
16x16 image of 16 colours (4 bits per pixel, with a transparency mask).

    scripts/make-icon.py src/platform/win32/ferrygate.ico
"""

import struct
import sys

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, TEAL, GREY, YELLOW, WHITE = 0, 4, 6, 8, 11, 15
CLEAR = None


def pixel(u, v):
    """The colour at (u, v) in the unit square, v growing downwards: a
    rounded teal tile, two yellow gate posts and a white arrow through them."""
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    d = ((u - cx) ** 2 + (v - cy) ** 2) ** 0.5
    if d > r:
        return CLEAR
    if d > r - 0.07:
        return NAVY
    # The arrow: a shaft from the left and a head pointing right.
    if 0.42 <= v <= 0.58 and 0.16 <= u <= 0.62:
        return WHITE
    if 0.60 <= u <= 0.86 and abs(v - 0.5) <= (0.86 - u) * 1.05:
        return WHITE
    # The gate: two posts and a beam.
    if (0.28 <= u <= 0.36 or 0.50 <= u <= 0.58) and 0.18 <= v <= 0.84:
        return YELLOW
    if 0.22 <= v <= 0.30 and 0.28 <= u <= 0.58:
        return YELLOW
    return TEAL


def image(size):
    """One icon image: the header, the palette, the colour bits and the
    mask, rows bottom-up, each padded to 4 bytes."""
    rows = [[pixel((x + 0.5) / size, (y + 0.5) / size) for x in range(size)] for y in range(size)]
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(xor_stride)
        bits = bytearray(and_stride)
        for x, c in enumerate(row):
            index = BLACK if c is CLEAR else c
            line[x // 2] |= index << (4 if x % 2 == 0 else 0)
            if c is CLEAR:
                bits[x // 8] |= 0x80 >> (x % 8)
        xor += line
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(xor) + bytes(mask)


def icon(sizes=(32, 16)):
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon())
