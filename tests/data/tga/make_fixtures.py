"""Writes the TGA fixtures of the TGA decoder's tests and their oracles.

Run from anywhere with Pillow's interpreter and netpbm's tools on the PATH:
    python tests/data/tga/make_fixtures.py
Each NAME.tga has beside it NAME.ppm, netpbm's decoding of it (tgatoppm),
the oracle the tests compare our reading with. The files come in two kinds:
  - what pamtotga writes, in each of its forms (-cmap, -cmap16, -rgb,
    -mono, each run-length coded and with -norle), at several sizes, from
    random pictures that repeat each colour a few pixels so that runs form
    and cross rows (few colours for the colour-mapped forms);
  - shapes written here byte by byte that other programs write and that
    the image library's loader mishandles (see SHAPES below).
The pictures are drawn from a fixed seed: running the script again gives
the same files.
"""
import os
import random
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261215)


def header(idlen=0, cmtype=0, itype=2, cmfirst=0, cmlen=0, cmbits=0, w=1, h=1, depth=24,
           desc=0x20):
    return struct.pack('<BBBHHBHHHHBB', idlen, cmtype, itype, cmfirst, cmlen, cmbits, 0, 0,
                       w, h, depth, desc)


def rle(pixels, max_run=128):
    """Run-length packets of a sequence of pixels (each a bytes object):
    runs of equal pixels of 2 or more, raw packets of the others."""
    out = bytearray()
    i, n = 0, len(pixels)
    while i < n:
        j = i
        while j + 1 < n and pixels[j + 1] == pixels[i] and j + 1 - i < max_run - 1:
            j += 1
        if j > i:
            out += bytes([0x80 | (j - i)]) + pixels[i]
            i = j + 1
            continue
        k = i
        while k + 1 < n and pixels[k + 1] != pixels[k] and k + 1 - i < max_run - 1:
            k += 1
        if k + 1 < n and k > i and pixels[k + 1] == pixels[k]:
            k -= 1  # leave the start of the next run to it
        out += bytes([k - i]) + b''.join(pixels[i:k + 1])
        i = k + 1
    return bytes(out)


def picture(w, h, colours):
    """w x h colours (r, g, b), rows from the top, each colour repeated a
    few pixels along the rows (runs that cross rows)."""
    out = []
    while len(out) < w * h:
        out += [rng.choice(colours)] * rng.randint(1, 6)
    return out[:w * h]


def random_colours(n, grey=False):
    cs = set()
    while len(cs) < n:
        v = tuple(rng.randrange(256) for _ in range(3))
        cs.add((v[0],) * 3 if grey else v)
    return sorted(cs)


def write(name, data):
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)


def oracle(name):
    """tgatoppm's decoding of NAME.tga into NAME.ppm."""
    tga = os.path.join(HERE, name + '.tga')
    ppm = subprocess.run(['tgatoppm', tga], check=True, capture_output=True).stdout
    write(name + '.ppm', ppm)


def pamtotga(name, pixels, w, h, grey, options):
    if grey:
        src = b'P5\n%d %d\n255\n' % (w, h) + bytes(p[0] for p in pixels)
    else:
        src = b'P6\n%d %d\n255\n' % (w, h) + bytes(c for p in pixels for c in p)
    tga = subprocess.run(['pamtotga'] + options, input=src, check=True,
                         capture_output=True).stdout
    write(name + '.tga', tga)
    oracle(name)


SIZES = [(1, 40), (5, 3), (37, 23), (64, 16), (301, 7)]

for w, h in SIZES:
    for form in ('cmap', 'cmap16', 'rgb', 'mono'):
        colours = {'cmap': random_colours(12), 'cmap16': random_colours(12),
                   'rgb': random_colours(400), 'mono': random_colours(40, grey=True)}[form]
        pixels = picture(w, h, colours)
        for norle in (False, True):
            name = 'pamtotga-%s%s-%dx%d' % (form, '-norle' if norle else '', w, h)
            pamtotga(name, pixels, w, h, form == 'mono',
                     ['-' + form] + (['-norle'] if norle else []))


def bgr(p):
    return bytes((p[2], p[1], p[0]))


def rgb555(p, alpha=0):
    return struct.pack('<H', alpha << 15 | (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3)


def top_down(pixels, w, h):
    return pixels


def bottom_up(pixels, w, h):
    return [p for r in range(h - 1, -1, -1) for p in pixels[r * w:(r + 1) * w]]


# Hand-made shapes: (name, header, what lies between the header and the
# pixels, the coded pixels, what follows them).
def shape(name, data):
    write(name + '.tga', data)
    oracle(name)


# Type 10, 24-bit, with an unused 1-entry colour map (allowed; the library
# wrote past its bitmap or crashed), 1 x 96 and 1 x 3.
for h in (96, 3):
    px = picture(1, h, random_colours(5))
    shape('type10-24-unused-map-1x%d' % h,
          header(cmtype=1, itype=10, cmlen=1, cmbits=24, w=1, h=h) + b'\x10\x20\x30' +
          rle([bgr(p) for p in px]))
# Type 2 with an unused map of 4 entries; grey types 3 and 11 with a map:
# the map is neither pixels nor a palette.
px = picture(7, 5, random_colours(30))
shape('type2-24-unused-map-7x5',
      header(cmtype=1, itype=2, cmlen=4, cmbits=24, w=7, h=5) + bytes(range(12)) +
      b''.join(bgr(p) for p in px))
px = picture(9, 4, random_colours(20, grey=True))
shape('type3-grey-with-map-9x4',
      header(cmtype=1, itype=3, cmlen=3, cmbits=24, w=9, h=4, depth=8) + bytes(range(50, 59)) +
      bytes(p[0] for p in px))
shape('type11-grey-with-map-9x4',
      header(cmtype=1, itype=11, cmlen=3, cmbits=16, w=9, h=4, depth=8) + bytes(range(60, 66)) +
      rle([bytes([p[0]]) for p in px]))
# TGA 2.0: extension area and footer; the extension area's postage stamp
# offset points at a stamp that announces 200 x 200 pixels with 4 bytes
# after it (the library read the stamp in its header-only load).
px = picture(12, 8, random_colours(50))
image = header(itype=2, w=12, h=8) + b''.join(bgr(p) for p in px)
stamp_at = len(image) + 495
extension = bytearray(495)
extension[0:2] = struct.pack('<H', 495)
extension[482:486] = struct.pack('<I', stamp_at)
stamp = bytes([200, 200]) + b'\x01\x02\x03\x04'
footer = struct.pack('<II', len(image), 0) + b'TRUEVISION-XFILE.\0'
shape('tga2-postage-stamp-beyond-file-12x8', image + bytes(extension) + stamp + footer)
# Run-length packets that cross rows: 4 x 4 in one run packet, 16 x 64
# solid RGB in 50 bytes, 1 x 512 grey in 26 bytes.
shape('rle-4x4-one-run', header(itype=10, w=4, h=4) + bytes([0x8f, 9, 120, 240]))
shape('rle-16x64-solid-50-bytes', header(itype=10, w=16, h=64) + bytes([0xff, 40, 80, 160]) * 8)
shape('rle-1x512-grey-26-bytes', header(itype=11, w=1, h=512, depth=8) +
      bytes([0xff, 10, 0xff, 70, 0xff, 130, 0xff, 250]))
# The same picture stored bottom row first and top row first.
px = picture(6, 5, random_colours(25))
for desc, order in ((0x00, bottom_up), (0x20, top_down)):
    shape('origin-%s-6x5' % ('bottom-left' if desc == 0 else 'top-left'),
          header(itype=10, w=6, h=5, desc=desc) + rle([bgr(p) for p in order(px, 6, 5)]))
# Colour maps whose first entry index is not 0 (index i is entry i - 5),
# of 15-, 16-, 24- and 32-bit entries, raw and run-length.
colours = random_colours(10)
px = picture(11, 6, colours)
index = [bytes([5 + colours.index(p)]) for p in px]
for bits in (15, 16, 24, 32):
    if bits == 24:
        cmap = b''.join(bgr(c) for c in colours)
    elif bits == 32:
        cmap = b''.join(bgr(c) + b'\x80' for c in colours)
    else:
        cmap = b''.join(rgb555(c, 1 if bits == 16 else 0) for c in colours)
    shape('mapped-first-5-map-%d-11x6' % bits,
          header(cmtype=1, itype=1, cmfirst=5, cmlen=10, cmbits=bits, w=11, h=6, depth=8) +
          cmap + b''.join(index))
    shape('mapped-rle-first-5-map-%d-11x6' % bits,
          header(cmtype=1, itype=9, cmfirst=5, cmlen=10, cmbits=bits, w=11, h=6, depth=8) +
          cmap + rle(index))
# 16-bit colour indices into a map of 300 entries.
colours = random_colours(300)
px = picture(13, 5, colours)
shape('mapped-16-bit-index-13x5',
      header(cmtype=1, itype=1, cmlen=300, cmbits=24, w=13, h=5, depth=16) +
      b''.join(bgr(c) for c in colours) +
      b''.join(struct.pack('<H', colours.index(p)) for p in px))
# 15-, 16- and 32-bit pixels (the 16-bit ones with their attribute bit,
# the 32-bit ones with alpha), raw and run-length; an image ID of 9 bytes.
px = picture(10, 7, random_colours(40))
for depth, code in ((15, lambda p: rgb555(p)), (16, lambda p: rgb555(p, 1)),
                    (32, lambda p: bgr(p) + bytes([p[0] ^ p[1]]))):
    desc = 0x20 | (8 if depth == 32 else 1 if depth == 16 else 0)
    shape('rgb-%d-bit-id-10x7' % depth,
          header(idlen=9, itype=2, w=10, h=7, depth=depth, desc=desc) + b'image id!' +
          b''.join(code(p) for p in px))
    shape('rgb-rle-%d-bit-10x7' % depth,
          header(itype=10, w=10, h=7, depth=depth, desc=desc) + rle([code(p) for p in px]))
# Descriptor bit 4 (right-to-left), which tgatoppm ignores, and two-way
# interleaved rows, which it undoes.
px = picture(5, 4, random_colours(20))
shape('right-to-left-bit-5x4', header(itype=2, w=5, h=4, desc=0x30) + b''.join(bgr(p) for p in px))
shape('interleaved-two-way-5x4',
      header(itype=2, w=5, h=4, desc=0x60) + b''.join(bgr(p) for p in px))
# A last run packet longer than the pixels left: the excess is ignored.
shape('rle-last-run-past-last-pixel-5x3',
      header(itype=11, w=5, h=3, depth=8) + bytes([0x89, 30, 0x87, 200]))

# Written after all the above, so that the fixtures above stay as they were.

# pamtotga -cmap on grey pictures: colour maps of 8-bit entries, which are
# grey levels (tgatoppm reads them so).
for w, h in SIZES:
    pixels = picture(w, h, random_colours(12, grey=True))
    for norle in (False, True):
        pamtotga('pamtotga-cmap-grey%s-%dx%d' % ('-norle' if norle else '', w, h), pixels, w, h,
                 True, ['-cmap'] + (['-norle'] if norle else []))
# An 8-bit map whose first entry index is 5, raw and run-length.
greys = random_colours(10, grey=True)
px = picture(11, 6, greys)
index = [bytes([5 + greys.index(p)]) for p in px]
cmap = bytes(c[0] for c in greys)
shape('mapped-first-5-map-8-11x6',
      header(cmtype=1, itype=1, cmfirst=5, cmlen=10, cmbits=8, w=11, h=6, depth=8) + cmap +
      b''.join(index))
shape('mapped-rle-first-5-map-8-11x6',
      header(cmtype=1, itype=9, cmfirst=5, cmlen=10, cmbits=8, w=11, h=6, depth=8) + cmap +
      rle(index))
# Colour-mapped files whose 10-byte image ID ("frame_0001") starts them with
# PCX's marker and whose map's first entry index has the low byte 1 or 8:
# the image library's look at the content takes each for a PCX file.
colours = random_colours(6)
for first in (1, 8, 264):
    px = picture(7, 5, colours)
    depth = 8 if first < 256 else 16
    pack = (lambda i: bytes([i])) if depth == 8 else (lambda i: struct.pack('<H', i))
    shape('frame-id-map-first-%d-7x5' % first,
          header(idlen=10, cmtype=1, itype=1, cmfirst=first, cmlen=6, cmbits=24, w=7, h=5,
                 depth=depth) + b'frame_0001' + b''.join(bgr(c) for c in colours) +
          b''.join(pack(first + colours.index(p)) for p in px))
# A last raw packet of 9 pixels of which the image needs 5: the 4 past the
# last pixel are not in the file.
shape('rle-raw-packet-past-last-pixel-cut-5x3',
      header(itype=11, w=5, h=3, depth=8) + bytes([0x89, 30, 0x08, 11, 12, 13, 14, 15]))


# Pillow's grey-and-alpha (LA) files, 16 bits a pixel, raw and run-length;
# tgatoppm does not read them, so the oracle beside each is Pillow's own
# reading of its grey channel.
def pillow_la(name, w, h, compression):
    import numpy as np
    from PIL import Image
    grey = np.array([rng.randrange(256) for _ in range(w * h)], np.uint8).reshape(h, w)
    grey[:, : w // 2] = grey[:, :1]  # runs for the run-length coding
    alpha = np.array([rng.randrange(256) for _ in range(w * h)], np.uint8).reshape(h, w)
    path = os.path.join(HERE, name + '.tga')
    Image.fromarray(np.dstack([grey, alpha]), 'LA').save(path, compression=compression)
    back = np.array(Image.open(path).convert('L'))
    write(name + '.ppm', b'P6\n%d %d\n255\n' % (w, h) + np.repeat(back, 3).tobytes())


for w, h in ((1, 40), (37, 23)):
    pillow_la('pil-la-%dx%d' % (w, h), w, h, None)
    pillow_la('pil-la-rle-%dx%d' % (w, h), w, h, 'tga_rle')
