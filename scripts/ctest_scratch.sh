#!/bin/sh
# The scratch folder of one CTest run of a build tree: every C++ test that
# CTest runs makes its temporary files and folders in it (TMPDIR points
# there), so that what a test killed at its time limit could not remove is
# removed at the end of the run all the same. CTest runs `make` as the
# setup of a fixture that every test requires, and `remove` as its cleanup,
# after the last of them; `run` starts each test (and the listing of each
# test binary) as the tests' launcher.
#
#   ctest_scratch.sh make ID     a fresh empty folder (what an interrupted
#                                run left there goes first)
#   ctest_scratch.sh remove ID   removes it; fails, naming them, when files
#                                or folders were left in it
#   ctest_scratch.sh run ID PROGRAM [ARG...]
#                                PROGRAM with TMPDIR (and TEST_TMPDIR, where
#                                GoogleTest looks first for its own files)
#                                set to the folder when it is there, else
#                                with both as they were
#
# The folder is ${TMPDIR:-/tmp}/velix-ctest-ID, ID naming the build tree:
# one CTest run of a build tree at a time (as CTest's own files in it
# expect), any number of build trees at once. It lies where TMPDIR says, as
# every other scratch file of the tests does, and is its user's alone (mode
# 0700): no test needs another user to reach it (a child that must not
# have root's override keeps the tests' user, support/blocked_file.h).
set -u
action=$1
root="${TMPDIR:-/tmp}/velix-ctest-$2"
shift 2
case $action in
make)
  rm -rf "$root" && mkdir -m 700 "$root"
  ;;
remove)
  [ -d "$root" ] || exit 0
  left=$(ls -A "$root")
  rm -rf "$root"
  if [ -n "$left" ]; then
    echo "tests of this run left these in their scratch folder $root (removed now):"
    echo "$left"
    exit 1
  fi
  ;;
run)
  if [ -d "$root" ]; then
    TMPDIR=$root
    TEST_TMPDIR=$root
    export TMPDIR TEST_TMPDIR
  fi
  exec "$@"
  ;;
*)
  echo "usage: $0 make|remove|run ID [PROGRAM ARG...]" >&2
  exit 2
  ;;
esac
