"""Accuracy of the image interpolation schemes of the deformation: the RMS
error along and across a pure sub-pixel shift, the figures of the README's
table.

Pairs of 256 x 256 float32 images of Gaussian particles (sigma 1 px, each
pixel the exact integral of the particle over its area, peaks 150 to 250
counts, 0.03 particles per pixel scattered past the borders), the second
image every particle moved by SHIFT px along x, then along y. Each pair runs
through the README's PIV quick start (windows 64 -> 32 -> 16, steps
32 -> 16 -> 8, two final iterations, the three-point Gaussian peak estimator
IntCorr 3, the facade's defaults otherwise) with IntIniz = IntFin = the
scheme: every pass deforms with it. The error is taken
over the interior vectors (the outer ring of windows left out) of every
pattern, along the shift (measured - shift) and across it (measured - 0).

Usage: PYTHONPATH=build/release/python .venv/bin/python bench/image_scheme_accuracy.py
[--patterns 4] [--shift 0.6] [--schemes 1,53,55] [--intcorr 3]
"""
import argparse
import math

import numpy as np

import VeLIX_PIV as v

SIZE, SIGMA, PPP = 256, 1.0, 0.03


def pixel_integrals(c, n, sigma, r=4):
    """First pixel and the integrals of a unit 1-D Gaussian centred at c over
    the pixels [k - 0.5, k + 0.5] around it."""
    k0 = int(math.floor(c)) - r
    edges = np.arange(k0, k0 + 2 * r + 2) - 0.5
    cdf = np.array([0.5 * (1.0 + math.erf((e - c) / (sigma * math.sqrt(2.0)))) for e in edges])
    return k0, np.diff(cdf)


def render(px, py, amp, sigma=SIGMA, size=SIZE):
    img = np.zeros((size, size))
    for x, y, a in zip(px, py, amp):
        j0, wx = pixel_integrals(x, size, sigma)
        i0, wy = pixel_integrals(y, size, sigma)
        blob = a * 2.0 * math.pi * sigma * sigma * np.outer(wy, wx)  # a: the particle's peak
        i1, j1 = i0 + blob.shape[0], j0 + blob.shape[1]
        ci0, cj0 = max(i0, 0), max(j0, 0)
        ci1, cj1 = min(i1, size), min(j1, size)
        if ci0 < ci1 and cj0 < cj1:
            img[ci0:ci1, cj0:cj1] += blob[ci0 - i0:ci1 - i0, cj0 - j0:cj1 - j0]
    return img.astype(np.float32)


def pair(seed, dx, dy):
    rng = np.random.default_rng(seed)
    n = int(PPP * (SIZE + 16) ** 2)
    px, py = rng.uniform(-8, SIZE + 8, n), rng.uniform(-8, SIZE + 8, n)
    amp = rng.uniform(150, 250, n)
    return render(px, py, amp), render(px + dx, py + dy, amp)


def quick_start(img_a, img_b, scheme, intcorr=3):
    """The README's quick start, with the scheme set for every pass."""
    i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731
    piv = v.PIV()
    piv.DefaultValues()
    piv.SetVect([i32(64, 32, 16), i32(32, 16, 8)])
    piv.Inp.numInitIt = 3
    piv.Inp.NIterazioni = 2
    piv.Inp.IntIniz = piv.Inp.IntFin = scheme
    piv.Inp.IntCorr = intcorr
    piv.Inp.FlagLog = 0
    piv.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    piv.SetImg([img_a, img_b])
    piv.PIV_Run()
    scale = piv.Inp.RisX * 100 * piv.Inp.dt / 1e6  # physical units back to pixels
    return piv.u[1:-1, 1:-1] * scale, piv.v[1:-1, 1:-1] * scale


def rms(x):
    return float(np.sqrt(np.mean(np.concatenate([e.ravel() for e in x]) ** 2)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--patterns", type=int, default=4)
    ap.add_argument("--shift", type=float, default=0.6)
    ap.add_argument("--schemes", default="1,53,55")
    ap.add_argument("--intcorr", type=int, default=3, help="peak estimator (the quick start's: 3)")
    args = ap.parse_args()
    schemes = [int(s) for s in args.schemes.split(",")]
    d = args.shift
    pairs = {axis: [pair(seed, d if axis == "x" else 0.0, d if axis == "y" else 0.0)
                    for seed in range(1, args.patterns + 1)] for axis in "xy"}
    print(f"{SIZE}x{SIZE} pairs, sigma {SIGMA} px, {args.patterns} patterns, shift {d} px; "
          "RMS error in px over the interior vectors")
    print(f"{'scheme':>6} {'x: along':>9} {'x: across':>10} {'y: along':>9} {'y: across':>10}")
    for s in schemes:
        row = []
        for axis in "xy":
            along, across = [], []
            for a, b in pairs[axis]:
                u, w = quick_start(a, b, s, args.intcorr)
                if axis == "x":
                    along.append(u - d), across.append(w)
                else:
                    along.append(w - d), across.append(u)
            row += [rms(along), rms(across)]
        print(f"{s:>6} {row[0]:9.4f} {row[1]:10.4f} {row[2]:9.4f} {row[3]:10.4f}")


if __name__ == "__main__":
    main()
