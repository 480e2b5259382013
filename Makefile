# Quick start: `make run` (the console on this terminal) and `make test` (the whole suite).
BUILD_DIR := build/native
CONSOLE   := $(BUILD_DIR)/devel/lib/telvaro/telvaro
WORKSPACE := build/catkin_ws
PYTHON    := /usr/bin/python3
PYTEST    := $(PYTHON) -m pytest -p no:cacheprovider

.PHONY: all build run demo test test-e2e test-catkin lint deps deps-run clean

all: build

deps:
	@scripts/install-deps.sh all

deps-run:
	@scripts/install-deps.sh run

build: deps-run
	@cmake -S telvaro -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -- --no-print-directory

run: build
	@scripts/with-master.sh $(CONSOLE)

demo: deps build
	@scripts/demo.sh $(CONSOLE)

test: deps build lint test-catkin test-e2e

# Every end-to-end test, against the console named by TELVARO_COMMAND (default: this build).
test-e2e:
	$(PYTEST) -v telvaro/test

# The package as a ROS engineer builds it: in a catkin workspace, warnings as errors, installed,
# and started with rosrun from the install space.
test-catkin:
	@mkdir -p $(WORKSPACE)/src
	@ln -sfn ../../../telvaro $(WORKSPACE)/src/telvaro
	@cd $(WORKSPACE) && catkin_make -DPYTHON_EXECUTABLE=$(PYTHON) -DCMAKE_CXX_FLAGS=-Werror install >build.log 2>&1 \
		|| { cat build.log; exit 1; }
	@bash -c 'source $(WORKSPACE)/install/setup.bash && TELVARO_COMMAND="rosrun telvaro telvaro" \
		$(PYTEST) -q telvaro/test/test_console.py -k "startup or ctrl_c"'

lint:
	@catkin_lint -W2 --strict telvaro

clean:
	rm -rf build

# The robot's build: aarch64, cross-compiled with the toolchain file, run here under emulation.
ARM64_DIR     := build/arm64
ARM64_CONSOLE := $(ARM64_DIR)/devel/lib/telvaro/telvaro
EMULATOR      := qemu-aarch64-static -L /
DEB_DIR       := build/deb
VERSION        = $(shell sed -n 's:.*<version>\(.*\)</version>.*:\1:p' telvaro/package.xml)

.PHONY: deps-arm64 build-arm64 test-arm64 deb test-deb

deps-arm64:
	@scripts/install-deps.sh arm64

build-arm64: deps-run deps-arm64
	@cmake -S telvaro -B $(ARM64_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/telvaro/cmake/aarch64-linux-gnu.cmake >/dev/null
	@cmake --build $(ARM64_DIR) -- --no-print-directory
	@file $(ARM64_CONSOLE) | grep -q 'ARM aarch64' || { file $(ARM64_CONSOLE); exit 1; }

# The same end-to-end suite, with only the console emulated; master and peers stay native.
test-arm64: deps build-arm64
	@file $(ARM64_CONSOLE)
	@TELVARO_COMMAND="$(EMULATOR) $(CURDIR)/$(ARM64_CONSOLE)" $(MAKE) --no-print-directory test-e2e

deb: build build-arm64
	@scripts/install-deps.sh deb
	@scripts/make-deb.sh amd64 $(CONSOLE) $(DEB_DIR)
	@scripts/make-deb.sh arm64 $(ARM64_CONSOLE) $(DEB_DIR)

# Installs the amd64 package on this machine and runs the console from it.
test-deb: deps deb
	@scripts/test-package.sh $(DEB_DIR)/telvaro_$(VERSION)_amd64.deb

# The benchmark suite (not part of test, not run by CI): the console side by side with the floor
# (a roscpp node with its subscription and loop and nothing printed) and with `rostopic echo`,
# written to BENCHMARKS.md with its plots. Takes under a quarter of an hour on two cores.
.PHONY: bench
bench: deps build
	@scripts/install-deps.sh bench
	$(PYTHON) telvaro/bench/run_bench.py
