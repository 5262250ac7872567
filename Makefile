# VeLIX-PIV: build, test and demo entry points.
#   make test   installs what is missing, builds, runs every C++ and Python test
#   make demo   installs what is missing, builds, runs the bundled example
#   make asan   C++ tests built with address and undefined-behaviour sanitizers
#   make bench  C++ benchmarks built in build/bench
#   make bench-busy   all threads against one thread with every core loaded
#   make bench-speed  PIV_Run against OpenPIV (installed for the benchmark only)
#   make bench-kdtree  kd-tree and merge-sort benchmark against cKDTree
#   make bench-tiff  the slowest TIFF files of at most 1 MB per coding (each
#               must be answered within 2 s on a quiet machine, or within
#               2 s and 40 ns a pixel when its pixels alone set its time),
#               two valid Deflate files of 35 and 42 MB timed beside them,
#               then the peak memory of reading large valid files (one
#               strip of 2^28 floats, narrow images in tiles of up to 512
#               MB) against what a read may hold, earlier builds' figures
#               beside them
#   make bench-tga  every kind of 4096 x 4096 TGA read by our decoder and by the
#               image library, side by side
#   make bench-netpbm  time and peak memory of the netpbm and PFM reads (one row
#               of 2^24 colour pixels among them), the build before's beside
#   make bench-reals  float and double TIFF and PFM reads (camera counts saved
#               as reals, a mean background of counts with fractions, a 0..1
#               image, a wide span); OLD_BENCH=<this benchmark
#               built in an older tree> reads the same files with both builds
#               in turn and prints old against new
#   make tsan-particles  thread sanitizer over the threaded sort and kd-tree tests
#   make asan-python  the Python tests against a module built with the same
#               sanitizers (the interpreter preloads their runtime)
#   make fuzz   libFuzzer harnesses of the file readers, FUZZ_TIME seconds each
#   make valgrind-readers  the image readers' seeds and a fixed set of their
#               mutants read by a plain build under valgrind (after make fuzz,
#               its grown corpora too)
# Every target that runs Python runs it from the virtual environment .venv of
# this checkout, which `deps` makes and fills: Debian's python3 is externally
# managed (pip refuses to install into it), and the module is built against
# the interpreter that runs it. The environment is made from Debian's own
# interpreter, whose headers (python3-dev) and venv module (python3-venv) the
# apt list below installs, rather than from whatever python3 comes first on
# the PATH (pyenv, conda): the build then needs nothing that `deps` did not
# install, and a user's PATH cannot change the interpreter CI proved.
BASE_PY ?= /usr/bin/python3
VENV    ?= .venv
VENV_BIN = $(abspath $(VENV))/bin
PY       = $(VENV_BIN)/python
# The module's configure lines: its interpreter and the SWIG pip put beside it.
PY_CMAKE = -DPython_EXECUTABLE=$(PY) -DSWIG_EXECUTABLE=$(VENV_BIN)/swig
BUILD   ?= build/release
ASAN    ?= build/asan
ASANPY  ?= build/asan-python
FUZZ    ?= build/fuzz
# Seconds each fuzz target runs (all targets run at the same time).
FUZZ_TIME ?= 60
# clang's fuzzer and sanitizer runtimes are only a recommendation of clang.
FUZZ_APT = clang libomp-dev libclang-rt-14-dev
JOBS    ?= $(shell nproc)
# valgrind with the rest: its memcheck.h must be there when the first build
# (make test) compiles replay_readers, which then names each file valgrind
# reports on; installed later, the build would not see it (ninja does not
# rebuild for a header that appeared).
APT_PKGS = build-essential cmake python3-dev python3-venv libfftw3-dev libfreeimage-dev libjpeg-dev libtiff-dev libgtest-dev ccache ninja-build valgrind
# The test and build packages only; the benchmarks' and the demo's own go in
# with their targets.
PY_PKGS  = numpy pytest pytest-timeout swig scikit-build-core
CMAKE_GEN = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
LAUNCHER  = $(shell command -v ccache >/dev/null 2>&1 && echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache")

.PHONY: sysdeps deps build test ctest pytest asan asan-python fuzz valgrind-readers tsan-particles demo bench bench-busy bench-speed bench-kdtree bench-tiff bench-tga bench-netpbm bench-reals install clean

# Installs those of the apt packages $(1) that are missing.
define apt_install
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; fi
endef

# System packages (apt), only those missing.
sysdeps:
	$(call apt_install,$(APT_PKGS))

# The virtual environment, made again (--clear) when its interpreter or pip no
# longer runs (a half-made one, or its base interpreter gone), then the Python
# packages it lacks.
deps: sysdeps
	@$(PY) -m pip --version >/dev/null 2>&1 || { echo "creating $(VENV) from $(BASE_PY)"; $(BASE_PY) -m venv --clear $(VENV); }
	@$(PY) scripts/pip_missing.py $(PY_PKGS) | xargs -r $(PY) -m pip install -q

RELEASE_CMAKE = cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release $(PY_CMAKE)

build: deps
	$(RELEASE_CMAKE)
	cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) -m pytest -q tests/python

test: ctest pytest

asan: deps
	cmake -S . -B $(ASAN) --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELIX_SANITIZE=ON -DVELIX_PYTHON=OFF -DPython_EXECUTABLE=$(PY)
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The interpreter is not built with the sanitizers: their runtime (and the C++
# library it intercepts) is preloaded, Python's own allocator is bypassed so
# that every object lives in sanitized memory, and leak detection stays off
# (the interpreter keeps its objects at exit). Child processes started by the
# tests inherit all of it.
asan-python: deps
	cmake -S . -B $(ASANPY) --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELIX_SANITIZE=ON -DVELIX_TESTS=OFF -DVELIX_PY_BRIDGE=OFF $(PY_CMAKE)
	cmake --build $(ASANPY) -j $(JOBS) --target _VeLIX_PIV
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=$(CURDIR)/$(ASANPY)/python $(PY) -m pytest -q tests/python

fuzz: sysdeps
	$(call apt_install,$(FUZZ_APT))
	cmake -S . -B $(FUZZ) --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELIX_SANITIZE=ON -DVELIX_FUZZ=ON -DVELIX_TESTS=OFF -DVELIX_PYTHON=OFF -DVELIX_PY_BRIDGE=OFF
	cmake --build $(FUZZ) -j $(JOBS)
	scripts/run_fuzz.sh $(FUZZ) $(FUZZ_TIME)

# The image readers' fuzz inputs read again, as their two harnesses read them
# (fuzz/replay_readers.cpp), by the release build's replay_readers under
# valgrind, in one process: the seeds each followed by a fixed set of its
# mutants (header fields at their extremes, cuts, broken metadata segments:
# fuzz/mutants.h; 186,644 of the 280 seeds, some 7 minutes of CPU), so that
# the check does not depend on what one fuzz run happened to grow, and the corpora a
# fuzz run grew in $(FUZZ)/corpus when there are some, and the image
# fixtures of the tests (TGA, PCX, netpbm, JPEG metadata, fax and other TIFF). The sanitizers of the
# fuzz build do not see a branch on memory nothing wrote, in our code or in
# the image library; valgrind does, and any report of it fails the target
# (the log names each file, or seed and mutation, after which it counted
# errors, or that crashed it).
valgrind-readers: deps
	$(RELEASE_CMAKE)
	cmake --build $(BUILD) -j $(JOBS) --target replay_readers
	valgrind -q --error-exitcode=1 --track-origins=yes --num-callers=30 $(BUILD)/replay_readers \
	  --image_library --mutants fuzz/corpus/image_library --image_library $(wildcard $(FUZZ)/corpus/image_library) \
	    tests/data/tga tests/data/pcx tests/data/pnm tests/data/jpeg-metadata \
	  --tiff --mutants fuzz/corpus/tiff --tiff $(wildcard $(FUZZ)/corpus/tiff) tests/data/tiff-fax tests/data/tiff

# Thread sanitizer over the threaded sort and kd-tree tests (POSIX threads;
# the OpenMP runtime is not instrumented, so the pairing tests stay out).
tsan-particles: sysdeps
	cmake -S . -B build/tsan --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DVELIX_PYTHON=OFF -DVELIX_PY_BRIDGE=OFF
	cmake --build build/tsan -j $(JOBS) --target test_particles
	TSAN_OPTIONS=halt_on_error=1 build/tsan/test_particles --gtest_filter='*PMergeSort*:QSortR*:*KdTree*'

bench: deps
	@$(PY) scripts/pip_missing.py scipy opencv-python-headless | xargs -r $(PY) -m pip install -q
	cmake -S . -B build/bench --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVELIX_BENCH=ON -DVELIX_TESTS=ON -DVELIX_PYTHON=OFF -DPython_EXECUTABLE=$(PY)
	cmake --build build/bench -j $(JOBS)

bench-busy: build
	cmake -S . -B build/bench --log-level=WARNING $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVELIX_BENCH=ON -DVELIX_TESTS=ON -DVELIX_PYTHON=OFF -DPython_EXECUTABLE=$(PY)
	cmake --build build/bench -j $(JOBS) --target bench_particles
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) bench/busy_machine.py --particles-bench build/bench/bench_particles

bench-speed: build
	@$(PY) scripts/pip_missing.py openpiv | xargs -r $(PY) -m pip install -q
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) bench/speed_vs_openpiv.py
# kd-tree and merge sort on 10^6 / 10^7 points against scipy's cKDTree and
# std::sort (several seconds on every core: never part of the tests).
bench-kdtree: bench
	$(PY) bench/bench_kdtree.py build/bench

bench-tiff: bench
	build/bench/bench_tiff_worst 2
	build/bench/bench_tiff_memory

bench-tga: bench
	build/bench/bench_tga_read

bench-netpbm: bench
	build/bench/bench_netpbm

bench-reals: bench
	$(if $(OLD_BENCH),bench/compare_real_reads.sh $(OLD_BENCH) build/bench/bench_real_reads,build/bench/bench_real_reads)

# pip install of the package (scikit-build-core drives the same CMakeLists).
install: deps
	PATH="$(VENV_BIN):$$PATH" $(PY) -m pip install --no-build-isolation .

demo: build
	@$(PY) scripts/pip_missing.py matplotlib | xargs -r $(PY) -m pip install -q
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) examples/demo.py $(CURDIR)/build/demo

clean:
	rm -rf build
