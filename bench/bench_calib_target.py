"""Target-dot detection side by side with OpenCV's circle-grid finder.

Runs bench_calib_target (C++, built by `make bench`) on one synthetic target
image, then OpenCV's findCirclesGrid (symmetric grid, 21 x 15) on the same
image converted to 8 bits, both on one thread, and prints the centre RMS of
each against the known dot centres and the median times.

    python3 bench/bench_calib_target.py [path/to/bench_calib_target] [repeats]

Needs opencv-python-headless (a benchmark-only dependency; `make bench`
installs it).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import cv2


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "build", "bench", "bench_calib_target")
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        ours = subprocess.run([exe, tmp, str(repeats)], check=True, capture_output=True,
                              text=True).stdout
        img16 = np.fromfile(os.path.join(tmp, "target.u16"), dtype="<u2").reshape(1024, 1024)
        truth = np.loadtxt(os.path.join(tmp, "truth.txt"))

    # 8 bits as a camera export would give them; dark dots on a light
    # background, the polarity the default blob detector looks for.
    img8 = (255.0 * img16 / img16.max()).round().astype(np.uint8)
    img8 = 255 - img8
    cv2.setNumThreads(1)
    times, centres = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        ok, centres = cv2.findCirclesGrid(img8, (21, 15), flags=cv2.CALIB_CB_SYMMETRIC_GRID)
        times.append(time.perf_counter() - t0)
    print(ours.rstrip())
    if not ok or centres is None:
        print("opencv   grid not found; time_ms %.3f" % (1e3 * statistics.median(times)))
        return 1
    pts = centres.reshape(-1, 2)
    # Each OpenCV centre against its nearest true centre.
    d = np.hypot(pts[:, None, 0] - truth[None, :, 2], pts[:, None, 1] - truth[None, :, 3])
    near = d.min(axis=1)
    rms_cv = float(np.sqrt(np.mean(near ** 2)))
    print("%-8s %8d %10.4f %12.3f" % ("opencv", len(pts), rms_cv, 1e3 * statistics.median(times)))
    # The judged row is the first kind run (6, Gaussian template, by default).
    ours_rms = float(ours.splitlines()[1].split()[2])
    verdict = "PASS" if ours_rms < rms_cv else "FAIL"
    print("%s: VeLIX rms %.4f px vs OpenCV %.4f px" % (verdict, ours_rms, rms_cv))
    return 0 if verdict == "PASS" else 1


if __name__ == "__main__":
    sys.exit(main())
