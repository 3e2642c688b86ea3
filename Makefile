# The two set-up commands: `make run` and `make test`.
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
BUILD ?= $(ROOT)/build
BUILD_SANITIZE ?= $(ROOT)/build-sanitize
BUILD_FUZZ ?= $(ROOT)/build-fuzz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS := -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

.PHONY: deps configure build build-sanitize run test test-sanitize bench fuzz clean

deps:
	@$(ROOT)/scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S $(ROOT) -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(ROOT)/scripts/run-server $(BUILD)/ombrel-server

test: build
	$(ROOT)/scripts/check-layers
	$(ROOT)/scripts/check-function-length
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(BUILD_SANITIZE)/build.ninja: | deps
	cmake -S $(ROOT) -B $(BUILD_SANITIZE) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON -DOMBREL_BENCH=OFF

build-sanitize: deps $(BUILD_SANITIZE)/build.ninja
	cmake --build $(BUILD_SANITIZE) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(BUILD_SANITIZE) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# The libFuzzer targets (fuzz/), in a build folder of their own; scripts/fuzz
# runs one.
$(BUILD_FUZZ)/build.ninja: | deps
	cmake -S $(ROOT) -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_FUZZ=ON -DOMBREL_BENCH=OFF

fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

clean:
	rm -rf $(BUILD) $(BUILD_SANITIZE) $(BUILD_FUZZ)
