# Front door: `make` builds build/tambix; `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in every build the Makefile makes (a plain CMake build only shows them).
WERROR ?= -DTAMBIX_WERROR=ON
# The Debian packages `make demo` and `make test` need (tools/need_packages.sh installs them as
# root, or says how).
DEMO_PACKAGES = cmake g++
TEST_PACKAGES = $(DEMO_PACKAGES) libgtest-dev libgmock-dev
# And those of the other targets that need more than the build: the Debian package's build
# (debian/control's Build-Depends and the tools that run them), the fuzz targets (clang's
# libFuzzer), the benchmarks (Google Benchmark, the report's python3) and the peers of
# `make interop`.
DEB_PACKAGES = $(TEST_PACKAGES) dpkg-dev debhelper gzip
FUZZ_PACKAGES = cmake clang
BENCH_PACKAGES = $(DEMO_PACKAGES) libbenchmark-dev python3
INTEROP_PACKAGES = $(DEMO_PACKAGES) python3 samba python3-impacket nfs-ganesha nfs-ganesha-vfs \
  libnfs-dev fuse3 bindfs wine gcc-mingw-w64-x86-64 dosbox nasm

.PHONY: all build test demo clean reliability-report FORCE

all: build

# The build folder is configured again when the Makefile or the configure line changed, so an
# existing folder takes up new CMAKE_FLAGS (a flag left out later keeps its cached value, as in
# CMake itself). The line is kept in $(BUILD)/configure-args.
CONFIGURE_ARGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)
$(BUILD)/configure-args: FORCE
	@mkdir -p $(BUILD)
	@echo '$(CONFIGURE_ARGS)' | cmp -s - $@ || echo '$(CONFIGURE_ARGS)' > $@
$(BUILD)/CMakeCache.txt: Makefile $(BUILD)/configure-args
	cmake -S . -B $(BUILD) $(CONFIGURE_ARGS)
	touch $@

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# A folder configured before GoogleTest was installed is configured again with the tests. ctest's
# summary lists the tests that skipped (those that need root, when not run as root); their
# reasons follow, from ctest's log.
SKIP_REASONS = awk '/^\[ RUN      \] /{name=$$4} \
  reason{if (!shown++) print "Skipped, and why:"; \
    sub(/^\[  SKIPPED \].*/, "(no reason given)"); print "  " name ": " $$0; reason=0} \
  /: Skipped$$/{reason=1}' Testing/Temporary/LastTest.log
test: FORCE
	tools/need_packages.sh $(TEST_PACKAGES)
	$(MAKE) --no-print-directory build
	@[ -f $(BUILD)/tests/CTestTestfile.cmake ] || \
	  { cmake -S . -B $(BUILD) -DTAMBIX_TESTS=ON && cmake --build $(BUILD) -j $(JOBS); }
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; $(SKIP_REASONS); exit $$status; }

# Only the program and the host writer's sample host: no GoogleTest needed.
demo: FORCE
	tools/need_packages.sh $(DEMO_PACKAGES)
	$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tambix tambix_demo_host
	rm -rf $(BUILD)/demo
	$(BUILD)/tambix_demo_host $(BUILD)/demo
	cd $(BUILD)/demo && ../tambix P John Doe

# The reliability table: the reliability and fault tests log their figures, then the script
# writes every figure of the log into $(BUILD)/reliability.md (fuzz figures reach the same log
# through the fuzz runs). Failing tests stop before the table is written. The committed copy is
# doc/reliability.md.
RELIABILITY_LOG ?= $(abspath $(BUILD))/reliability.log

reliability-report: build
	python3 tools/reliability_report.py --log $(RELIABILITY_LOG) --forget loads,faults
	for t in reliability faults; do \
	  (cd $(BUILD)/tests && TAMBIX_RELIABILITY_LOG=$(RELIABILITY_LOG) ./test_$$t) || exit 1; \
	done
	python3 tools/reliability_report.py --log $(RELIABILITY_LOG) --out $(BUILD)/reliability.md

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
	tools/need_packages.sh $(FUZZ_PACKAGES)
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTAMBIX_FUZZ=ON -DTAMBIX_TESTS=OFF \
	  $(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target for FUZZ_SECONDS from the committed seeds (fuzz/corpus/<target>).
fuzz: fuzz-build
	TAMBIX_RELIABILITY_LOG=$(FUZZ_LOG) fuzz/run_targets.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

# CI: every target over its seeds, then a short bounded run.
fuzz-check: fuzz-build
	TAMBIX_RELIABILITY_LOG=$(FUZZ_LOG) fuzz/run_targets.sh $(FUZZ_BUILD)/fuzz $(FUZZ_CHECK_SECONDS) $(FUZZ_CHECK_RUNS)

# The format check (every C++ file as the committed .clang-format has it), then clang-tidy over
# the program's sources with the committed .clang-tidy; any finding fails.
tidy: $(BUILD)/CMakeCache.txt
	find src tests bench fuzz \( -name '*.cc' -o -name '*.h' \) | sort | \
	  xargs clang-format --dry-run --Werror
	ls src/*/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet 2>$(BUILD)/tidy.log || \
	  { grep -v 'warnings generated' $(BUILD)/tidy.log; exit 1; }

# `make bench`: the benchmarks (bench/) in a Release build of their own; prints the performance
# table and writes it to $(BUILD)/performance.md (the committed copy is doc/performance.md).
# BENCH_WAITS=0 leaves out the two long waits (~1.5 min).
BENCH_BUILD ?= build-bench
BENCH_WAITS ?= 1
.PHONY: bench
bench:
	tools/need_packages.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAMBIX_TESTS=OFF -DTAMBIX_BENCH=ON $(WERROR)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target tambix tambix_bench
	python3 tools/bench_report.py --build $(BENCH_BUILD) --out $(BUILD)/performance.md \
	  $(if $(filter 0,$(BENCH_WAITS)),--no-waits)

# `make interop`: TAMBIX beside real file servers and nodes that the tests start and stop
# themselves (a private smbd and a private nfs-ganesha on 127.0.0.1, bindfs FUSE mounts, a Win32
# node under Wine, a DOS node under DOSBox, an NFSv4 client on libnfs, a local process); needs
# root, samba, python3-impacket, nfs-ganesha, nfs-ganesha-vfs, libnfs-dev, fuse3, bindfs, wine,
# gcc-mingw-w64-x86-64, dosbox and nasm. What the machine cannot give is skipped, each skip with
# its reason, or fails the run with TAMBIX_INTEROP_REQUIRE=1 (CI). Not part of `make test`. Every
# lost-update loop runs once more against TAMBIX with its lock made a no-op (a library loaded
# into it by the tests, never shipped), as does a smaller stress run, and each must fail.
# `make interop-stress` (not in CI): the four nodes at once, 2 000 rounds each beside 50 walks
# over a shuffled 10 000-message chain; its figures go into doc/reliability.md by hand.
.PHONY: interop interop-stress
interop: FORCE
	tools/need_packages.sh $(INTEROP_PACKAGES)
	$(MAKE) --no-print-directory build
	/usr/bin/python3 tests/interop/interop_test.py --build $(BUILD)
interop-stress: build
	/usr/bin/python3 tests/interop/interop_test.py --build $(BUILD) --stress

# `make deb`: the Debian package, built as Debian builds it (debian/, dpkg-buildpackage -us -uc
# -b) from a copy of the source tree in $(DEB_BUILD)/tambix, because dpkg-buildpackage writes its
# results to the parent of the tree it builds: $(DEB_BUILD)/tambix_<version>_<architecture>.deb,
# the -dbgsym package, .buildinfo and .changes. The test suite runs in dh_auto_test unless
# DEB_BUILD_OPTIONS has nocheck. Install it with: apt install ./$(DEB_BUILD)/tambix_*.deb
DEB_BUILD ?= build-deb
.PHONY: deb
deb:
	tools/need_packages.sh $(DEB_PACKAGES)
	rm -rf $(DEB_BUILD)
	mkdir -p $(DEB_BUILD)/tambix
	tar -cf - --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude=__pycache__ . | \
	  tar -xf - -C $(DEB_BUILD)/tambix
	cd $(DEB_BUILD)/tambix && DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" \
	  dpkg-buildpackage -us -uc -b
