#!/bin/sh
# Two builds of bench_real_reads reading the very same files in turn (old,
# new, old, new, ...): each build's best time for each file over all rounds,
# new against old, and whether the two builds read the same image (a file
# only one build knows shows "-" for the other).
#   bench/compare_real_reads.sh OLD_BENCH NEW_BENCH [rounds, default 5] [reads a round, default 3]
# OLD_BENCH is this benchmark compiled in the older build's tree.
set -eu
old=$1
new=$2
rounds=${3:-5}
repeats=${4:-3}
dir=$(mktemp -d "${TMPDIR:-/tmp}/real_reads.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
"$new" make "$dir"
r=0
while [ "$r" -lt "$rounds" ]; do
  "$old" time "$dir" "$repeats" | sed 's/^/old /' >>"$dir/times"
  "$new" time "$dir" "$repeats" | sed 's/^/new /' >>"$dir/times"
  r=$((r + 1))
done
awk '
  $3 == "failed" { print "failed: " $0; bad = 1; next }
  { key = $2; t = $3 + 0
    if (!(key in seen)) { seen[key] = 1; order[n++] = key }
    if (!((key, $1) in best) || t < best[key, $1]) best[key, $1] = t
    hash[key, $1] = $5 }
  END {
    printf "%-22s %9s %9s %8s  %s\n", "file", "old s", "new s", "new/old", "image"
    for (i = 0; i < n; ++i) {
      k = order[i]
      # Tested before best is read: reading an element makes it.
      if (!((k, "old") in best) || !((k, "new") in best)) {
        printf "%-22s %9s %9s %8s  %s\n", k,
               (k, "old") in best ? sprintf("%.4f", best[k, "old"]) : "-",
               (k, "new") in best ? sprintf("%.4f", best[k, "new"]) : "-", "-", "-"
        continue
      }
      o = best[k, "old"]; w = best[k, "new"]
      printf "%-22s %9.4f %9.4f %7.1f%%  %s\n", k, o, w, 100 * (w - o) / o,
             hash[k, "old"] == hash[k, "new"] ? "same" : "differs"
    }
    exit bad
  }' "$dir/times"
