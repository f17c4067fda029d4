# make demo  - Release build, then one sync of a local demo release
# make test  - sanitized build (ASan+UBSan), every ctest label (fuzz targets on the replay driver)
#              (DEBUG_INFO=lines: line tables only, as CI builds it)
# make fuzz  - clang libFuzzer build, then each fuzz target for FUZZ_SECONDS (FUZZ_FILTER: name regex)
SHELL := /bin/bash
ROOT := $(abspath .)
JOBS ?= $(shell ./scripts/build-jobs.sh)
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
REL_DIR := build/release
GEN := -G Ninja
DEBUG_INFO ?= full
FUZZ_SECONDS ?= 60
FUZZ_FILTER ?= .

.PHONY: all deps test fuzz demo bench configure-test configure-fuzz configure-release build-test build-fuzz build-release clean

all: build-release

deps:
	@./scripts/install-deps.sh

$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
	  -DMARROWDALE_SANITIZE=ON -DMARROWDALE_DEBUG_INFO=$(DEBUG_INFO)

$(FUZZ_DIR)/build.ninja: | deps
	cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DMARROWDALE_FUZZ=ON

$(REL_DIR)/build.ninja: | deps
	cmake -S . -B $(REL_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DMARROWDALE_TESTS=OFF -DMARROWDALE_BENCH=ON

build-test: $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

build-fuzz: $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

build-release: $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

test: deps
	@./scripts/run-tests.sh

fuzz: deps build-fuzz
	@./scripts/fuzz-run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) '$(FUZZ_FILTER)'

demo: deps build-release
	@./scripts/demo.sh

bench: deps build-release
	@echo "benchmarks are in $(REL_DIR)/bench"

clean:
	rm -rf build
