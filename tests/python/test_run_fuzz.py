"""The fuzz stage's verdicts (scripts/run_fuzz.sh), on a build folder of fake
targets: tiny scripts that print what libFuzzer prints for a finding and end
as it does, so that no compiler is needed."""
import os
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

CASES = {
    # name: (target, log, exit code, expected verdict)
    "library_timeout": ("image_library", timeout(IN_LIBRARY + CALLERS), 70, "FOUND"),
    "library_overflow": ("image_library", OVERFLOW_IN_LIBRARY, 1, "FOUND"),
    "library_leaks": ("image_library", leak(MALLOC + IN_LIBRARY + CALLERS,
                                            MALLOC + [("", TIFF)] + IN_LIBRARY + CALLERS), 1,
                      "FOUND"),
    "our_timeout": ("image_library", timeout(IN_OURS + CALLERS), 70, "FAILED"),
    # libtiff calls our error handler from inside the library; the finding
    # lies in the C library under it, or in the TIFF library again.
    "ours_under_the_c_library": ("image_library", timeout(
        [("vfprintf", LIBC), ("quietTiffError", SRC + ":470:3"), ("TIFFErrorExt", TIFF)]
        + IN_LIBRARY + CALLERS), 70, "FAILED"),
    "ours_between_library_frames": ("image_library", timeout(
        [("TIFFFieldName", TIFF), ("quietTiffError", SRC + ":470:3"), ("TIFFErrorExt", TIFF)]
        + IN_LIBRARY + CALLERS), 70, "FAILED"),
    "one_leak_ours": ("image_library", leak(MALLOC + IN_LIBRARY + CALLERS,
                                            MALLOC + [("newMatrix", SRC + ":40:3")] + CALLERS), 1,
                      "FAILED"),
    "oom_without_stack": ("image_library",
                          "==4242== ERROR: libFuzzer: out-of-memory (used: 1100Mb; exceeds: "
                          "1024Mb)\nTo change the out-of-memory limit use -rss_limit_mb=<N>\n\n"
                          "SUMMARY: libFuzzer: out-of-memory\n", 71, "FAILED"),
    "unsymbolized_ours": ("image_library", timeout(
        [("", f"({ROOT}/build/fuzz/fuzz_image_library+0x51a2f)")] + IN_LIBRARY + CALLERS), 70,
        "FAILED"),
    "no_report": ("image_library", "Segmentation fault\n", 139, "FAILED"),
    "other_target_in_library": ("tiff", timeout(IN_LIBRARY + CALLERS), 70, "FAILED"),
    "clean": ("image_library", "", 0, "ok"),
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
def test_verdict_follows_the_stack(tmp_path, name):
    target, log, code, verdict = CASES[name]
    fake_target(tmp_path, target, log, code)
    fake_target(tmp_path, "b16", "", 0)
    r = run(tmp_path)
    lines = {ln.split()[0]: ln.split()[1] for ln in r.stdout.splitlines()
             if ln.startswith("fuzz_")}
    assert lines == {"fuzz_" + target: verdict, "fuzz_b16": "ok"}, r.stdout + r.stderr
    assert r.returncode == (1 if verdict == "FAILED" else 0), r.stdout + r.stderr
    assert "1234 executions" in r.stdout


def test_strict_fails_a_library_finding(tmp_path):
    fake_target(tmp_path, "image_library", timeout(IN_LIBRARY + CALLERS), 70)
    r = run(tmp_path, env={"FUZZ_LIBRARY_STRICT": "1"})
    assert r.returncode == 1 and "FAILED" in r.stdout, r.stdout + r.stderr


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
