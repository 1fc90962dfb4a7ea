// The suite on a lab's PC: Windows as it comes (before any player software),
// an earlier player's installation, and our own installation and removal,
// which call the installer helper's exports as an installation script does.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace zq71 {

namespace fs = std::filesystem;

// Windows' own folders on drive C: and the registry keys Windows has before
// any program is installed. `aspi`: a Windows 95/98/Me PC with WNASPI32.DLL.
void writeBareWindows(machine::Registry& reg, const fs::path& driveC, machine::Os os, bool aspi);

// What an earlier player of the legacy table's row left on the PC.
void writeLegacyInstallation(machine::Registry& reg, const fs::path& driveC, machine::Os os, unsigned row);

// One reported step of an installation or removal.
struct SuiteStep {
    std::string step;    // short name
    std::string detail;  // what was done or found
    bool ok = true;
};
struct SuiteReport {
    std::vector<SuiteStep> steps;
    int legacyRow = -1;  // the earlier player removed, or -1
    std::string legacyName;
    bool ok() const;
};

// Installs the suite on the current machine (its drive C: and registry),
// with the sample firmware of the player's chip.
SuiteReport installSuite(machine::Machine& m, unsigned chip);
// Removes the suite and the player's device and volume entries.
SuiteReport uninstallSuite(machine::Machine& m);

// The sample firmware of a chip's built-in file set: file names and contents.
std::vector<std::pair<std::string, std::string>> sampleFirmware(unsigned chip);

// Whether the PC has the drivers that bring the player up through hvscsi:
// "" when it has, else why not.
std::string driverMissing(machine::Machine& m);

}  // namespace zq71
