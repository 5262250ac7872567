#!/usr/bin/env python3
"""kd-tree benchmark against scipy.spatial.cKDTree, one command.

Runs bench_kdtree (build + 8-nearest queries over 10^6 random 3-D points,
pmergesort against std::sort on 10^7 items, each measurement 3 rounds), then
builds cKDTree over the same points and queries k=8, 3 rounds each; checks
that the neighbour distances agree and prints every figure as min / median /
max over the rounds, with the ratios at equal thread counts:

- build on one thread each (cKDTree builds on one thread only; our build on
  every processor is printed for information);
- queries on one thread (workers=1) and on every processor (workers = the
  processor count);
- pmergesort on one thread and on every processor against std::sort on one,
  all through the same comparator function.

Ratios are ours / cKDTree per round (goal <= 2) and std::sort / pmergesort
per round (speed-up, goal >= 1.5 on every processor on a quiet machine).

Usage: .venv/bin/python bench/bench_kdtree.py [build folder (default build/bench)]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree


def mmm(v):
    v = sorted(v)
    return f"{v[0]:.3f} / {v[len(v) // 2]:.3f} / {v[-1]:.3f}"


def timed(fn, rounds):
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        res = fn()
        out.append(time.perf_counter() - t0)
    return out, res


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    exe = os.path.join(build, "bench_kdtree")
    if not os.path.exists(exe):
        sys.exit(f"{exe} not found: run 'make bench' first")
    rounds = 3
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run([exe, tmp, "1000000", "10000000", str(rounds)], capture_output=True,
                             text=True)
        if run.returncode != 0:
            print(run.stdout, end="")
            sys.exit(f"bench_kdtree failed: {run.stderr}")
        vals = {}
        for line in run.stdout.splitlines():
            f = line.split()
            if len(f) >= 2:
                vals[f[0]] = [float(x) for x in f[1:]]
        pts = np.fromfile(os.path.join(tmp, "points.f32"), dtype=np.float32).reshape(-1, 3)
        qry = np.fromfile(os.path.join(tmp, "queries.f32"), dtype=np.float32).reshape(-1, 3)
        ours = np.fromfile(os.path.join(tmp, "dist8.f32"), dtype=np.float32).reshape(-1, 8)

    procs = int(vals["threads"][0])
    ck_build, tree = timed(lambda: cKDTree(pts), rounds)
    ck_q1, _ = timed(lambda: tree.query(qry, k=8, workers=1), rounds)
    ck_qall, (d, _) = timed(lambda: tree.query(qry, k=8, workers=procs), rounds)

    # cKDTree works in double precision on the float32 inputs; ours sums
    # squares in float32: agree to float32 rounding.
    ref = d.astype(np.float64) ** 2
    err = np.abs(ours.astype(np.float64) - ref)
    tol = 1e-5 * ref + 1e-12
    bad = int(np.count_nonzero(err > tol))

    print(f"{procs} processors, {rounds} rounds; times in s as min / median / max")
    print(f"max |d2 - ref| = {err.max():.3g}, disagreeing distances: {bad}")
    rows = [
        ("build, 1 thread each", vals["kd_build_1"], ck_build),
        (f"8-NN queries, 1 thread each", vals["kd_query_1"], ck_q1),
        (f"8-NN queries, {procs} threads each", vals["kd_query_all"], ck_qall),
    ]
    for name, o, c in rows:
        ratio = [a / b for a, b in zip(o, c)]
        print(f"{name}: ours {mmm(o)}, cKDTree {mmm(c)}, ratio {mmm(ratio)} (goal <= 2)")
    print(f"build on {procs} threads (information): ours {mmm(vals['kd_build_all'])}")
    std = vals["std_sort"]
    print(f"std::sort, 1 thread: {mmm(std)}")
    for key, label in (("pmergesort_1", "1 thread"), ("pmergesort_all", f"{procs} threads")):
        speed = [s / m for s, m in zip(std, vals[key])]
        goal = " (goal >= 1.5)" if key == "pmergesort_all" else ""
        print(f"pmergesort, {label}: {mmm(vals[key])}, speed-up over std::sort {mmm(speed)}{goal}")
    failed = bad or vals["query_failures"][0] or not vals["query_threads_agree"][0] \
        or not vals["sort_ok"][0] or vals["sort_mismatch"][0]
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
