// One 64 MB file written and read through the whole stack of the emulated PC
// with zero latency: Win32 file calls, the FAT file system, the volume and disk
// class, the USB mass-storage driver, the player's SCSI answers, its
// translation layer and the NAND model.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/prepared_player.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/win32/windows.h"
#include "sim/mass_storage.h"

namespace {

constexpr unsigned kSizeIndex = 11;  // 128 MB
constexpr std::uint32_t kBytes = 64u << 20;
constexpr std::uint32_t kChunk = 64 * 1024;

void BM_PlayerFile(benchmark::State& state, bool write) {
    machine::Machine machine;
    auto msc = benchsupport::poweredDisk(state, machine, kSizeIndex);
    if (!msc) return;
    storage::TargetAddress address;
    address.adapter = address.enumerator = "USBSTOR";
    address.usb = true;
    auto arrival = storage::StorageStack::of(machine).plug(std::make_shared<storage::UsbStor>(msc), address);
    if (!arrival.letter) {
        state.SkipWithError(("no drive: " + arrival.error).c_str());
        return;
    }
    const std::string path = std::string(1, arrival.letter) + ":\\Big File.bin";
    std::vector<std::uint8_t> pattern(kChunk), buffer(kChunk);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 7 + 3);
    const auto pass = [&](bool w) {
        HANDLE h = CreateFileA(path.c_str(), w ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                               w ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        bool ok = true;
        for (std::uint32_t done = 0; ok && done < kBytes; done += kChunk) {
            DWORD n = 0;
            if (w) {
                ok = WriteFile(h, pattern.data(), kChunk, &n, nullptr) && n == kChunk;
            } else {
                // The data must have made the round trip, or the figure means nothing.
                ok = ReadFile(h, buffer.data(), kChunk, &n, nullptr) && n == kChunk && buffer == pattern;
            }
        }
        CloseHandle(h);
        return ok;
    };
    if (!write && !pass(true)) {
        state.SkipWithError("writing the file to read failed");
        return;
    }
    for (auto _ : state) {
        if (!pass(write)) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
}
BENCHMARK_CAPTURE(BM_PlayerFile, write64MB, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlayerFile, read64MB, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
