"""The names CTest gives the C++ tests: scripts/ctest_names.sh, the launcher
through which CMake's test discovery lists a test binary, run under the
discovery script of the CMake that CI uses (Debian's 3.25, and a newer one
where the machine has it) on a fake binary's listing; and the verdicts of
scripts/check_test_listing.sh on the names a fake ctest reports registered.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAMES = os.path.join(ROOT, "scripts", "ctest_names.sh")
CHECK = os.path.join(ROOT, "scripts", "check_test_listing.sh")

# A listing as GoogleTest prints it: (suite line, [(test, value or None)]),
# with the type of a typed suite in its line; and the CTest name each test
# must get, whatever CMake configured the tree.
LISTING = [
    ("Plain.", [("Works", None)]),
    ("Table/Interp.", [("InterpolatedValue_2D", "4"), ("Edge_1", "-1")]),
    # Named by its index: the printed value takes the index's place.
    ("Sizes/Window.", [("Side/0", "half window 7x7 side 9"), ("Side/1", "12")]),
    ("Empty/Printed.", [("NothingPrinted", "")]),
    ("Reals/0.  # TypeParam = float", [("Converges", None)]),
]
EXPECTED = [
    "Plain.Works",
    "Table/Interp.InterpolatedValue_2D", "Table/Interp.Edge_1",
    "Sizes/Window.Side/half window 7x7 side 9", "Sizes/Window.Side/12",
    "Empty/Printed.NothingPrinted",
    "Reals.Converges<float>",
]


def listing_text(listing=LISTING):
    out = []
    for suite, tests in listing:
        out.append(suite)
        for name, value in tests:
            out.append("  " + name + ("" if value is None else "  # GetParam() = " + value))
    return "\n".join(out) + "\n"


def listing_json(listing=LISTING):
    """What GoogleTest writes with --gtest_output=json beside a listing."""
    suites = []
    for suite, tests in listing:
        name, _, typ = suite.partition("  # TypeParam = ")
        cases = []
        for test, value in tests:
            case = {"name": test, "file": "t.cpp", "line": 1}
            if value is not None:
                case["value_param"] = value
            if typ:
                case["type_param"] = typ
            cases.append(case)
        suites.append({"name": name.rstrip("."), "tests": len(cases), "testsuite": cases})
    return {"tests": sum(s["tests"] for s in suites), "name": "AllTests", "testsuites": suites}


def fake_binary(folder, listing=LISTING, extra=""):
    """A test binary that lists `listing` (and writes its JSON where asked),
    running `extra` first."""
    (folder / "listing.txt").write_text(listing_text(listing))
    (folder / "listing.json").write_text(json.dumps(listing_json(listing)))
    path = folder / "test_fake"
    path.write_text("#!/bin/sh\n" + extra + "for a in \"$@\"; do case $a in\n"
                    "  --gtest_output=json:*) cp %s/listing.json \"${a#--gtest_output=json:}\" ;;\n"
                    "esac; done\ncat %s/listing.txt\n" % (folder, folder))
    path.chmod(0o755)
    return str(path)


def cmakes():
    """(cmake program, its GoogleTestAddTests.cmake) of Debian's CMake and of
    the first cmake on the PATH when that is another one."""
    found = []
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "root.cmake")
        with open(script, "w") as f:
            f.write('message("${CMAKE_ROOT}")\n')
        for prog in ("/usr/bin/cmake", shutil.which("cmake")):
            if not prog or not os.path.exists(prog) or any(
                    os.path.samefile(prog, p) for p, _ in found):
                continue
            r = subprocess.run([prog, "-P", script], capture_output=True, text=True, cwd=folder)
            module = os.path.join(r.stderr.strip(), "Modules", "GoogleTestAddTests.cmake")
            if r.returncode == 0 and os.path.isfile(module):
                found.append((prog, module))
    return found


CMAKES = cmakes()


def bracketed(value):
    """A value as arguments of a CMake call: a list one argument an item."""
    items = value if isinstance(value, list) else [value]
    return " ".join(f"[==[{v}]==]" for v in items)


def discover(cmake, module, folder, binary, executor):
    """The CTest names that module's discovery gives binary run through
    executor, as CTest's include file of a PRE_TEST discovery calls it."""
    ctest_file = folder / "tests.cmake"
    args = {
        "TEST_EXECUTABLE": binary, "TEST_EXECUTOR": executor,
        "TEST_WORKING_DIR": str(folder), "TEST_EXTRA_ARGS": "", "TEST_PROPERTIES": "",
        "TEST_PREFIX": "", "TEST_SUFFIX": "", "TEST_FILTER": "", "NO_PRETTY_TYPES": "FALSE",
        "NO_PRETTY_VALUES": "FALSE", "TEST_LIST": "fake_TESTS", "CTEST_FILE": str(ctest_file),
        "TEST_DISCOVERY_TIMEOUT": "60", "TEST_XML_OUTPUT_DIR": "",
    }
    if "TEST_JSON_OUTPUT_DIR" in open(module).read():
        args.update(TEST_TARGET="test_fake", TEST_JSON_OUTPUT_DIR=str(folder))
    script = folder / "discover.cmake"
    # The module as CTest includes it: an older one runs itself in script
    # mode unless told it is not the script.
    script.write_text('set(CMAKE_SCRIPT_MODE_FILE "")\ninclude("%s")\n'
                      'gtest_discover_tests_impl(\n%s)\n' % (
                          module, "".join(f"  {k} {bracketed(v)}\n" for k, v in args.items())))
    r = subprocess.run([cmake, "-P", str(script)], capture_output=True, text=True, cwd=folder)
    assert r.returncode == 0, r.stdout + r.stderr
    # add_test([=[name]=] ...) with as many '=' as the name needs.
    return re.findall(r"add_test\(\s*\[(=+)\[(.*?)\]\1\]", ctest_file.read_text())


@pytest.mark.skipif(not CMAKES, reason="no CMake with its GoogleTest module")
@pytest.mark.parametrize("cmake, module", CMAKES, ids=[os.path.basename(os.path.dirname(
    os.path.dirname(m))) for _, m in CMAKES])
def test_every_cmake_names_the_tests_alike_through_the_launcher(tmp_path, cmake, module):
    binary = fake_binary(tmp_path)
    names = [n for _, n in discover(cmake, module, tmp_path, binary, ["/bin/sh", NAMES])]
    assert names == EXPECTED


@pytest.mark.skipif(not os.path.isfile("/usr/share/cmake-3.25/Modules/GoogleTestAddTests.cmake"),
                    reason="Debian's CMake 3.25 is not installed")
def test_without_the_launcher_cmake_3_25_takes_the_listing_comment_into_the_names(tmp_path):
    """Why the launcher is there: the fault it mends, shown on the CMake CI
    uses."""
    binary = fake_binary(tmp_path)
    names = [n for _, n in discover("/usr/bin/cmake",
                                    "/usr/share/cmake-3.25/Modules/GoogleTestAddTests.cmake",
                                    tmp_path, binary, [])]
    assert "Table/Interp.InterpolatedValue_2D  # GetParam() = 4" in names
    assert "Sizes/Window.Side/half window 7x7 side 9" in names


@pytest.mark.parametrize("args, status", [
    (["--gtest_filter=Plain.Works"], 0),
    (["--gtest_filter=Plain.Works"], 3),
    ([], 1),
])
def test_a_test_run_is_the_binary_itself(tmp_path, args, status):
    """Without --gtest_list_tests the launcher is the program: its arguments,
    output and exit status untouched (a failure still prints GetParam())."""
    prog = tmp_path / "prog"
    prog.write_text('#!/bin/sh\nprintf "%%s|" "$@"\necho "  Table/Interp.X/Name  '
                    '# GetParam() = 4"\nexit %d\n' % status)
    prog.chmod(0o755)
    r = subprocess.run(["sh", NAMES, str(prog), *args, "two words"], capture_output=True,
                       text=True)
    assert r.returncode == status
    assert r.stdout == "|".join(args + ["two words"]) + "|  Table/Interp.X/Name  # GetParam() = 4\n"


def test_a_listing_that_fails_fails_through_the_launcher(tmp_path):
    prog = tmp_path / "prog"
    prog.write_text("#!/bin/sh\necho 'Plain.'\necho '  Works'\nexit 1\n")
    prog.chmod(0o755)
    r = subprocess.run(["sh", NAMES, str(prog), "--gtest_list_tests"], capture_output=True,
                       text=True)
    assert r.returncode == 1 and r.stdout == "Plain.\n  Works\n"


# ---------------------------------------------------------------- the check

def ctest_output(binary, names, other="/elsewhere/test_other"):
    """What `ctest -N -V` prints for tests of binary named names, one test
    of another binary and the listing check among them (neither is one of
    binary's tests)."""
    out = ["UpdateCTestConfiguration  from :/b/DartConfiguration.tcl", "Test project /b",
           "Constructing a list of tests", ""]
    entries = [(name, f'/usr/bin/sh "/s/ctest_scratch.sh" "run" "id" "/usr/bin/sh" '
                      f'"/s/ctest_names.sh" "{binary}" "--gtest_filter=x" '
                      f'"--gtest_also_run_disabled_tests"') for name in names]
    entries += [("Other.Test", f'"{other}" "--gtest_filter=Other.Test"'),
                ("TestListing.fake", f'/usr/bin/sh "/s/check_test_listing.sh" "{binary}"')]
    for k, (name, cmd) in enumerate(entries, start=1):
        out += [f"{k}: Test command: {cmd}", f"{k}: Working Directory: /b",
                f"  Test #{k}: {name}", ""]
    return "\n".join(out) + f"\nTotal Tests: {len(entries)}\n"


def fake_ctest(folder, text):
    (folder / "ctest.txt").write_text(text)
    path = folder / "ctest"
    path.write_text('#!/bin/sh\n[ "$*" = "-N -V" ] || exit 9\ncat %s/ctest.txt\n' % folder)
    path.chmod(0o755)
    return str(path)


RAW = [("Raw/Bytes.", [("Case/0", "16-byte object <01-00 00-00 00-00 00-00 A0-3F 5D-55 "
                                   "00-00 00-00>")])]
ADDRESS = [("Raw/Pointer.", [("Case/0", "0x55d2a3c4e7f0 pointing to \"x\"")])]

CHECKS = {
    # name: (listing, names CTest registered, extra shell run by the binary
    #        while listing, message of the failure or None)
    "as_expected": (LISTING, EXPECTED, "", None),
    "listing_comment_in_a_name": (
        LISTING, EXPECTED[:1] + ["Table/Interp.InterpolatedValue_2D  # GetParam() = 4"]
        + EXPECTED[2:], "", "a '#' in the CTest name of Table/Interp.InterpolatedValue_2D  #"),
    "index_left_in_a_name": (
        LISTING, [n.replace("half window 7x7 side 9", "0") for n in EXPECTED], "",
        "not registered in CTest as Sizes/Window.Side/half window 7x7 side 9"),
    "a_test_not_registered": (LISTING, EXPECTED[:-1], "",
                              "not registered in CTest as Reals.Converges<float>"),
    "a_name_twice": (LISTING, EXPECTED + EXPECTED[1:2], "",
                     "two CTest tests named Table/Interp.InterpolatedValue_2D"),
    "two_values_printed_alike": (
        [("Sizes/Window.", [("Side/0", "7"), ("Side/1", "7")])],
        ["Sizes/Window.Side/7", "Sizes/Window.Side/7"], "", "two tests to be named Sizes/Window.Side/7"),
    "raw_bytes": (RAW, ["Raw/Bytes.Case/16-byte object <01-00 00-00 00-00 00-00 A0-3F 5D-55 "
                        "00-00 00-00>"], "", "raw bytes or an address in the name of Raw/Bytes.Case/0"),
    "an_address": (ADDRESS, ['Raw/Pointer.Case/0x55d2a3c4e7f0 pointing to "x"'], "",
                   "raw bytes or an address in the name of Raw/Pointer.Case/0"),
    "listing_makes_a_file": (LISTING, EXPECTED, 'touch "$TMPDIR/made"\n',
                             "made files in TMPDIR"),
    "listing_makes_and_removes_a_file": (LISTING, EXPECTED,
                                         'touch "$TMPDIR/made"; rm "$TMPDIR/made"\n',
                                         "made files in TMPDIR"),
    "nothing_listed": ([], [], "", "no tests listed"),
}


@pytest.mark.parametrize("name", list(CHECKS))
def test_listing_check_verdicts(tmp_path, name):
    listing, registered, extra, message = CHECKS[name]
    binary = fake_binary(tmp_path, listing, extra)
    ctest = fake_ctest(tmp_path, ctest_output(binary, registered))
    r = subprocess.run(["sh", CHECK, ctest, str(tmp_path), binary], capture_output=True,
                       text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    if message is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert message in r.stdout + r.stderr
    # The check leaves nothing behind in TMPDIR.
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["ctest", "ctest.txt", "listing.txt", "listing.json", "test_fake"])


def test_listing_check_fails_when_ctest_cannot_list(tmp_path):
    binary = fake_binary(tmp_path)
    r = subprocess.run(["sh", CHECK, str(tmp_path / "no-ctest"), str(tmp_path), binary],
                       capture_output=True, text=True, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert r.returncode == 2, r.stdout + r.stderr


# ---------------------------------------------------------------- time limits

def build_tree():
    """The CMake build tree of the module under test, with its ctest and the
    C++ tests' time limit, or None when the module was not built by CMake
    with its tests here (an installed module, a tree without tests)."""
    import VeLIX_PIV
    tree = os.path.dirname(os.path.dirname(os.path.abspath(VeLIX_PIV.__file__)))
    try:
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", f.read(), re.M))
    except OSError:
        return None
    if cache.get("VELIX_TESTS", "ON").upper() in ("OFF", "0", "FALSE", "NO"):
        return None
    ctest = os.path.join(os.path.dirname(cache["CMAKE_COMMAND"]), "ctest")
    return tree, ctest, float(cache["VELIX_TEST_TIMEOUT"])


def test_every_ctest_entry_has_a_time_limit():
    """The README: every C++ test runs under the CTest time limit
    (VELIX_TEST_TIMEOUT), the listing checks under a shorter one; a hang
    then fails with the test's name instead of holding the run."""
    found = build_tree()
    if found is None:
        pytest.skip("the module was not built in a CMake tree with its C++ tests")
    tree, ctest, limit = found
    r = subprocess.run([ctest, "--show-only=json-v1"], capture_output=True, text=True, cwd=tree)
    assert r.returncode == 0, r.stderr
    tests = json.loads(r.stdout)["tests"]
    assert len(tests) > 100
    limits = {t["name"]: next((p["value"] for p in t.get("properties", [])
                               if p["name"] == "TIMEOUT"), None) for t in tests}
    assert [n for n, s in limits.items() if s is None] == []
    assert {n: s for n, s in limits.items() if s > limit} == {}
    for name in ("ReplayReaders.ReadsTheSeedCorpora", "ReplayReaders.MissingPathFails",
                 "TestScratch.Make", "TestScratch.Remove"):
        assert limits.get(name) == limit, name
    assert {s for n, s in limits.items() if n.startswith("TestListing.")} == {120}
