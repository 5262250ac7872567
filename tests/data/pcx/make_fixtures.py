"""Writes the PCX fixtures of test_readpcx.cpp and their references.

Each <name>.pcx is written by netpbm's ppmtopcx (or by Pillow, "pil-*"), and
each <name>.ppm beside it is netpbm's pcxtoppm decoding of that file: the
oracle the reader is held to. Run with a Python that has numpy and Pillow,
with netpbm's tools on the PATH; the images are seeded, so a second run
writes the same files.
"""
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
SIZES = [(1, 1), (1, 40), (5, 3), (37, 23), (64, 16), (301, 7)]
# Black and white first: the two-colour images are black and white.
COLOURS = np.array([
    [0, 0, 0], [255, 255, 255], [255, 0, 0], [0, 128, 0], [0, 0, 255], [200, 200, 0],
    [10, 90, 200], [77, 33, 160], [128, 128, 128], [30, 60, 90], [250, 120, 10],
    [5, 250, 120], [90, 10, 30], [160, 160, 250], [40, 200, 200], [220, 30, 220]])
# ppmtopcx's layouts: (name, colours in the image, options).
VARIANTS = [
    ("default-2", 2, []),          # 1 bit, 1 plane
    ("default-16", 16, []),        # 1 bit, 4 planes
    ("planes-2", 4, ["-planes=2"]),
    ("planes-3", 8, ["-planes=3"]),
    ("planes-4", 16, ["-planes=4"]),
    ("packed-2", 2, ["-packed"]),  # 1 bit
    ("packed-4", 4, ["-packed"]),  # 2 bits
    ("packed-16", 16, ["-packed"]),  # 4 bits
    ("8bit", 200, ["-8bit"]),      # 256-colour palette at the end
    ("24bit", 0, ["-24bit"]),      # 3 planes of 8 bits
]


def ppm_bytes(a):
    h, w, _ = a.shape
    return b"P6\n%d %d\n255\n" % (w, h) + a.astype(np.uint8).tobytes()


def picture(rng, w, h, colours):
    if colours == 0:
        return rng.integers(0, 256, (h, w, 3))
    table = COLOURS[:colours] if colours <= 16 else rng.integers(0, 256, (colours, 3))
    a = table[rng.integers(0, colours, (h, w))]
    # Every colour at least once where the image has room.
    n = min(colours, w * h)
    a.reshape(-1, 3)[:n] = table[:n]
    return a


def run(cmd, data):
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def reference(name, pcx):
    (HERE / (name + ".pcx")).write_bytes(pcx)
    (HERE / (name + ".ppm")).write_bytes(run(["pcxtoppm"], pcx))


def header(bpp, planes, w, h, per_line, palette=bytes(range(48)), version=5, x0=0, y0=0):
    """A run-length PCX header."""
    return (bytes([10, version, 1, bpp]) + struct.pack("<6H", x0, y0, x0 + w - 1, y0 + h - 1, 72, 72)
            + palette + bytes([0, planes]) + struct.pack("<2H", per_line, 1) + bytes(58))


def literal(data):
    """Bytes coded one by one (a count of 1 before those that look like counts)."""
    return b"".join(bytes([0xC1, v]) if v >= 0xC0 else bytes([v]) for v in data)


GREY_PALETTE = b"\x0c" + bytes(v for i in range(256) for v in (i, i, i))

# Shapes ppmtopcx does not write, each decoded by pcxtoppm as well.
HAND = {
    # One run of 8 fills both 4-byte rows.
    "run-crosses-rows-4x2": header(8, 1, 4, 2, 4) + b"\xc8\x05" + GREY_PALETTE,
    # A run of 6 fills the red, green and blue lines of a 2-pixel row.
    "run-crosses-planes-2x1": header(8, 3, 2, 1, 2) + b"\xc6\x09",
    # A count of 0 codes nothing.
    "run-of-0-4x2": header(8, 1, 4, 2, 4) + b"\xc0\x07\x01\x02\x03\x04" + bytes([9] * 4)
                    + GREY_PALETTE,
    # The last run holds more than the image: the rest is dropped.
    "run-past-last-pixel-4x1": header(8, 1, 4, 1, 4) + b"\xc8\x05" + GREY_PALETTE,
    # The window starts at (100, 7).
    "window-4x2": header(8, 1, 4, 2, 4, x0=100, y0=7) + bytes(range(1, 9)) + GREY_PALETTE,
    # Lines of 3 bytes for 4-bit pixels 3 wide (2 bytes needed); the padding
    # byte of every line is not a pixel.
    "padded-lines-3x2": header(4, 1, 3, 2, 3) + literal([0x12, 0x3f, 0xff, 0x45, 0x6f, 0xee]),
    "padded-planes-3x2": header(1, 4, 3, 2, 2)
                         + literal([0xa0, 0xff, 0x60, 0xff, 0xc0, 0x0f, 0x20, 0x01] * 2),
    # No header palette (version 3, all zero): netpbm's standard colours.
    "no-palette-4-planes-16x1": header(1, 4, 16, 1, 2, palette=bytes(48), version=3)
                                + literal([0x55, 0x55, 0x33, 0x33, 0x0f, 0x0f, 0x00, 0xff]),
    "no-palette-packed-4-bit-16x1": header(4, 1, 16, 1, 8, palette=bytes(48))
                                    + literal(range(0x01, 0x100, 0x22)),
    "no-palette-2-bit-4x1": header(2, 1, 4, 1, 2, palette=bytes(48)) + bytes([0x1b, 0]),
    # Runs of 63, 32, 63 and 42: every count bit is used.
    "long-runs-100x2": header(8, 1, 100, 2, 100) + b"\xff\x05\xe0\x06\xff\x07\xea\x08"
                       + GREY_PALETTE,
    # A header palette that is zero but for its last byte (the blue of colour
    # 15) is a palette: pixels 0, 1, 2 and 15.
    "palette-only-byte-47-4-bit-4x1": header(4, 1, 4, 1, 2, palette=bytes(47) + b"\xc8")
                                      + bytes([0x01, 0x2F]),
}
# Version 0 files of 2- or 4-bit packed pixels whose header palette starts
# with 8, 15, 16, 24 or 32: the image library's look at the content takes
# each for a TGA file (its byte 16, the TGA pixel depth).
for bpp, first in ((2, 8), (2, 16), (2, 24), (4, 15), (4, 32)):
    palette = bytes([first]) + bytes((7 * i + 40) % 256 for i in range(1, 48))
    pixels = [(3 * i + i // 4) % (1 << bpp) for i in range(9 * 3)]
    rows = b""
    for r in range(3):
        bits = pixels[9 * r:9 * r + 9]
        per_byte = 8 // bpp
        bits += [0] * (-len(bits) % per_byte)
        rows += bytes(sum(v << (8 - bpp * (k + 1)) for k, v in enumerate(bits[j:j + per_byte]))
                      for j in range(0, len(bits), per_byte))
    per_line = len(rows) // 3
    HAND["version-0-%d-bit-palette-%d-9x3" % (bpp, first)] = (
        header(bpp, 1, 9, 3, per_line, palette=palette, version=0) + literal(rows))


def main():
    rng = np.random.default_rng(20261215)
    for w, h in SIZES:
        for variant, colours, options in VARIANTS:
            a = picture(rng, w, h, colours)
            reference("ppmtopcx-%s-%dx%d" % (variant, w, h),
                      run(["ppmtopcx", *options], ppm_bytes(a)))
    # Pillow writes 1-bit, grey and palette images as one plane, RGB as three.
    for w, h in [(1, 40), (5, 3), (37, 23)]:
        a = picture(rng, w, h, 0).astype(np.uint8)
        images = {
            "1": Image.fromarray(a[:, :, 0] > 127),
            "L": Image.fromarray(a[:, :, 1]),
            "P": Image.fromarray(a).quantize(64),
            "RGB": Image.fromarray(a),
        }
        for mode, im in images.items():
            path = HERE / ("pil-%s-%dx%d.pcx" % (mode, w, h))
            im.save(path)
            reference(path.stem, path.read_bytes())
    for name, pcx in HAND.items():
        reference("hand-" + name, pcx)
    # Bands of one colour 200 wide, coded in runs up to the longest of 63.
    bands = np.repeat(COLOURS[[1, 2, 3, 4, 9, 15]][:, None, :], 200, axis=1)
    for variant, options in [("default-16", []), ("8bit", ["-8bit"]), ("24bit", ["-24bit"])]:
        reference("ppmtopcx-%s-bands-200x6" % variant, run(["ppmtopcx", *options], ppm_bytes(bands)))
    # ppmtopcx writes a picture of one or two colours as 1 bit in one plane
    # with those colours first in the header palette: white alone, grey 128
    # alone, greys 64 and 191, red and blue.
    for name, w, h, colours in [("white", 8, 3, [[255, 255, 255]]),
                                ("grey-128", 8, 3, [[128, 128, 128]]),
                                ("greys-64-191", 37, 23, [[64, 64, 64], [191, 191, 191]]),
                                ("red-blue", 37, 23, [[255, 0, 0], [0, 0, 255]])]:
        table = np.array(colours)
        a = table[rng.integers(0, len(colours), (h, w))]
        a.reshape(-1, 3)[:len(colours)] = table
        reference("ppmtopcx-1bit-%s-%dx%d" % (name, w, h), run(["ppmtopcx"], ppm_bytes(a)))


if __name__ == "__main__":
    sys.exit(main())
