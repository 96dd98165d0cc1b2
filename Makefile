# The two commands a newcomer needs: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Fuzz targets (fuzz/) run this many seconds each: briefly in `make test`,
# longer in `make fuzz`. They build with clang in $(BUILD_DIR)-fuzz.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@./scripts/run-fuzz $(FUZZ_TEST_SECONDS) $(BUILD_DIR)-fuzz

run: build
	@./scripts/run-demo $(BUILD_DIR)

bench: build
	@./scripts/run-bench $(BUILD_DIR)

fuzz: deps
	@./scripts/run-fuzz $(FUZZ_SECONDS) $(BUILD_DIR)-fuzz

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-fuzz
