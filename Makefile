# The two set-up commands: `make run` and `make test`.
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
BUILD ?= $(ROOT)/build
BUILD_SANITIZE ?= $(ROOT)/build-sanitize
BUILD_FUZZ ?= $(ROOT)/build-fuzz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS := -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

.PHONY: deps deps-test configure configure-test build build-test build-sanitize run test test-sanitize bench fuzz clean

# Two sets of packages: what building and running the service needs, and
# what the tests, benchmarks, sanitizer build and fuzz targets add.
deps:
	@$(ROOT)/scripts/install-deps run

deps-test:
	@$(ROOT)/scripts/install-deps test

$(BUILD)/build.ninja: | deps
	cmake -S $(ROOT) -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

# A folder configured before the test packages were there has no tests yet.
configure-test: deps-test configure
	@grep -qx 'OMBREL_TESTS_BUILT:INTERNAL=1' $(BUILD)/CMakeCache.txt || \
	  cmake -S $(ROOT) -B $(BUILD) -DOMBREL_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The server alone: no test or benchmark is built for it.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target ombrel-server
	@$(ROOT)/scripts/run-server $(BUILD)/ombrel-server

# Everything, the tests included.
build-test: configure-test
	cmake --build $(BUILD) -j $(JOBS)

test: build-test
	$(ROOT)/scripts/check-layers
	$(ROOT)/scripts/check-function-length
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(BUILD_SANITIZE)/build.ninja: | deps-test
	cmake -S $(ROOT) -B $(BUILD_SANITIZE) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=ON -DOMBREL_BENCH=OFF -DOMBREL_TESTS=ON

build-sanitize: deps-test $(BUILD_SANITIZE)/build.ninja
	cmake --build $(BUILD_SANITIZE) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(BUILD_SANITIZE) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: build-test
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# The libFuzzer targets (fuzz/), in a build folder of their own; scripts/fuzz
# runs one.
$(BUILD_FUZZ)/build.ninja: | deps-test
	cmake -S $(ROOT) -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_FUZZ=ON -DOMBREL_BENCH=OFF

fuzz: deps-test $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

clean:
	rm -rf $(BUILD) $(BUILD_SANITIZE) $(BUILD_FUZZ)
