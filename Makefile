# Quick start: `make run` (the main job: serves the documentation with
# docserve on RUN_PORT) and `make test` (every test). `make bench` runs
# the benchmarks.
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# `make test-tsan` runs the thread and fork tests under ThreadSanitizer
# (clang) in build-tsan/.
# `make fuzz` runs every fuzz target under libFuzzer (clang) in build-fuzz/
# for FUZZ_SECONDS each; new inputs and crashes go to build-fuzz/scratch/,
# never into the committed corpus under fuzz/corpus/.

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

# Where `make run` serves the README and the public headers.
RUN_PORT ?= 8080
RUN_DOCROOT ?= $(BUILD_DIR)/docroot

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SCRATCH ?= $(FUZZ_BUILD_DIR)/scratch
# Extra libFuzzer flags, e.g. FUZZ_FLAGS=-max_len=512.
FUZZ_FLAGS ?=
# Only these targets (names without _fuzz); all when empty.
FUZZ_TARGETS ?=

.PHONY: all deps configure build test test-tsan fuzz bench run clean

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

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@for t in $(if $(FUZZ_TARGETS),$(FUZZ_TARGETS:%=$(FUZZ_BUILD_DIR)/fuzz/%_fuzz),$(FUZZ_BUILD_DIR)/fuzz/*_fuzz); do \
		name=$$(basename $$t _fuzz); \
		mkdir -p $(FUZZ_SCRATCH)/$$name; \
		echo "== $$name for $(FUZZ_SECONDS) s"; \
		$$t -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_SCRATCH)/$$name- $(FUZZ_FLAGS) \
			$(FUZZ_SCRATCH)/$$name fuzz/corpus/$$name || exit 1; \
	done

bench: build
	@for b in $(BUILD_DIR)/bench/bench-*; do echo "== $$b"; $$b || exit 1; done

run: build
	@rm -rf $(RUN_DOCROOT) && mkdir -p $(RUN_DOCROOT)/include
	@cp README.md $(RUN_DOCROOT)/README.txt
	@cp -r include/corvane $(RUN_DOCROOT)/include/
	@echo "Serving the documentation: open http://127.0.0.1:$(RUN_PORT)/ (README.txt, include/corvane/)."
	@echo "Stop it with Ctrl-C."
	@$(BUILD_DIR)/tools/docserve -H 127.0.0.1 -p $(RUN_PORT) $(RUN_DOCROOT)

clean:
	rm -rf build build-asan build-tsan build-fuzz
