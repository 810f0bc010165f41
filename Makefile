# Front door for people and CI; CMake does the work.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
BUILD_DEB  ?= build-deb
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
# ON turns compiler warnings into failures (CI sets it; .ci/run).
DDP_WERROR ?= OFF
# DESTDIR, as usual, stages an install below another root.

.PHONY: all deps program build test test-asan test-fresh demo install deb bench fuzz crash-test clean

all: build

# The Debian packages the build and the tests use (.ci/packages), installed
# where missing; without root it names them and stops.
deps:
	@sh .ci/deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDDP_WERROR=$(DDP_WERROR)

# The program alone first, so a broken test never hides a working build.
program: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target ddpapply

build: program
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(BUILD_ASAN)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DDDP_SANITIZE=ON -DDDP_WERROR=$(DDP_WERROR)

test-asan: deps $(BUILD_ASAN)/CMakeCache.txt
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# make demo and make test in a minimal Debian with nothing but make, below
# /var/tmp (as root; several minutes): proves that they need only what the
# project installs.
test-fresh:
	JOBS=$(JOBS) sh .ci/test-fresh

demo: program
	sh examples/demo.sh $(BUILD)/ddpapply

install: program
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --prefix $(PREFIX)

# A release build with Debian's hardening flags (cache entries, so that they
# hold for a build-deb/ made before), packaged by CPack, checked by lintian.
deb: deps
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	  cmake -S . -B $(BUILD_DEB) -DCMAKE_BUILD_TYPE=Release -DDDP_TESTS=OFF -DDDP_WERROR=$(DDP_WERROR) \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(BUILD_DEB) -j $(JOBS)
	rm -f $(BUILD_DEB)/ddpapply_*.deb
	cd $(BUILD_DEB) && cpack -G DEB
	# lintian leaves a file of its own in TMPDIR: the build directory's.
	mkdir -p $(BUILD_DEB)/tmp
	TMPDIR="$(abspath $(BUILD_DEB))/tmp" lintian --fail-on error $(BUILD_DEB)/ddpapply_*.deb
	@ls $(BUILD_DEB)/ddpapply_*.deb

bench: deps
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DDDP_TESTS=OFF -DDDP_BENCH=ON -DDDP_WERROR=$(DDP_WERROR)
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	for script in bench/*.sh; do sh "$$script" $(BUILD_BENCH)/ddpapply || exit 1; done

# Each target of tests/fuzz for FUZZ_SECONDS under ASan and UBSan, from
# its seed corpus; any finding fails.
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DDDP_FUZZ=ON -DDDP_TESTS=OFF -DDDP_WERROR=$(DDP_WERROR)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	sh tests/fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The long variants of the kill and concurrency tests: 1,000 kills, 8
# runs at once for 50 rounds on each kind of temporary file system there is,
# 400 rounds of 2 to 16 runs at once on one disk image, every prefix of
# the block writes of a run on an image replayed as a crash state (and 60
# states of each other kind), and 100 undos of image runs killed at random
# moments, each run again.
CRASH_KILLS  ?= 1000
CRASH_ROUNDS ?= 50
CRASH_MANY_KILLS ?= 100
CRASH_IMAGE_KILLS ?= 100
CRASH_IMAGE_TURNS ?= 400
CRASH_STATES ?= 60
CRASH_UNDO_KILLS ?= 100
crash-test: build
	DDP_KILLS=$(CRASH_KILLS) DDP_STRESS_ROUNDS=$(CRASH_ROUNDS) DDP_MANY_KILLS=$(CRASH_MANY_KILLS) \
	  DDP_CRASH_ROUNDS=$(CRASH_IMAGE_KILLS) DDP_IMAGE_TURNS_ROUNDS=$(CRASH_IMAGE_TURNS) \
	  DDP_CRASH_STATES=$(CRASH_STATES) DDP_UNDO_KILL_ROUNDS=$(CRASH_UNDO_KILLS) $(BUILD)/tests/ddp_tests \
	  --gtest_filter='E2eKill.KilledRuns*:E2eKill.ManyFile*:E2eTurns.EightRunsAtOnce*:E2eImageCrash.*:E2eImageTurns.*:Scenarios/CrashStates.*:Images/UndoImageTable.AKilled*'

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_DEB) $(BUILD_FUZZ)
