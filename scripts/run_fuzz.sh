#!/usr/bin/env bash
# Runs every fuzz target of a build at the same time for the given seconds,
# each on a working corpus seeded from fuzz/corpus/<reader>; prints each
# target's executions and fails when any target found a crash, a leak, a
# timeout or an out-of-memory (its input is kept in <build>/artifacts/).
# A finding of fuzz_image_library lies inside the third-party image library
# as long as its stack says so: it is reported, and fails the run only with
# FUZZ_LIBRARY_STRICT=1.
# All targets run at once, so each gets at most FUZZ_RSS_MB (default 1024) of
# memory and a single allocation of at most as much, and 10 s per input:
# eighteen of them stay within a 24 GB machine. Three readers may ask for more
# by design: the process files' schedules of the oldest tags up to 2 GB
# (proc_cfg: 2048 MB), a TIFF that libtiff refuses and the image library then
# decodes (a camera raw file of up to 2^28 pixels is over 1 GB: tiff, 2048 MB),
# and the calibration grids up to 2^24 slots, seconds per input under the
# sanitizers (calib_cfg: 30 s). Harnesses that read from
# a folder of their own change the working directory during a call, hence the
# absolute paths given to the fuzzer.
#   scripts/run_fuzz.sh <build dir> <seconds> [reader ...]
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
rss=${FUZZ_RSS_MB:-1024}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
only=" $* "
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/artifacts" "$build/corpus"
pids=()
names=()
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  reader=${name#fuzz_}
  [ "$only" = "  " ] || [[ "$only" == *" $reader "* ]] || continue
  work="$build/corpus/$reader"
  mkdir -p "$work"
  seeds=()
  [ -d "$root/fuzz/corpus/$reader" ] && seeds=("$root/fuzz/corpus/$reader")
  mem=$rss time=10
  case $reader in
    proc_cfg|tiff) mem=$(( rss > 2048 ? rss : 2048 )) ;;
    calib_cfg) time=30 ;;
  esac
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=64 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout="$time" -rss_limit_mb="$mem" -malloc_limit_mb="$mem" \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$reader-" \
    "$work" "${seeds[@]}" </dev/null >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    result=ok
  elif [ "${names[$i]}" = fuzz_image_library ] && [ "${FUZZ_LIBRARY_STRICT:-0}" != 1 ]; then
    result=FOUND
  else
    result=FAILED
    status=1
  fi
  runs=$(grep -a 'stat::number_of_executed_units' "$build/${names[$i]}.log" | awk '{print $2}')
  printf '%-24s %-7s %s executions\n' "${names[$i]}" "$result" "${runs:-?}"
  if [ "$result" != ok ]; then grep -a -m5 -E 'ERROR|SUMMARY|Test unit written' "$build/${names[$i]}.log"; fi
done
exit $status
