# Quick start: `make run` (the console on this terminal) and `make test` (lint, the builds, the
# console's suite and the private master's test; the other suites are targets of their own).
BUILD_DIR := build/native
CONSOLE   := $(BUILD_DIR)/devel/lib/telvaro/telvaro
WORKSPACE := build/catkin_ws
PYTHON    := /usr/bin/python3
PYTEST    := $(PYTHON) -m pytest -p no:cacheprovider

.PHONY: all build run demo test test-private-master test-e2e test-quickstart test-clean-root test-catkin test-catkin-tools lint deps deps-run clean

all: build  ## the console and its tests built (make build)

# Each target and its line: the text after "## " on the target's own line.
.PHONY: help
help:  ## every target, with its line
	@awk -F ':.*## ' '/^[a-z0-9-]+:.*## /{ printf "  %-20s %s\n", $$1, $$2 }' $(firstword $(MAKEFILE_LIST))

deps:  ## install what building and testing need (apt)
	@scripts/install-deps.sh all

deps-run:  ## install what building and running the console need (apt)
	@scripts/install-deps.sh run

build: deps-run  ## the console, its pose source and the baseline, in build/native
	@scripts/build.sh $(BUILD_DIR) all

# make run and make demo build the console alone. ARGS goes to the console: the client library's
# arguments, e.g. ARGS='__name:=telvaro2 mode_change:=/base/mode'.
ARGS :=
run:  ## the console on this terminal, on a private master where none answers
	@scripts/with-master.sh --check $(ARGS)
	@scripts/install-deps.sh run
	@scripts/build.sh $(BUILD_DIR) telvaro
	@scripts/with-master.sh $(CONSOLE) $(ARGS)

demo: deps  ## the console beside a recorded localiser, replayed in a loop
	@scripts/build.sh $(BUILD_DIR) telvaro
	@scripts/demo.sh $(CONSOLE) $(ARGS)

# The end-to-end suite runs once, in test-catkin, against the workspace's console; the private
# master of make run and make demo (scripts/with-master.sh) is tested from this tree.
test: deps build lint test-catkin test-private-master  ## lint, the builds, the suite under catkin, the private master's tests

test-private-master: deps build  ## make run's private master and graph (tests/with_master)
	$(PYTEST) -v tests/with_master

# Every end-to-end test, against the console named by TELVARO_COMMAND (default: this build). The
# native build is there for any console: its devel space for roslaunch, its pose source for
# the fault tests. TESTS, a pytest -k expression, picks tests; empty runs them all.
TESTS :=
test-e2e: deps build  ## the console's suite against TELVARO_COMMAND (TESTS picks tests)
	$(PYTEST) -v telvaro/test $(if $(TESTS),-k "$(TESTS)")

# make run and make demo as a new user meets them, on a pseudo-terminal: each installs and builds
# what it needs, then the console starts, echoes a key (and prints poses, for the demo) and
# Ctrl-C ends it with the terminal as it was; two make runs at once; and every command of the
# README as written. Needs root: the demo runs in a network namespace of its own, and the README
# installs as root.
test-quickstart:  ## make run, make demo and the README's commands as a new user (root)
	@scripts/install-deps.sh quickstart
	$(PYTEST) -v tests/quickstart

# scripts/clean-root.sh and the project's apt (scripts/lib.sh) on a new machine: each root's network
# is its own, and apt still reaches the mirror; in a clean root where nothing was ever installed,
# apt waits for another apt's locks (within its bound), and two clean-root.sh at once (both
# installing mmdebstrap) and two make deps at once pass. Needs root; some minutes.
test-clean-root:  ## clean roots and the project's apt on a new machine (root)
	@scripts/install-deps.sh quickstart
	$(PYTEST) -v tests/clean_root

# The package as a ROS engineer builds and tests it: in a catkin workspace, warnings as errors;
# the whole end-to-end suite through catkin_make run_tests, against the workspace's own console,
# and catkin_test_results failing on any failed test; then installed, and started with rosrun
# from the install space.
#
# CMake 4 refuses a cmake_minimum_required below 3.5, which the workspace's top-level
# CMakeLists.txt (catkin's own toplevel.cmake) asks for: the policy minimum that CMake names lets
# it configure, given only where CMake is 4 or newer (read when the target runs, after make deps).
CMAKE_POLICY_ARGS = $(shell cmake --version 2>/dev/null | \
	awk 'NR == 1 && $$3 + 0 >= 4 { print "-DCMAKE_POLICY_VERSION_MINIMUM=3.5" }')
CATKIN_ARGS = -DPYTHON_EXECUTABLE=$(PYTHON) -DCMAKE_CXX_FLAGS=-Werror -Dtelvaro_PYTEST_ARGS= $(CMAKE_POLICY_ARGS)
test-catkin:  ## the package in a catkin workspace, -Werror, its suite via run_tests
	@mkdir -p $(WORKSPACE)/src
	@ln -sfn ../../../telvaro $(WORKSPACE)/src/telvaro
	@cd $(WORKSPACE) && catkin_make $(CATKIN_ARGS) install >build.log 2>&1 || { cat build.log; exit 1; }
	@cd $(WORKSPACE) && catkin_make $(CATKIN_ARGS) run_tests && catkin_test_results build/test_results
	@bash -c 'source $(WORKSPACE)/install/setup.bash && TELVARO_COMMAND="rosrun telvaro telvaro" \
		$(PYTEST) -q telvaro/test/test_console.py -k "startup or ctrl_c or master_uri"'

# The same through catkin-tools: catkin build, then catkin test (run_tests and
# catkin_test_results). CATKIN_TOOLS_TESTS, a pytest -k expression, picks the tests; empty runs
# the whole suite. The default picks a few that use the workspace's console, its devel space
# (roslaunch) and its pose source, as the whole suite already runs in test-catkin.
TOOLS_WORKSPACE    := build/catkin_tools_ws
CATKIN_TOOLS_TESTS ?= launch or startup or 5k
test-catkin-tools: deps  ## the package through catkin build and catkin test
	@mkdir -p $(TOOLS_WORKSPACE)/src
	@ln -sfn ../../../telvaro $(TOOLS_WORKSPACE)/src/telvaro
	@cd $(TOOLS_WORKSPACE) && catkin config --init --cmake-args -DPYTHON_EXECUTABLE=$(PYTHON) \
		"-Dtelvaro_PYTEST_ARGS=-k '$(CATKIN_TOOLS_TESTS)'" $(CMAKE_POLICY_ARGS) >/dev/null
	@cd $(TOOLS_WORKSPACE) && catkin build --no-status telvaro
	@cd $(TOOLS_WORKSPACE) && catkin test --no-status telvaro

# catkin_lint on the package, flake8 on every Python file (.flake8), shellcheck on every shell
# program, the dependency lists held against debian/control (tests/dependencies), and the
# console's fixed numbers against the harness's (tests/restated), make help against the targets
# (tests/makefile).
lint: deps  ## catkin_lint, flake8, shellcheck, the lists and numbers held together
	@catkin_lint -W2 --strict telvaro
	@flake8
	@shellcheck scripts/*.sh libexec/*.sh .ci/run .ci/first tests/*.sh tests/*/*.sh
	@shellcheck -s sh debian/tests/starts debian/tests/package debian/tests/rosrun debian/tests/suite debian/tests/flood \
		debian/tests/common.sh debian/tests/own-network
	@$(PYTEST) -q tests/dependencies
	@$(PYTEST) -q tests/restated
	@$(PYTEST) -q tests/makefile

clean:  ## remove build/
	rm -rf build

# The fast cross build for the development loop: aarch64, cross-compiled with the toolchain file
# against this machine's ROS headers, run here under emulation (TESTS picks tests, as for
# test-e2e). The released arm64 package is built natively instead (make deb), and test-deb-arm64
# runs the whole suite against it.
ARM64_DIR     := build/arm64
ARM64_CONSOLE := $(ARM64_DIR)/devel/lib/telvaro/telvaro
# The emulator's name differs between releases (scripts/lib.sh's arm64_emulator): read when the
# target runs, after make deps-arm64 has installed it.
EMULATOR       = $(shell bash -c '. scripts/lib.sh && arm64_emulator') -L /
DEB_DIR       := build/deb
# The version of this release's build, from debian/changelog (scripts/version.sh, the one place it
# is read: 0.2.0~deb13u1 for 0.2.0 on Debian 13); empty until dpkg-dev is installed, which every
# target that uses it installs first.
PACKAGE_VERSION = $(shell command -v dpkg-parsechangelog >/dev/null && scripts/version.sh --build)

.PHONY: deps-arm64 build-arm64 test-arm64 deb deb-native-checked lint-deb test-deb test-deb-arm64 release

deps-arm64:  ## install the aarch64 cross toolchain and emulator (apt)
	@scripts/install-deps.sh arm64

build-arm64: deps-run deps-arm64  ## the console cross-built for aarch64, in build/arm64
	@cmake -S telvaro -B $(ARM64_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/telvaro/cmake/aarch64-linux-gnu.cmake >/dev/null
	@cmake --build $(ARM64_DIR) -- --no-print-directory
	@file $(ARM64_CONSOLE) | grep -q 'ARM aarch64' || { file $(ARM64_CONSOLE); exit 1; }

# The same end-to-end suite against the cross build, with only the console emulated; master and
# peers stay native.
test-arm64: deps build build-arm64  ## the console's suite against the cross build, emulated
	@file $(ARM64_CONSOLE)
	@TELVARO_COMMAND="$(EMULATOR) $(CURDIR)/$(ARM64_CONSOLE)" $(MAKE) --no-print-directory test-e2e

# Both packages, built as a Debian buildd builds them (scripts/build-deb.sh): dpkg-buildpackage
# -us -uc -b, this machine's natively here, the robot's natively in a new arm64 Debian 12 root
# under qemu-user-static. A package is built again when a file of the tree is newer than it.
# The amd64 build runs the end-to-end suite through run_tests (debian/rules) unless
# DEB_BUILD_OPTIONS has nocheck; the arm64 one never does (test-deb-arm64 runs the suite against
# the installed package instead of the build under the emulator).
DEB_ARCH   := $(shell dpkg --print-architecture)
NATIVE_DEB  = $(DEB_DIR)/telvaro_$(PACKAGE_VERSION)_$(DEB_ARCH).deb
ARM64_DEB   = $(DEB_DIR)/telvaro_$(PACKAGE_VERSION)_arm64.deb
SOURCE_DSC  = $(DEB_DIR)/telvaro_$(PACKAGE_VERSION).dsc
TREE_FILES := $(wildcard $(shell git ls-files --cached --others --exclude-standard 2>/dev/null))
# The arm64 root needs root: through sudo for a maintainer with sudo rights, asked for at once
# (before the amd64 build), so that the build never stops at it minutes later.
deb:  ## the Debian packages for this machine and arm64, in build/deb
	@$(MAKE) --no-print-directory -q $(ARM64_DEB) 2>/dev/null || scripts/build-deb.sh --check arm64
	@$(MAKE) --no-print-directory $(NATIVE_DEB) $(ARM64_DEB)

$(NATIVE_DEB): $(TREE_FILES)
	@$(MAKE) --no-print-directory deps
	@scripts/install-deps.sh deb
	@scripts/build-deb.sh $(DEB_ARCH) $(DEB_DIR) >/dev/null

$(ARM64_DEB): $(TREE_FILES)
	@scripts/install-deps.sh deb
	@DEB_BUILD_OPTIONS="nocheck $(DEB_BUILD_OPTIONS)" scripts/build-deb.sh arm64 $(DEB_DIR) >/dev/null

# The amd64 package built anew with its tests, whatever is there.
deb-native-checked: deps  ## this machine's package built anew, its suite run in the build
	@scripts/install-deps.sh deb
	@DEB_BUILD_OPTIONS="$(filter-out nocheck,$(DEB_BUILD_OPTIONS))" scripts/build-deb.sh $(DEB_ARCH) $(DEB_DIR) >/dev/null

# lintian on the source package and on each binary package built (any error or warning fails;
# --pedantic shows the rest, as information), and the manual page without a warning from groff at
# a terminal's width.
lint-deb:  ## lintian on the packages; the manual page without groff warnings
	@scripts/install-deps.sh deb
	@# lintian leaves a scratch directory of its own in TMPDIR on every run: give it one to drop.
	@scratch=$$(mktemp -d) && trap 'rm -rf "$$scratch"' EXIT && \
		TMPDIR=$$scratch lintian --pedantic --fail-on error,warning $(SOURCE_DSC) \
		$(wildcard $(DEB_DIR)/telvaro_$(PACKAGE_VERSION)_*.deb)
	@warnings=$$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l telvaro/doc/telvaro.1 2>&1 >/dev/null); \
		[ -z "$$warnings" ] || { echo "$$warnings" >&2; exit 1; }

# Each package where only it, its Depends and its tests' dependencies are (scripts/test-deb.sh), a
# new Debian 12 root of its architecture. This machine's: built with its tests, piuparts installs
# and purges it, and autopkgtest runs all of debian/tests there. The arm64 one in an arm64 root,
# the robot's own system, under the emulator: autopkgtest runs the tests of the package itself
# there (the console started with its Depends alone, its contents, pages and manual page, the
# console on PATH, through rosrun and roslaunch, with the root's own master and peers); then the
# end-to-end suite runs against the root's installed console with the root's arm64 libraries,
# the console alone emulated, with this machine's master, peers and native pose source (about
# 5 minutes in CI; its peers emulated too would take it many times as long).
test-deb: deb-native-checked  ## this machine's package: lintian, piuparts, autopkgtest
	@$(MAKE) --no-print-directory lint-deb
	@scripts/test-deb.sh $(NATIVE_DEB) $(SOURCE_DSC)

test-deb-arm64: deps build $(ARM64_DEB)  ## the arm64 package in an emulated arm64 root, and the suite on it
	@$(MAKE) --no-print-directory lint-deb
	@scripts/test-deb.sh $(ARM64_DEB) $(SOURCE_DSC)

# A release: VERSION (MAJOR.MINOR.PATCH, newer than the changelog's) and the changelog entry that
# says what changed for the operator, ENTRY='...' or ENTRY_FILE=path (- for stdin), set in
# debian/changelog and telvaro/package.xml together, committed and tagged (scripts/release.sh).
# A tree with changes not committed is refused, as is an empty entry.
release:  ## a new version (VERSION, ENTRY): changelog, package.xml, commit, tag
	@scripts/install-deps.sh deb
	@scripts/release.sh

# The fleet's client library (scripts/ros-comm.sh): Debian's ros-ros-comm source of RELEASE
# (default this machine's) with the patches of ros-comm/patches, built with its own tests in a
# new root of that release, into build/ros-comm/RELEASE/ARCH/ (about 7 minutes on 4 cores).
.PHONY: ros-comm
ros-comm:  ## the fleet's client library: Debian's ros-comm with the patches
	@scripts/ros-comm.sh $(if $(RELEASE),--release $(RELEASE))

# The fleet's client library of this machine's release, as make ros-comm built it (tests/ros_comm):
# abidiff of each of its libraries against Debian's own build, and the console built here, on
# the fleet's libraries, facing the hostile probes that its patches mend.
.PHONY: test-ros-comm test-ros-comm-root
test-ros-comm: deps build  ## the fleet's client library: ABI and the hostile probes
	@scripts/install-deps.sh ros-comm
	$(PYTEST) -v tests/ros_comm

# The same as a robot gets the library (scripts/test-ros-comm-root.sh): in a new root of RELEASE
# (default this machine's), Debian's ROS installed first, then make ros-comm's packages over it,
# and make test-ros-comm against the installed library.
test-ros-comm-root:  ## the same, the library installed over Debian's in a new root
	@scripts/test-ros-comm-root.sh $(if $(RELEASE),--release $(RELEASE))

# The benchmark suite (not part of test, not run by CI): the console side by side with the
# baseline (a roscpp node with its subscription and loop and nothing printed) and with `rostopic
# echo`, measured into build/bench/results/results.json and rendered from there to BENCHMARKS.md
# with its plots. Takes about 8 minutes. BENCH_REPORT_ONLY=1 renders the
# saved results again without measuring; BENCH_SCALE (below 1) and BENCH_REPS shorten a run.
BENCH := env PYTHONPATH=$(CURDIR)/telvaro $(PYTHON) -m bench
.PHONY: bench test-bench bench-compare
bench: deps build  ## the benchmarks, about 8 minutes, into BENCHMARKS.md
	@scripts/install-deps.sh bench
	$(BENCH)
	@git status --short -- BENCHMARKS.md benchmarks 2>/dev/null | \
		sed '1i make bench changed these files of the tree; commit them (make release takes a clean tree):' >&2

# The bench in short, for CI: its tests (tests/bench: the report and bench-compare on stored
# results), then every measurement once with small counts, the report and plots rendered into a
# scratch directory (never over BENCHMARKS.md), then rendered again from the saved results. Fails
# when a measurement or the rendering breaks, never on a figure.
test-bench: deps build  ## the bench's tests, and every measurement once in short
	@scripts/install-deps.sh bench
	$(PYTEST) -v tests/bench
	@scratch=$$(mktemp -d) && trap 'rm -rf "$$scratch"' EXIT && \
		timeout -k 30 900 $(BENCH) --smoke --out "$$scratch" && \
		cp "$$scratch/BENCHMARKS.md" "$$scratch/measured.md" && \
		timeout -k 30 120 $(BENCH) --report-only --out "$$scratch" >/dev/null && \
		cmp "$$scratch/measured.md" "$$scratch/BENCHMARKS.md" && \
		for plot in key_latency flood_passes cost_vs_rate; do \
			test -s "$$scratch/benchmarks/$$plot.png" || { echo "no $$plot.png" >&2; exit 1; }; done && \
		echo "test-bench: every measurement taken, report and plots rendered" >&2

# The fleet's signed apt repository (scripts/repo.sh; the signing key is a setting:
# TELVARO_REPO_KEY and GNUPGHOME, checked before anything is built), with suites for each release.
# make repo builds both packages for every release of scripts/releases (this machine's natively,
# the others' in new roots of their release, two builds at once) and adds each release's to its
# testing suite (bookworm-testing, trixie-testing), which one robot follows; make repo-promote
# copies what each holds to its release's fleet suite (bookworm, trixie), which the fleet follows.
RELEASES       := $(shell bash -c '. scripts/lib.sh && releases')
THIS_RELEASE   := $(shell . /etc/os-release && echo "$$VERSION_CODENAME")
OTHER_RELEASES := $(filter-out $(THIS_RELEASE),$(RELEASES))
OTHER_BUILT    := $(OTHER_RELEASES:%=$(DEB_DIR)/%/built)
.PHONY: repo repo-promote test-repo
repo:  ## publish every release's builds to its testing suite
	@scripts/install-deps.sh repo
	@scripts/repo.sh check
	@scripts/repo.sh check-tree
	@scripts/build-deb.sh --check arm64
	@$(MAKE) --no-print-directory -j2 deb $(OTHER_BUILT)
	@debs=; for r in $(RELEASES); do v=$$(scripts/version.sh --build $$r) && \
		dir=$(DEB_DIR)$$([ $$r = $(THIS_RELEASE) ] || echo /$$r) && \
		debs="$$debs $$dir/telvaro_$${v}_$(DEB_ARCH).deb $$dir/telvaro_$${v}_arm64.deb" || exit; done; \
		TELVARO_REPO_RELEASE=all scripts/repo.sh publish $$debs

repo-promote:  ## hand each testing suite's release on to its fleet suite
	@scripts/install-deps.sh repo
	@TELVARO_REPO_RELEASE=all scripts/repo.sh promote

# The repository from a robot's side, robots being clean roots made here (make test-repo: both
# halves below, one after the other; CI runs them in lanes of their own). The packages are built
# without their tests, which test-deb runs. Needs root (mmdebstrap, chroot, a user namespace for
# the arm64 root).
#
# test-repo-fleet: robots of this machine's release install from its fleet suite, upgrade and roll
# back under a running console; the refusals of what the key did not sign, what publishing again
# does, the key lines make repo prints, and piuparts' upgrade from the published version; then
# the install, the upgrade and the roll-back again on the robot's own arm64 system
# (scripts/arm64-root.sh). The next version is made with make release in a scratch copy of this
# tree (scripts/next-release.sh), and its packages built there into build/deb/next.
#
# test-repo-move, on a release with one before it (scripts/releases): a robot of that release
# moves to this one (tests/fleet/test_move.py), on both architectures, from the repository that
# robot.md's Publishing lines make, run as written (make repo, make repo-promote: every release's
# builds) in a checkout of this tree in build/move, which the arm64 robot's run takes as it is.
NEXT_DIR := $(DEB_DIR)/next
EARLIER_RELEASE := $(shell bash -c '. scripts/lib.sh && release_before "$$(this_release)"' 2>/dev/null)
MOVE_DIR := build/move
.PHONY: test-repo-fleet test-repo-move
test-repo: test-repo-fleet $(if $(EARLIER_RELEASE),test-repo-move)  ## the fleet's repository from the robots' side (root)

test-repo-fleet: deps  ## robots install, upgrade and roll back from the fleet suite
	@DEB_BUILD_OPTIONS="nocheck $(DEB_BUILD_OPTIONS)" $(MAKE) --no-print-directory deb $(NEXT_DIR)/built
	@scripts/install-deps.sh repo
	TELVARO_NEXT_DEB_DIR=$(NEXT_DIR) $(PYTEST) -v tests/fleet --ignore=tests/fleet/test_move.py
	TELVARO_NEXT_DEB_DIR=$(CURDIR)/$(NEXT_DIR) scripts/arm64-root.sh --outside $(PYTEST) -v $(CURDIR)/tests/fleet \
		--ignore=$(CURDIR)/tests/fleet/test_move.py -k "installs or upgrade_under"

MOVE_ENV = TELVARO_MOVE_DIR=$(CURDIR)/$(MOVE_DIR)
test-repo-move: deps  ## a robot of the release before moves to this one
	@test -n "$(EARLIER_RELEASE)" || { echo "test-repo-move: this machine's release is the oldest" \
		"of scripts/releases: no robot moves to it" >&2; exit 2; }
	@scripts/install-deps.sh repo
	@scripts/install-deps.sh deb
	@rm -rf $(MOVE_DIR)
	$(MOVE_ENV) $(PYTEST) -v tests/fleet/test_move.py
	$(MOVE_ENV) scripts/arm64-root.sh --release $(EARLIER_RELEASE) --include sudo --outside \
		$(PYTEST) -v $(CURDIR)/tests/fleet/test_move.py

$(NEXT_DIR)/built: $(TREE_FILES)
	@scripts/install-deps.sh deb
	@scripts/next-release.sh $(NEXT_DIR)
	@touch $@

# Another release's builds, in new roots of that release (scripts/build-deb.sh --release).
$(OTHER_BUILT): $(DEB_DIR)/%/built: $(TREE_FILES)
	@scripts/install-deps.sh deb
	@for arch in $(DEB_ARCH) arm64; do \
		scripts/build-deb.sh --release $* $$arch $(DEB_DIR)/$* >/dev/null || exit; done
	@touch $@

# Two saved results files judged before merging a change to the console: a verdict first, then
# the few judged series (CPU per pose and RSS over the baseline's, key latency, instructions) and
# every other series shown; exit status 1 when a judged series moved, 2 for unlike runs. Needs
# neither ROS nor a build: python3 alone (installed if missing).
bench-compare:  ## judge two results files (A=old.json B=new.json)
	@test -n "$(A)" -a -n "$(B)" || { echo "usage: make bench-compare A=old.json B=new.json" >&2; exit 2; }
	@scripts/install-deps.sh compare
	@$(BENCH) compare "$(A)" "$(B)"
