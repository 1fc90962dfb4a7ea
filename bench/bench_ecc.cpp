// Throughput of the page ECC: computing it for pages being written, and checking
// (computing and comparing, repairing when needed) pages being read.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

#include "smartmedia/ecc.h"
#include "smartmedia/spare.h"

namespace {

std::array<std::uint8_t, sm::kData> randomPage() {
    std::mt19937 rng(2024);
    std::array<std::uint8_t, sm::kData> page;
    for (auto& b : page) b = std::uint8_t(rng());
    return page;
}

void BM_EccCompute(benchmark::State& state) {
    const auto page = randomPage();
    const std::span<const std::uint8_t> chunk = std::span(page).first(sm::kEccChunk);
    for (auto _ : state) benchmark::DoNotOptimize(sm::eccCompute(chunk));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sm::kEccChunk));
}
BENCHMARK(BM_EccCompute);

void BM_EccCheckClean(benchmark::State& state) {
    auto page = randomPage();
    const std::span<std::uint8_t> chunk = std::span(page).first(sm::kEccChunk);
    const auto stored = sm::eccCompute(chunk);
    for (auto _ : state) benchmark::DoNotOptimize(sm::eccCorrect(chunk, stored));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sm::kEccChunk));
}
BENCHMARK(BM_EccCheckClean);

// Each pass finds one flipped bit and repairs it; the flip is put back for the next pass.
void BM_EccCheckRepair(benchmark::State& state) {
    auto page = randomPage();
    const std::span<std::uint8_t> chunk = std::span(page).first(sm::kEccChunk);
    const auto stored = sm::eccCompute(chunk);
    for (auto _ : state) {
        chunk[100] ^= 0x08;
        benchmark::DoNotOptimize(sm::eccCorrect(chunk, stored));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sm::kEccChunk));
}
BENCHMARK(BM_EccCheckRepair);

// A whole 512-byte page as the reader sees it: both halves checked.
void BM_CheckDataPage(benchmark::State& state) {
    auto page = randomPage();
    const sm::Spare spare = sm::dataPageSpare(page, 5);
    for (auto _ : state) benchmark::DoNotOptimize(sm::checkDataPage(page, spare));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sm::kData));
}
BENCHMARK(BM_CheckDataPage);

}  // namespace

BENCHMARK_MAIN();
