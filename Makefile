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

# Builds the libFuzzer targets (clang 19, sanitizers), writes the seed
# corpora that the project's encoders make, and runs each target for
# FUZZ_TIME seconds (default a minute). Corpora grow in build-fuzz/corpus;
# a failing input lands in build-fuzz/artifacts and stops the run.
FUZZ_BUILD = build-fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS = types store store_files p2p p2p_files rpc_request rpc_params http conf wallet explorer parents \
	walletui_addrs
fuzz:
	@bash scripts/install-deps --fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUARLEX_FUZZ=ON \
		-DQUARLEX_SANITIZE=ON -DQUARLEX_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz_all
	@./$(FUZZ_BUILD)/fuzz/fuzz_seeds $(FUZZ_BUILD)/corpus
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts/$$t; \
		seeds=""; if [ -d fuzz/corpus/$$t ]; then seeds=fuzz/corpus/$$t; fi; \
		echo "fuzz_$$t: $(FUZZ_TIME) s"; \
		log=$(FUZZ_BUILD)/fuzz_$$t.log; \
		if ! ./$(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=30 -rss_limit_mb=2048 \
			-print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t/ \
			$(FUZZ_BUILD)/corpus/$$t $$seeds >$$log 2>&1; then \
			tail -n 40 $$log; echo "fuzz_$$t failed; the input is in $(FUZZ_BUILD)/artifacts/$$t"; exit 1; fi; \
		grep '^stat::number_of_executed_units' $$log; \
	done

clean:
	@rm -rf $(BUILD)
