# Thin wrapper over CMake and Ninja.
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

# Runs a regtest node in the foreground on a data directory inside the build
# directory; Ctrl-C stops it.
RUN_DATADIR = $(abspath $(BUILD))/regtest
run: build
	@echo "data directory: $(RUN_DATADIR)"
	@echo "log:            $(RUN_DATADIR)/debug.log"
	@echo "rpc:            http://127.0.0.1:27741/"
	@echo "cookie:         $(RUN_DATADIR)/.cookie"
	@./$(BUILD)/cmd/quarlexd/quarlexd -regtest -datadir $(RUN_DATADIR)

bench: build
	@./$(BUILD)/bench/quarlex_bench --benchmark_min_time=0.05

# Builds the libFuzzer targets (clang 19, sanitizers) and runs each for a minute.
fuzz:
	@bash scripts/install-deps --fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DQUARLEX_FUZZ=ON \
		-DQUARLEX_SANITIZE=ON -DQUARLEX_BENCH=OFF >/dev/null
	@cmake --build build-fuzz --target fuzz_types fuzz_store fuzz_rpc_request fuzz_p2p
	@./build-fuzz/fuzz/fuzz_types -max_total_time=60 fuzz/corpus/types
	@./build-fuzz/fuzz/fuzz_store -max_total_time=60
	@./build-fuzz/fuzz/fuzz_rpc_request -max_total_time=60
	@./build-fuzz/fuzz/fuzz_p2p -max_total_time=60 fuzz/corpus/p2p

clean:
	@rm -rf $(BUILD)
