"""Camera calibration side by side with OpenCV's calibrateCamera.

Runs bench_calibrate (C++, built by `make bench`): three rendered images of
a dotted target seen by a known pinhole camera (f = 2500 px, 600 mm away,
tilted 15 degrees, target at z = -5, 0, +5 mm) are detected and calibrated
(FlagCal 14). Then OpenCV's calibrateCamera fits the same detected dots (one
view of a non-planar rig, all three positions together, so an intrinsic
guess is required: f = 2000 px at the image centre; default distortion
model), on one thread. Prints both distance RMS values, both focal-length
and principal-point errors relative to the true focal length, and both
median times. Passes when our errors are at most OpenCV's + 0.05 %.

    python3 bench/bench_calibrate.py [path/to/bench_calibrate] [repeats]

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
        os.path.dirname(__file__), "..", "build", "bench", "bench_calibrate")
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        ours = subprocess.run([exe, tmp, str(repeats)], check=True, capture_output=True,
                              text=True).stdout
        dots = np.loadtxt(os.path.join(tmp, "dots.txt"))
        f_true, x0, y0, w, h = np.loadtxt(os.path.join(tmp, "truth.txt"))

    obj = [dots[:, 0:3].astype(np.float32)]
    img = [dots[:, 3:5].astype(np.float32)]
    guess = np.array([[2000.0, 0, w / 2], [0, 2000.0, h / 2], [0, 0, 1]])
    cv2.setNumThreads(1)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        rms, K, dist, rvecs, tvecs = cv2.calibrateCamera(
            obj, img, (int(w), int(h)), guess.copy(), None,
            flags=cv2.CALIB_USE_INTRINSIC_GUESS)
        times.append(time.perf_counter() - t0)
    # Distance RMS over the dots, as our Errrms.
    proj, _ = cv2.projectPoints(obj[0], rvecs[0], tvecs[0], K, dist)
    d = proj.reshape(-1, 2) - img[0]
    rms_dist = float(np.sqrt(np.mean(np.sum(d * d, axis=1))))
    f_cv = 0.5 * (K[0, 0] + K[1, 1])
    f_err = 100 * abs(f_cv - f_true) / f_true
    pp_err = 100 * np.hypot(K[0, 2] - x0, K[1, 2] - y0) / f_true
    print(ours.rstrip())
    print("%-8s %8d %10.4f %12.5f %12.5f %12.3f" % (
        "opencv", len(dots), rms_dist, f_err, pp_err, 1e3 * statistics.median(times)))
    row = ours.strip().splitlines()[-1].split()
    our_f, our_pp = float(row[3]), float(row[4])
    ok = our_f <= f_err + 0.05 and our_pp <= pp_err + 0.05
    print("pass" if ok else "FAIL: our errors exceed OpenCV's + 0.05 %")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
