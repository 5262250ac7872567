#!/usr/bin/env bash
# Runs every fuzz target of a build at the same time for the given seconds,
# each on a working corpus seeded from fuzz/corpus/<reader>; prints each
# target's executions and fails when any target found a crash, a leak, a
# timeout, an out-of-memory or a failed allocation (its input is kept in
# <build>/artifacts/). A failed allocation is a finding like the others: the
# sanitizer's allocator does not return null (allocator_may_return_null=0),
# so a request beyond what it can give (the image library once asked for
# nearly 2^64 bytes, a size read from memory no file filled) ends the target with
# its report and stack instead of a warning line the run would pass over;
# should such a warning line still show in a log, the target failed.
# However a target ends, the files its harness wrote (velix-fuzz-<pid>...,
# in $TMPDIR when that is set, else in /dev/shm or /tmp) are removed.
# Every finding fails the run, wherever it lies: a crash inside the
# third-party image library is a crash of our reader all the same. The
# report says where its stack lies, to help whoever reads it: "stack inside
# a library" when, read from the innermost frame outward and leaving out the
# sanitizer, fuzzer and C/C++ runtime frames, the frames are first a
# library's (any shared object) and then only ours (files and binaries under
# this tree), the callers (for a leak, every leaked block's stack reads so);
# "stack through our code" when its innermost frames are ours or its stack
# runs through our code between library frames; "no stack" when the log
# shows none.
# A build folder without fuzz targets, or a reader named that has no target,
# fails at once.
# All targets run at once, so each gets at most FUZZ_RSS_MB (default 1024) of
# memory and a single allocation of at most as much, and 10 s per input:
# eighteen of them stay within a 24 GB machine. Three readers may ask for more
# by design: the process files' schedules of the oldest tags up to 2 GB
# (proc_cfg: 2048 MB), a TIFF that libtiff refuses and the image library then
# decodes (a camera raw file of up to 2^28 pixels is over 1 GB: tiff, 2048 MB),
# and the calibration grids up to 2^24 slots, seconds per input under the
# sanitizers (calib_cfg: 30 s). Harnesses that can reach an image reader lower
# its pixel cap to 2^22 (fuzz/fuzz_file.h, fuzz/README.md): a valid fax page
# of a few hundred bytes codes up to 2^28 pixels, which the instrumented build
# reads in over 20 s, while an accepted image of 2^22 pixels reads in about a
# second, a few with every target running. Harnesses that read from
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

# The targets of the build, then the readers asked for, each of which must be
# one of them.
targets=()
for bin in "$build"/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$(basename "$bin")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzz.sh: no fuzz targets (fuzz_<reader>) in $build" >&2
  exit 2
fi
for reader in $only; do
  if [[ " ${targets[*]} " != *" fuzz_$reader "* ]]; then
    echo "run_fuzz.sh: no fuzz target for reader '$reader' in $build (readers: ${targets[*]//fuzz_/})" >&2
    exit 2
  fi
done

# Where the stack of the finding in the log lies (see the comment at the
# top): prints "stack inside a library", "stack through our code" or "no
# stack".
finding_place() {
  awk -v root="$root/" '
    # A frame of our sources: a file under this tree with a line number.
    function oursource(f) {
      i = index(f, root)
      return i > 0 && substr(f, i) ~ /^[^ ()]*\.(c|cc|cpp|h|hpp):[0-9]+/
    }
    # Sanitizer, fuzzer and C/C++ runtime frames: by location (the runtime
    # libraries, the C library built with its sources), by a name reserved to
    # the implementation (_X..., __...), or by the name of a C library
    # function the sanitizers intercept inside the fuzz binary.
    function runtime(f) {
      if (oursource(f)) return 0
      if (f ~ /compiler-rt\/|\/lib\/clang\/|libclang_rt|\/libc\.so|\/libc-|\/libstdc\+\+\.so|\/libgcc_s\.so|\/libm\.so|\/ld-linux|\/libpthread/) return 1
      if (f ~ / (libio|stdio-common|string|csu|nptl|malloc|stdlib|sysdeps|posix|misc|signal|wcsmbs|locale)\/[^ ]*:[0-9]+/) return 1
      return f ~ / in (_[_A-Z]|fuzzer::|std::|operator (new|delete)|(main|malloc|calloc|realloc|free|posix_memalign|aligned_alloc|raise|abort|memcpy|memmove|memset|memcmp|strlen|strnlen|strcpy|strncpy|strcmp|strncmp|strchr|strrchr|strdup|strtol|strtoul|strtod|sscanf|v?s?n?printf|v?fprintf|fread|fwrite|fgets|fgetc|getc|fopen|fclose|fseek|ftell|qsort)[ (])/
    }
    # L: the library (a shared object outside this tree); P: ours, or a frame
    # that cannot be told (no module), counted as ours.
    function kind(f) {
      if (index(f, root) > 0) return "P"
      if (f ~ /\.so(\.[0-9]+)*[+):]/) return "L"
      return "P"
    }
    function close_stack() {
      if (!instack) return
      instack = 0
      if (!take) return
      nstacks++
      if (seq !~ /^L+P*$/) bad = 1
      take = leak
    }
    /ERROR: LeakSanitizer/ { if (!seen) { seen = 1; leak = 1; take = 1 } }
    /ERROR: |runtime error: / { if (!seen) { seen = 1; take = 1 } }
    /^ *#[0-9]+ / {
      if (!seen) next
      if (!instack) { instack = 1; seq = "" }
      if (!take) next
      if (!runtime($0)) seq = seq kind($0)
      next
    }
    { close_stack() }
    END {
      close_stack()
      print !(seen && nstacks > 0) ? "no stack" : bad ? "stack through our code" : "stack inside a library"
    }
  ' "$1"
}

# Exit status 0 when the log shows an allocation the sanitizer's allocator or
# libFuzzer's malloc limit refused (their own words only: the libraries print
# allocation failures of their own, which they handle).
allocation_failed() {
  grep -aqE 'Sanitizer failed to allocate|allocation-size-too-big|requested allocation size .* exceeds|malloc limit|out-of-memory \(malloc' "$1"
}

mkdir -p "$build/artifacts" "$build/corpus"
pids=()
names=()
for name in "${targets[@]}"; do
  bin="$build/$name"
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
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:quarantine_size_mb=64 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout="$time" -rss_limit_mb="$mem" -malloc_limit_mb="$mem" \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$reader-" \
    "$work" "${seeds[@]}" </dev/null >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  code=$?
  # A harness keeps the input at hand in files named after its process
  # (fuzz/fuzz_file.h), in $TMPDIR when that is set (else in shared memory,
  # or /tmp), and removes them on a normal exit; a target stopped by a
  # finding or a limit exits without that, and they would stay there.
  for tmp in ${TMPDIR:+"$TMPDIR"} /dev/shm /tmp; do
    rm -rf "$tmp/velix-fuzz-${pids[$i]}".* "$tmp/velix-fuzz-${pids[$i]}-dir"
  done
  place=
  if [ $code -eq 0 ] && ! allocation_failed "$build/${names[$i]}.log"; then
    result=ok
  else
    result=FAILED
    place=", $(finding_place "$build/${names[$i]}.log")"
    status=1
  fi
  runs=$(grep -a 'stat::number_of_executed_units' "$build/${names[$i]}.log" | awk '{print $2}')
  printf '%-24s %-7s %s executions%s\n' "${names[$i]}" "$result" "${runs:-?}" "$place"
  if [ "$result" != ok ]; then
    grep -a -m5 -E 'ERROR|WARNING|SUMMARY|Test unit written' "$build/${names[$i]}.log"
  fi
done
exit $status
