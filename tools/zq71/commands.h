// The sub-commands of zq71. Each returns the process exit status; a Failure
// thrown by one is reported as "zq71: <what>" with status 1.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/zq71/lab.h"

namespace CLI {
class App;
}

namespace zq71 {

struct Common {
    bool trace = false;
    bool json = false;
    bool yes = false;  // --yes: no question before erasing (confirm.h)
    // The lab machine's clock: the wall clock, with the player taking the time its
    // flash work needs, unless ZQ71_CLOCK=emulated (see main.cpp).
    machine::Clock::Mode clock = machine::Clock::Mode::Real;
};

// Prints JSON; names from the registry or the disk need not be UTF-8.
void printJson(const nlohmann::json& j);

int cmdLabInit(const std::string& lab, const LabInitOptions& o);
int cmdDeviceInfo(const std::string& lab, const Common& c);
int cmdFirmwareInspect(const std::string& file, int format,
                       const Common& c);  // format: -1 by extension, 0 raw, 1 S-record
int cmdFirmwareImage(const std::string& file, const std::string& prefix, int format, const std::string& out);

// Medium operations on the lab's player.
enum class MediaOp { Scan, FullFormat, Program, EraseData, QuickFormat, FullUpdate, QuickUpdate, Versions };
int cmdDeviceMedia(const std::string& lab, MediaOp op, const Common& c);
// The firmware versions on the player (read without writing) and in the install folder.
struct VersionReading {
    PROGRAM_MEDIA_STATUS device = PROGRAM_MEDIA_OK, file = PROGRAM_MEDIA_OK;
    _BinaryFilesInformation files{};
};
VersionReading readVersions(Session& s);
// "  2.010", or "No version available" for a pair of zeros.
std::string versionText(const _VERSION_PAIR& v);
int cmdExportVolume(const std::string& lab, const std::string& out, bool wholeDisk, const Common& c);

// The player as hardware.
struct PlayerSettings {
    std::string mode;      // "normal" or "recovery"; empty leaves it
    std::string battery;   // "ok" or "low"; empty leaves it
    bool powerOn = false;  // restore the power after a power cut
    bool bootRom = false;  // switch on again into the boot ROM: the device code must be loaded
    std::optional<std::uint32_t> deviceCodeVersion;  // kind 1 of the info reply
};
struct FaultSettings {
    bool clear = false;
    std::vector<std::uint32_t> eraseFail, programFail;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> flaky;
    std::vector<sim::NandBitFlip> flips;
    std::optional<std::uint64_t> powerCutAfter;
    std::optional<std::uint64_t> powerCutDuring;  // the cut tears that operation
};
int cmdPlayerShow(const std::string& lab, const Common& c);
int cmdPlayerSet(const std::string& lab, const PlayerSettings& s);
int cmdPlayerFault(const std::string& lab, const FaultSettings& s);

// zq71 jukebox LAB ... (cmd_jukebox.cpp); its status goes to `result`.
void addJukeboxCommand(CLI::App& app, Common& common, int& result);

}  // namespace zq71
