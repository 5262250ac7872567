#!/usr/bin/env python3
"""Reference data of the anisotropic-diffusion tests (test_anidiff.cpp).

Written from the recipe alone, with whole-array NumPy and plain neighbourhood
sums over a padded copy (np.pad 'symmetric' = mirror border, edge pixel
repeated; 'wrap' = periodic), so it shares no code path with the running sums
of the library. Writes tests/data/preproc/anidiff_ref_7x11.bin: for every case
in CASES order (shape square/diamond x border mirror/periodic x s 1, 2, 5),
the local mean of the test image (7 x 11), the image after STEPS explicit steps
and the box averages (2 boxes x (STEPS + 1) passes), all float64 little-endian.

Run from the repository root:  python3 tests/cpp/preproc/gen_anidiff_ref.py
"""
import os
import numpy as np

H, W = 7, 11
STEPS = 5
K, LAM = 150.0, 0.2
BOXES = [(1, 2, 5, 8), (0, 0, 3, 4)]  # xMin, yMin, xMax, yMax (rows, cols; ends exclusive)
CASES = [(square, periodic, s) for square in (1, 0) for periodic in (0, 1) for s in (1, 2, 5)]


def test_image(h, w):
    i, j = np.mgrid[0:h, 0:w]
    return ((i * 37 + j * 101 + ((i * j) % 13) * 53) % 997).astype(np.float64)


def local_mean(img, s, square, periodic):
    p = np.pad(img, s, mode='wrap' if periodic else 'symmetric')
    h, w = img.shape
    acc = np.zeros_like(img)
    n = 0
    for a in range(-s, s + 1):
        for b in range(-s, s + 1):
            if (a == 0 and b == 0) or (not square and abs(a) + abs(b) > s):
                continue
            acc += p[s + a:s + a + h, s + b:s + b + w]
            n += 1
    return acc / n


def step(img, mean, lam, k):
    out = img.copy()
    c = img[1:-1, 1:-1]
    m = mean[1:-1, 1:-1]
    h = np.where(c > 1e-8, m / np.where(c > 1e-8, c, 1.0), 1e8) / k
    def flux(d):
        return d / (1.0 + (h * d) ** 2)
    west = flux(img[1:-1, :-2] - c)
    east = flux(img[1:-1, 2:] - c)
    north = flux(img[:-2, 1:-1] - c)
    south = flux(img[2:, 1:-1] - c)
    out[1:-1, 1:-1] = c + lam * (((west + east) + north) + south)
    return out


def box_means(img):
    return [img[x0:x1, y0:y1].sum() / ((x1 - x0) * (y1 - y0)) for x0, y0, x1, y1 in BOXES]


def main():
    img0 = test_image(H, W)
    chunks = []
    for square, periodic, s in CASES:
        chunks.append(local_mean(img0, s, square, periodic).ravel())
        img = img0.copy()
        boxes = [box_means(img)]
        for _ in range(STEPS):
            img = step(img, local_mean(img, s, square, periodic), LAM, K)
            boxes.append(box_means(img))
        chunks.append(img.ravel())
        chunks.append(np.array(boxes).T.ravel())  # [box][pass]
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, '..', '..', 'data', 'preproc', 'anidiff_ref_7x11.bin')
    np.concatenate(chunks).astype('<f8').tofile(out)


if __name__ == '__main__':
    main()
