# The two commands of the README. Both install what they need first.
SHELL := /bin/bash
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
            libcli11-dev nlohmann-json3-dev dosfstools mtools srecord libwin-hivex-perl
JOBS ?= $(shell nproc)

.PHONY: deps test demo release debug bench campaign fuzz clean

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

# The libFuzzer targets of the parsers of outside input (S-records into boot images,
# player frames, SCSI commands, FAT volumes, the storage controls, flash sidecars):
# a clang build of its own, not part of the tests. Each runs FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	@command -v clang++ >/dev/null || apt-get install -y -qq clang >/dev/null
	@cmake -S fuzz -B build/fuzz/core -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build/fuzz/core
	@mkdir -p build/fuzz/core/corpus-boot build/fuzz/core/corpus-frames build/fuzz/core/corpus-rom
	@build/fuzz/core/fuzz_boot_image -max_total_time=$(FUZZ_SECONDS) build/fuzz/core/corpus-boot
	@build/fuzz/core/fuzz_player_frames -max_total_time=$(FUZZ_SECONDS) build/fuzz/core/corpus-frames
	@build/fuzz/core/fuzz_boot_rom -max_total_time=$(FUZZ_SECONDS) build/fuzz/core/corpus-rom
	@for script in fuzz/*/build.sh fuzz/fatfs/run.sh; do sh $$script $(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf build
