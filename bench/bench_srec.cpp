// Throughput of the S-record conversion on a generated firmware file of about 4 MB,
// and of srec_cat turning the same file into a binary, so that the two MB/s figures
// can be compared directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"

namespace {

constexpr std::size_t kTextBytes = 4 << 20;

const std::string& SampleText() {
    // About 2.55 text characters per data byte with the sample's record sizes.
    static const std::string text =
        fw::MakeSampleSRecord(2024, kTextBytes * 100 / 255, fw::VersionPairs{{1, 2}, {3, 4}});
    return text;
}

void BM_ConvertSRecords(benchmark::State& state) {
    const std::string& text = SampleText();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::vector<std::uint8_t> out(text.size());
    for (auto _ : state) {
        std::size_t length = 0;
        fw::SrecError err;
        if (!fw::ConvertSRecords(bytes, out, &length, &err)) {
            state.SkipWithError(fw::SrecErrorText(err).c_str());
            break;
        }
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["text_MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ConvertSRecords)->Unit(benchmark::kMillisecond);

// srec_cat reading the same text and writing the binary, process start included.
// The sample's 16-bit addresses wrap, so later records overwrite earlier ones; srec_cat
// is told to accept that.
void BM_SrecCatToBinary(benchmark::State& state) {
    if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) {
        state.SkipWithError("srec_cat is not installed");
        return;
    }
    const std::string& text = SampleText();
    const auto dir = std::filesystem::temp_directory_path() / ("bench_srec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "sample.s").string();
    std::ofstream(input, std::ios::binary) << text;
    const std::string command = "srec_cat " + input +
                                " -motorola -contradictory-bytes=ignore -redundant-bytes=ignore"
                                " -disable-sequence-warnings -o " +
                                (dir / "sample.bin").string() + " -binary 2>/dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("srec_cat failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["text_MB"] = double(text.size()) / 1e6;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SrecCatToBinary)->UseManualTime()->Unit(benchmark::kMillisecond);

// `zq71 firmware image` on the same text, process start included, against
// srec_cat above: zq71 is taken from the build tree beside this benchmark
// (tools/zq71/zq71), or from ZQ71_BIN.
void BM_Zq71FirmwareImage(benchmark::State& state) {
    std::filesystem::path zq71;
    if (const char* bin = std::getenv("ZQ71_BIN")) {
        zq71 = bin;
    } else {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) zq71 = self.parent_path().parent_path() / "tools" / "zq71" / "zq71";
    }
    if (zq71.empty() || !std::filesystem::exists(zq71)) {
        state.SkipWithError("zq71 is not built (set ZQ71_BIN)");
        return;
    }
    const std::string& text = SampleText();
    const auto dir = std::filesystem::temp_directory_path() / ("bench_srec-zq71-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "sample.s").string();
    std::ofstream(input, std::ios::binary) << text;
    const std::string command =
        zq71.string() + " firmware image " + input + " -o " + (dir / "sample.img").string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("zq71 firmware image failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["text_MB"] = double(text.size()) / 1e6;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Zq71FirmwareImage)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
