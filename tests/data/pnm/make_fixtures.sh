#!/bin/sh
# Makes the netpbm and PFM fixtures of the image reader tests, and beside each
# valid netpbm file its decoding by netpbm (pnmtopnm -plain), the oracle the
# tests compare with. Needs netpbm's tools and Python with
# NumPy and Pillow (for PFM); run it from this folder. Prints netpbm's answer
# to every file it refuses.
set -e

# Written by netpbm: bit patterns, grey ramps and colour ramps at several
# sizes and maxvals, raw; beside each its plain twin ("plain-<name>", also
# written by netpbm), which is read too and is the oracle of both.
for s in "1 40" "5 3" "37 23"; do
  set -- $s
  pbmmake -gray "$1" "$2" > "pbm-$1x$2.pbm"
done
for m in 1 15 255 4095 65535; do
  pgmramp -diagonal 37 23 | pamdepth "$m" > "pgm-37x23-maxval-$m.pgm"
done
pgmramp -lr 1 40 > pgm-1x40.pgm
pgmramp -ellipse 5 3 > pgm-5x3.pgm
pgmramp -lr 17 9 > r.pgm; pgmramp -tb 17 9 > g.pgm; pgmramp -rectangle 17 9 > b.pgm
rgb3toppm r.pgm g.pgm b.pgm > rgb.ppm
for m in 15 255 4095 65535; do
  pamdepth "$m" rgb.ppm > "ppm-17x9-maxval-$m.ppm"
done
pgmramp -lr 5 3 > r.pgm; pgmramp -tb 5 3 > g.pgm; pgmramp -diagonal 5 3 > b.pgm
rgb3toppm r.pgm g.pgm b.pgm > ppm-5x3.ppm
pgmramp -tb 1 40 > r.pgm
rgb3toppm r.pgm r.pgm r.pgm | pamdepth 1000 > ppm-1x40-maxval-1000.ppm
rm -f r.pgm g.pgm b.pgm rgb.ppm
for f in pbm-*.pbm pgm-*.pgm ppm-*.ppm; do pnmtopnm -plain "$f" > "plain-$f"; done

# Made by hand: comments in every place the format allows one, among them
# the one that ends the header right before the raster's single blank (the
# raster starts after its line end); plain bits without blanks; plain
# samples separated by comments and by other bytes netpbm takes as ends.
printf 'P5#a\n#b\n4#c\r3 #d\n#e\n255#f\n\001\002\003\004\005\006\007\010\011\012\013\014' \
  > hand-pgm-comments-everywhere.pgm
printf 'P5\n4 3\n255#c\n\001\002\003\004\005\006\007\010\011\012\013\014' \
  > hand-pgm-comment-before-raster.pgm
printf 'P5\n4 3\n255#c\r\001\002\003\004\005\006\007\010\011\012\013\014' \
  > hand-pgm-comment-before-raster-cr.pgm
printf 'P4 #a\n9#b\n2#c\n\377\200\000\000' > hand-pbm-comments-everywhere.pbm
printf 'P6#a\n2 #b\n1\n#c\n15#d\n\001\002\003\017\016\015' > hand-ppm-comments-everywhere.ppm
printf 'P1\n5 3\n10110#a\n0110\n1 1#b\r0 0 1 0\n' > hand-pbm-plain-bits-without-blanks.pbm
printf 'P2\n3 2\n#a\n4095\n4095#b\n0,17 #c\n\n  1000\t2\r3x' > hand-pgm-plain-comments-between-samples.pgm
for f in hand-*.p?m; do pnmtopnm -plain "$f" > "$f.plain"; done

# Refused (netpbm refuses each too): a sample above the maxval, raw and
# plain; files cut inside the raster.
printf 'P5\n3 2\n4095\n\000\001\017\377\023\210\000\000\000\000\000\000' > bad-pgm-sample-above-maxval.pgm
printf 'P2\n3 2\n15\n1 2 3\n4 16 5\n' > bad-pgm-plain-sample-above-maxval.pgm
printf 'P6\n2 1\n100\n\001\002\003\004\145\006' > bad-ppm-sample-above-maxval.ppm
head -c -1 pgm-37x23-maxval-4095.pgm > bad-pgm-cut-by-one-byte.pgm
printf 'P2\n3 1\n255\n100 20 7' > bad-pgm-plain-last-sample-unended.pgm
head -c 20 pbm-37x23.pbm > bad-pbm-cut.pbm
for f in bad-*.p?m; do
  printf '%s: ' "$f"; pnmtopnm < "$f" 2>&1 >/dev/null | head -1 || true
done

# PFM, grey, the same picture in both byte orders (value 1000 r + 10 c + 1
# at row r from the top, column c), and colour (refused).
python3 - <<'PY'
import numpy as np
from PIL import Image
r, c = np.mgrid[0:3, 0:5]
v = (1000 * r + 10 * c + 1).astype(np.float32)
open("pfm-grey-little-endian.pfm", "wb").write(b"Pf\n5 3\n-1.0\n" + v[::-1].astype("<f4").tobytes())
open("pfm-grey-big-endian.pfm", "wb").write(b"Pf\n5 3\n1.0\n" + v[::-1].astype(">f4").tobytes())
open("pfm-colour.pfm", "wb").write(b"PF\n5 3\n-1.0\n" +
                                   np.repeat(v[::-1, :, None], 3, 2).astype("<f4").tobytes())
for name in ("pfm-grey-little-endian.pfm", "pfm-grey-big-endian.pfm"):
    assert (np.asarray(Image.open(name)) == v).all(), name
PY

# PFM whose scale is 0, -0 or NaN: no byte order. netpbm and Pillow refuse
# each; their answers are printed.
printf 'Pf\n2 1\n0\n\000\000\000\000\000\000\200\077' > pfm-scale-0.pfm
printf 'Pf\n2 1\n-0.0\n\000\000\000\000\000\000\200\077' > pfm-scale-minus-0.pfm
printf 'Pf\n2 1\nnan\n\000\000\000\000\000\000\200\077' > pfm-scale-nan.pfm
for f in pfm-scale-*.pfm; do
  printf '%s: netpbm: ' "$f"; pfmtopam "$f" 2>&1 >/dev/null | head -1 || true
  python3 -c "
from PIL import Image
try:
    Image.open('$f').load(); print('    Pillow: read')
except Exception as e: print('    Pillow:', e)"
done
