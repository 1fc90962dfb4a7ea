// One 64 MB file written and read through the whole driver path of the
// emulated PC with zero latency: Win32 file calls, the FAT file system, the
// volume and disk class, ScsiPort, hvscsi with its translation layer, the USB
// driver's kernel face, the player's device code and the NAND model. The
// player's flash was prepared by the library's full update (128 MB).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/prepared_player.h"
#include "platform/storage/stack.h"
#include "platform/win32/windows.h"
#include "tests/miniport/media_stack.h"

namespace {

constexpr unsigned kSizeIndex = 11;  // 128 MB
constexpr std::uint32_t kReservedKb = 2048;
constexpr std::uint32_t kBytes = 64u << 20;
constexpr std::uint32_t kChunk = 64 * 1024;

void BM_DriverFile(benchmark::State& state, bool write) {
    std::shared_ptr<sim::Player> player;
    {
        machine::Machine preparation;
        player = benchsupport::preparedPlayer(preparation, kSizeIndex);
    }
    if (!player) return state.SkipWithError("the library's full update failed");
    mediastack::Stack stack(player, kReservedKb);
    if (!stack.ready()) return state.SkipWithError(stack.problem.c_str());
    storage::TargetAddress address;  // hvscsi, SCSI, target 0
    auto arrival = storage::StorageStack::of(stack.machine).plug(stack.target, address);
    if (!arrival.letter) return state.SkipWithError(("no drive: " + arrival.error).c_str());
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
            if (w)
                ok = WriteFile(h, pattern.data(), kChunk, &n, nullptr) && n == kChunk;
            else  // the data must have made the round trip, or the figure means nothing
                ok = ReadFile(h, buffer.data(), kChunk, &n, nullptr) && n == kChunk && buffer == pattern;
        }
        CloseHandle(h);
        return ok;
    };
    if (!write && !pass(true)) return state.SkipWithError("writing the file to read failed");
    for (auto _ : state)
        if (!pass(write)) {
            state.SkipWithError("a transfer failed");
            break;
        }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
    storage::StorageStack::of(stack.machine).unplug(address);
}
BENCHMARK_CAPTURE(BM_DriverFile, write64MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_DriverFile, read64MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
