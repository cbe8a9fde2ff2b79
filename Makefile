# tarnwick: make run | make test | make bench
SHELL := /bin/bash
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PYTHON ?= /usr/bin/python3

.PHONY: all bootstrap build build-asan run test unit unit-asan e2e format format-check bench clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: bootstrap
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)

# Runs the agent in the foreground with a local trial configuration whose ping and DNS
# targets are on 127.0.0.1, so a trial never sends traffic to public addresses. Builds the
# agent alone and quietly: the build's whole output is shown only when it fails. Ends with
# the page's address, the two tokens and a curl example, then the agent's own log lines.
run: bootstrap
	@mkdir -p $(BUILD)
	@if ! { cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) && \
	        cmake --build $(BUILD) -j $(JOBS) --target tarnwick; } >$(BUILD)/run-build.log 2>&1; then \
	  cat $(BUILD)/run-build.log; \
	  echo "make run: the build failed; its output is above and in $(BUILD)/run-build.log" >&2; \
	  exit 1; \
	fi
	@scripts/local-config local/config.json
	@TARNWICK_BUILD=$(BUILD) scripts/print-curl-help local/config.json
	@exec $(BUILD)/src/tarnwick run --config local/config.json

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit-asan: build-asan
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

e2e: build
	@TARNWICK_BIN=$(abspath $(BUILD))/src/tarnwick $(PYTHON) -m pytest -q tests/e2e

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

format-check: bootstrap
	@clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

test: CMAKE_FLAGS += -DTARNWICK_WERROR=ON
test: bootstrap format-check build unit unit-asan e2e

bench: build
	@scripts/bootstrap bench
	@bench/run-all

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
