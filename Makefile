# SPDX-License-Identifier: ISC
# Front door: `make demo` and `make test` install what is missing, build and run.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
QZ7_WERROR ?= OFF
PYTHON := /usr/bin/python3
BUILD := build
CMAKE_FLAGS := -DQZ7_WERROR=$(QZ7_WERROR)

.PHONY: all deps build unit e2e openwrt-feed format reproducible test demo bench asan test-asan valgrind fuzz fuzz-build armhf test-armhf bench-armhf test-devicecurl test-booted musl test-musl musl-armhf test-musl-armhf bench-musl-armhf clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The end-to-end suite runs the built binaries inside the simulated gateway.
# The real-link tests run in a gateway of their own, after the rest: each link and fleet adds and
# deletes interfaces, and a tap0 that a later test deletes and makes again would come back with an
# index past the 20 up to which the tool looks for its interface.
LINK_E2E := tests/e2e/test_link.py tests/e2e/test_fleet.py
e2e: build
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  sim/run --build $(BUILD) -- $(PYTHON) -m pytest -q $(addprefix --ignore=,$(LINK_E2E)) tests/e2e && \
	  sim/run --build $(BUILD) -- $(PYTHON) -m pytest -q $(LINK_E2E); fi

# The OpenWrt feed's recipes held against the build: build-armhf when it holds the tool (its
# NEEDED libraries are the target's), else the native build.
openwrt-feed: build
	@scripts/check-openwrt-feed

# The sources laid out as .clang-format says, each with the licence's SPDX line (checked,
# never rewritten; scripts/add-spdx adds a missing line).
format: deps
	@scripts/check-format
	@scripts/add-spdx --check

# The shipped programs built again from a copy of the checkout elsewhere, later, under another
# umask: the same bytes as build/'s, or the first difference named (scripts/check-reproducible).
reproducible: build
	@scripts/check-reproducible --preset default --build $(BUILD) -j$(JOBS)

test: format unit e2e openwrt-feed reproducible

demo: build
	@if [ -x sim/demo ]; then sim/demo $(BUILD); else $(BUILD)/qz7utils_demo 2>/dev/null || true; fi

# Also the armhf build (as make armhf), for the tool's stripped size: README's figure is this run's.
bench: deps
	@scripts/install-deps --bench --devicecurl --armhf
	@cmake --preset default -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@cmake --preset armhf $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ARMHF_BUILD) -j$(JOBS)
	@QZ7_ARMHF_BUILD=$(ARMHF_BUILD) bench/run $(BUILD)

# The tool on a gateway-like libcurl (HTTP and HTTPS over OpenSSL and zlib only, from Debian's
# curl source package; scripts/build-devicecurl, cached per version in the build directory):
# the HTTP client's unit tests and the end-to-end tests of everything that goes through it (not
# the wait for crond's minute: no libcurl in it, and make test has waited for it already). The
# tool loads libcurl.so.4 at its first request: LD_LIBRARY_PATH puts that build first, and the
# dynamic loader's own report shows that it is the one loaded.
DEVICECURL_E2E ?= tests/e2e/test_webreq.py tests/e2e/test_update_protocol.py tests/e2e/test_update_check.py \
  tests/e2e/test_update_autocheck.py tests/e2e/test_update_download.py tests/e2e/test_upgrade.py \
  tests/e2e/test_faults_server.py
DEVICECURL_CHECK := \
  LD_DEBUG=files "$$tool" --webreq http://127.0.0.1:1/ 2>&1 | grep -q "calling init: $$lib/libcurl.so.4$$" || \
    { echo "test-devicecurl: $$tool does not load $$lib/libcurl.so.4" >&2; exit 1; }

test-devicecurl: build
	@scripts/install-deps --devicecurl
	@prefix=$$(scripts/build-devicecurl $(BUILD)) && lib=$$prefix/lib && tool=$(BUILD)/src/qz7maintd && \
	  echo "test-devicecurl: $$(LD_LIBRARY_PATH=$$lib $$prefix/bin/curl -V | head -n1)" && \
	  export LD_LIBRARY_PATH=$$lib && $(DEVICECURL_CHECK) && \
	  cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -R '^(HttpComm|JsonWebClient)'
	@prefix=$$(scripts/build-devicecurl $(BUILD)) && \
	  QZ7_DEVICECURL=$${prefix#"$$(cd $(BUILD) && pwd -P)"/} sim/run --build $(BUILD) -- /bin/bash -c \
	    'lib=$$QZ7_BUILD_DIR/$$QZ7_DEVICECURL/lib tool=$$QZ7_BUILD_DIR/src/qz7maintd; export LD_LIBRARY_PATH=$$lib; \
	     $(DEVICECURL_CHECK); exec $(PYTHON) -m pytest -q -m "not crontime" $(DEVICECURL_E2E)'

# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, build-asan/. The first
# report ends a program with status 86, which no test expects; the e2e conftest also routes
# each report to a file of its own and fails the test during which one appeared, whatever
# the test made of the program's stderr.
SANITIZER_ENV := \
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86

asan: deps
	@cmake --preset asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j$(JOBS)

# The tests that wait out real time limits (crond's own minute, a minute of trickling, the 30 s
# and 10 s waits) run in `make test`; the sanitizer and armhf runs of the suite leave them out:
# they spend the time waiting, on code paths the rest of the suite runs there too.
NOT_CRONTIME := -m "not crontime and not slow"

# The native build too, here and for test-armhf, test-musl and test-musl-armhf: the real uci
# in the gateway is its build's, whichever tool is tested.
test-asan: asan build
	@cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS)
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  $(SANITIZER_ENV) sim/run --build build-asan -- $(PYTHON) -m pytest -q $(NOT_CRONTIME) tests/e2e; fi

# valgrind memcheck of the tool (the normal build) over the end-to-end tests of the JSON
# commands, --defs, --deviceinfo and --webreq: any error or definite leak makes the run exit
# 99 and the conftest fails the test (each process writes its own log file there).
VALGRIND_E2E ?= tests/e2e/test_json_gateway.py tests/e2e/test_config_commands.py tests/e2e/test_network.py \
  tests/e2e/test_remoteaccess.py tests/e2e/test_definitions.py tests/e2e/test_webreq.py
VALGRIND_OPTIONS := -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --log-file=%q{QZ7_REPORT_DIR}/valgrind.%p

# Debian's valgrind is a shell script around valgrind.bin: that shell would show up in the tests
# that watch every shell start, and its LD_LIBRARY_PATH would reach the tool's children.
valgrind: build
	@scripts/install-deps --valgrind
	@vg=$$(command -v valgrind.bin || command -v valgrind); \
	  QZ7_EXEC_WRAPPER="$$vg $(VALGRIND_OPTIONS)" sim/run --build $(BUILD) -- $(PYTHON) -m pytest -q $(VALGRIND_E2E)

# libFuzzer targets of tests/fuzz (clang, with ASan and UBSan), build-fuzz/. `make fuzz` runs
# each for FUZZ_SECONDS, all at once, from the seeds in tests/fuzz/corpus/ and what earlier runs
# found; FUZZ_TARGETS narrows the set. Not part of CI.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

fuzz-build: deps
	@scripts/install-deps --fuzz
	@cmake --preset fuzz $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j$(JOBS)

fuzz: fuzz-build
	@tests/fuzz/run -b build-fuzz -t $(FUZZ_SECONDS) $(FUZZ_TARGETS)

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

test-armhf: armhf build
	@cd $(ARMHF_BUILD) && ctest --output-on-failure -j$(JOBS)
	@if [ -x sim/run ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  arm-linux-gnueabihf-readelf -h $(ARMHF_BUILD)/src/qz7maintd | grep -q 'Machine: *ARM$$' || \
	    { echo "test-armhf: $(ARMHF_BUILD)/src/qz7maintd is not an ARM program" >&2; exit 1; }; \
	  QZ7_EMULATED=1 scripts/with-armhf-binfmt sim/run --build $(ARMHF_BUILD) -- /bin/sh -c \
	    '"$$QZ7_BUILD_DIR"/src/qz7maintd --version >/dev/null || \
	       { echo "test-armhf: the armhf qz7maintd does not run inside the gateway" >&2; exit 1; }; \
	     exec $(PYTHON) -m pytest -q $(NOT_CRONTIME) $(ARMHF_E2E)'; fi
	@scripts/check-openwrt-feed --build $(ARMHF_BUILD)
	@scripts/check-reproducible --preset armhf --build $(ARMHF_BUILD) -j$(JOBS)

# The device-facing tests on a booted armhf unit: Debian's armmp kernel in qemu-system-arm
# (sim/booted; softdog, GPIO and LEDs on the board's PL061, reboot, power-off, power cuts on an
# ext4 /flash), run from inside the simulated gateway, whose namespace holds the test servers.
test-booted: armhf
	@scripts/install-deps --booted
	@sim/booted/mkimages $(ARMHF_BUILD) >/dev/null
	@sim/run --build $(ARMHF_BUILD) -- $(PYTHON) -m pytest -q tests/booted

# Size, libraries and memory of the armhf tool (the figures in README).
bench-armhf: armhf
	@bench/armhf-footprint $(ARMHF_BUILD)

# The tool and busdemo on musl, the gateways' C library (x86-64, build-musl/): Zig's clang with
# musl and libc++, against OpenSSL, libcurl and json-c built for musl from Debian's source
# packages and GoogleTest from Debian's sources (scripts/build-musl-libs, cached per version
# in the build directory). Every program is dynamically linked against Debian's musl loader
# and finds those libraries through its own run path ($$ORIGIN-relative).
MUSL_BUILD := build-musl
# The programs and the end-to-end tests' helpers; the unit tests and the fuzz corpus replays too
# where they run.
MUSL_TARGETS := qz7maintd busdemo busdemo-busd busdemo-call qz7pinprobe qz7webprobe qz7fakeclock
# The whole end-to-end suite, busdemo's tests included: the C library shows through in more
# places than a list would keep up with (processes and signals, sockets and the resolver, TLS and
# threads, dlopen, files with their error texts, time, timing). Narrow it with MUSL_E2E=....
MUSL_E2E ?= tests/e2e
MUSL_ARMHF_BUILD := build-musl-armhf

musl: deps
	@scripts/install-deps --musl
	@prefix=$$(scripts/build-musl-libs $(MUSL_BUILD)) && \
	  cmake --preset musl -DQZ7_MUSL_PREFIX="$$prefix" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(MUSL_BUILD) -j$(JOBS) --target $(MUSL_TARGETS) qz7utils_tests qz7tool_tests \
	  ntp_reply_replay cron_table_replay shell_params_replay restore_prep_replay

# The unit tests and the suite (as the sanitizer and armhf runs: without the real-time waits)
# on the musl build; scripts/check-musl-loads shows, outside the gateway and inside, that the
# tool runs on musl's loader and loads the musl builds of libcurl, libssl and libcrypto.
test-musl: musl build
	@prefix=$$(scripts/build-musl-libs $(MUSL_BUILD)) && \
	  scripts/check-musl-loads $(MUSL_BUILD)/src/qz7maintd $$prefix/lib && \
	  cd $(MUSL_BUILD) && ctest --output-on-failure -j$(JOBS)
	@prefix=$$(scripts/build-musl-libs $(MUSL_BUILD)) && \
	  QZ7_MUSL_LIBS=$${prefix#"$$(cd $(MUSL_BUILD) && pwd -P)"/}/lib sim/run --build $(MUSL_BUILD) -- /bin/bash -c \
	    'scripts/check-musl-loads "$$QZ7_BUILD_DIR/src/qz7maintd" "$$QZ7_BUILD_DIR/$$QZ7_MUSL_LIBS" && \
	     exec $(PYTHON) -m pytest -q $(NOT_CRONTIME) $(MUSL_E2E)'
	@scripts/check-openwrt-feed --build $(MUSL_BUILD)
	@scripts/check-reproducible --preset musl --build $(MUSL_BUILD) -j$(JOBS)

# The device's pairing: musl on 32-bit ARM (build-musl-armhf/). Zig links C++ for ARM only at
# -O0 (the link of its libc++ crashes at -O1 and above): the tool's own code is optimised,
# libc++ is not. Its programs run under qemu-user on musl:armhf's loader. test-musl-armhf runs
# the end-to-end tests of MUSL_ARMHF_E2E on it (the version, the definitions, the JSON
# commands, the verified downloads) as test-armhf runs the suite; bench-musl-armhf gives its
# size, memory and start-up beside the glibc armhf build.
MUSL_ARMHF_E2E ?= tests/e2e/test_cli.py tests/e2e/test_definitions.py tests/e2e/test_json_gateway.py \
  tests/e2e/test_update_download.py

musl-armhf: deps
	@scripts/install-deps --musl --armhf
	@prefix=$$(scripts/build-musl-libs --target arm $(MUSL_ARMHF_BUILD)) && \
	  cmake --preset musl-armhf -DQZ7_MUSL_PREFIX="$$prefix" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(MUSL_ARMHF_BUILD) -j$(JOBS) --target $(MUSL_TARGETS)

test-musl-armhf: musl-armhf build
	@QZ7_EMULATED=1 scripts/with-armhf-binfmt sim/run --build $(MUSL_ARMHF_BUILD) -- /bin/sh -c \
	  '"$$QZ7_BUILD_DIR"/src/qz7maintd --version >/dev/null || \
	     { echo "test-musl-armhf: the musl armhf qz7maintd does not run inside the gateway" >&2; exit 1; }; \
	   exec $(PYTHON) -m pytest -q $(NOT_CRONTIME) $(MUSL_ARMHF_E2E)'
	@scripts/check-openwrt-feed --build $(MUSL_ARMHF_BUILD)
	@scripts/check-reproducible --preset musl-armhf --build $(MUSL_ARMHF_BUILD) -j$(JOBS)

bench-musl-armhf: musl-armhf armhf
	@bench/musl-armhf-footprint $(ARMHF_BUILD) $(MUSL_ARMHF_BUILD)

clean:
	rm -rf build build-asan build-armhf build-fuzz build-musl build-musl-armhf
