// Medium operations on the lab's player, in the order the programs call the
// library: open, chip and file set, size, block map, the operation, release,
// close. The flash image is saved afterwards whatever the outcome, so that it
// shows exactly what the player holds.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "devlib/HvMp3.h"
#include "devlib/media.h"
#include "protocol/wire.h"
#include "smartmedia/block_map.h"
#include "tools/zq71/commands.h"
#include "tools/zq71/progress.h"

namespace zq71 {

namespace {

// Keeps the device open for the length of a command and releases the
// library's memory and the device on every way out.
class OpenDevice {
public:
    OpenDevice(Session& s, bool blocking) {
        if (s.player().mode() == sim::PlayerMode::Recovery)
            throw Failure("the player is in recovery mode; its flash can be reached only in normal mode");
        const int ok =
            blocking ? HvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL) : HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL);
        if (!ok) throw Failure("the player does not answer on instance 0");
    }
    ~OpenDevice() {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
};

struct Prepared {
    unsigned long sizes[1] = {36};
    FirmwareSet set;
};

void prepare(Session& s, Prepared* p) {
    const unsigned long chip = HvMp3GetChipId(1);
    loadFirmwareSet(s, chip, &p->set);
    unsigned long failed = 0;
    if (HvMp3GetFlashSizes(p->sizes, &failed) != ACCESS_DEVICE_OK)
        throw Failure("the player's flash size cannot be read");
}

int report(PROGRAM_MEDIA_STATUS r, const Common& c) {
    if (c.json)
        printJson({{"status", ProgramMediaStatusName(r)}});
    else
        std::printf("%s\n", ProgramMediaStatusName(r));
    return r == PROGRAM_MEDIA_OK ? 0 : 1;
}

std::string pair(const _VERSION_PAIR& v) {
    if (v.First == 0 && v.Second == 0) return "No version available";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%3d.%3.3d", v.First, v.Second);
    return buf;
}

int scanReport(const Common& c) {
    const hvmp3::MediumState* st = hvmp3::State(0);
    std::uint32_t bad = 0, free = 0, system = 0, files = 0;
    for (std::uint32_t b = 0; st->blockMap && b < st->blockCount; ++b) {
        const std::uint8_t code = st->blockMap[b];
        if (code == sm::BLOCK_BAD)
            ++bad;
        else if (code == sm::BLOCK_FREE)
            ++free;
        else if (code == sm::BLOCK_SYSTEM)
            ++system;
        else if (code != sm::BLOCK_CIS && code != sm::BLOCK_ASSIGNED)
            ++files;
    }
    if (c.json) {
        nlohmann::json j = {{"status", ProgramMediaStatusName(PROGRAM_MEDIA_OK)},
                            {"size_index", st->sizeIndex},
                            {"blocks", st->blockCount},
                            {"cis_block", st->cisBlock},
                            {"system_block_count", st->systemBlockCount},
                            {"first_reserved", st->firstReserved},
                            {"bad_blocks", bad},
                            {"free_blocks", free},
                            {"system_blocks", system}};
        printJson(j);
    } else {
        std::printf("blocks:              %u (size index %lu)\n", st->blockCount, st->sizeIndex);
        std::printf("CIS block:           %u\n", st->cisBlock);
        std::printf("system block count:  %u\n", st->systemBlockCount);
        std::printf("first reserved:      %u\n", st->firstReserved);
        std::printf("bad / free / system: %u / %u / %u\n", bad, free, system);
        std::printf("%s\n", ProgramMediaStatusName(PROGRAM_MEDIA_OK));
    }
    return 0;
}

PROGRAM_MEDIA_STATUS buildMap(Prepared& p, HANDLE event) {
    HvMp3SetPhase(1, 0.0, event);  // the scan shows its own phase when it starts from phase 1
    return HvMp3BuildBlockStatus(p.sizes, 0, 1, &p.set.files, event);
}

PROGRAM_MEDIA_STATUS fullFormat(Prepared& p, HANDLE event) {
    auto& f = p.set;
    return HvMp3FatFormatEx(p.sizes, 0, 1, f.data.data(), f.dataSize.data(), f.prefix.data(), f.prefixSize.data(),
                            &f.files, event);
}

PROGRAM_MEDIA_STATUS program(Prepared& p, HANDLE event) {
    auto& f = p.set;
    return HvMp3ProgramDroxMedia(p.sizes, 0, f.data.data(), f.dataSize.data(), f.prefix.data(), f.prefixSize.data(),
                                 &f.files, event);
}

int versions(Session& s, const Common& c) {
    Prepared p;
    PROGRAM_MEDIA_STATUS device;
    {
        OpenDevice dev(s, false);
        prepare(s, &p);
        device = HvMp3GetFirmwareVersion(p.sizes, 0, &p.set.files);
    }
    const PROGRAM_MEDIA_STATUS file = HvMp3GetFileVersion(p.set.data.data(), p.set.dataSize.data(), &p.set.files);
    const auto& f = p.set.files;
    if (c.json) {
        nlohmann::json j;
        j["device_status"] = ProgramMediaStatusName(device);
        j["file_status"] = ProgramMediaStatusName(file);
        for (std::uint32_t k = 0; k < f.NumberOfBinaryFiles; ++k) {
            auto both = [](const _VERSION_PAIR& v) { return nlohmann::json::array({v.First, v.Second}); };
            j["files"].push_back({{"name", f.FileName[k]},
                                  {"role", f.FileDescription[k]},
                                  {"device_version", both(f.DeviceVersion[k])},
                                  {"device_version_aux", both(f.DeviceVersionAux[k])},
                                  {"file_version", both(f.FileVersion[k])},
                                  {"file_version_aux", both(f.FileVersionAux[k])}});
        }
        printJson(j);
    } else {
        std::printf("%-14s %-22s %-22s %s\n", "file", "on the player", "in the install folder", "");
        for (std::uint32_t k = 0; k < f.NumberOfBinaryFiles; ++k) {
            const bool known = f.DeviceVersion[k].First || f.DeviceVersion[k].Second;
            const bool same = f.DeviceVersion[k].First == f.FileVersion[k].First &&
                              f.DeviceVersion[k].Second == f.FileVersion[k].Second;
            std::printf("%-14s %-22s %-22s %s\n", f.FileDescription[k], pair(f.DeviceVersion[k]).c_str(),
                        pair(f.FileVersion[k]).c_str(),
                        !known ? ""
                        : same ? "same"
                               : "differs");
        }
        if (device != PROGRAM_MEDIA_OK) std::printf("player: %s\n", ProgramMediaStatusName(device));
        if (file != PROGRAM_MEDIA_OK) std::printf("files: %s\n", ProgramMediaStatusName(file));
    }
    return device == PROGRAM_MEDIA_OK && file == PROGRAM_MEDIA_OK ? 0 : 1;
}

}  // namespace

int runMedia(Session& s, MediaOp op, const Common& c);

int cmdDeviceMedia(const std::string& lab, MediaOp op, const Common& c) {
    Session s(labPath(lab), c.trace, c.clock);
    // The player's writes are real: whatever happens, the flash image keeps what it holds.
    struct SaveOnFailure {
        Session& s;
        bool done = false;
        ~SaveOnFailure() {
            if (done) return;
            try {
                s.savePlayer();
            } catch (const Failure& e) {
                std::fprintf(stderr, "zq71: %s\n", e.what());
            }
        }
    } save{s};
    const int status = runMedia(s, op, c);
    save.done = true;
    s.savePlayer();  // a flash image that cannot be saved fails the command
    return status;
}

int runMedia(Session& s, MediaOp op, const Common& c) {
    if (op == MediaOp::Versions) return versions(s, c);

    Prepared p;
    OpenDevice dev(s, true);
    prepare(s, &p);
    if (op == MediaOp::FullUpdate || op == MediaOp::QuickUpdate) {
        unsigned long power = 0;
        if (HvMp3GetPowerStatus(&power) != ACCESS_DEVICE_OK) throw Failure("the player's power state cannot be read");
        if (power != 0) throw Failure("Battery is low, replace it before formatting.");
    }
    PROGRAM_MEDIA_STATUS r;
    {
        ProgressMonitor monitor(!c.json);
        r = buildMap(p, monitor.event());
        if (r == PROGRAM_MEDIA_OK) {
            switch (op) {
                case MediaOp::Scan: break;
                case MediaOp::FullFormat: r = fullFormat(p, monitor.event()); break;
                case MediaOp::Program:
                case MediaOp::QuickUpdate: r = program(p, monitor.event()); break;
                case MediaOp::EraseData: r = HvMp3FatEraseDataArea(p.sizes, 0, monitor.event()); break;
                case MediaOp::QuickFormat:
                    r = HvMp3QuickFormatDrox(p.sizes, 0, 1, &p.set.files, monitor.event());
                    if (r == PROGRAM_MEDIA_OK) r = HvMp3FatEraseDataArea(p.sizes, 0, monitor.event());
                    break;
                case MediaOp::FullUpdate:
                    r = fullFormat(p, monitor.event());
                    if (r == PROGRAM_MEDIA_OK) r = HvMp3QuickFormatDrox(p.sizes, 0, 1, &p.set.files, monitor.event());
                    break;
                case MediaOp::Versions: break;
            }
        }
        monitor.stop();
    }
    if (op == MediaOp::Scan && r == PROGRAM_MEDIA_OK) return scanReport(c);
    return report(r, c);
}

}  // namespace zq71
