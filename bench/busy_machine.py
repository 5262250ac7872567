"""Engine speed on a busy machine: all threads against one thread.

Starts one busy loop per core at normal priority (each stops by itself after
--load-seconds, and all are stopped at the end), then, with the engine's
defaults and no environment variable set:

* for the 1024 x 1024 and 256 x 256 pairs, three rounds of five alternating
  one-thread / all-thread PIV_Run calls; a round's ratio is
  median(all threads) / median(one thread), and the goal is <= 1.5;
* a batch of 8 pairs with FlagParallel 1 (pairs in parallel) against the same
  batch with FlagParallel 0 on one thread, both under the load: <= 1.5.

Usage: PYTHONPATH=build/release/python python3 bench/busy_machine.py [--quiet]
(--quiet: the same measurements without the busy loops).
"""
import argparse
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import VeLIX_PIV as v

HERE = os.path.dirname(os.path.abspath(__file__))
SHIFT = (3.25, -1.5)

# Windows 64 -> 32 -> 16, steps 32 -> 16 -> 8, two final iterations, cubic
# B-spline deformation and predictor, median validation.
PROCESS_CFG = """%QV000N5
[64 32 16], window heights
[64 32 16], window widths
[32 16 8], grid steps in rows
[32 16 8], grid steps in columns
0, FlagBordo
2, NIterazioni
[53 0 53], IntIniz FlagInt IntFin
0, IntCorr
53, IntVel
[2 1 2 0.5 1], FlagValid SemiDimValid SogliaMed ErroreMed PassoValid
[0 1.5 0.3], FlagAttivaValSN SogliaSN SogliaFcl
[0 0 0], FlagValidNog SogliaMedia SogliaNumVet
[0 0], SogliaNoise SogliaStd
0, FlagCorrHart
1, FlagSecMax
1, FlagCorrezioneVel
[1 0], InfoSi InfoNo
[0], FlagCalcVelVec
[0], FlagWindowingVec
[0], SemiDimCalcVelVec
[0], FlagDirectCorrVec
[-2 -4], MaxDispInCCVec
1, FlagSommaProd
[0 0.4 0.1 1 16], flagAdaptive MaxC MinC LarMin LarMax
-1000, ItAtt
[0 18 -1 18 -1], FlagFilt CutOffH VelCutH CutOffW VelCutW
[0 0.01], FlagRemNoise PercFc
[0 1.05], PercCap
"""


def busy(until):
    while time.monotonic() < until:
        pass


def particles(size, seed, shift=(0.0, 0.0), ppp=0.05, sigma=0.75):
    """Gaussian particles, the second image moved by shift (columns, rows)."""
    rng = np.random.default_rng(seed)
    n = int(ppp * size * size)
    px = rng.uniform(-8, size + 8, n) + shift[0]
    py = rng.uniform(-8, size + 8, n) + shift[1]
    amp = rng.uniform(120, 240, n)
    img = np.zeros((size + 16, size + 16))
    ix, iy = np.floor(px).astype(int), np.floor(py).astype(int)
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            x, y = ix + dx, iy + dy
            ok = (x >= -8) & (x < size + 8) & (y >= -8) & (y < size + 8)
            val = amp * np.exp(-((x - px) ** 2 + (y - py) ** 2) / (2 * sigma**2))
            np.add.at(img, (y[ok] + 8, x[ok] + 8), val[ok])
    return np.clip(img[8:-8, 8:-8], 0, 255)


def make_piv(cfg_path, a, b, threads):
    p = v.PIV()
    p.DefaultValues()
    p.readCfgProc(cfg_path)
    p.Inp.RisX = p.Inp.RisY = 1.0
    p.Inp.dt = 1000.0
    p.Inp.FlagLog = 0
    p.Inp.FlagNumThreads = threads
    p.SetImg([a.astype(np.float32), b.astype(np.float32)])
    return p


class Quiet(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return 0


def timed_run(p, out):
    t0 = time.perf_counter()
    rc = p.PIV_Run(out)
    dt = time.perf_counter() - t0
    if rc != 0:
        sys.exit(f"PIV_Run returned {rc}")
    return dt


def rounds(cfg_path, size, cores, out, nrounds=3, pairs=5):
    a = particles(size, 1)
    b = particles(size, 1, SHIFT)
    one = make_piv(cfg_path, a, b, 1)
    many = make_piv(cfg_path, a, b, cores)
    timed_run(one, out)  # warm-up: plans, pages
    timed_run(many, out)
    ratios = []
    for r in range(nrounds):
        t1, tn = [], []
        for _ in range(pairs):
            t1.append(timed_run(one, out))
            tn.append(timed_run(many, out))
        m1, mn = statistics.median(t1), statistics.median(tn)
        ratios.append(mn / m1)
        print(f"  {size}^2 round {r + 1}: one thread {1000 * m1:8.1f} ms, "
              f"{cores} threads {1000 * mn:8.1f} ms, ratio {mn / m1:5.2f}", flush=True)
    return ratios


def batch_job(work, parallel):
    items = [(1, "first"), (8, "last"), (4, "digits"), ("img", "root"), (work + "/", "in dir"),
             (".tif", "ext"), ("fld", "out root"), (work + "/out%d/" % parallel, "out dir"),
             (".plt", "out ext"), (parallel, "FlagParallel"), (1, "ModoImg"), (1, "RisX"),
             (1, "RisY"), (1000, "dt"), (512, "ImgH"), (512, "ImgW"), (0, "row"), (0, "col"),
             (work + "/process.cfg", "process cfg"), (0, "rot img"), (0, "rot vel"),
             (0, "mirror"), (0, "sign"), (0, "FlagLog"), (0, "statistics"), (0, "text"),
             (1, "WrtFlag")]
    os.makedirs(work + "/out%d" % parallel, exist_ok=True)
    path = f"{work}/job{parallel}.cfg"
    with open(path, "w") as f:
        f.write("%QV10002\n" + "".join(f"{val}, {what}\n" for val, what in items))
    with open(f"{work}/main{parallel}.cfg", "w") as f:
        f.write(f"%SP00001\n1, jobs\n{path}, piv\n")
    return f"{work}/main{parallel}.cfg"


BATCH_CHILD = r"""
import os, sys, time
import VeLIX_PIV as v
os.chdir(sys.argv[2])
t0 = time.perf_counter()
failed = v.PIV().PIV_Cfg(sys.argv[1])
print(time.perf_counter() - t0 if failed == 0 else -1)
"""


def batch_time(main_cfg, work, one_thread):
    env = dict(os.environ)
    if one_thread:
        # The reference only: one thread for the sequential batch.
        env["OMP_NUM_THREADS"] = "1"
    out = subprocess.run([sys.executable, "-c", BATCH_CHILD, main_cfg, work], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    t = float(out[-1])
    if t < 0:
        sys.exit("the batch reported failed jobs")
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiet", action="store_true", help="no busy loops")
    ap.add_argument("--load-seconds", type=float, default=240.0)
    ap.add_argument("--sizes", type=int, nargs="*", default=[1024, 256])
    ap.add_argument("--no-batch", action="store_true")
    args = ap.parse_args()
    cores = os.cpu_count()
    loops = []
    if not args.quiet:
        until = time.monotonic() + args.load_seconds
        loops = [mp.Process(target=busy, args=(until,), daemon=True) for _ in range(cores)]
        for p in loops:
            p.start()
        time.sleep(1.0)
        print(f"{cores} busy loops running (stop by themselves after {args.load_seconds:.0f} s)")
    try:
        with tempfile.TemporaryDirectory() as work:
            cfg = f"{work}/process.cfg"
            with open(cfg, "w") as f:
                f.write(PROCESS_CFG)
            out = v.GetPyFunction(Quiet())
            worst = 0.0
            for size in args.sizes:
                worst = max(worst, max(rounds(cfg, size, cores, out)))
            if args.no_batch:
                print(f"worst ratio {worst:.2f} (goal <= 1.5): {'met' if worst <= 1.5 else 'MISSED'}")
                return

            sys.path.insert(0, os.path.join(HERE, "..", "examples"))
            from demo import FreeImage
            fi = FreeImage()
            for k in range(1, 9):
                a = particles(512, 100 + k)
                b = particles(512, 100 + k, SHIFT)
                fi.save_grey(f"{work}/img{k:04d}a.tif", a.astype(np.uint8))
                fi.save_grey(f"{work}/img{k:04d}b.tif", b.astype(np.uint8))
            t_par = batch_time(batch_job(work, 1), work, one_thread=False)
            t_seq = batch_time(batch_job(work, 0), work, one_thread=True)
            print(f"  batch of 8 pairs 512^2: FlagParallel 1 {1000 * t_par:.0f} ms, "
                  f"FlagParallel 0 on one thread {1000 * t_seq:.0f} ms, ratio {t_par / t_seq:.2f}")
            worst = max(worst, t_par / t_seq)
            print(f"worst ratio {worst:.2f} (goal <= 1.5): {'met' if worst <= 1.5 else 'MISSED'}")
    finally:
        for p in loops:
            p.terminate()
        for p in loops:
            p.join()


if __name__ == "__main__":
    main()
