// The block map scan (HvMp3BuildBlockStatus) of a 512 MB flash, size index 35,
// on a simulated player attached to an emulated machine: 32768 blocks read as
// 128 spare-information commands, with a reserved area and a few bad blocks so
// that every branch of the classification runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/params.h"
#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "smartmedia/spare.h"

namespace {

constexpr unsigned kSizeIndex = 35;
constexpr std::uint32_t kBlocks = 32768;
constexpr std::uint32_t kSystemBlocks = 128;

void MarkSystemBlock(sim::Nand& nand, std::uint32_t block, std::uint8_t tag) {
    std::vector<std::uint8_t> page(sm::kPage, 0xFF);
    for (unsigned p = 0; p < 2; ++p) {
        const sm::Spare spare = sm::systemPageSpare(p, tag);
        std::copy(spare.begin(), spare.end(), page.begin() + sm::kData);
        nand.programPage(block, p, page);
    }
}

void BM_BuildBlockStatus(benchmark::State& state) {
    machine::Machine machine;
    machine.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kSystemBlocks * 16);
    std::shared_ptr<sim::Player> player = sim::Player::makeFresh(kSizeIndex, {0, 7000, 20000}, {});
    for (std::uint32_t b = kBlocks - kSystemBlocks; b < kBlocks; ++b) MarkSystemBlock(player->nand(), b, 'P');
    auto usb = zu3diz::attach(machine, player, 0);
    if (!HvMp3OpenDriver(DEVICE_STATUS_NORMAL)) {
        state.SkipWithError("the player did not open");
        return;
    }
    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = 1;
    files.FileTag[0] = 'P';
    unsigned long sizes[1] = {kSizeIndex};
    for (auto _ : state) {
        if (HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr) != PROGRAM_MEDIA_OK) {
            state.SkipWithError("the scan failed");
            break;
        }
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(kBlocks) * double(state.iterations()), benchmark::Counter::kIsRate);
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
}
BENCHMARK(BM_BuildBlockStatus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
