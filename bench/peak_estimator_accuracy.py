"""Accuracy of the correlation peak estimators (IntCorr 0 to 5) on realistic
textures: the figures of the README's estimator table.

IntCorr 0, 1 and 2 are the three-point Gaussian fit, the 3 x 3 Gaussian
surface fit and the quadratic surface fit, each on the correlation values
multiplied by the compensation for the window overlap lost at each lag;
3, 4 and 5 are the same fits on the correlation values as they are.

Three sets of cases, each texture as PATTERNS images of SIZE x SIZE:

1. Sharp peaks moved by known shifts, every pair moved by its own shift
   (dx, dy) drawn in [-3, 3] px each way:
   - particles: Gaussian particles of varied size (sigma 0.25 to 0.8 px,
     i.e. images of about 1 to 3 px) and brightness (peaks 30 to 220 counts),
     each pixel the exact integral of the particle over its area, 0.03
     particles per pixel scattered past the borders, 5 % of them seen in one
     exposure only (leaving the light sheet; --lost sets the share), on a
     background of 30 counts
     with a ramp of 20 counts across the image, independent Gaussian noise of
     3 counts in each image, rounded and clipped to 8 bits;
   - fine and coarse band-limited: white noise low-passed by a Gaussian of
     0.5 px (fine) or 1 px (coarse) in the image plane (a periodic texture),
     the second image shifted exactly by the Fourier shift theorem, scaled to
     a mean of 100 and a deviation of 40 counts, noise of 2 counts, rounded
     and clipped to 8 bits.
2. Identical frames, each first image paired with itself (the true motion is
   zero everywhere, noise included): particles of sigma 2 px (0.01 per
   pixel, otherwise as above) and band-limited noise low-passed by 3 px and
   by 2 px. Reported: the vectors longer than 0.5 px and the longest.
3. Broad peaks moved by the known shifts of 1: particles of sigma 2 px and of
   3 px (0.01 per pixel) and band-limited noise low-passed by 2 px and by
   3 px.

Each pair runs through the README's PIV quick start (windows 64 -> 32 -> 16,
steps 32 -> 16 -> 8, two final iterations, cubic B-spline deformation, the
facade's defaults otherwise) with IntCorr set to the estimator. The error of a
vector is the length of (measured - shift); taken over the interior vectors
(the outer ring of windows left out), every vector as the engine returns it
(no vector is left out for its validation flag).

Usage: PYTHONPATH=build/release/python .venv/bin/python bench/peak_estimator_accuracy.py
[--patterns 4] [--size 512] [--estimators 0,1,2,3,4,5] [--sets sharp,identical,broad]
[--textures "particles s2,particles s3"] [--lost 0.05]
"""
import argparse
import math

import numpy as np

from image_scheme_accuracy import quick_start as scheme_quick_start


def pixel_integrals(c, sigma, r):
    """First pixel and the integrals of a unit 1-D Gaussian centred at c over
    the pixels [k - 0.5, k + 0.5] around it."""
    k0 = int(math.floor(c)) - r
    edges = np.arange(k0, k0 + 2 * r + 2) - 0.5
    cdf = np.array([0.5 * (1.0 + math.erf((e - c) / (sigma * math.sqrt(2.0)))) for e in edges])
    return k0, np.diff(cdf)


def render_particles(size, px, py, amp, sig):
    img = np.zeros((size, size))
    for x, y, a, s in zip(px, py, amp, sig):
        r = int(math.ceil(4 * s)) + 1
        j0, wx = pixel_integrals(x, s, r)
        i0, wy = pixel_integrals(y, s, r)
        blob = a * 2.0 * math.pi * s * s * np.outer(wy, wx)  # a: the particle's peak
        i1, j1 = i0 + blob.shape[0], j0 + blob.shape[1]
        ci0, cj0, ci1, cj1 = max(i0, 0), max(j0, 0), min(i1, size), min(j1, size)
        if ci0 < ci1 and cj0 < cj1:
            img[ci0:ci1, cj0:cj1] += blob[ci0 - i0:ci1 - i0, cj0 - j0:cj1 - j0]
    return img


def to_counts(img, rng, noise):
    return np.clip(np.rint(img + rng.normal(0.0, noise, img.shape)), 0, 255).astype(np.float32)


def particles(size, seed, dx, dy, sigma=(0.25, 0.8), density=0.03, lost=0.05):
    """sigma: px, the range the particles' sizes are drawn from; lost: the
    share of particles seen in one image only."""
    rng = np.random.default_rng(seed)
    margin = max(8, int(math.ceil(4 * sigma[1])))  # particles whose light reaches the image
    n = int(density * (size + 2 * margin) ** 2)
    px, py = rng.uniform(-margin, size + margin, n), rng.uniform(-margin, size + margin, n)
    amp, sig = rng.uniform(30, 220, n), rng.uniform(sigma[0], sigma[1], n)
    alone = rng.uniform(size=n) < lost
    first = rng.uniform(size=n) < 0.5  # such a particle is seen in the first or the second image
    yy, xx = np.mgrid[0:size, 0:size]
    background = 30.0 + 20.0 * (xx + yy) / (2.0 * size)
    a = background + render_particles(size, px, py, np.where(alone & ~first, 0.0, amp), sig)
    b = background + render_particles(size, px + dx, py + dy, np.where(alone & first, 0.0, amp), sig)
    return to_counts(a, rng, 3.0), to_counts(b, rng, 3.0)


def band_limited(size, seed, dx, dy, sigma):
    """sigma: px, of the Gaussian low-pass in the image plane."""
    rng = np.random.default_rng(seed)
    ky = np.fft.fftfreq(size)[:, None]
    kx = np.fft.fftfreq(size)[None, :]
    spectrum = np.fft.fft2(rng.normal(size=(size, size))) * \
        np.exp(-2.0 * (math.pi * sigma) ** 2 * (kx ** 2 + ky ** 2))
    a = np.fft.ifft2(spectrum).real
    # b(x) = a(x - shift): every feature moved by (dx, dy).
    b = np.fft.ifft2(spectrum * np.exp(-2j * math.pi * (kx * dx + ky * dy))).real
    scale = 40.0 / a.std()
    return to_counts(100 + a * scale, rng, 2.0), to_counts(100 + b * scale, rng, 2.0)


def band(sigma):
    return lambda *a: band_limited(*a, sigma=sigma)


def texture_sets(lost):
    """{set: {texture: maker}}; lost: the particles' share seen in one image
    only (the particles of the identical frames are paired with themselves,
    so it changes nothing there)."""
    def sharp_particles(*a):
        return particles(*a, lost=lost)

    def broad_particles(sigma):
        return lambda *a: particles(*a, sigma=(sigma, sigma), density=0.01, lost=lost)

    return {
        "sharp": {"particles": sharp_particles, "fine band": band(0.5), "coarse band": band(1.0)},
        "identical": {"particles s2": broad_particles(2.0), "band 3 px": band(3.0),
                      "band 2 px": band(2.0)},
        "broad": {"particles s2": broad_particles(2.0), "particles s3": broad_particles(3.0),
                  "band 2 px": band(2.0), "band 3 px": band(3.0)},
    }


def quick_start(img_a, img_b, intcorr):
    """The README's quick start (cubic B-spline deformation) with the
    estimator set."""
    return scheme_quick_start(img_a, img_b, 53, intcorr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--patterns", type=int, default=4)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--estimators", default="0,1,2,3,4,5")
    ap.add_argument("--sets", default="sharp,identical,broad")
    ap.add_argument("--textures", default="", help="only these textures of the sets, by name")
    ap.add_argument("--lost", type=float, default=0.05,
                    help="share of particles seen in one image only")
    args = ap.parse_args()
    sets = texture_sets(args.lost)
    only = [t for t in args.textures.split(",") if t]
    estimators = [int(s) for s in args.estimators.split(",")]
    rng = np.random.default_rng(2026)
    shifts = rng.uniform(-3, 3, (args.patterns, 2))
    print(f"{args.size}x{args.size} images, {args.patterns} patterns a texture, "
          f"{100 * args.lost:g} % of the particles in one image only, shifts (px): "
          + ", ".join(f"({dx:.2f}, {dy:.2f})" for dx, dy in shifts))
    for set_name in args.sets.split(","):
        identical = set_name == "identical"
        print(f"\n{set_name}: " + ("each first image paired with itself (true motion 0)" if identical
                                   else "pairs moved by the known shifts"))
        print(f"{'texture':>13} {'IntCorr':>7} {'vectors':>8} {'> 0.5 px':>9} {'':>7} {'max':>7} "
              f"{'RMS':>8} {'RMS <= 0.5':>10}")
        for name, make in sets[set_name].items():
            if only and name not in only:
                continue
            pairs = []
            for k, (dx, dy) in enumerate(shifts):
                if identical:
                    a, _ = make(args.size, 100 + k, 0.0, 0.0)
                    pairs.append(((a, a), (0.0, 0.0)))
                else:
                    pairs.append((make(args.size, 100 + k, dx, dy), (dx, dy)))
            for e in estimators:
                err = []
                for (a, b), (dx, dy) in pairs:
                    u, w = quick_start(a, b, e)
                    err.append(np.hypot(u - dx, w - dy).ravel())
                err = np.concatenate(err)
                off = err > 0.5
                print(f"{name:>13} {e:>7} {err.size:>8} {int(off.sum()):>9} {100 * off.mean():6.2f}% "
                      f"{err.max():7.3f} {math.sqrt(np.mean(err ** 2)):8.4f} "
                      f"{math.sqrt(np.mean(err[~off] ** 2)) if (~off).any() else float('nan'):10.4f}",
                      flush=True)


if __name__ == "__main__":
    main()
