# Front door: `make demo` and `make test` install what is missing, build and run.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
QZ7_WERROR ?= OFF
PYTHON := /usr/bin/python3
BUILD := build
CMAKE_FLAGS := -DQZ7_WERROR=$(QZ7_WERROR)

.PHONY: all deps build unit e2e test demo bench asan test-asan clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The end-to-end suite runs the built binaries inside the simulated gateway.
e2e: build
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  sim/run --build $(BUILD) -- $(PYTHON) -m pytest -q tests/e2e; fi

test: unit e2e

demo: build
	@if [ -x sim/demo ]; then sim/demo $(BUILD); else $(BUILD)/qz7utils_demo 2>/dev/null || true; fi

bench: deps
	@scripts/install-deps --bench
	@cmake --preset default -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@bench/run $(BUILD)

asan: deps
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j$(JOBS)

test-asan: asan
	@cd build-asan && ctest --output-on-failure -j$(JOBS)
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  sim/run --build build-asan -- $(PYTHON) -m pytest -q tests/e2e; fi

clean:
	rm -rf build build-asan
