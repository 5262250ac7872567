#!/usr/bin/env python3
"""Anisotropic diffusion: the library against a vectorised NumPy/SciPy baseline.

One command, one run: times the library through the bench program (1 and 8
threads) and a single-threaded NumPy implementation of the same filter and
step (scipy.ndimage.uniform_filter, mode='reflect', for the square mirror
mean; whole-array NumPy for the step) on a 1024 x 1024 image, 5 passes,
square s = 2, mirror border; prints both times and the ratios. Build the
program with `make bench`, then:

    python3 bench/bench_anidiff.py [build/bench/bench_anidiff]
"""
import os
import subprocess
import sys
import time

# Single-threaded baseline: keep BLAS/OpenMP pools of NumPy to one thread.
for var in ('OMP_NUM_THREADS', 'OPENBLAS_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(var, '1')

import numpy as np
from scipy import ndimage

H = W = 1024
PASSES = 5
S = 2
K, LAM = 200.0, 0.2


def image():
    i, j = np.mgrid[0:H, 0:W]
    return ((i * 37 + j * 101 + ((i * j) % 13) * 53) % 997 + 100).astype(np.float64)


def numpy_pass(img):
    n = (2 * S + 1) ** 2
    mean = (ndimage.uniform_filter(img, size=2 * S + 1, mode='reflect') * n - img) / (n - 1)
    c = img[1:-1, 1:-1]
    h = np.where(c > 1e-8, mean[1:-1, 1:-1] / np.where(c > 1e-8, c, 1.0), 1e8) / K
    def flux(d):
        return d / (1.0 + (h * d) ** 2)
    out = img.copy()
    out[1:-1, 1:-1] = c + LAM * (((flux(img[1:-1, :-2] - c) + flux(img[1:-1, 2:] - c))
                                  + flux(img[:-2, 1:-1] - c)) + flux(img[2:, 1:-1] - c))
    return out


def numpy_ms_per_pass(repeats=5):
    best = float('inf')
    for _ in range(repeats):
        img = image()
        t0 = time.perf_counter()
        for _ in range(PASSES):
            img = numpy_pass(img)
        best = min(best, time.perf_counter() - t0)
    return best * 1e3 / PASSES


def main():
    prog = sys.argv[1] if len(sys.argv) > 1 else os.path.join('build', 'bench', 'bench_anidiff')
    out = subprocess.run([prog, '1', '8'], check=True, capture_output=True, text=True).stdout
    lib = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == 'threads':
            lib[int(parts[1])] = float(parts[3])
    base = numpy_ms_per_pass()
    print(f'NumPy/SciPy, 1 thread : {base:8.3f} ms per pass')
    for nt in sorted(lib):
        print(f'library, {nt} thread(s)  : {lib[nt]:8.3f} ms per pass   ratio {base / lib[nt]:6.1f}x')
    print('goals: >= 2x on 1 thread, >= 10x on 8 threads')


if __name__ == '__main__':
    main()
