# The two commands a newcomer needs: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Fuzz targets (fuzz/) run this many seconds each: briefly in `make test`,
# longer in `make fuzz`. They build with clang in $(BUILD_DIR)-fuzz.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 5

# `make sanitize` builds in $(BUILD_DIR)-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite there; the first
# finding of either ends the process that made it, leaks included. Every
# report goes to a file in SAN_REPORTS (also those of child processes whose
# output a test does not look at, and of the set-user-ID helper), and any
# report fails the run. Warnings are not errors there: the instrumentation
# makes g++ warn about the standard library's own headers.
SAN_FLAGS = -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
SAN_REPORTS = $(abspath $(BUILD_DIR))-asan/sanitizer-reports
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$(SAN_REPORTS)/asan \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SAN_REPORTS)/ubsan \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0

# `make tsan` builds the console's tests in $(BUILD_DIR)-tsan with
# ThreadSanitizer and runs them: console requests run at once and share the
# session store and the sessions themselves. The many-connections server test
# is left out: it reports a race inside the prebuilt cpp-httplib library,
# which is not instrumented.
TSAN_FLAGS = -O1 -g -fsanitize=thread -fno-omit-frame-pointer
TSAN_TESTS = webui_test web_test

.PHONY: all deps configure build test run bench fuzz sanitize tsan clean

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

sanitize: deps
	@cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	@rm -rf $(SAN_REPORTS) && mkdir -p -m 1777 $(SAN_REPORTS)
	@cd $(BUILD_DIR)-asan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS); status=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then cat $(SAN_REPORTS)/*; echo "sanitizer reports: $(SAN_REPORTS)"; exit 1; fi; \
	  exit $$status

tsan: deps
	@cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DQV_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -R '^(Sessions|Render|Lang|ActionCheck|Pages|ScanDirs|Logout|Router)\.'

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-fuzz $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
