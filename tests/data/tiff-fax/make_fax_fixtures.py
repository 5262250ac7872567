"""Bilevel TIFF files written by Pillow's libtiff writer, for the TIFF reader's tests.

Each image of 32 x 8, 64 x 64 and 1728 x 16 pixels, as a one-pixel checkerboard
(white where row + column is odd), a random page (seed 1; its pixels also as a
PBM, white 0, black 1) and stripes (odd rows white), is saved as Group 3
("group3"), Group 4 ("group4") and modified Huffman ("tiff_ccitt"), one strip.
A page of 2048 x 8 whose first row changes colour at every pixel (starting
with a 1 sample, so that its coding starts with a white run of none) and whose other rows are random runs of up to 3000 pixels (seed 2) is
saved as Group 3 and modified Huffman, with its pixels as a PBM.
The rich 2048 x 8 page, the striped tiles and the pages of modified Huffman
on 16-bit words (compression 32771, "words_*") are described where they are
made, below.
Run from this folder, with Pillow and libtiff's tools (tiffcp) at hand:
python make_fax_fixtures.py
"""
import io
import os
import subprocess
import sys

import numpy as np
import tifffile
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tiff"))
from tiff_file import tiff  # noqa: E402  (min-is-black, as Pillow writes mode "1")

rng = np.random.default_rng(1)
for w, h in [(32, 8), (64, 64), (1728, 16)]:
    y, x = np.mgrid[0:h, 0:w]
    images = {
        "checker": ((x + y) % 2).astype(bool),
        "random": rng.random((h, w)) < 0.5,
        "stripes": (y % 2).astype(bool),
    }
    for name, a in images.items():
        im = Image.fromarray(a)
        if name == "random":
            im.save(f"{name}_{w}x{h}.pbm")
        for compression in ["group3", "group4", "tiff_ccitt"]:
            path = f"{name}_{w}x{h}_{compression}.tif"
            im.save(path, compression=compression)
            assert (np.array(Image.open(path)) == a).all(), path

runs = np.random.default_rng(2)
page = np.zeros((8, 2048), bool)
page[0] = np.arange(2048) % 2 == 0
for r in range(1, 8):
    x, white = 0, bool(runs.integers(0, 2))
    while x < 2048:
        n = int(runs.choice([1, 2, 5, runs.integers(1, 64), runs.integers(64, 3000)]))
        page[r, x:x + n] = white
        x, white = x + n, not white
im = Image.fromarray(page)
im.save("long_runs_2048x8.pbm")
for compression in ["group3", "tiff_ccitt"]:
    path = f"long_runs_2048x8_{compression}.tif"
    im.save(path, compression=compression)
    assert (np.array(Image.open(path)) == page).all(), path

# A page of 2048 x 8 whose rows exercise every kind of code of the 1-D
# codings (in the coders' terms: a 1 sample is a "black" run, whatever the
# photometric interpretation; Pillow writes a True pixel as a 1 sample):
#   0  a one-pixel checkerboard starting with a 1 sample (a white run of
#      none, then 2048 runs of one: libtiff 4.5.0 refuses the row, so the
#      reader's own decoder reads the whole strip)
#   1  white 1700 (makeup 1664, then 36), black 348 (makeup 320, then 28)
#   2  white 0, black 600 (makeup 576, then 24), white 1448
#   3  pairs: white 0, then runs of two of each colour
#   4  white 0, black 2048 (the extended makeup 2048, then 0)
#   5  runs of exactly 64 of each colour (a makeup 64, then a terminating 0)
#   6  white 1664, black 384 (makeup codes, each then a terminating 0)
#   7  white 0, black 1728, white 320
# It is saved as modified Huffman ("rich_2048x8_mh"), modified Huffman on
# 16-bit words ("_mh_words", compression 32771), Group 3 1-D ("_g3"),
# modified Huffman and Group 3 with the bits of each byte reversed (fill
# order 2: "_mh_lsb", "_g3_lsb"), and Group 3 whose options allow the
# uncompressed mode it does not use ("_g3_uncompressed_allowed", options 2),
# with its pixels as a PBM. netpbm's own decoder of Group 3 (g3topbm, which
# takes a 1 sample for black) reads the Group 3 strips as the page inverted.
def runs(*lengths):
    row, black = [], False
    for n in lengths:
        row += [black] * n
        black = not black
    assert len(row) == 2048, len(row)
    return row


rich = np.array([
    [k % 2 == 0 for k in range(2048)],
    runs(1700, 348),
    runs(0, 600, 1448),
    runs(0, *[2] * 1024),
    runs(0, 2048),
    runs(*[64] * 32),
    runs(1664, 384),
    runs(0, 1728, 320),
], bool)
im = Image.fromarray(rich)
im.save("rich_2048x8.pbm")
for name, compression, info in [
    ("mh", "tiff_ccitt", {}),
    ("mh_words", "tiff_raw_16", {}),
    ("g3", "group3", {}),
    ("mh_lsb", "tiff_ccitt", {266: 2}),
    ("g3_lsb", "group3", {266: 2}),
    ("g3_uncompressed_allowed", "group3", {292: 2}),
]:
    path = f"rich_2048x8_{name}.tif"
    im.save(path, compression=compression, tiffinfo=info)
    with Image.open(path) as saved:
        assert saved.tag_v2.get(259) == {"tiff_ccitt": 2, "tiff_raw_16": 32771,
                                         "group3": 3}[compression], path
        for tag, value in info.items():
            assert saved.tag_v2.get(tag) == value, (path, tag)
    if compression == "group3":
        with tifffile.TiffFile(path) as t:
            page, fh = t.pages[0], t.filehandle
            data = b""
            for offset, count in zip(page.dataoffsets, page.databytecounts):
                fh.seek(offset)
                data += fh.read(count)
        flags = ["-reversebits"] if info.get(266) == 2 else []
        pbm = subprocess.run(["g3topbm", *flags], input=data, capture_output=True).stdout
        with Image.open(io.BytesIO(pbm)) as decoded:
            assert (np.array(decoded) == ~rich).all(), path

# One-pixel vertical stripes of 64 x 64 (every row a checkerboard row
# starting with a 1 sample) in Group 3 1-D tiles of 32 x 32, as libtiff's
# tiffcp writes them from an uncompressed page: every tile's rows are rows
# libtiff's own 1-D decoder refuses. With its pixels as a PBM.
stripes = np.tile(np.arange(64) % 2 == 0, (64, 1))
Image.fromarray(stripes).save("vstripes_64x64.pbm")
Image.fromarray(stripes).save("vstripes_64x64_raw.tif")
subprocess.run(["tiffcp", "-c", "g3:1d", "-t", "-w", "32", "-l", "32",
                "vstripes_64x64_raw.tif", "vstripes_64x64_g3_tiles32.tif"], check=True)
os.remove("vstripes_64x64_raw.tif")


# Modified Huffman on 16-bit words (compression 32771), as libtiff's
# encoder writes it through Pillow ("tiff_raw_16"), for our own decoder
# (the reader never hands this coding to libtiff, which misreads it).
# Two pictures of 23 rows in each width of WORD_WIDTHS, with their pixels
# as a PBM ("words_<picture>_<w>x23.pbm"):
#   random   pixel noise (seed 3): runs of one or two pixels mostly
#   stripes  bands slanting one pixel a row, of a width that changes every
#            row (1, 2, 3, 8, 13, 64, 100, 500, 1700 pixels): short runs,
#            runs of exactly 64, makeup codes, rows of one colour
# Each is saved in strips of 7 rows (the last strip of 2) with either fill
# order ("_strips7", "_strips7_lsb"), and in tiles of 16 rows as wide as
# TILE_WIDTHS gives ("_tiles<w>"; fill order 2 too for some widths,
# "_lsb"): Pillow writes no tiles, so each tile (the picture's pixels, 0
# samples past its edges) is saved alone as a one-strip image by Pillow and
# its strip's bytes become the tile's data in a file put together by
# ../tiff/tiff_file.py.
# The second band of tiles holds 7 rows of the image: its decode stops
# there. Pillow's own page of 100 x 40 pixel noise (seed 4) in one strip
# ("words_random_100x40.tif", with its PBM) is kept as Pillow writes it.
WORD_WIDTHS = [1, 15, 16, 17, 63, 64, 65, 1728, 2048]
TILE_WIDTHS = {1: 16, 15: 16, 16: 16, 17: 16, 63: 32, 64: 64, 65: 64, 1728: 256, 2048: 512}
LSB_TILES = [1, 17, 65, 1728]
BAND_WIDTHS = [1, 2, 3, 8, 13, 64, 100, 500, 1700]


def strip_bytes(path):
    """The stored bytes of every strip or tile of a file's first page."""
    with tifffile.TiffFile(path) as t:
        page, fh = t.pages[0], t.filehandle
        out = []
        for offset, count in zip(page.dataoffsets, page.databytecounts):
            fh.seek(offset)
            out.append(fh.read(count))
        return out


def words_strip(a, info, path):
    """a (bool rows) saved by Pillow in 32771 with the tags of info."""
    Image.fromarray(a).save(path, compression="tiff_raw_16", tiffinfo=info)
    with Image.open(path) as saved:
        assert saved.tag_v2.get(259) == 32771, path
        for tag, value in info.items():
            assert saved.tag_v2.get(tag) == value, (path, tag)


noise = np.random.default_rng(3)
for w in WORD_WIDTHS:
    h = 23
    y, x = np.mgrid[0:h, 0:w]
    band = np.array(BAND_WIDTHS)[np.arange(h) % len(BAND_WIDTHS)][:, None]
    pictures = {
        "random": noise.random((h, w)) < 0.5,
        "stripes": ((x + y) // band) % 2 == 1,
    }
    for name, a in pictures.items():
        stem = f"words_{name}_{w}x{h}"
        Image.fromarray(a).save(f"{stem}.pbm")
        words_strip(a, {278: 7}, f"{stem}_strips7.tif")
        words_strip(a, {278: 7, 266: 2}, f"{stem}_strips7_lsb.tif")
        tw, tl = TILE_WIDTHS[w], 16
        for fill_order in [1, 2] if w in LSB_TILES else [1]:
            tiles = []
            for ty in range(0, h, tl):
                for tx in range(0, w, tw):
                    t = np.zeros((tl, tw), bool)
                    part = a[ty:ty + tl, tx:tx + tw]
                    t[:part.shape[0], :part.shape[1]] = part
                    words_strip(t, {278: tl, 266: fill_order}, "tile.tif")
                    tiles += strip_bytes("tile.tif")
            suffix = "_lsb" if fill_order == 2 else ""
            with open(f"{stem}_tiles{tw}{suffix}.tif", "wb") as f:
                f.write(tiff(w, h, tiles, bps=1, compression=32771, tile=(tw, tl),
                             extra=[(266, 3, [fill_order])]))
os.remove("tile.tif")
page = np.random.default_rng(4).random((40, 100)) < 0.5
Image.fromarray(page).save("words_random_100x40.pbm")
Image.fromarray(page).save("words_random_100x40.tif", compression="tiff_raw_16")

# A page of 35 x 2 in one strip that libtiff 4.5 misreads without a word
# (its second row starts 8 bits late, and still adds up to 35 pixels):
# found by saving random pages until libtiff's decode (tiffcp -c none)
# differed from the page and said nothing. With its PBM.
silent = np.array([
    [0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1,
     0, 1, 0, 0, 1],
    [1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0,
     1, 1, 0, 0, 1],
], bool)
Image.fromarray(silent).save("words_silent_35x2.pbm")
Image.fromarray(silent).save("words_silent_35x2.tif", compression="tiff_raw_16")
misread = subprocess.run(["tiffcp", "-c", "none", "words_silent_35x2.tif", "silent_raw.tif"],
                         capture_output=True, text=True)
assert misread.stderr == "", misread.stderr
assert (tifffile.imread("silent_raw.tif").astype(bool) != silent).any()
os.remove("silent_raw.tif")
