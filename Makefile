# Front door: `make demo` and `make test` install what is missing, build and run.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
QZ7_WERROR ?= OFF
PYTHON := /usr/bin/python3
BUILD := build
CMAKE_FLAGS := -DQZ7_WERROR=$(QZ7_WERROR)

.PHONY: all deps build unit e2e test demo bench asan test-asan armhf test-armhf bench-armhf clean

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

# Cross build for the gateways' 32-bit ARM; its tests run under qemu-user. Unit tests go
# through ctest (the toolchain sets qemu as the cross-compiling emulator); the end-to-end
# suite runs the armhf binaries unchanged inside the simulated gateway, through binfmt_misc.
# ARMHF_E2E names the e2e tests run there: all of them (517 tests, 132 s under qemu against
# 95 s native, when last measured); narrow it to a representative subset if CI time gets short.
ARMHF_BUILD := build-armhf
ARMHF_E2E ?= tests/e2e

armhf: deps
	@scripts/install-deps --armhf
	@cmake --preset armhf $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ARMHF_BUILD) -j$(JOBS)

test-armhf: armhf
	@cd $(ARMHF_BUILD) && ctest --output-on-failure -j$(JOBS)
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  arm-linux-gnueabihf-readelf -h $(ARMHF_BUILD)/src/qz7maintd | grep -q 'Machine: *ARM$$' || \
	    { echo "test-armhf: $(ARMHF_BUILD)/src/qz7maintd is not an ARM program" >&2; exit 1; }; \
	  QZ7_EMULATED=1 scripts/with-armhf-binfmt sim/run --build $(ARMHF_BUILD) -- /bin/sh -c \
	    '"$$QZ7_BUILD_DIR"/src/qz7maintd --version >/dev/null || \
	       { echo "test-armhf: the armhf qz7maintd does not run inside the gateway" >&2; exit 1; }; \
	     exec $(PYTHON) -m pytest -q $(ARMHF_E2E)'; fi

# Size, libraries and memory of the armhf tool (the figures in README).
bench-armhf: armhf
	@bench/armhf-footprint $(ARMHF_BUILD)

clean:
	rm -rf build build-asan build-armhf
