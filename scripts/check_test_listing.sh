#!/bin/sh
# Checks the listing of a test binary's tests (what CTest's test discovery
# runs before every run) and the names CTest registered from it:
#  - the listing makes no file: it evaluates every parameter table of the
#    binary, and a table that makes its inputs there (instead of in its
#    tests, tests/cpp/support/case_table.h) costs every process of the
#    binary their time and leaves its files behind when the listing is
#    killed at its time limit;
#  - every case of a parameter table is named in words, the same at every
#    build: a parameter that GoogleTest could only print as its raw bytes
#    ("16-byte object <...>", padding and pointers included) or as an
#    address ("0x55d2a3c4e7f0 ...") fails the check with the tests it names
#    (CTest puts a parameter's printed value in place of its case's index,
#    and a failure prints it): give its type a PrintTo in its own namespace
#    (or the suite a name generator);
#  - the tests of the binary that CTest registered (`ctest -N` of the build
#    tree) are exactly its listed tests under the names CTest is to give
#    them, whatever CMake configured the tree (scripts/ctest_names.sh): the
#    test's name, or for a case named by its index that index replaced by
#    the printed value, and a typed test's type after its name; none with a
#    '#' (a listing comment taken into the name, which no `ctest -R '...$'`
#    finds), none twice.
#
#   check_test_listing.sh CTEST BUILD_DIR PROGRAM [ARG...]
#
# PROGRAM with its arguments (env and its settings first, where the binary
# needs them) is run with --gtest_list_tests added, TMPDIR and TEST_TMPDIR
# pointing at a fresh folder of its own under TMPDIR whose time of last
# change is set back first: any file made and removed there moves it.
# CTEST lists the tests of the build tree BUILD_DIR; those of the binary are
# the ones whose command runs the last of PROGRAM's words with
# --gtest_filter.
set -u
ctest=$1
tree=$2
shift 2
for binary in "$@"; do :; done
folder=$(mktemp -d "${TMPDIR:-/tmp}/velix-listing-XXXXXX") || exit 2
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/tmp"
touch -t 200001010000 "$folder/tmp"
before=$(stat -c %y "$folder/tmp")
TMPDIR=$folder/tmp TEST_TMPDIR=$folder/tmp "$@" --gtest_list_tests >"$folder/listing" || {
  echo "cannot list the tests of $*" >&2
  exit 2
}
status=0
if [ "$(stat -c %y "$folder/tmp")" != "$before" ] || [ -n "$(ls -A "$folder/tmp")" ]; then
  echo "listing the tests of $* made files in TMPDIR: make a table's inputs in its tests"
  status=1
fi
# The names CTest is to give the listed tests, one a line.
awk '
  /^[^ ]/ {
    suite = $1
    sub(/\.$/, "", suite)
    typed = ""
    if (index($0, "# TypeParam = ")) {
      typed = "<" substr($0, index($0, "# TypeParam = ") + 14) ">"
      sub(/\/[^\/]*$/, "", suite)
    }
    next
  }
  /^  / {
    line = $0
    sub(/^  /, "", line)
    name = line
    sub(/  #.*/, "", name)
    if (index(line, "# GetParam() = ")) {
      value = substr(line, index(line, "# GetParam() = ") + 15)
      if (value ~ /-byte object </ || value ~ /0x[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]/) {
        print "raw bytes or an address in the name of " suite "." name ": " value > "/dev/stderr"
        bad = 1
      }
      if (name ~ /\/[0-9]+$/) sub(/[0-9]+$/, value, name)
    }
    print suite "." name typed
  }
  END { exit bad }
' "$folder/listing" >"$folder/expected" 2>"$folder/raw" || status=1
cat "$folder/raw"
if [ ! -s "$folder/expected" ]; then
  echo "no tests listed by $*"
  exit 1
fi
# The names CTest registered for the binary: `ctest -N -V` prints each
# test's command ("12: Test command: ...") before its name ("  Test  #12:
# name").
(cd "$tree" && "$ctest" -N -V) >"$folder/ctest" 2>&1 || {
  echo "ctest -N -V in $tree failed:"
  cat "$folder/ctest"
  exit 2
}
awk -v binary="$binary" '
  match($0, /^[0-9]+: Test command: /) {
    n = substr($0, 1, index($0, ":") - 1)
    cmd = substr($0, RLENGTH + 1)
    if (index(cmd, "\"" binary "\"") && index(cmd, "--gtest_filter=")) mine[n] = 1
    next
  }
  match($0, /^ *Test +#[0-9]+: /) {
    n = $0
    sub(/^ *Test +#/, "", n)
    sub(/:.*/, "", n)
    if (n in mine) print substr($0, RLENGTH + 1)
  }
' "$folder/ctest" >"$folder/registered"
awk '
  FILENAME == ARGV[1] { want[$0]++; next }
  {
    if (index($0, "#")) { print "a '"'#'"' in the CTest name of " $0; bad++ }
    if (got[$0]++ == 1) { print "two CTest tests named " $0; bad++ }
  }
  END {
    for (t in want) {
      if (want[t] > 1) { print "two tests to be named " t; bad++ }
      if (!(t in got)) { print "not registered in CTest as " t; bad++ }
    }
    for (t in got) if (!(t in want) && !index(t, "#")) { print "registered in CTest as " t ", no test of that name listed"; bad++ }
    if (bad) { print bad " test names to mend"; exit 1 }
  }
' "$folder/expected" "$folder/registered" || status=1
exit $status
