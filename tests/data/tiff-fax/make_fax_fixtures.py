"""Bilevel TIFF files written by Pillow's libtiff writer, for the TIFF reader's tests.

Each image of 32 x 8, 64 x 64 and 1728 x 16 pixels, as a one-pixel checkerboard
(white where row + column is odd), a random page (seed 1; its pixels also as a
PBM, white 0, black 1) and stripes (odd rows white), is saved as Group 3
("group3"), Group 4 ("group4") and modified Huffman ("tiff_ccitt"), one strip.
A page of 2048 x 8 whose first row changes colour at every pixel (starting
with a 1 sample, so that its coding starts with a white run of none) and whose other rows are random runs of up to 3000 pixels (seed 2) is
saved as Group 3 and modified Huffman, with its pixels as a PBM.
Run from this folder: python make_fax_fixtures.py
"""
import numpy as np
from PIL import Image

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
