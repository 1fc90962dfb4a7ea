// A lab: one emulated PC and its player in a folder.
//   LAB/registry.reg            the PC's registry (REGEDIT4), ending with its end line
//   LAB/drive_c/                drive C: (the install folder and its firmware files)
//   LAB/player/flash.nand       the player's flash, nanddump layout with spare bytes
//   LAB/player/flash.nand.meta  its sidecar: flash identity, faults, player settings
//   LAB/pc.json                 how the player reaches the PC and whether it is plugged in
//   LAB/pc-log.json             the PC's event log and shell notifications, kept across commands
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devlib/HvMp3.h"
#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"

namespace zq71 {

namespace fs = std::filesystem;

// A failure to report to the user: what went wrong and where.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& what) : std::runtime_error(what) {}
};

struct LabInitOptions {
    unsigned chip = 2610;
    unsigned sizeIndex = 7;
    std::uint32_t reservedKb = 2048;
    machine::Os os = machine::Os::WinXP;
    std::vector<std::uint32_t> badBlocks;
    sim::PlayerMode mode = sim::PlayerMode::Normal;
    bool registryFileSet = false;
    std::string link = "zu3diz";       // "zu3diz" (the miniport driver's path) or "msc" (USB mass storage)
    bool aspi = true;                  // WNASPI32.DLL is installed (Windows 95/98/Me labs)
    unsigned targets = 0;              // hvscsi's argument string "1" or "2"; 0: none (one target)
    bool bare = false;                 // a PC without the suite: Windows as it comes
    std::vector<unsigned> legacyRows;  // as bare, with these earlier players installed (legacy table rows)
};

// How the lab's player is connected to the PC. A lab without LAB/pc.json is a
// zu3diz lab with the player unplugged.
struct PcState {
    std::string link = "zu3diz";
    bool plugged = false;
    bool aspi = true;  // older pc.json files have no "aspi": installed
};
PcState readPcState(const fs::path& lab);
void writePcState(const fs::path& lab, const PcState& state);

constexpr const char* kInstallFolder = "C:\\Program Files\\Varneth\\ZQ-71";
// No firmware file comes near this; a larger file is a mistake, not firmware.
constexpr std::uintmax_t kMaxFirmwareBytes = 64u << 20;

// The lab's registry.reg: REGEDIT4 text whose last line is kRegistryEndLine (a
// comment to every REGEDIT4 reader), so that a copy cut short is refused with the
// file named instead of read with the keys after the cut lost. Saved atomically.
constexpr const char* kRegistryEndLine = "; end = complete";
void saveLabRegistry(const machine::Registry& reg, const fs::path& file);
std::optional<machine::Registry> loadLabRegistry(const fs::path& file);

// Creates a lab folder; nothing is left behind when it fails.
void createLab(const fs::path& lab, const LabInitOptions& options);

// One command at a time on a lab: two at once would each write the flash back
// over the other. Held for the life of the object.
class LabLock {
public:
    explicit LabLock(const fs::path& lab);
    ~LabLock();
    LabLock(const LabLock&) = delete;
    LabLock& operator=(const LabLock&) = delete;

private:
    int fd_ = -1;
};

// An open lab: a machine with the lab's registry and operating system, and the
// player attached through its USB driver.
class Session {
public:
    Session(const fs::path& lab, bool trace, machine::Clock::Mode clock = machine::Clock::Mode::Real);
    ~Session();

    machine::Machine& machine() { return *machine_; }
    sim::Player& player() { return *player_; }
    std::shared_ptr<sim::Player> playerShared() { return player_; }
    // Writes the PC's registry back (atomically), as Windows keeps it across restarts.
    void saveRegistry();
    zu3diz::UsbFunction& usb() { return *usb_; }
    std::shared_ptr<zu3diz::UsbFunction> usbShared() { return usb_; }
    const fs::path& root() const { return root_; }

    // The host path of a path on the PC's drive C:.
    fs::path hostPath(const std::string& windowsPath) const;
    // Writes the player's flash back (atomically) when the player changed it.
    void savePlayer();
    // The player's settings (mode, battery) were changed by a hand on it: saved too.
    void playerSettingsChanged() { settingsChanged_ = true; }
    // The player was taken off the bus or put back by hand: its USB driver's link
    // follows its mode (none while it is off, the recovery link in recovery mode,
    // the normal one otherwise), as Windows removes and adds the device.
    void relinkPlayer();

private:
    fs::path root_;
    std::unique_ptr<machine::Machine> machine_;
    std::shared_ptr<sim::Player> player_;
    std::shared_ptr<zu3diz::UsbFunction> usb_;
    std::optional<LabLock> lock_;
    sim::NandCounters loaded_{};
    bool settingsChanged_ = false;
};

// The firmware of one file set read from the install folder, laid out as the
// library's programming functions take it.
struct FirmwareSet {
    _BinaryFilesInformation files{};
    std::vector<std::vector<unsigned char>> contents, prefixes;
    std::vector<unsigned char*> data, prefix;
    std::vector<unsigned long> dataSize, prefixSize;
};
// Loads the file set of the chip from the registry (built-in set as fallback)
// and reads every file and its optional ".ppd" companion, refusing files that
// are empty, do not convert or carry no data, before the player is touched.
void loadFirmwareSet(Session& s, unsigned long chipId, FirmwareSet* set);
void checkFirmwareFile(const fs::path& path, const std::vector<unsigned char>& bytes, std::uint32_t formatType,
                       std::size_t prefixLength);

// Writes a file through a temporary file and a rename.
void writeFileAtomic(const fs::path& path, const void* data, std::size_t size);
// Reads a whole regular file of at most `limit` bytes.
std::vector<unsigned char> readFile(const fs::path& path, std::uintmax_t limit = kMaxFirmwareBytes);
// The checks of readFile before it opens the file: the file exists, is a regular
// file and is at most `limit` bytes long (else Failure). Returns its size; a size
// that could not be had is 0 with `sizeError` set, for the reader to report.
std::uintmax_t checkReadableFile(const fs::path& path, std::uintmax_t limit, std::error_code* sizeError);
// A lab path as the user typed it, without trailing separators.
fs::path labPath(const std::string& text);

const char* osPersonalityKey(machine::Os os);

// A word as a POSIX shell reads it back: quoted when it holds anything but
// letters, digits and "_./+-:,@%=".
std::string shellWord(const std::string& text);
// The lab of this command as the user named it, quoted for the shell, for the
// commands hints give ("zq71 pc mylab plug"); "LAB" before a lab was opened.
std::string hintLab();
void setHintLab(const fs::path& lab);
}  // namespace zq71
