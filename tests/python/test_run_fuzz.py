"""The fuzz stage's verdicts (scripts/run_fuzz.sh), on a build folder of fake
targets: tiny scripts that print what libFuzzer prints for a finding and end
as it does, so that no compiler is needed. Every finding fails the run; the
report says where its stack lies."""
import os
import shutil
import stat
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "run_fuzz.sh")
SRC = ROOT + "/src/foundation/ReadImg.cpp"
HARNESS = ROOT + "/fuzz/fuzz_image_library.cpp"
RT = "/usr/lib/llvm-14/lib/clang/14.0.6/../../../../compiler-rt/lib"
LIBC = "(/lib/x86_64-linux-gnu/libc.so.6+0x3bf8f) (BuildId: 8e8f)"
FI = "(/lib/x86_64-linux-gnu/libfreeimage.so.3+0x3a2f1) (BuildId: 1c2d)"
TIFF = "(/lib/x86_64-linux-gnu/libtiff.so.6+0x1f0a2) (BuildId: 77aa)"


def stack(*frames):
    """Frame lines as the sanitizers print them, innermost first; each
    frame is (function, location)."""
    return "\n".join(f"    #{i} 0x55d{i:05x} in {fn} {loc}".replace(" in  ", " ")
                     for i, (fn, loc) in enumerate(frames))


ALARM = [("__sanitizer_print_stack_trace", RT + "/asan/asan_stack.cpp:87:3"),
         ("fuzzer::PrintStackTrace()", RT + "/fuzzer/FuzzerUtil.cpp:210:5"),
         ("fuzzer::Fuzzer::AlarmCallback()", RT + "/fuzzer/FuzzerLoop.cpp:301:5"),
         ("", LIBC)]
CALLERS = [("loadLibraryBitmap", SRC + ":650:16"),
           ("QVReadFreeImg", SRC + ":723:12"),
           ("LLVMFuzzerTestOneInput", HARNESS + ":17:7"),
           ("fuzzer::Fuzzer::ExecuteCallback(unsigned char const*, unsigned long)",
            RT + "/fuzzer/FuzzerLoop.cpp:611:15"),
           ("main", RT + "/fuzzer/FuzzerMain.cpp:20:10"),
           ("__libc_start_main", LIBC)]
IN_LIBRARY = [("FreeImage_Load", FI)]
IN_OURS = [("fillUInt16", SRC + ":790:9")]
MALLOC = [("malloc", RT + "/asan/asan_malloc_linux.cpp:69:3")]


def timeout(frames):
    return ("==4242== ERROR: libFuzzer: timeout after 10 seconds\n" + stack(*ALARM, *frames)
            + "\n\nSUMMARY: libFuzzer: timeout\n")


def leak(*stacks):
    body = "".join(f"\nDirect leak of 64 byte(s) in 1 object(s) allocated from:\n{stack(*s)}\n"
                   for s in stacks)
    return "==4242==ERROR: LeakSanitizer: detected memory leaks\n" + body + \
        "\nSUMMARY: AddressSanitizer: 128 byte(s) leaked in 2 allocation(s).\n"


OVERFLOW_IN_LIBRARY = (
    "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020 at pc 0x55d0\n"
    "READ of size 1 at 0x6020 thread T0\n" + stack(("", TIFF), *IN_LIBRARY, *CALLERS)
    + "\n\n0x6020 is located 0 bytes to the right of 4-byte region\nallocated by thread T0 here:\n"
    + stack(*MALLOC, ("newMatrix", SRC + ":40:3"), *CALLERS)
    + "\n\nSUMMARY: AddressSanitizer: heap-buffer-overflow\n")

def too_big(frames):
    """The sanitizer's report of a request beyond its allocator's reach."""
    return ("==4242==ERROR: AddressSanitizer: requested allocation size 0xffffffffe70afffc "
            "(0xffffffffe70b1000 after adjustments for alignment, red zones etc.) exceeds "
            "maximum supported size of 0x10000000000 (thread T0)\n" + stack(*MALLOC, *frames)
            + "\n\n==4242==HINT: if you don't care about these errors you may set "
            "allocator_may_return_null=1\nSUMMARY: AddressSanitizer: allocation-size-too-big\n"
            "==4242==ABORTING\n")


def over_malloc_limit(frames):
    """libFuzzer's report of a request over -malloc_limit_mb."""
    hook = [("__sanitizer_print_stack_trace", RT + "/asan/asan_stack.cpp:87:3"),
            ("fuzzer::PrintStackTrace()", RT + "/fuzzer/FuzzerUtil.cpp:210:5"),
            ("fuzzer::MallocHook(void const volatile*, unsigned long)",
             RT + "/fuzzer/FuzzerLoop.cpp:129:7"),
            ("__sanitizer::RunMallocHooks(void*, unsigned long)",
             RT + "/sanitizer_common/sanitizer_common.cpp:321:5")] + MALLOC
    return ("==4242== ERROR: libFuzzer: out-of-memory (malloc(4294967296))\n"
            "   To change the out-of-memory limit use -rss_limit_mb=<N>\n\n"
            + stack(*hook, *frames) + "\n\nSUMMARY: libFuzzer: out-of-memory\n")


# What the sanitizer's allocator printed for a failed request when it was
# allowed to return null: a line, no stack, and the target went on.
ALLOCATION_WARNING = "==4242==WARNING: AddressSanitizer failed to allocate 0xffffffffe70afffc bytes\n"

# A timeout as clang 14's libFuzzer printed it for a large PGM read by the
# library (the C library's frames carry its own source paths).
PRINTED = """    #0 0x55b78ad0c081 in __sanitizer_print_stack_trace ({root}/build/fuzz/fuzz_image_library+0x100081) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #1 0x55b78ac7e9d8 in fuzzer::PrintStackTrace() ({root}/build/fuzz/fuzz_image_library+0x729d8) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #2 0x55b78ac64219 in fuzzer::Fuzzer::AlarmCallback() ({root}/build/fuzz/fuzz_image_library+0x58219) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #3 0x7f372469d04f  (/lib/x86_64-linux-gnu/libc.so.6+0x3c04f) (BuildId: f87f3a7b85ecfce76226e7540bdc6dff59f799d7)
    #4 0x7f37246d735a in _IO_acquire_lock_fct libio/./libio/libioP.h:884:5
    #5 0x7f37246d735a in _IO_fread libio/./libio/iofread.c:37:3
    #6 0x55b78ac9a82f in fread ({root}/build/fuzz/fuzz_image_library+0x8e82f) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #7 0x7f3724976f5c  (/lib/x86_64-linux-gnu/libfreeimage.so.3+0x34f5c) (BuildId: 79139bf3fe439d825233abd94010b76845601143)
    #8 0x7f37249a096e  (/lib/x86_64-linux-gnu/libfreeimage.so.3+0x5e96e) (BuildId: 79139bf3fe439d825233abd94010b76845601143)
    #9 0x7f3724983cf6 in FreeImage_LoadFromHandle (/lib/x86_64-linux-gnu/libfreeimage.so.3+0x41cf6) (BuildId: 79139bf3fe439d825233abd94010b76845601143)
    #10 0x7f3724983da7 in FreeImage_Load (/lib/x86_64-linux-gnu/libfreeimage.so.3+0x41da7) (BuildId: 79139bf3fe439d825233abd94010b76845601143)
    #11 0x55b78ad481b5 in (anonymous namespace)::loadLibraryBitmap(char const*, std::unique_ptr<FIBITMAP, (anonymous namespace)::BitmapDeleter>*, long*, long*) {root}/build/fuzz/../../src/foundation/ReadImg.cpp:645:15
    #12 0x55b78ad43c0d in (anonymous namespace)::readLibrary(char const*, long*, long*, unsigned char***, unsigned short***, bool, bool, bool) {root}/build/fuzz/../../src/foundation/ReadImg.cpp:750:12
    #13 0x55b78ad438e0 in QVReadFreeImg(char const*, long*, long*, unsigned char***, unsigned short***) {root}/build/fuzz/../../src/foundation/ReadImg.cpp:877:10
    #14 0x55b78ad3f600 in LLVMFuzzerTestOneInput {root}/build/fuzz/../../fuzz/fuzz_image_library.cpp:17:7
    #15 0x55b78ac65693 in fuzzer::Fuzzer::ExecuteCallback(unsigned char const*, unsigned long) ({root}/build/fuzz/fuzz_image_library+0x59693) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #16 0x55b78ac4f69f in fuzzer::RunOneTest(fuzzer::Fuzzer*, char const*, unsigned long) ({root}/build/fuzz/fuzz_image_library+0x4369f) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #17 0x55b78ac553d6 in fuzzer::FuzzerDriver(int*, char***, int (*)(unsigned char const*, unsigned long)) ({root}/build/fuzz/fuzz_image_library+0x493d6) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #18 0x55b78ac7f212 in main ({root}/build/fuzz/fuzz_image_library+0x73212) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)
    #19 0x7f3724688249 in __libc_start_call_main csu/../sysdeps/nptl/libc_start_call_main.h:58:16
    #20 0x7f3724688304 in __libc_start_main csu/../csu/libc-start.c:360:3
    #21 0x55b78ac49d30 in _start ({root}/build/fuzz/fuzz_image_library+0x3dd30) (BuildId: d2901080f5fa54b807f3ec33014ef7c8d6d0f234)"""


def printed(library_frames=True):
    """PRINTED after its report line; without its library frames (#7 to #10)
    the read ends in one of our loops instead."""
    lines = PRINTED.format(root=ROOT).splitlines()
    if not library_frames:
        ours = f"    #7 0x55b78ad48a10 in fillUInt16 {ROOT}/build/fuzz/../../src/foundation/ReadImg.cpp:790:9"
        lines = lines[:7] + [ours] + lines[11:]
    return ("==19975== ERROR: libFuzzer: timeout after 1 seconds\n" + "\n".join(lines)
            + "\n\nSUMMARY: libFuzzer: timeout\n")


LIB, OURS, NONE = "stack inside a library", "stack through our code", "no stack"

CASES = {
    # name: (target, log, exit code, where the report says the stack lies; None: no finding)
    "library_timeout": ("image_library", timeout(IN_LIBRARY + CALLERS), 70, LIB),
    "library_timeout_as_printed": ("image_library", printed(), 70, LIB),
    "our_timeout_as_printed": ("image_library", printed(library_frames=False), 70, OURS),
    "library_overflow": ("image_library", OVERFLOW_IN_LIBRARY, 1, LIB),
    "library_leaks": ("image_library", leak(MALLOC + IN_LIBRARY + CALLERS,
                                            MALLOC + [("", TIFF)] + IN_LIBRARY + CALLERS), 1,
                      LIB),
    "our_timeout": ("image_library", timeout(IN_OURS + CALLERS), 70, OURS),
    # libtiff calls our error handler from inside the library; the finding
    # lies in the C library under it, or in the TIFF library again.
    "ours_under_the_c_library": ("image_library", timeout(
        [("vfprintf", LIBC), ("quietTiffError", SRC + ":470:3"), ("TIFFErrorExt", TIFF)]
        + IN_LIBRARY + CALLERS), 70, OURS),
    "ours_between_library_frames": ("image_library", timeout(
        [("TIFFFieldName", TIFF), ("quietTiffError", SRC + ":470:3"), ("TIFFErrorExt", TIFF)]
        + IN_LIBRARY + CALLERS), 70, OURS),
    "one_leak_ours": ("image_library", leak(MALLOC + IN_LIBRARY + CALLERS,
                                            MALLOC + [("newMatrix", SRC + ":40:3")] + CALLERS), 1,
                      OURS),
    "oom_without_stack": ("image_library",
                          "==4242== ERROR: libFuzzer: out-of-memory (used: 1100Mb; exceeds: "
                          "1024Mb)\nTo change the out-of-memory limit use -rss_limit_mb=<N>\n\n"
                          "SUMMARY: libFuzzer: out-of-memory\n", 71, NONE),
    "unsymbolized_ours": ("image_library", timeout(
        [("", f"({ROOT}/build/fuzz/fuzz_image_library+0x51a2f)")] + IN_LIBRARY + CALLERS), 70,
        OURS),
    "no_report": ("image_library", "Segmentation fault\n", 139, NONE),
    # Failed allocations: findings, placed by their stack like the rest.
    "library_allocation_too_big": ("image_library", too_big(IN_LIBRARY + CALLERS), 1, LIB),
    "our_allocation_too_big": ("image_library",
                               too_big([("newMatrix", SRC + ":40:3")] + CALLERS), 1, OURS),
    "library_over_malloc_limit": ("image_library", over_malloc_limit(IN_LIBRARY + CALLERS), 71,
                                  LIB),
    "our_over_malloc_limit": ("image_library",
                              over_malloc_limit([("newMatrix", SRC + ":40:3")] + CALLERS), 71,
                              OURS),
    # Every target's finding is placed, and fails, the same way.
    "allocation_too_big_other_target": ("tiff", too_big([("", TIFF)] + CALLERS), 1, LIB),
    # A warning line in a run that went on is a finding without a stack.
    "allocation_warning_only": ("image_library", ALLOCATION_WARNING, 0, NONE),
    "allocation_warning_only_other_target": ("tiff", ALLOCATION_WARNING, 0, NONE),
    # libtiff's own words for an allocation it refused and handled.
    "library_message_of_its_own": ("tiff", "TIFFReadDirectory: Failed to allocate memory for to "
                                   "read TIFF directory (0 elements of 12 bytes each).\n", 0, None),
    "other_target_in_library": ("tiff", timeout(IN_LIBRARY + CALLERS), 70, LIB),
    "clean": ("image_library", "", 0, None),
}


def fake_target(build, reader, log, code):
    path = os.path.join(build, "fuzz_" + reader)
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'EOF'\n" + log
                + "stat::number_of_executed_units: 1234\nEOF\nexit %d\n" % code)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run(build, *readers, env=None):
    return subprocess.run(["bash", SCRIPT, str(build), "1", *readers], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, **(env or {})))


@pytest.mark.parametrize("name", list(CASES))
def test_every_finding_fails_and_says_where_its_stack_lies(tmp_path, name):
    target, log, code, place = CASES[name]
    fake_target(tmp_path, target, log, code)
    fake_target(tmp_path, "b16", "", 0)
    # A setting that once let a finding inside the library pass no longer does.
    r = run(tmp_path, env={"FUZZ_LIBRARY_STRICT": "0"})
    lines = {ln.split()[0]: ln for ln in r.stdout.splitlines() if ln.startswith("fuzz_")}
    assert set(lines) == {"fuzz_" + target, "fuzz_b16"}, r.stdout + r.stderr
    assert lines["fuzz_b16"].split()[1:] == ["ok", "1234", "executions"], r.stdout
    verdict = lines["fuzz_" + target].split()
    if place is None:
        assert verdict[1:] == ["ok", "1234", "executions"], r.stdout + r.stderr
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert verdict[1] == "FAILED", r.stdout + r.stderr
        assert lines["fuzz_" + target].endswith("1234 executions, " + place), r.stdout
        assert r.returncode == 1, r.stdout + r.stderr


def test_failed_allocation_ends_the_target_with_its_stack(tmp_path):
    # The fake allocator does what the sanitizer's does with the options the
    # script gives: returns null with a warning line when it may, else
    # reports the request with its stack (here the library's) and aborts.
    # Only the second shows where the request was made.
    path = os.path.join(tmp_path, "fuzz_image_library")
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncase \":$ASAN_OPTIONS:\" in\n"
                "*:allocator_may_return_null=1:*) cat <<'EOF'\n" + ALLOCATION_WARNING
                + "EOF\nexit 0 ;;\nesac\ncat <<'EOF'\n" + too_big(IN_LIBRARY + CALLERS)
                + "EOF\nexit 1\n")
    os.chmod(path, 0o755)
    r = run(tmp_path)
    assert r.returncode == 1 and "FAILED" in r.stdout and LIB in r.stdout, r.stdout + r.stderr
    assert "allocation-size-too-big" in r.stdout, r.stdout + r.stderr


@pytest.mark.parametrize("readers, message", [
    ((), "no fuzz targets"),
    (("b16", "imagelibrary"), "no fuzz target for reader 'imagelibrary'"),
])
def test_nothing_to_run_fails(tmp_path, readers, message):
    if readers:
        fake_target(tmp_path, "b16", "", 0)
    else:
        (tmp_path / "fuzz_notes.txt").write_text("not a target")  # not executable
    r = run(tmp_path, *readers)
    assert r.returncode == 2 and message in r.stderr, r.stdout + r.stderr
    assert "executions" not in r.stdout


def test_readers_named_run_alone(tmp_path):
    fake_target(tmp_path, "b16", "", 0)
    fake_target(tmp_path, "fim", "==1==ERROR: AddressSanitizer: SEGV\n", 1)
    r = run(tmp_path, "b16")
    assert r.returncode == 0 and "fuzz_fim" not in r.stdout, r.stdout + r.stderr


# Where the harnesses keep their files (ScratchRoot(true) of
# tests/cpp/support/scratch_dir.h): in $TMPDIR when it is set and not empty,
# its final slashes dropped, else in shared memory, else in /tmp.
HARNESS_FOLDER = ('if [ -n "$TMPDIR" ]; then d=$(printf %s "$TMPDIR" | sed "s:/*$::"); '
                  'elif [ -w /dev/shm ]; then d=/dev/shm; else d=/tmp; fi\n')


@pytest.mark.parametrize("code", [0, 70])
@pytest.mark.parametrize("tmpdir", ["", "scratch", "scratch/"],
                         ids=["shared_memory", "tmpdir", "tmpdir_with_final_slash"])
def test_files_of_a_target_are_removed_however_it_ends(tmp_path, code, tmpdir):
    # A harness writes its input in names that carry its process number;
    # stopped by a finding (70: timeout), it cannot remove them itself.
    # Files of other processes stay.
    env = {"TMPDIR": str(tmp_path / tmpdir) if tmpdir else ""}
    if tmpdir:
        os.mkdir(tmp_path / "scratch", 0o700)
        folder = str(tmp_path / "scratch")
    else:
        folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp"
    path = os.path.join(tmp_path, "fuzz_vezo")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + HARNESS_FOLDER
                + "mkdir $d/velix-fuzz-$$-dir\n"
                "echo log > $d/velix-fuzz-$$-dir/gen.log\necho x > $d/velix-fuzz-$$.tif\n"
                "echo x > $d/velix-fuzz-$$.b16\n"
                "echo $$ > %s/pid\necho $d > %s/folder\nexit %d\n" % (tmp_path, tmp_path, code))
    os.chmod(path, 0o755)
    other = os.path.join(folder, "velix-fuzz-%d.tif" % os.getpid())
    with open(other, "w") as f:
        f.write("another run's input")
    left = []
    try:
        r = run(tmp_path, env=env)
        assert (tmp_path / "folder").read_text().strip() == folder, r.stdout + r.stderr
        pid = (tmp_path / "pid").read_text().strip()
        left = [os.path.join(folder, n) for n in os.listdir(folder)
                if n.startswith("velix-fuzz-%s." % pid) or n == "velix-fuzz-%s-dir" % pid]
        assert left == [], r.stdout + r.stderr
        assert os.path.exists(other)
        assert r.returncode == (0 if code == 0 else 1), r.stdout + r.stderr
    finally:
        os.remove(other)
        for p in left:
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
