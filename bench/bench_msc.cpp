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

struct File {
    const char* name;
    std::uint8_t tag;
    std::uint32_t format;
    std::vector<std::uint8_t> content;
};

// The player of an msc lab after the library's full update.
std::shared_ptr<sim::Player> preparedPlayer(machine::Machine& machine) {
    machine.registry().setDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params",
                                "TotalKiloBytesReserved", 2048);
    std::shared_ptr<sim::Player> player = sim::Player::makeFresh(kSizeIndex, {}, {});
    auto usb = zu3diz::attach(machine, player, 0);
    const auto srec = [](std::uint32_t seed, std::size_t n) {
        const std::string text = fw::MakeSampleSRecord(seed, n, {{1, 2}, {3, 4}});
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    std::vector<File> set = {{"Booty_2610.s", 'P', 1, srec(1, 5000)},
                             {"Droxsys_2610.s", 0, 1, srec(2, 40000)},
                             {"usbmsc.s", 1, 1, srec(3, 3000)},
                             {"resource_2610.bin", 2, 0, fw::MakeSampleRaw(4, 20000, {})},
                             {"dcc_2610.s", 3, 1, srec(5, 2500)}};
    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = std::uint32_t(set.size());
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long size[kMaxBinaryFiles] = {};
    unsigned char* prefix[kMaxBinaryFiles] = {};
    unsigned long prefixSize[kMaxBinaryFiles] = {};
    for (std::size_t k = 0; k < set.size(); ++k) {
        std::strncpy(files.FileName[k], set[k].name, kFileNameChars - 1);
        files.FileTag[k] = set[k].tag;
        files.FileFormatType[k] = set[k].format;
        data[k] = set[k].content.data();
        size[k] = set[k].content.size();
    }
    files.BootManagerFileNumber = 1;
    files.PlayerFileNumber = 2;
    files.RecoveryFileNumber = 5;
    unsigned long sizes[1] = {kSizeIndex};
    const bool ok = HvMp3OpenDriver(DEVICE_STATUS_NORMAL) == 1 &&
                    HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr) == PROGRAM_MEDIA_OK &&
                    HvMp3FatFormatEx(sizes, 0, 1, data, size, prefix, prefixSize, &files, nullptr) == PROGRAM_MEDIA_OK &&
                    HvMp3QuickFormatDrox(sizes, 0, 1, &files, nullptr) == PROGRAM_MEDIA_OK;
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    return ok ? player : nullptr;
}

bool transfer(storage::ScsiTarget& target, scsi::Op op, std::uint32_t lba, std::vector<std::uint8_t>& buffer) {
    const auto cdb = scsi::encode(scsi::Rw10Cdb{op, 0, lba, std::uint16_t(buffer.size() / 512)});
    storage::ScsiRequest r{cdb, op == scsi::Op::Write10 ? storage::DataDirection::Out : storage::DataDirection::In,
                           buffer};
    return target.execute(r).good();
}

void BM_MassStorage(benchmark::State& state, scsi::Op op) {
    machine::Machine machine;
    auto player = preparedPlayer(machine);
    if (!player) {
        state.SkipWithError("the library's full update failed");
        return;
    }
    auto msc = std::make_shared<sim::MassStorage>(player);
    if (!msc->powerOn()) {
        state.SkipWithError(msc->problem().c_str());
        return;
    }
    storage::UsbStor usb(msc);
    std::vector<std::uint8_t> buffer(kChunk);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(i * 7 + 3);
    const auto tur = scsi::encode(scsi::TestUnitReadyCdb{});
    usb.execute({tur});  // the mount's UNIT ATTENTION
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
