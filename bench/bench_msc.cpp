// 64 MB written and read through the player's mass-storage path with zero
// latency: USB mass-storage driver (64 KB per command), the player's SCSI
// answers, its translation layer (ECC, block copies, erases) and the NAND model.
// The file system and disk class above add their own cost; this is the part the
// player and the USB driver take.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/prepared_player.h"
#include "devlib/HvMp3.h"
#include "fatlayout/layout.h"
#include "fwimage/sample.h"
#include "platform/machine/machine.h"
#include "platform/storage/usbstor.h"
#include "platform/zu3diz/zu3diz.h"
#include "scsi/scsi.h"
#include "sim/mass_storage.h"

namespace {

constexpr unsigned kSizeIndex = 11;  // 128 MB
constexpr std::uint32_t kBytes = 64u << 20;
constexpr std::uint32_t kChunk = 64 * 1024;

bool transfer(storage::ScsiTarget& target, scsi::Op op, std::uint32_t lba, std::vector<std::uint8_t>& buffer) {
    const auto cdb = scsi::encode(scsi::Rw10Cdb{op, 0, lba, std::uint16_t(buffer.size() / 512)});
    storage::ScsiRequest r{cdb, op == scsi::Op::Write10 ? storage::DataDirection::Out : storage::DataDirection::In,
                           buffer};
    return target.execute(r).good();
}

void BM_MassStorage(benchmark::State& state, scsi::Op op) {
    machine::Machine machine;
    auto msc = benchsupport::poweredDisk(state, machine, kSizeIndex);
    if (!msc) return;
    storage::UsbStor usb(msc);
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(i * 7 + 3);
    const auto tur = scsi::encode(scsi::TestUnitReadyCdb{});
    usb.execute({tur});                                                  // the mount's UNIT ATTENTION
    const std::uint32_t first = fat::kLayout[kSizeIndex].hidden + 1024;  // past the volume's metadata
    const auto pass = [&](scsi::Op o) {
        for (std::uint32_t done = 0; done < kBytes; done += kChunk)
            if (!transfer(usb, o, first + done / 512, buffer)) return false;
        return true;
    };
    if (op == scsi::Op::Read10 && !pass(scsi::Op::Write10)) {
        state.SkipWithError("writing the data to read failed");
        return;
    }
    for (auto _ : state) {
        if (!pass(op)) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
}
BENCHMARK_CAPTURE(BM_MassStorage, write64MB, scsi::Op::Write10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MassStorage, read64MB, scsi::Op::Read10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
