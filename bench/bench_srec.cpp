// Throughput of the S-record conversion on a generated firmware file of about 4 MB,
// and, as whole processes on the same file, srec_cat turning it into a binary and
// `zq71 firmware image` turning it into a boot image, alone and in turns with the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// The whole processes below, process start included, each on its own copy of the
// text in a folder of its own.
struct WholeProcesses {
    std::filesystem::path dir;
    std::string srecCat;  // srec_cat reading the text and writing the binary
    std::string zq71;     // `zq71 firmware image` of the text; empty when zq71 is not built
    std::string skip;     // why the comparison cannot run

    WholeProcesses() {
        if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) {
            skip = "srec_cat is not installed";
            return;
        }
        // zq71 is taken from the build tree beside this benchmark (tools/zq71/zq71), or from ZQ71_BIN.
        std::filesystem::path bin;
        if (const char* env = std::getenv("ZQ71_BIN")) {
            bin = env;
        } else {
            std::error_code ec;
            const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (!ec) bin = self.parent_path().parent_path() / "tools" / "zq71" / "zq71";
        }
        dir = std::filesystem::temp_directory_path() / ("bench_srec-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string input = (dir / "sample.s").string();
        std::ofstream(input, std::ios::binary) << SampleText();
        // The sample's 16-bit addresses wrap, so later records overwrite earlier ones;
        // srec_cat is told to accept that.
        srecCat = "srec_cat " + input +
                  " -motorola -contradictory-bytes=ignore -redundant-bytes=ignore"
                  " -disable-sequence-warnings -o " +
                  (dir / "sample.bin").string() + " -binary 2>/dev/null";
        if (!bin.empty() && std::filesystem::exists(bin))
            zq71 =
                bin.string() + " firmware image " + input + " -o " + (dir / "sample.img").string() + " >/dev/null 2>&1";
    }
    ~WholeProcesses() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Seconds the command took, or a negative number when it failed.
    static double Run(const std::string& command) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto end = std::chrono::steady_clock::now();
        return rc == 0 ? std::chrono::duration<double>(end - start).count() : -1;
    }
};

void TimeWholeProcess(benchmark::State& state, bool ours) {
    WholeProcesses p;
    if (p.skip.empty() && ours && p.zq71.empty()) p.skip = "zq71 is not built (set ZQ71_BIN)";
    if (!p.skip.empty()) {
        state.SkipWithError(p.skip.c_str());
        return;
    }
    for (auto _ : state) {
        const double s = WholeProcesses::Run(ours ? p.zq71 : p.srecCat);
        if (s < 0) {
            state.SkipWithError(ours ? "zq71 firmware image failed" : "srec_cat failed");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(SampleText().size()));
    state.counters["text_MB"] = double(SampleText().size()) / 1e6;
}

void BM_SrecCatToBinary(benchmark::State& state) { TimeWholeProcess(state, false); }
BENCHMARK(BM_SrecCatToBinary)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Zq71FirmwareImage(benchmark::State& state) { TimeWholeProcess(state, true); }
BENCHMARK(BM_Zq71FirmwareImage)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two in turns, so that both see the same load on a shared machine: each
// round runs srec_cat, then zq71. The time is zq71's; the counters give both
// medians in milliseconds and how many times faster zq71 is (srec_cat / zq71).
void BM_Zq71AgainstSrecCat(benchmark::State& state) {
    WholeProcesses p;
    if (p.skip.empty() && p.zq71.empty()) p.skip = "zq71 is not built (set ZQ71_BIN)";
    if (!p.skip.empty()) {
        state.SkipWithError(p.skip.c_str());
        return;
    }
    std::vector<double> theirs, ours;
    for (auto _ : state) {
        const double a = WholeProcesses::Run(p.srecCat);
        const double b = WholeProcesses::Run(p.zq71);
        if (a < 0 || b < 0) {
            state.SkipWithError(a < 0 ? "srec_cat failed" : "zq71 firmware image failed");
            break;
        }
        theirs.push_back(a);
        ours.push_back(b);
        state.SetIterationTime(b);
    }
    if (ours.empty()) return;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const double theirMs = median(theirs) * 1e3, ourMs = median(ours) * 1e3;
    state.counters["srec_cat_ms"] = theirMs;
    state.counters["zq71_ms"] = ourMs;
    state.counters["ratio"] = theirMs / ourMs;
}
BENCHMARK(BM_Zq71AgainstSrecCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
