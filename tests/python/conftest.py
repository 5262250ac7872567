"""Shared fixtures of the Python tests: synthetic particle images, a fresh
interpreter for the cases that could crash one, the time limit of every
test and the session's own temporary folder."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(body, timeout=300):
    """Runs body in a fresh interpreter with this folder's helpers importable;
    returns its standard output (the child must end with status 0). Cases
    that could crash the interpreter run here, so a crash fails only them."""
    code = "import sys\nsys.path.insert(0, %r)\n" % HERE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=HERE, env=env, timeout=timeout)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    return r.stdout


def load_demo():
    """examples/demo.py as a module (its main does not run)."""
    examples = os.path.join(HERE, "..", "..", "examples")
    sys.path.insert(0, examples)
    try:
        import demo
    finally:
        sys.path.remove(examples)
    return demo


def particle_pair(shape=(256, 256), shift=(2.3, -1.6), density=0.03, diameter=2.5, seed=1):
    """Two float32 images of Gaussian particles, the second displaced by
    shift = (dx, dy) pixels (dx along a row); rendered analytically, so the
    displacement is exact to the pixel integral."""
    rng = np.random.default_rng(seed)
    h, w = shape
    n = int(density * h * w)
    px = rng.uniform(-8, w + 8, n)
    py = rng.uniform(-8, h + 8, n)
    amp = rng.uniform(150, 250, n)
    sigma = diameter / 4.0

    def render(x0, y0):
        img = np.zeros(shape, np.float64)
        yy, xx = np.mgrid[0:h, 0:w]
        r = int(np.ceil(4 * sigma)) + 1
        for x, y, a in zip(x0, y0, amp):
            i0, i1 = max(int(y) - r, 0), min(int(y) + r + 1, h)
            j0, j1 = max(int(x) - r, 0), min(int(x) + r + 1, w)
            if i0 >= i1 or j0 >= j1:
                continue
            img[i0:i1, j0:j1] += a * np.exp(
                -((xx[i0:i1, j0:j1] - x) ** 2 + (yy[i0:i1, j0:j1] - y) ** 2) / (2 * sigma**2))
        return img.astype(np.float32)

    return render(px, py), render(px + shift[0], py + shift[1])


def band_limited_pair(shape=(256, 256), sigma=2.0, shift=(0.0, 0.0), seed=1):
    """Two float32 images of a periodic texture, white noise low-passed by a
    Gaussian of sigma px (mean 100, deviation 40 counts), the second moved by
    shift = (dx, dy) pixels exactly by the Fourier shift theorem. A sigma of
    2 px or more gives the broad correlation peaks of blurred images."""
    rng = np.random.default_rng(seed)
    h, w = shape
    ky, kx = np.fft.fftfreq(h)[:, None], np.fft.fftfreq(w)[None, :]
    spectrum = np.fft.fft2(rng.normal(size=shape)) * \
        np.exp(-2.0 * (np.pi * sigma) ** 2 * (kx ** 2 + ky ** 2))
    a = np.fft.ifft2(spectrum).real
    b = np.fft.ifft2(spectrum * np.exp(-2j * np.pi * (kx * shift[0] + ky * shift[1]))).real
    scale = 40.0 / a.std()
    return (100 + scale * a).astype(np.float32), (100 + scale * b).astype(np.float32)


@pytest.fixture(scope="session")
def shifted_pair():
    return particle_pair()


# ------------------------------------------------ without root's override
def drop_override():
    """Drops every capability of this process (root's override of the file
    modes among them) from all its sets, keeping its user and groups, as the
    C++ tests' children do: the modes then bind it as they bind an ordinary
    user, and it still reaches every folder the tests made, wherever TMPDIR
    points (a private one of mode 0700 included). Securebits keep an exec by
    uid 0 from giving them back. Raises OSError when they cannot be dropped."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_SECUREBITS, SECBIT_NOROOT, SECBIT_NOROOT_LOCKED = 28, 1, 2
    PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL = 47, 4
    libc.prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0)
    libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this process
    none = (ctypes.c_uint32 * 6)()  # effective, permitted, inheritable: twice 32 bits each
    import platform
    SYS_capset = {"x86_64": 126, "aarch64": 91}[platform.machine()]
    if libc.syscall(SYS_capset, header, none) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def without_override(call):
    """call() in a forked child without root's override (drop_override: the
    tests' own user, no capabilities); the text of the RuntimeError it
    raised, or what it returned."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            try:
                drop_override()
                try:
                    answer = "returned %r" % (call(),)
                except RuntimeError as e:
                    answer = str(e)
            except OSError as e:
                answer = "root's override could not be dropped (%s)" % e.strerror
            os.write(w, answer.encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        answer = f.read().decode()
    assert os.waitpid(pid, 0)[1] == 0
    return answer


# ------------------------------------------------------------ time limits
# Every test runs under a time limit, so that a hang fails the run with the
# test's name instead of holding `make test` and CI for ever. pytest-timeout
# (its `timeout` in pyproject.toml) fails a test that hangs in Python code and
# the run goes on. A hang inside the engine keeps the interpreter lock, and
# then no Python timer ever runs: a watchdog process, told when each test
# starts and ends, names the test and aborts the run once the limit and a
# grace have passed (the abort makes faulthandler print every thread's
# stack).
DEFAULT_LIMIT = 900.0  # seconds, when pytest-timeout is not installed
GRACE = 60.0  # seconds past the limit before the watchdog acts

WATCHDOG = r"""
import os, select, signal, sys, time
parent = int(sys.argv[1])
name, secs, deadline, pending = None, "0", None, b""
while True:
    wait = None if deadline is None else max(0.0, deadline - time.monotonic())
    if select.select([0], [], [], wait)[0]:
        chunk = os.read(0, 4096)
        if not chunk:
            break  # the run is over
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            secs, _, name = line.decode().partition(" ")
            deadline = time.monotonic() + float(secs) if float(secs) > 0 else None
    elif deadline is not None:
        sys.stderr.write("\n\nTimeout: %s ran longer than %s s; aborting the run\n" % (name, secs))
        sys.stderr.flush()
        os.kill(parent, signal.SIGABRT)
        time.sleep(10)
        os.kill(parent, signal.SIGKILL)
        break
"""


def _limit(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None and marker.args:
        return float(marker.args[0])
    try:
        return float(item.config.getini("timeout") or 0)
    except ValueError:  # pytest-timeout missing
        return DEFAULT_LIMIT


_watchdog = None


# ------------------------------------------------------------ temporary files
# Every temporary file and folder of the session goes into one folder made
# for it: tempfile's folder and TMPDIR (so the children the tests start, and
# the engine, use it too) and pytest's tmp_path, whose base is a folder in it
# unless --basetemp names one. A test that leaves anything there beside
# pytest's own folder fails the session, which names what was left; a
# session that passed removes the folder, one that failed keeps it to be
# looked at.
PYTEST_BASE = "pytest"
_session_tmp = None


def _open_session_tmp(config):
    global _session_tmp
    _session_tmp = tempfile.mkdtemp(prefix="velix-pytest-")
    # Some tests drop privileges in a child; it must reach the folders made here.
    os.chmod(_session_tmp, 0o755)
    os.environ["TMPDIR"] = _session_tmp
    tempfile.tempdir = _session_tmp
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(_session_tmp, PYTEST_BASE)


def pytest_sessionfinish(session, exitstatus):
    if _session_tmp is None:
        return
    left = sorted(n for n in os.listdir(_session_tmp) if n != PYTEST_BASE)
    if left:
        session.config._velix_tmp_left = left
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    session.config._velix_passed = session.exitstatus == pytest.ExitCode.OK


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    left = getattr(config, "_velix_tmp_left", None)
    if left:
        terminalreporter.write_line("Left in the session's temporary folder %s: %s"
                                    % (_session_tmp, ", ".join(left)), red=True)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    global _watchdog
    # Before pytest's own tmp_path set-up reads --basetemp.
    _open_session_tmp(config)
    _watchdog = subprocess.Popen([sys.executable, "-c", WATCHDOG, str(os.getpid())], stdin=subprocess.PIPE)


def pytest_unconfigure(config):
    if _watchdog is not None:
        _watchdog.stdin.close()
        _watchdog.wait()
    if _session_tmp is not None and getattr(config, "_velix_passed", False):
        shutil.rmtree(_session_tmp, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = _limit(item)
    if _watchdog is not None and limit > 0:
        _watchdog.stdin.write(b"%g %s\n" % (limit + GRACE, item.nodeid.encode()))
        _watchdog.stdin.flush()
    yield
    if _watchdog is not None and limit > 0:
        _watchdog.stdin.write(b"0 -\n")
        _watchdog.stdin.flush()
