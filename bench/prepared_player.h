// The player of an msc lab after the library's full update, for the benchmarks
// of the mass-storage path.
#pragma once
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/params.h"
#include "fwimage/sample.h"
#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/mass_storage.h"
#include "sim/player.h"

namespace benchsupport {

// One firmware file of the set written to the player: its name, and the tag and format copied into
// the file set, with its bytes.
struct FirmwareFile {
    const char* name;
    std::uint8_t tag;
    std::uint32_t format;
    std::vector<std::uint8_t> content;
};

// The player of an msc lab after the library's full update.
inline std::shared_ptr<sim::Player> preparedPlayer(machine::Machine& machine, unsigned sizeIndex) {
    machine.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, 2048);
    std::shared_ptr<sim::Player> player = sim::Player::makeFresh(sizeIndex, {}, {});
    auto usb = zu3diz::attach(machine, player, 0);
    // Turns a sample S-record text for a seed and length into the byte buffer form the library
    // takes file contents in.
    const auto srec = [](std::uint32_t seed, std::size_t n) {
        const std::string text = fw::MakeSampleSRecord(seed, n, {{1, 2}, {3, 4}});
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // The order fixes the 1-based numbers set below: boot manager 1 is Booty_2610.s, player 2 is
    // Droxsys_2610.s, recovery 5 is dcc_2610.s. Only the resource file is raw (format 0); the
    // others are S-records (format 1).
    std::vector<FirmwareFile> set = {{"Booty_2610.s", 'P', 1, srec(1, 5000)},
                                     {"Droxsys_2610.s", 0, 1, srec(2, 40000)},
                                     {"usbmsc.s", 1, 1, srec(3, 3000)},
                                     {"resource_2610.bin", 2, 0, fw::MakeSampleRaw(4, 20000, {})},
                                     {"dcc_2610.s", 3, 1, srec(5, 2500)}};
    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = std::uint32_t(set.size());
    // Per-file buffers sized to the library's maximum; the prefix arrays are left null and zero.
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long size[kMaxBinaryFiles] = {};
    unsigned char* prefix[kMaxBinaryFiles] = {};
    unsigned long prefixSize[kMaxBinaryFiles] = {};
    // data holds pointers into set's vectors, so set must outlive the library calls below.
    for (std::size_t k = 0; k < set.size(); ++k) {
        // Copies at most kFileNameChars - 1 characters; files was value-initialised, so each name
        // stays zero-terminated.
        std::strncpy(files.FileName[k], set[k].name, kFileNameChars - 1);
        files.FileTag[k] = set[k].tag;
        files.FileFormatType[k] = set[k].format;
        data[k] = set[k].content.data();
        size[k] = set[k].content.size();
    }
    files.BootManagerFileNumber = 1;
    files.PlayerFileNumber = 2;
    files.RecoveryFileNumber = 5;
    // The library reads the medium's size index as sizes[media]; with media 0 that is this single
    // entry.
    unsigned long sizes[1] = {sizeIndex};
    // && stops at the first failing step, so a later step never runs on a medium an earlier one
    // left unfinished.
    const bool ok =
        HvMp3OpenDriver(DEVICE_STATUS_NORMAL) == 1 &&
        HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr) == PROGRAM_MEDIA_OK &&
        HvMp3FatFormatEx(sizes, 0, 1, data, size, prefix, prefixSize, &files, nullptr) == PROGRAM_MEDIA_OK &&
        HvMp3QuickFormatDrox(sizes, 0, 1, &files, nullptr) == PROGRAM_MEDIA_OK;
    // Free and close run whether or not a step failed.
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    return ok ? player : nullptr;
}

// The prepared player switched on as a mass-storage disk; null, with the reason
// given to the benchmark, when the library's update or the player's boot fails.
inline std::shared_ptr<sim::MassStorage> poweredDisk(benchmark::State& state, machine::Machine& machine,
                                                     unsigned sizeIndex) {
    auto player = preparedPlayer(machine, sizeIndex);
    if (!player) {
        state.SkipWithError("the library's full update failed");
        return nullptr;
    }
    auto msc = std::make_shared<sim::MassStorage>(player);
    // A boot failure passes the disk's own reason on as the skip message.
    if (!msc->powerOn()) {
        state.SkipWithError(msc->problem().c_str());
        return nullptr;
    }
    return msc;
}

}  // namespace benchsupport
