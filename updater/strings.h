// The string tables of the two updater builds and of the loader dialogs, and
// the string numbers each build gives to the texts its code shows. Every text
// a user sees comes from a table by number.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace updater {

// The two builds made from this one source.
enum class Build {
    HvMp3,    // reaches the player through the miniport's volumes (locator, volume release)
    UsbMsc,   // the player as a mass-storage device: unit 0, no locator
};

struct StringEntry {
    std::uint16_t id;
    const char* text;
};

// Looks a string up by number; an unknown number gives the empty text.
std::string LoadString(std::span<const StringEntry> table, unsigned id);

// The texts each build shows, by the role they play.
struct BuildStrings {
    std::span<const StringEntry> table;
    unsigned caption;  // "ZQ-71 Update"
    unsigned aboutItem, close, start, upgradeVersion, downloadOptions, quickDownload, currentVersion, versionGroup,
        showDetails;
    unsigned initializing, scanning, erasing, copying, creatingFat, closing, complete;
    unsigned noVersion, invalidVersion;
    unsigned sameVersionQuestion, formatQuestion;
    unsigned quickFailed, formatFailed;  // shown after a failed quick format of the full update
    unsigned alreadyRunning;             // "Only one formatter or upgrader ..."
    unsigned formatterCaption;           // "ZQ-71 Format"
    unsigned noMemory;                   // the drive-name allocation failure
    unsigned notInRecovery;              // a recovery link whose player is not in recovery mode
    unsigned startAgain;                 // 0 when the build has none
    unsigned aboutText;
    // Version details dialog.
    unsigned detailsCaption, detailsCurrent, detailsUpgrade, detailsOk;
    // Version details: whether (0, 0) reads "No version available".
    bool detailsNamesZero;
};

const BuildStrings& StringsOf(Build b);
std::string Text(Build b, unsigned id);

// Names of the single-instance mutexes and the phase count of a full update.
struct BuildTraits {
    const char* updaterMutex;    // application name + "ZQ71u"
    const char* formatterMutex;  // application name + "ZQ71u"
    int fullUpdatePhases;        // divides the overall bar during a full update
};
const BuildTraits& TraitsOf(Build b);
const char* BuildName(Build b);  // "HvMp3Upgrade", "HvUsbMscUpgrade"

}  // namespace updater
