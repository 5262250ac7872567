"""TIFF files of other writers and shapes, for the TIFF reader's tests, with
their oracles.

Run from anywhere with the oracle tools' interpreter (tifffile with
imagecodecs, Pillow, numpy): python tests/data/tiff/make_fixtures.py
The pictures come from fixed seeds: running the script again gives the same
files. Each file's truth is named beside it:

packbits_1bit_17x17_tiles16.tif, packbits_1bit_33x33_tiles32.tif,
packbits_1bit_65x65_tiles64.tif
    tifffile's 1-bit PackBits tiles, each tile one stream whose runs cross
    rows; the image's last row ends in 0 samples, so the run of zeros in
    each bottom tile crosses the image's last row into the tile's padding.
    Truth: NAME.pbm (tifffile's own reading of the file; it writes True as
    a 1 sample, min-is-white).
packbits_8bit_300x300_margin_tiles256.tif
    tifffile's 8-bit PackBits tiles of 256 x 256 over a 300 x 300 frame of
    8-pixel blocks with a black right margin of 20 pixels: the bottom right
    tile's last run crosses the image's last row. Truth: NAME_blocks.pgm,
    the 38 x 38 blocks: pixel (i, j) is block (i / 8, j / 8), or 0 from
    column 280 on (tifffile's reading of the file is checked to be that).
deflate_16x17_last_tile_one_row.tif
    16 x 17 in Deflate tiles of 16 x 16, written here: the bottom tile's
    stream codes only its one row in the image, not its 15 padding rows.
    Truth: NAME.pgm (the pixels written).
deflate_64x8_rows_one_byte_more.tif, deflate_64x8_rows_stored_one_byte_more.tif
    64 x 8 in strips of one row, written here: each strip's zlib stream
    (zlib's level 6, or one stored block) codes its row and one byte more.
    Truth: NAME.pgm, Pillow's reading (its first bytes, as zlib gives them).
deflate_32x32_tiles16_one_byte_more.tif
    32 x 32 in Deflate tiles of 16 x 16, each stream coding its tile and one
    byte more. Truth: NAME.pgm (the pixels written: libtiff's whole-tile
    reader, which Pillow uses, leaves such tiles unwritten).
predictor_*.tif beside predictor_*_raw.tif
    tifffile's Deflate files with a predictor (horizontal differences of
    8-, 16- and 32-bit integers, floating-point of 32- and 64-bit reals, in
    both byte orders, strips and tiles, grey and RGB) beside the same
    samples uncompressed: the truth is what a reader gives for the
    uncompressed twin. predictor_float32_be_p3_one_byte_more.tif: the same
    floats, each strip's stream coding one byte more.
"""
import os
import struct
import zlib

import numpy as np
import tifffile
from PIL import Image

from tiff_file import tiff

HERE = os.path.dirname(os.path.abspath(__file__))


def path(name):
    return os.path.join(HERE, name)


def save_grey(name, a):
    Image.fromarray(a.astype(np.uint8)).save(path(name))


rng = np.random.default_rng(20261215)

# ----------------------------------------------------------- PackBits tiles
for n in (17, 33, 65):
    a = rng.random((n, n)) < 0.5
    a[-1] = False
    name = f"packbits_1bit_{n}x{n}_tiles{n - 1}"
    tifffile.imwrite(path(name + ".tif"), a, tile=(n - 1, n - 1), compression="packbits")
    back = tifffile.imread(path(name + ".tif"))
    assert (back == a).all(), name
    # PBM: 1 is black; tifffile's True is a 1 sample of a min-is-white page.
    Image.fromarray(~back).save(path(name + ".pbm"))

blocks = rng.integers(1, 256, (38, 38), dtype=np.uint8)
frame = np.kron(blocks, np.ones((8, 8), np.uint8))[:300, :300].copy()
frame[:, 280:] = 0
name = "packbits_8bit_300x300_margin_tiles256"
tifffile.imwrite(path(name + ".tif"), frame, tile=(256, 256), compression="packbits")
assert (tifffile.imread(path(name + ".tif")) == frame).all()
save_grey(name + "_blocks.pgm", blocks)

# ---------------------------------------------------------- Deflate shapes
a = rng.integers(0, 256, (17, 16), dtype=np.uint8)
tiles = [zlib.compress(a[:16].tobytes()), zlib.compress(a[16:].tobytes())]
name = "deflate_16x17_last_tile_one_row"
open(path(name + ".tif"), "wb").write(tiff(16, 17, tiles, tile=(16, 16)))
save_grey(name + ".pgm", a)

a = rng.integers(0, 256, (8, 64), dtype=np.uint8)
for name, level in (("deflate_64x8_rows_one_byte_more", 6),
                    ("deflate_64x8_rows_stored_one_byte_more", 0)):
    strips = [zlib.compress(row.tobytes() + b"\x07", level) for row in a]
    open(path(name + ".tif"), "wb").write(tiff(64, 8, strips, rps=1))
    with Image.open(path(name + ".tif")) as im:
        pillow = np.array(im)
    assert (pillow == a).all(), name
    save_grey(name + ".pgm", pillow)

a = rng.integers(0, 256, (32, 32), dtype=np.uint8)
tiles = [zlib.compress(a[y:y + 16, x:x + 16].tobytes() + b"\x07")
         for y in (0, 16) for x in (0, 16)]
name = "deflate_32x32_tiles16_one_byte_more"
open(path(name + ".tif"), "wb").write(tiff(32, 32, tiles, tile=(16, 16)))
save_grey(name + ".pgm", a)

# -------------------------------------------------------------- predictors
PREDICTED = [
    # name, dtype, predictor, tile, rgb
    ("uint8_le_p2_strips", "<u1", 2, None, False),
    ("uint16_be_p2_tiles", ">u2", 2, (16, 16), False),
    ("uint16_le_p2_strips", "<u2", 2, None, False),
    ("int32_be_p2_strips", ">i4", 2, None, False),
    ("int32_le_p2_tiles", "<i4", 2, (16, 16), False),
    ("float32_be_p3_strips", ">f4", 3, None, False),
    ("float32_le_p3_tiles", "<f4", 3, (16, 16), False),
    ("float64_be_p3_tiles", ">f8", 3, (16, 16), False),
    ("float64_le_p3_strips", "<f8", 3, None, False),
    ("rgb8_le_p2_strips", "<u1", 2, None, True),
    ("rgb16_be_p2_strips", ">u2", 2, None, True),
]
for name, dtype, predictor, tile, rgb in PREDICTED:
    shape = (23, 37, 3) if rgb else (23, 37)
    kind = np.dtype(dtype).kind
    if kind == "f":
        a = (rng.random(shape) * 50000 + 1).astype(dtype)
    elif kind == "i":
        a = rng.integers(-3000000, 3000000, shape).astype(dtype)
    else:
        a = rng.integers(0, np.iinfo(dtype).max, shape).astype(dtype)
    order = np.dtype(dtype).byteorder if np.dtype(dtype).byteorder in "<>" else "<"
    layout = {"tile": tile} if tile else {"rowsperstrip": 5}
    photometric = "rgb" if rgb else "minisblack"
    tifffile.imwrite(path(f"predictor_{name}.tif"), a, compression="zlib", predictor=predictor,
                     byteorder=order, photometric=photometric, **layout)
    tifffile.imwrite(path(f"predictor_{name}_raw.tif"), a, byteorder=order,
                     photometric=photometric)
    assert (tifffile.imread(path(f"predictor_{name}.tif")) == a).all(), name

# Each strip of the big-endian floats re-coded with one byte more.
src = path("predictor_float32_be_p3_strips.tif")
with tifffile.TiffFile(src) as t:
    page = t.pages[0]
    fh = t.filehandle
    strips = []
    for offset, count in zip(page.dataoffsets, page.databytecounts):
        fh.seek(offset)
        strips.append(zlib.compress(zlib.decompress(fh.read(count)) + b"\x07"))
    raw = open(src, "rb").read()
    # The same directory, its strips moved to the file's end.
    out = bytearray(raw)
    new_offsets = []
    for s in strips:
        new_offsets.append(len(out))
        out += s
    offsets_tag = page.tags["StripOffsets"]
    counts_tag = page.tags["StripByteCounts"]
    for k, (o, c) in enumerate(zip(new_offsets, strips)):
        struct.pack_into(">I", out, offsets_tag.valueoffset + 4 * k, o)
        struct.pack_into(">I" if counts_tag.dtype == 4 else ">H", out,
                         counts_tag.valueoffset + (4 if counts_tag.dtype == 4 else 2) * k,
                         len(c))
open(path("predictor_float32_be_p3_one_byte_more.tif"), "wb").write(bytes(out))
with tifffile.TiffFile(path("predictor_float32_be_p3_one_byte_more.tif")) as t:
    assert list(t.pages[0].databytecounts) == [len(s) for s in strips]
