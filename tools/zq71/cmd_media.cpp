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
#include "tools/zq71/confirm.h"
#include "tools/zq71/progress.h"

namespace zq71 {

namespace {

// Keeps the device open for the length of a command and releases the
// library's memory and the device on every way out.
class OpenDevice {
public:
    // Refuses recovery and mass-storage modes before touching the driver, then opens instance 0
    // either blocking or not. When the open fails the constructor throws. The destructor then does
    // not run, so neither the free nor the close call is made for a device that never opened.
    OpenDevice(Session& s, bool blocking) {
        if (s.player().mode() == sim::PlayerMode::Recovery)
            throw Failure("the player is in recovery mode; its flash can be reached only in normal mode: zq71 player " +
                          hintLab() + " set --mode normal");
        if (s.player().mode() == sim::PlayerMode::MassStorage)
            throw Failure(
                "the player runs as a USB disk of the PC (mass-storage mode), where the device library cannot reach "
                "it; switch it to normal mode first: zq71 player " +
                hintLab() + " set --mode normal");
        const int ok =
            blocking ? HvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL) : HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL);
        if (!ok) throw Failure("the player does not answer on instance 0");
    }
    // Runs when the command's scope ends, whether normally or by an exception. The library's
    // memory for instance 0 is freed before the driver closes.
    ~OpenDevice() {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
    // Copying is deleted so that exactly one object frees and closes the driver for a given open.
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
};

// Carries what prepare gathers for the later library calls: the size array passed to the
// flash-size read and to every operation, and the firmware set loaded for the player's chip.
struct Prepared {
    unsigned long sizes[1] = {36};
    FirmwareSet set;
};

// Reads the chip id, loads the firmware set for that chip into p->set, then reads the flash sizes
// through p->sizes. Callers open the device first. A size read that does not return
// ACCESS_DEVICE_OK throws, and the caller's OpenDevice then releases the device while the
// exception unwinds.
void prepare(Session& s, Prepared* p) {
    const unsigned long chip = HvMp3GetChipId(1);
    loadFirmwareSet(s, chip, &p->set);
    unsigned long failed = 0;
    if (HvMp3GetFlashSizes(p->sizes, &failed) != ACCESS_DEVICE_OK)
        throw Failure("the player's flash size cannot be read");
}

// What a status means to the person who ran the command.
const char* statusSentence(PROGRAM_MEDIA_STATUS r) {
    // Unlisted codes fall to the bare "failed", which holds no ": ", so cause() returns it whole.
    switch (r) {
        case PROGRAM_MEDIA_OK: return "done";
        case PROGRAM_MEDIA_NO_MEMORY: return "failed: the library ran out of memory";
        case PROGRAM_MEDIA_BAD_FILE: return "failed: a firmware file of the install folder is not valid";
        case PROGRAM_MEDIA_DEVICE_ERROR: return "failed: the player stopped answering";
        case PROGRAM_MEDIA_FORMAT_FAILED: return "failed: the flash could not be laid out or erased";
        case PROGRAM_MEDIA_PROGRAM_FAILED: return "failed: the firmware could not be written to the flash";
        case PROGRAM_MEDIA_NOT_SUPPORTED: return "failed: the player does not support this";
        case PROGRAM_MEDIA_NO_SYSTEM_AREA: return "failed: the player holds no system area (no firmware)";
        case PROGRAM_MEDIA_NO_ROOM: return "failed: the firmware does not fit the system area";
        default: return "failed";
    }
}

// The cause alone: "the player stopped answering".
std::string cause(PROGRAM_MEDIA_STATUS r) {
    // For PROGRAM_MEDIA_NO_ROOM the sentence is cut after its first ": ", leaving "the firmware
    // does not fit the system area". "done" has no colon and comes back unchanged.
    const std::string t = statusSentence(r);
    const auto colon = t.find(": ");
    return colon == std::string::npos ? t : t.substr(colon + 2);
}

// Prints one text line or one JSON object, then turns the status into the exit code: 0 for
// PROGRAM_MEDIA_OK, 1 for any other status.
int report(PROGRAM_MEDIA_STATUS r, const Common& c) {
    if (c.json)
        printJson({{"status", ProgramMediaStatusName(r)}});
    else
        std::printf("%s (%s)\n", statusSentence(r), ProgramMediaStatusName(r));
    return r == PROGRAM_MEDIA_OK ? 0 : 1;
}

// A pair of zeros means no version was read. Otherwise First is padded to three places and Second
// is zero-filled to three digits: First 1, Second 5 gives "  1.005".
std::string pair(const _VERSION_PAIR& v) {
    if (v.First == 0 && v.Second == 0) return "No version available";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%3d.%3.3d", v.First, v.Second);
    return buf;
}

// Reads the medium state the library keeps for instance 0 once the block map has been built, and
// sorts the blocks by their map code. Blocks marked CIS or assigned fall into none of the printed
// counts. With no map the loop does not run and every count stays zero.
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

// Every operation in runMedia runs after this scan of the flash, and only when the scan returns
// PROGRAM_MEDIA_OK.
PROGRAM_MEDIA_STATUS buildMap(Prepared& p, HANDLE event) {
    HvMp3SetPhase(1, 0.0, event);  // the scan shows its own phase when it starts from phase 1
    return HvMp3BuildBlockStatus(p.sizes, 0, 1, &p.set.files, event);
}

// Hands the library the firmware set's data and prefix buffers with their sizes. The vectors must
// stay alive and unchanged until the call returns, which holds because p outlives the call.
PROGRAM_MEDIA_STATUS fullFormat(Prepared& p, HANDLE event) {
    auto& f = p.set;
    return HvMp3FatFormatEx(p.sizes, 0, 1, f.data.data(), f.dataSize.data(), f.prefix.data(), f.prefixSize.data(),
                            &f.files, event);
}

// Serves both Program and QuickUpdate, with the same buffers fullFormat passes.
PROGRAM_MEDIA_STATUS program(Prepared& p, HANDLE event) {
    auto& f = p.set;
    return HvMp3ProgramDroxMedia(p.sizes, 0, f.data.data(), f.dataSize.data(), f.prefix.data(), f.prefixSize.data(),
                                 &f.files, event);
}

}  // namespace

// Opens the device without blocking and closes it at the end of the inner block, so the device is
// already released when the file versions are read from the loaded set. Both statuses are returned
// rather than thrown, so the caller can report each one.
VersionReading readVersions(Session& s) {
    Prepared p;
    VersionReading v;
    {
        OpenDevice dev(s, false);
        prepare(s, &p);
        v.device = HvMp3GetFirmwareVersion(p.sizes, 0, &p.set.files);
    }
    v.file = HvMp3GetFileVersion(p.set.data.data(), p.set.dataSize.data(), &p.set.files);
    v.files = p.set.files;
    return v;
}

std::string versionText(const _VERSION_PAIR& v) { return pair(v); }

namespace {

// The exit code is 0 only when both the player's versions and the install folder's versions were
// read.
int versions(Session& s, const Common& c) {
    const VersionReading v = readVersions(s);
    const PROGRAM_MEDIA_STATUS device = v.device, file = v.file;
    const auto& f = v.files;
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
        std::printf("%-14s %-22s %-22s %s\n", "firmware file", "version on the player", "in the install folder", "");
        for (std::uint32_t k = 0; k < f.NumberOfBinaryFiles; ++k) {
            // A player version of 0.0 leaves the last column empty. Otherwise the column tells
            // whether both halves of the player's pair equal the folder's.
            const bool known = f.DeviceVersion[k].First || f.DeviceVersion[k].Second;
            const bool same = f.DeviceVersion[k].First == f.FileVersion[k].First &&
                              f.DeviceVersion[k].Second == f.FileVersion[k].Second;
            std::printf("%-14s %-22s %-22s %s\n", f.FileDescription[k], pair(f.DeviceVersion[k]).c_str(),
                        pair(f.FileVersion[k]).c_str(),
                        !known ? ""
                        : same ? "same"
                               : "differs");
        }
        // Each failing read adds its own line, so both lines may appear together.
        if (device != PROGRAM_MEDIA_OK)
            std::printf("the player's versions cannot be read: %s (%s)\n", cause(device).c_str(),
                        ProgramMediaStatusName(device));
        if (file != PROGRAM_MEDIA_OK)
            std::printf("the install folder's versions cannot be read: %s (%s)\n", cause(file).c_str(),
                        ProgramMediaStatusName(file));
    }
    return device == PROGRAM_MEDIA_OK && file == PROGRAM_MEDIA_OK ? 0 : 1;
}

}  // namespace

int runMedia(Session& s, MediaOp op, const Common& c);

// Asks before the three operations that wipe the flash; lost is null for the other operations,
// which run without a question. A declined answer returns before the lab session starts, so
// nothing is loaded or saved.
int cmdDeviceMedia(const std::string& lab, MediaOp op, const Common& c) {
    const char* lost = op == MediaOp::FullFormat    ? "lays out the player's flash anew"
                       : op == MediaOp::FullUpdate  ? "writes the player's firmware anew and formats it"
                       : op == MediaOp::QuickFormat ? "formats the player"
                                                    : nullptr;
    if (lost && !confirmErase(std::string(lost) + " (lab " + shellWord(labPath(lab).string()) +
                                  "): every file and folder on it, music included, is lost",
                              c.yes))
        return kDeclinedStatus;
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
    // Disarms the guard before the explicit save, so the image is saved once and a save failure on
    // this path reaches the caller.
    save.done = true;
    s.savePlayer();  // a flash image that cannot be saved fails the command
    return status;
}

int runMedia(Session& s, MediaOp op, const Common& c) {
    // Versions opens the device itself without blocking, so it returns before the blocking open
    // below.
    if (op == MediaOp::Versions) return versions(s, c);

    Prepared p;
    OpenDevice dev(s, true);
    prepare(s, &p);
    // Only the two update operations check power, and a nonzero power status refuses them before
    // the map is built.
    if (op == MediaOp::FullUpdate || op == MediaOp::QuickUpdate) {
        unsigned long power = 0;
        if (HvMp3GetPowerStatus(&power) != ACCESS_DEVICE_OK) throw Failure("the player's power state cannot be read");
        if (power != 0) throw Failure("Battery is low, replace it before formatting.");
    }
    PROGRAM_MEDIA_STATUS r;
    {
        // The monitor draws progress only for text output. Its one event is handed to each library
        // call, so every step reports through the same bar.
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
                    // The layout runs first and the quick format only after it succeeded. The
                    // status of the first failing step is the one reported.
                    if (r == PROGRAM_MEDIA_OK) r = HvMp3QuickFormatDrox(p.sizes, 0, 1, &p.set.files, monitor.event());
                    break;
                case MediaOp::Versions: break;
            }
        }
        // The bar is stopped before anything below prints, so the report does not land in the
        // middle of it.
        monitor.stop();
    }
    // A successful scan prints the block counts instead of the plain status. The device stays open
    // until dev leaves scope after the report.
    if (op == MediaOp::Scan && r == PROGRAM_MEDIA_OK) return scanReport(c);
    return report(r, c);
}

}  // namespace zq71
