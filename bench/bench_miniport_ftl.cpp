// The driver's flash translation layer on a zero-latency simulated player,
// with the port side stood in by the media tests' harness:
//   - mapping the largest flash (size index 35, 32768 blocks; goal < 20 ms);
//   - flash work per MB overwritten, into free blocks (the usual case) and in
//     place (a zone without a free block), so that the cost of never erasing a
//     block's only copy first is visible.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sim/player.h"
#include "tests/miniport/media_harness.h"

namespace {

void BM_MapLargestFlash(benchmark::State& state) {
    mediatest::Harness h(sim::Player::makeFresh(35, {}, {}));
    for (auto _ : state) {
        if (h.map(32).status != MEDIA_OK) {
            state.SkipWithError("mapping failed");
            break;
        }
    }
}
BENCHMARK(BM_MapLargestFlash)->Unit(benchmark::kMillisecond);

// Overwrites 1 MB (64 blocks of 32 pages) written once before, in 64 KB
// requests, and counts the flash operations and frames per MB.
void BM_OverwriteOneMegabyte(benchmark::State& state, bool freeBlocks) {
    std::vector<std::uint32_t> bad;
    if (!freeBlocks)  // CIS + 23 bad blocks leave none beyond the 1000 logical blocks
        for (std::uint32_t b = 1000; b < 1023; ++b) bad.push_back(b);
    mediatest::Harness h(sim::Player::makeFresh(4, bad, {}));
    constexpr ULONG kSectors = 2048, kRequest = 128;
    if (h.map(1).status != MEDIA_OK) return state.SkipWithError("mapping failed");
    const auto data = mediatest::pattern(0, kRequest, 1);
    auto pass = [&] {
        for (ULONG s = 0; s < kSectors; s += kRequest)
            if (h.write(s, kRequest, data).status != MEDIA_OK) return false;
        return true;
    };
    if (!pass()) return state.SkipWithError("first write failed");
    sim::NandCounters total{};
    std::uint64_t frames = 0, passes = 0;
    for (auto _ : state) {
        h.player->nand().resetCounters();
        h.transfers.clear();
        if (!pass()) return state.SkipWithError("overwrite failed");
        const auto c = h.player->nand().counters();
        total.reads += c.reads, total.programs += c.programs, total.erases += c.erases;
        for (const auto& t : h.transfers) frames += t.toDevice && t.length <= 24;
        ++passes;
    }
    state.counters["erases_per_MB"] = double(total.erases) / passes;
    state.counters["page_programs_per_MB"] = double(total.programs) / passes;
    state.counters["page_reads_per_MB"] = double(total.reads) / passes;
    state.counters["frames_per_MB"] = double(frames) / passes;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kSectors * 512);
}
BENCHMARK_CAPTURE(BM_OverwriteOneMegabyte, into_free_blocks, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OverwriteOneMegabyte, in_place, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
