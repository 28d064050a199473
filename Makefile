# Quick start: `make run` (the main job) and `make test` (every test).
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# `make test-tsan` runs the thread and fork tests under ThreadSanitizer
# (clang) in build-tsan/.

SANITIZE ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD_DIR ?= build
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif

TSAN_BUILD_DIR ?= build-tsan
# The tests that use more than one thread or fork.
TSAN_TESTS ?= Thread|Fork

.PHONY: all deps configure build test test-tsan bench run clean

all: build

deps:
	@.ci/ensure-packages

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	@cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300 -R '$(TSAN_TESTS)'

bench: build
	@for b in $(BUILD_DIR)/bench/bench-*; do echo "== $$b"; $$b || exit 1; done

run: bench

clean:
	rm -rf build build-asan build-tsan
