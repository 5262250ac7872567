#!/bin/sh
# Checks the listing of a test binary's tests (what CTest's test discovery
# runs before every run):
#  - it makes no file: the listing evaluates every parameter table of the
#    binary, and a table that makes its inputs there (instead of in its
#    tests, tests/cpp/support/case_table.h) costs every process of the
#    binary their time and leaves its files behind when the listing is
#    killed at its time limit;
#  - every case of a parameter table is named in words, the same at every
#    build, and no two tests share a name, as CTest names them
#    (gtest_discover_tests puts a parameter's printed value in place of its
#    case's index). A parameter that GoogleTest could only print as its raw
#    bytes ("16-byte object <...>", padding and pointers included) or as an
#    address ("0x55d2a3c4e7f0 ...") fails the check with the tests it names:
#    give its type a PrintTo in its own namespace (or the suite a name
#    generator). A failure then says which case failed, and a rebuild does
#    not rename the tests.
#
#   check_test_listing.sh PROGRAM [ARG...]
#
# PROGRAM with its arguments (env and its settings first, where the binary
# needs them) is run with --gtest_list_tests added, TMPDIR and TEST_TMPDIR
# pointing at a fresh folder of its own under TMPDIR whose time of last
# change is set back first: any file made and removed there moves it.
set -u
folder=$(mktemp -d "${TMPDIR:-/tmp}/velix-listing-XXXXXX") || exit 2
trap 'rm -rf "$folder"' EXIT
touch -t 200001010000 "$folder"
before=$(stat -c %y "$folder")
listing=$(TMPDIR=$folder TEST_TMPDIR=$folder "$@" --gtest_list_tests) || {
  echo "cannot list the tests of $*" >&2
  exit 2
}
status=0
if [ "$(stat -c %y "$folder")" != "$before" ] || [ -n "$(ls -A "$folder")" ]; then
  echo "listing the tests of $* made files in TMPDIR: make a table's inputs in its tests"
  status=1
fi
printf '%s\n' "$listing" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  / {
    line = $0
    sub(/^  /, "", line)
    name = line
    sub(/  #.*/, "", name)
    value = ""
    if (index(line, "# GetParam() = ")) {
      value = substr(line, index(line, "# GetParam() = ") + 15)
      if (value ~ /-byte object </ || value ~ /0x[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]/) {
        print "raw bytes or an address in the name of " suite name ": " value
        bad++
      }
      if (name ~ /\/[0-9]+$/) sub(/[0-9]+$/, value, name)
    }
    full = suite name
    if (seen[full]++) {
      print "two tests named " full
      bad++
    }
    count++
  }
  END {
    if (bad) { print bad " test names to mend"; exit 1 }
    if (!count) { print "no tests listed"; exit 1 }
  }
' || status=1
exit $status
