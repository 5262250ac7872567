#!/bin/sh
# Runs a test binary for CTest (its launcher, after ctest_scratch.sh) so that
# its tests get one CTest name whatever CMake configured the tree: the name
# GoogleTest gives the test, or for a case of a parameter table named by its
# index (no name generator) that index replaced by the parameter's printed
# value (its PrintTo), as CMake's test discovery does.
#
# Why: GoogleTest lists every case of a parameter table with a comment,
# "  Name/3  # GetParam() = half window 7x7", and CMake puts the value in
# place of the index. A newer CMake reads the parameter from the JSON file
# it asks for beside the listing, and leaves a name that is not an index as
# it is; Debian 12's CMake 3.25 reads the listing itself and, when the name
# is not an index, kept the whole line, comment and all, as the test's name
# ("Table/Suite.Case/InterpolatedValue_2D  # GetParam() = 4"), which no
# `ctest -R '...InterpolatedValue_2D$'` finds. The listing that CMake reads
# here drops the comment of those lines only; the tests themselves run as
# they are, and a failure still prints its parameter ("where GetParam() =").
# scripts/check_test_listing.sh checks the names CTest registered.
#
#   ctest_names.sh PROGRAM [ARG...]
#
# Without --gtest_list_tests among the arguments it is PROGRAM itself.
set -u
listing=0
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=1
done
[ $listing = 1 ] || exec "$@"
out=$("$@")
status=$?
printf '%s\n' "$out" | awk '
  /^  [^ ]/ && index($0, "  # GetParam() = ") {
    name = substr($0, 1, index($0, "  # GetParam() = ") - 1)
    if (name !~ /\/[0-9]+$/) { print name; next }
  }
  { print }
'
exit $status
