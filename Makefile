# Front door for people and CI; CMake does the work.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-asan demo bench fuzz clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(BUILD_ASAN)/CMakeCache.txt:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DDDP_SANITIZE=ON

test-asan: $(BUILD_ASAN)/CMakeCache.txt
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

demo: build
	sh examples/demo.sh $(BUILD)/ddpapply

bench: build
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DDDP_TESTS=OFF -DDDP_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	for script in bench/*.sh; do sh "$$script" $(BUILD_BENCH)/ddpapply || exit 1; done

# Each target of tests/fuzz for FUZZ_SECONDS under ASan and UBSan, from
# its seed corpus; any finding fails.
fuzz:
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DDDP_FUZZ=ON -DDDP_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	sh tests/fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_FUZZ)
