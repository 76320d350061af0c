# SPDX-License-Identifier: GPL-3.0-or-later
# make run   - installs what the programs need, builds them quietly, starts ZULAN against the
#              simulated supply (the programs: build/app/zulan, build/sim/zulsim)
# make test  - installs everything, builds (also with ASan/UBSan) and runs every test: the
#              release tree's tests run while the sanitizer tree is built, the sanitizer
#              tree's while the fuzzers are built and run (test-release, test-asan and
#              test-fuzz each build and test one tree)
# make check - the fast loop: installs the programs' packages and GoogleTest, builds the
#              release tree's libraries and fast test programs and runs the fast tests
#              (in-process, no window, no zulan/zulsim/zulctl process, no pseudo-terminal)
# make bench - runs the benchmarks, which print their figures
# make bench-quick - each benchmark once in a short mode; fails when one cannot run or prints
#              no figure (CI runs it after make test)
# make fuzz  - runs every fuzzer for FUZZ_SECONDS (300) each, in a clang build of its own
# make fresh-check - the README followed literally in fresh debootstrapped Debian 12 roots
JOBS ?= $(shell nproc)
# Most tests wait (on the simulated 9600 bit/s line, a display, servers) and need little CPU,
# so CTest runs more of them at once than there are cores: twice JOBS, at least 8.
TEST_JOBS ?= $(shell j=$(JOBS); echo $$(( j * 2 > 8 ? j * 2 : 8 )))
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
# A build that make test runs beside a test run takes its -j from JOBS, not from that make.
OWN_JOBS = MAKEFLAGS=

.PHONY: all deps deps-check build build-asan build-fuzz run check \
        test test-release test-asan test-fuzz fuzz bench bench-quick clean \
        release-tests asan-tests fuzz-tests

all: build

# As make run: one line when packages are installed, apt-get's output in a log shown if it fails.
deps:
	@mkdir -p $(BUILD)
	@scripts/deps.sh --quiet $(BUILD)/make-test-packages.log test

deps-check:
	@mkdir -p $(BUILD)
	@scripts/deps.sh --quiet $(BUILD)/make-check-packages.log check

# The release tree is configured again each time (its errors on stderr): a tree made by make
# run or make check, before GoogleTest or the test packages were installed, then gets its tests.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZULAN_SANITIZE=ON

# The programs and every test program.
build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target all test_programs

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	$(OWN_JOBS) cmake --build $(ASAN_BUILD) -j $(JOBS) --target all test_programs

# The fuzzers need clang's libFuzzer; every library they link is instrumented for coverage.
$(FUZZ_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZULAN_SANITIZE=ON -DZULAN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

build-fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	$(OWN_JOBS) cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Only the programs, and nothing on the terminal before the port question but one line for a
# first build and one for packages installed; their output goes to logs, shown when they fail.
run:
	@mkdir -p $(BUILD)
	@scripts/deps.sh --quiet $(BUILD)/make-run-packages.log run
	@[ -x $(BUILD)/app/zulan ] || echo "Building zulan and zulsim in $(BUILD)/ (log: $(BUILD)/make-run.log)"
	@if ! { cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	        cmake --build $(BUILD) -j $(JOBS) --target zulan zulsim; } >$(BUILD)/make-run.log 2>&1; then \
	  cat $(BUILD)/make-run.log; echo "make run: the build failed; its log is $(BUILD)/make-run.log"; \
	  exit 1; \
	fi
	@$(BUILD)/app/zulan --simulate

# The tests labelled FOLDER:fast (tests/CMakeLists.txt), and only the programs they need; no
# display is needed.
check: deps-check
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target fast_test_programs
	ctest --test-dir $(BUILD) -L ':fast$$' --output-on-failure -j $(JOBS)

# The three trees as a pipeline, each tree's tests (which mostly wait) beside the next tree's
# build: the release build; its tests with the sanitizer build; the sanitizer tests with the
# fuzz build and the fuzzers. Each part's output is shown whole when it ends.
test: build
	$(MAKE) --no-print-directory -j2 -Otarget release-tests build-asan
	$(MAKE) --no-print-directory -j2 -Otarget asan-tests test-fuzz

test-release: build
	$(MAKE) --no-print-directory release-tests

test-asan: build-asan
	$(MAKE) --no-print-directory asan-tests

# Each fuzzer for 30 s, in parallel; a crash, a sanitizer report, a leak or a hang fails.
test-fuzz: build-fuzz
	$(MAKE) --no-print-directory fuzz-tests

# The test runs alone, each on its tree as it is built.
release-tests:
	scripts/with-xvfb.sh ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

asan-tests:
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/with-xvfb.sh ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS)

fuzz-tests:
	FUZZ_SECONDS=30 ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS) --timeout 600

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) + 600 ))

bench: build
	scripts/with-xvfb.sh scripts/bench.sh $(BUILD)

# Every benchmark once in its short mode; fails when one cannot run or prints no figure.
bench-quick: build
	scripts/with-xvfb.sh scripts/bench.sh --quick $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# The README followed on fresh Debian 12 roots (debootstrap, as root and as a user); needs
# root and a Debian mirror in the apt sources. Its log: /var/tmp/zulan-fresh-check/.
.PHONY: fresh-check
fresh-check:
	scripts/fresh-check.sh

# The Debian package, built by dpkg-buildpackage -us -uc -b from the tracked files in
# $(DEB_DIR) (scripts/deb.sh): zulan_VERSION-REV_ARCH.deb and its dbgsym package there. It
# needs only debian/control's Build-Depends.
# package-check builds the source package too, runs lintian on both, validates the desktop
# entry and the metadata, installs the package with apt, tries it from PATH (the desktop
# entry's commands without a terminal under Xvfb), removes and purges it, and checks that
# nothing of it is left; the licence line of every source first (scripts/spdx.sh --check).
# As root: it changes the machine.
DEB_DIR ?= $(BUILD)/deb
.PHONY: deb package-check
deb:
	@mkdir -p $(BUILD)
	@scripts/deps.sh --quiet $(BUILD)/make-deb-packages.log deb
	JOBS=$(JOBS) scripts/deb.sh $(DEB_DIR) binary

package-check: deps
	scripts/spdx.sh --check
	JOBS=$(JOBS) scripts/deb.sh $(DEB_DIR) full
	tests/package/package_check.sh $(DEB_DIR)
