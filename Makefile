# The two commands of the README. Both install what they need first.
SHELL := /bin/bash
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
            libcli11-dev nlohmann-json3-dev dosfstools mtools srecord libwin-hivex-perl \
            libtag1-dev lame pkg-config
JOBS ?= $(shell nproc)

.PHONY: deps test demo release debug bench campaign fuzz clean windows windows-deps wine-tests wine-runner screenshots \
        bridge-tests bridge-updater

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq >/dev/null && apt-get install -y -qq $$missing >/dev/null; \
	fi

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: debug
	@ctest --preset debug
	@$(MAKE) --no-print-directory wine-tests
	@$(MAKE) --no-print-directory bridge-tests

demo: release
	@tools/demo.sh build/release/tools/zq71/zq71

bench: release
	@for b in build/release/bench/bench_*; do $$b; done

# Every power-cut point of each writing operation of the library on a small flash,
# and each flash fault kind, on the optimised build: per operation the points tried
# and the points where the reported status and the flash disagree. Then the user's
# commands on the player's drive (put, put over a file, rm -r, mkdir -p, label) on
# both links, cut at ZQ71_CAMPAIGN_POINTS points each (default 48) and under
# program and erase failures: operation, link, points, invariant held, failures.
campaign: release
	@ZQ71_CAMPAIGN=all build/release/tests/campaign/test_campaign --gtest_brief=1
	@ZQ71_CAMPAIGN=all build/release/tests/campaign/test_file_campaign --gtest_brief=1

# The libFuzzer targets of the parsers of outside input (fuzz/CMakeLists.txt): the
# whole tree built with clang and the fuzzer's coverage (build/fuzz), then each
# target run FUZZ_SECONDS on its corpus (build/fuzz/corpus/NAME) and its seeds.
# The test suite builds the same targets with a plain driver and runs each briefly.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null || apt-get install -y -qq clang >/dev/null
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DZQ_FUZZ=ON -DZQ_SANITIZE=ON -DZQ_WERROR=OFF -DZQ_BENCH=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets fuzz_fatfs_seeds
	@while read -r name maxlen seeds; do \
	  echo "== fuzz_$$name"; mkdir -p build/fuzz/corpus/$$name build/fuzz/artifacts/$$name; \
	  build/fuzz/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -max_len=$$maxlen \
	    -artifact_prefix=build/fuzz/artifacts/$$name/ build/fuzz/corpus/$$name $$seeds || exit 1; \
	done < build/fuzz/fuzz/fuzz_targets.txt

# The Windows deliverables, cross-built with mingw-w64 against the real Windows
# headers, for 64-bit and 32-bit Windows (cmake/windows.cmake lists them):
# build trees build/windows-x64 and build/windows-x86, the files in
# dist/windows/x64 and dist/windows/x86.
WINDOWS_PACKAGES := mingw-w64 wine64 xvfb imagemagick googletest
WINDOWS_ARCHS := x64 x86
windows-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINDOWS_PACKAGES)"

windows: windows-deps
	@for arch in $(WINDOWS_ARCHS); do \
	  cmake -S . -B build/windows-$$arch -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$$arch.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DZQ_DIST_DIR=$(CURDIR)/dist/windows/$$arch >/dev/null || exit 1; \
	  cmake --build build/windows-$$arch -j $(JOBS) || exit 1; \
	done

# The Windows deliverables' tests under Wine (x64; tests/windows/), run by
# make test after the Linux suite: both trees are built (the 32-bit one is
# compiled and linked, not run), then the x64 tree's cross-built runner.
# The dialog programs are started under Xvfb too, each showing its first
# window; their screenshots go to build/windows/screens/.
wine-tests: wine-runner
	@tests/windows/run_wine_tests.sh build/windows-x64 dist/windows/x64
	@echo "The dialog programs under Wine:"
	@tests/windows/run_program_shots.sh build/windows-x64 dist/windows/x64 build/windows/screens

# The screenshots of the dialog programs alone.
screenshots: wine-runner
	@tests/windows/run_program_shots.sh build/windows-x64 dist/windows/x64 build/windows/screens

wine-runner: windows
	@cmake -S . -B build/windows-x64 -G Ninja --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DZQ_DIST_DIR=$(CURDIR)/dist/windows/x64 -DZQ_WINE_TESTS=ON >/dev/null
	@cmake --build build/windows-x64 -j $(JOBS) >/dev/null

# The cross-built library under Wine against a lab's simulated player, through
# the test-fixture bridge driver and `zq71 wine` (tests/winebridge/), run by
# make test after the Wine tests.
bridge-tests: debug wine-runner
	@tests/winebridge/run_bridge_tests.sh build/debug/tools/zq71/zq71 dist/windows build/windows/screens

# The same with the updater built for Windows updating a lab's player to
# Complete under Wine (not yet reliable enough for make test).
bridge-updater: debug wine-runner
	@ZQ71_BRIDGE_UPDATER=1 tests/winebridge/run_bridge_tests.sh build/debug/tools/zq71/zq71 dist/windows \
	  build/windows/screens

clean:
	rm -rf build dist
