# Thin wrapper over CMake and Ninja.
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

# Runs the main program. Until the daemon exists this is the benchmark suite.
run: build
	@./$(BUILD)/bench/quarlex_bench --benchmark_min_time=0.05

bench: run

clean:
	@rm -rf $(BUILD)
