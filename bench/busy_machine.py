"""Engine speed on a busy machine: all threads against one thread.

Starts one busy loop per core at normal priority (each stops by itself after
--load-seconds, and all are stopped at the end), then, with the engine's
defaults and no environment variable set:

* for the 1024 x 1024 and 256 x 256 pairs, three rounds of five alternating
  one-thread / all-thread PIV_Run calls; a round's ratio is
  median(all threads) / median(one thread), and the goal is <= 1.5;
* a batch of 8 pairs with FlagParallel 1 (pairs in parallel) against the same
  batch with FlagParallel 0 on one thread, both under the load, in ABBA
  order: <= 1.5;
* the loops outside the PIV engine, each in three rounds of alternating
  one-thread / all-thread runs, ratio of the medians <= 1.5: background removal
  (AniDif, numThreads 0 against 1) on 256 x 256 and 1024 x 1024 particle
  images; one stereo pair of the demo's rig (Stereo.run, FlagNumThreads the
  processor count against 1); one calibration of a camera of the demo's rig
  from rendered images of a target of 1805 dots, enough for the fit's loops
  over dots to take several threads (Cal.calibrate, in child processes with
  and without OMP_NUM_THREADS=1, which is what its worker thread starts from;
  per round four children in ABBA order); the particle detection, and the
  tracking's tree build and corrector pairing on 1 000 and 100 000 particles,
  of the particle bench (its program's busy forms, given by --particles-bench;
  `make bench-busy` builds it).

A round that needs child processes runs them in ABBA order (one thread, all
threads, all threads, one thread) and compares the medians of each kind's
times, so that a change of the outside load during the round weighs on both.

Usage: PYTHONPATH=build/release/python .venv/bin/python bench/busy_machine.py [--quiet]
[--particles-bench build/bench/bench_particles]
(--quiet: the same measurements without the busy loops).
"""
import argparse
import json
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
3, IntCorr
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


def alternate(label, one, many, nrounds=3, pairs=5, unit="ms"):
    """Rounds of alternating calls of one() and many() (each returns its own
    time in seconds); prints and returns the ratios of the medians."""
    one()  # warm-up
    many()
    ratios = []
    for r in range(nrounds):
        t1, tn = [], []
        for _ in range(pairs):
            t1.append(one())
            tn.append(many())
        m1, mn = statistics.median(t1), statistics.median(tn)
        ratios.append(mn / m1)
        print(f"  {label} round {r + 1}: one thread {1000 * m1:8.2f} {unit}, "
              f"all threads {1000 * mn:8.2f} {unit}, ratio {mn / m1:5.2f}", flush=True)
    return ratios


def anidif_rounds(size):
    """AniDif on a 16-bit particle image, time per pass."""
    img = (1000 + 40 * particles(size, 7)).astype(np.uint16)
    n_it = 21 if size <= 256 else 6

    def make(threads):
        a = v.AniDif()
        a.data.nIt = n_it
        a.data.K = 100.0
        a.data.numThreads = threads
        if a.initAll(img.copy()) != 0:
            sys.exit("AniDif.initAll failed")

        def run():
            work = img.copy()
            t0 = time.perf_counter()
            if a.run(work) != 0:
                sys.exit("AniDif.run failed")
            return (time.perf_counter() - t0) / (n_it - 1)
        return run
    return alternate(f"AniDif {size}^2 per pass, numThreads 0 vs 1:", make(1), make(0))


# The demo's rig with a larger target: 19 x 19 dots at five positions, 1805
# dots (the demo's own 13 x 13 at three positions, 507 dots, stay below the
# 1000 dots from which the fit's loops over dots take more than one thread).
CALIB_TARGET = {"HALF": 9, "PITCH": 4.0, "TARGET_Z": [-6.0, -3.0, 0.0, 3.0, 6.0]}

CALIB_CHILD = r"""
import json, os, statistics, sys, time
sys.path.insert(0, sys.argv[3])
import demo
import VeLIX_PIV as v
work, repeats = sys.argv[1], int(sys.argv[2])
for name, value in json.loads(sys.argv[4]).items():
    setattr(demo, name, value)
orig = v.Cal.calibrate
times = []

def timed(self, *a):
    t0 = time.perf_counter()
    r = orig(self, *a)
    while self.flagWorking:
        time.sleep(0.0002)
    times.append(time.perf_counter() - t0)
    return r

v.Cal.calibrate = timed
for k in range(repeats + 1):
    demo.calibrate_camera(work, k % 2)
print(" ".join(str(t) for t in times[1:]))
"""

ABBA = (True, False, False, True)  # one thread first and last


def calib_child(work, repeats, one):
    env = dict(os.environ)
    if one:
        env["OMP_NUM_THREADS"] = "1"
    else:
        env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, "-c", CALIB_CHILD, work, str(repeats),
                          os.path.join(HERE, "..", "examples"), json.dumps(CALIB_TARGET)], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    return [float(x) for x in out]


def calib_rounds(work, nrounds=3, repeats=5):
    """Cal.calibrate of the rig's cameras (CALIB_TARGET): each round four
    children in ABBA order, each `repeats` calibrations; the round compares the
    medians of the one-thread and the all-thread calibrations."""
    ratios = []
    for r in range(nrounds):
        t = {True: [], False: []}
        for one in ABBA:
            t[one] += calib_child(work, repeats, one)
        m1, mn = statistics.median(t[True]), statistics.median(t[False])
        ratios.append(mn / m1)
        print(f"  calibration of a rig camera, 1805 dots, round {r + 1}: one thread {1000 * m1:8.2f} ms, "
              f"all threads {1000 * mn:8.2f} ms, ratio {ratios[-1]:5.2f}", flush=True)
    return ratios


def stereo_rounds(work, cores):
    """One stereo pair of the demo's rig through Stereo.run (the cameras
    calibrated by calib_rounds)."""
    import demo
    i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731
    images = demo.stereo_pair(next(iter(demo.STEREO_SEEDS.values())))

    def make(threads):
        s = v.Stereo()
        s.RAZOIn.percorsocal = work + "/calib/"
        s.RAZOIn.nomecal = "cam"
        s.readCalConst()
        dp = s.dataProc
        dp.ImgH = dp.ImgW = demo.S_SIZE
        dp.FlagZonaCom = 0
        dp.xinfZC = dp.yinfZC = -25.0
        dp.xsupZC = dp.ysupZC = 25.0
        s.RAZOIn.FlagRis = 1
        s.evalCommonZone()
        s.DefaultValues()
        s.SetVect([i32(64, 32), i32(32, 16)])
        s.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
        s.Inp.numInitIt = 2
        s.Inp.FlagRad = 1
        s.Inp.FlagNumThreads = threads
        s.initAlloc(None)

        def run():
            t0 = time.perf_counter()
            if s.run(images) != 0:
                sys.exit("Stereo.run failed")
            return time.perf_counter() - t0
        return run
    return alternate("stereo pair of the demo:", make(1), make(cores))


def particle_rounds(program, cores):
    """Detection of the particle bench's volume (256^3, 100000 particles)."""
    out = subprocess.run([program, "256", "100000", str(cores), "5", "3"], capture_output=True,
                         text=True, check=True).stdout
    ratios = []
    for line in out.splitlines():
        if not line.startswith("round"):
            continue
        f = line.split()
        one, many = float(f[3]), float(f[5])
        ratios.append(many / one)
        print(f"  particle detection 256^3 {f[0]} {f[1]} one thread {one:8.2f} ms, "
              f"{cores} threads {many:8.2f} ms, ratio {many / one:5.2f}", flush=True)
    if not ratios:
        sys.exit(f"no rounds from {program}")
    return ratios


def tracking_rounds(program, cores):
    """Tree build and corrector pairing of the particle bench's tracking form
    on 1 000 and 100 000 particles."""
    ratios = []
    for count in (1000, 100000):
        proc = subprocess.run([program, "track", str(count), str(cores), "5", "3"], capture_output=True,
                              text=True)
        if proc.returncode != 0:
            sys.exit(f"{program} track {count}: {proc.stdout}{proc.stderr}")
        for line in proc.stdout.splitlines():
            f = line.split()
            if len(f) != 7 or f[1] != "round":
                continue
            one, many = float(f[4]), float(f[6])
            ratios.append(many / one)
            print(f"  tracking {f[0]} {count} particles round {f[2]} one thread {one:8.3f} ms, "
                  f"{cores} threads {many:8.3f} ms, ratio {many / one:5.2f}", flush=True)
    if not ratios:
        sys.exit(f"no tracking rounds from {program}")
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
    ap.add_argument("--load-seconds", type=float, default=600.0)
    ap.add_argument("--sizes", type=int, nargs="*", default=[1024, 256])
    ap.add_argument("--no-batch", action="store_true")
    ap.add_argument("--no-others", action="store_true", help="only the PIV engine and the batch")
    ap.add_argument("--particles-bench", default=os.path.join(HERE, "..", "build", "bench",
                                                              "bench_particles"))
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
            if not args.no_others:
                sys.path.insert(0, os.path.join(HERE, "..", "examples"))
                for size in (256, 1024):
                    worst = max(worst, max(anidif_rounds(size)))
                worst = max(worst, max(calib_rounds(work)))
                worst = max(worst, max(stereo_rounds(work, cores)))
                if os.path.exists(args.particles_bench):
                    worst = max(worst, max(particle_rounds(args.particles_bench, cores)))
                    worst = max(worst, max(tracking_rounds(args.particles_bench, cores)))
                else:
                    print(f"  particles: {args.particles_bench} not built (make bench-busy builds it)")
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
            jobs = {True: batch_job(work, 0), False: batch_job(work, 1)}
            t = {True: [], False: []}
            for one in ABBA:
                t[one].append(batch_time(jobs[one], work, one_thread=one))
            t_seq, t_par = statistics.median(t[True]), statistics.median(t[False])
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
