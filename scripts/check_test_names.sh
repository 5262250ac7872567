#!/bin/sh
# Checks the names of a test binary's tests as CTest takes them from its
# listing (gtest_discover_tests puts a parameter's printed value in place
# of its case's index): every case of a parameter table must be named in
# words, the same at every build, and no two tests may share a name.
#
#   check_test_names.sh PROGRAM [ARG...]
#
# PROGRAM with its arguments (a launcher first, as CTest starts the binary)
# is run with --gtest_list_tests added. A parameter that GoogleTest could
# only print as its raw bytes ("16-byte object <...>", padding and pointers
# included) or as an address ("0x55d2a3c4e7f0 ...") fails the check with
# the tests it names: give its type a PrintTo in its own namespace (or the
# suite a name generator). A failure then says which case failed, and a
# rebuild does not rename the tests.
set -u
listing=$("$@" --gtest_list_tests) || {
  echo "cannot list the tests of $*" >&2
  exit 2
}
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
'
