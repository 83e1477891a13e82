# Front door: `make` builds build/tambix; `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in every build the Makefile makes (a plain CMake build only shows them).
WERROR ?= -DTAMBIX_WERROR=ON

.PHONY: all build test demo clean reliability-report

all: build

# Configured again when the Makefile changes, so a build folder takes up new flags.
$(BUILD)/CMakeCache.txt: Makefile
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)
	touch $@

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	rm -rf $(BUILD)/demo
	$(BUILD)/tambix_demo_host $(BUILD)/demo
	cd $(BUILD)/demo && ../tambix P John Doe

# The README's reliability table: the reliability and fault tests log their figures, then the
# script writes every figure of the log into the README (fuzz figures reach the same log through
# the fuzz runs). Failing tests stop before the README is touched.
RELIABILITY_LOG ?= $(abspath $(BUILD))/reliability.log

reliability-report: build
	python3 tools/reliability_report.py --log $(RELIABILITY_LOG) --forget loads,faults
	for t in reliability faults; do \
	  (cd $(BUILD)/tests && TAMBIX_RELIABILITY_LOG=$(RELIABILITY_LOG) ./test_$$t) || exit 1; \
	done
	python3 tools/reliability_report.py --log $(RELIABILITY_LOG) --readme README.md

clean:
	rm -rf $(BUILD)

# Reliability: the test suite under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz
# targets (clang, libFuzzer) and clang-tidy, each in a build folder of its own.
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 20
FUZZ_CHECK_RUNS ?= 200000
FUZZ_LOG = $${TAMBIX_RELIABILITY_LOG:-$(abspath $(BUILD))/reliability.log}

.PHONY: sanitize fuzz-build fuzz fuzz-check tidy

sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBIX_SANITIZE=ON $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz-build:
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ $(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target for FUZZ_SECONDS from the committed seeds (fuzz/corpus/<target>).
fuzz: fuzz-build
	TAMBIX_RELIABILITY_LOG=$(FUZZ_LOG) fuzz/run_targets.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# CI: every target over its seeds, then a short bounded run.
fuzz-check: fuzz-build
	TAMBIX_RELIABILITY_LOG=$(FUZZ_LOG) fuzz/run_targets.sh $(FUZZ_BUILD) $(FUZZ_CHECK_SECONDS) $(FUZZ_CHECK_RUNS)

# clang-tidy over the program's sources with the committed .clang-tidy; any finding fails.
tidy: $(BUILD)/CMakeCache.txt
	ls src/*/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet 2>$(BUILD)/tidy.log || \
	  { grep -v 'warnings generated' $(BUILD)/tidy.log; exit 1; }

# `make bench`: the benchmarks (bench/) in a Release build of their own; prints the performance
# table and writes it into README.md. BENCH_WAITS=0 leaves out the two long waits (~1.5 min).
BENCH_BUILD ?= build-bench
BENCH_WAITS ?= 1
.PHONY: bench
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAMBIX_TESTS=OFF -DTAMBIX_BENCH=ON $(WERROR)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tambix tambix_bench
	python3 tools/bench_report.py --build $(BENCH_BUILD) $(if $(filter 0,$(BENCH_WAITS)),--no-waits)

# `make interop`: TAMBIX beside real file servers and nodes that the tests start and stop
# themselves (a private smbd on 127.0.0.1, bindfs FUSE mounts, a Win32 node under Wine, a DOS
# node under DOSBox); needs root, samba, python3-impacket, fuse3, bindfs, wine,
# gcc-mingw-w64-x86-64, dosbox and nasm, and skips with the reason what the machine cannot give.
# Not part of `make test`.
.PHONY: interop
interop: build
	/usr/bin/python3 tests/interop/interop_test.py --build $(BUILD)

# `make deb`: the Debian package, built as Debian builds it (debian/, dpkg-buildpackage -us -uc
# -b) from a copy of the source tree in $(DEB_BUILD)/tambix, because dpkg-buildpackage writes its
# results to the parent of the tree it builds: $(DEB_BUILD)/tambix_<version>_<architecture>.deb,
# the -dbgsym package, .buildinfo and .changes. The test suite runs in dh_auto_test unless
# DEB_BUILD_OPTIONS has nocheck. Install it with: apt install ./$(DEB_BUILD)/tambix_*.deb
DEB_BUILD ?= build-deb
.PHONY: deb
deb:
	rm -rf $(DEB_BUILD)
	mkdir -p $(DEB_BUILD)/tambix
	tar -cf - --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude=__pycache__ . | \
	  tar -xf - -C $(DEB_BUILD)/tambix
	cd $(DEB_BUILD)/tambix && DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" \
	  dpkg-buildpackage -us -uc -b
