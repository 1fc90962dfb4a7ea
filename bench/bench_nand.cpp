// Saving and loading a lab's flash image: every device command of zq71 loads
// one and saves it again when the player wrote to it.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/nand.h"

namespace {

std::string imagePath() {
    return (std::filesystem::temp_directory_path() / ("zq-bench-" + std::to_string(::getpid()) + ".nand")).string();
}

// A flash of the given size index with every other block written.
std::unique_ptr<sim::Nand> halfWritten(unsigned sizeIndex) {
    auto nand = std::make_unique<sim::Nand>(*sim::Nand::idForSizeIndex(sizeIndex));
    const std::vector<std::uint8_t> page(sim::kNandPageBytes, 0x12);
    const auto g = nand->geometry();
    for (std::uint32_t b = 0; b < g.blocks; b += 2)
        for (std::uint32_t p = 0; p < g.pagesPerBlock; ++p) nand->programPage(b, p, page);
    return nand;
}

void BM_SaveImage(benchmark::State& state) {
    auto nand = halfWritten(static_cast<unsigned>(state.range(0)));
    const std::string path = imagePath();
    std::string error;
    for (auto _ : state)
        if (!nand->save(path, &error)) state.SkipWithError(error.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nand->geometry().imageBytes()));
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".meta");
}

void BM_LoadImage(benchmark::State& state) {
    auto nand = halfWritten(static_cast<unsigned>(state.range(0)));
    const std::string path = imagePath();
    std::string error;
    if (!nand->save(path, &error)) state.SkipWithError(error.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(sim::Nand::load(path, &error));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nand->geometry().imageBytes()));
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".meta");
}

// Size index 7 (the default lab, 64 MB) and 11 (128 MB).
BENCHMARK(BM_SaveImage)->Arg(7)->Arg(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImage)->Arg(7)->Arg(11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
