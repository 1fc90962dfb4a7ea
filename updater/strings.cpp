/*
 * Holds the two builds' string tables as constant arrays and maps each build to its table, its
 * role numbers and its traits. Texts used by both builds are defined once and referenced from both
 * tables, but their numbers differ per build. Code must therefore reach a text through the roles
 * in BuildStrings, never through a fixed number. LoadString scans a table in order, and Text
 * combines that scan with StringsOf. StringsOf, TraitsOf and BuildName each pick the HvMp3 side
 * for HvMp3 and the mass-storage side for any other value.
 */
#include "updater/strings.h"

namespace updater {
namespace {

// LoadString returns this text with its %1 placeholder untouched. Nothing here fills it in.
constexpr const char* kNotConnected =
    "A search of USB devices indicates that the\n\n            %1\n\nis not connected to the system.  Please ensure "
    "that the device\nis powered on, and properly connected to a USB port.";
constexpr const char* kNoCommunication = "No communication with the device,\na transfer may be in progress.";
constexpr const char* kBusy =
    "The media is busy, close all windows that use the media\nor wait for the transfer to complete.";
constexpr const char* kBattery = "Battery is low, replace it before formatting.";
constexpr const char* kQuickFailed = "Quick download failed, uncheck the quick download option.";
constexpr const char* kDamaged = "The media is too damaged to be formatted.";
constexpr const char* kAdmin = "Formatting requires administrator rights.";
constexpr const char* kFormatQuestion =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";
constexpr const char* kAlreadyRunning = "Only one formatter or upgrader can be running at one time.";
constexpr const char* kAbout = "ZQ-71 Update Version ";
constexpr const char* kNotRecovery = "Please place your MP3 device into recovery mode to continue.";

// Numbers are not contiguous, and the same text can sit under a different number in the other
// table. For example, "Erasing blocks" is 124 here but 123 in the mass-storage table, where 124 is
// "Creating FAT". Moving an entry here therefore means updating kHvMp3Strings as well.
constexpr StringEntry kHvMp3Table[] = {
    {101, "About ZQ-71 Update"},
    {102, "Close"},
    {103, "Start"},
    {104, "Upgrade firmware version"},
    {108, "Download options"},
    {109, "Quick download"},
    {111, "ZQ-71 Update"},
    {112, kNoCommunication},
    {119, "Format failed"},
    {120, "Wait for the operation to complete."},
    {121, "Current firmware version"},
    {122, "Initializing"},
    {124, "Erasing blocks"},
    {126, "Creating FAT"},
    {127, "Copying boot files"},
    {128, "Complete"},
    {129, "Could not allocate memory"},
    {130, "Could not find DSP files."},
    {134, kQuickFailed},
    {135, "Scanning blocks"},
    {137, kBusy},
    {138, kAdmin},
    {139, kDamaged},
    {141, kFormatQuestion},
    {142, kNotConnected},
    {143, "This application works with only one device"},
    {144,
     "A full update is required to update the device.\n\nPerforming a full update will erase all files on the boot "
     "media.\nBack up any files that you would like to keep."},
    {145, kAlreadyRunning},
    {146, kAbout},
    {147, kBattery},
    {148, "Version"},
    {149, "ZQ-71 Format"},
    {150, "Firmware Version Details"},
    {151, "Current version"},
    {152, "Upgrade version"},
    {153, "OK"},
    {158, "No version available"},
    {159, "Show details"},
    {160, "Invalid version"},
    {161, "Closing Device"},
    {162, "Insufficient reserved area for the firmware. Please contact the vendor"},
    {163,
     "Your current and upgrade versions are the same.\n\nWould you like to perform a full update to ensure the "
     "settings.dat file is deleted?"},
    {164,
     "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware are "
     "being loaded onto the device.\n\nPlease wait..."},
    {165,
     "The firmware update utility is waiting while the drivers are loading on your system. Please wait until the "
     "drivers have completed loading, and then perform a firmware update."},
    {166, "The update utility was unable to download firmware to the device."},
    {167, "The drivers did not load; unable to continue with firmware update."},
    {169, kNotRecovery},
    {170, "Please start the firmware update utility again to perform a firmware update."},
};

// Unlike the HvMp3 table, this one has no "start the utility again" entry, which is why
// kUsbMscStrings sets startAgain to 0.
constexpr StringEntry kUsbMscTable[] = {
    {101, "About ZQ-71 Update"},
    {102, "Close"},
    {103, "Start"},
    {104, "Upgrade firmware version"},
    {108, "Download options"},
    {109, "Quick download"},
    {111, "ZQ-71 Update"},
    {112, kNoCommunication},
    {119, "Format failed"},
    {120, "Wait for the operation to complete"},
    {121, "Current firmware version"},
    {122, "Initializing"},
    {123, "Erasing blocks"},
    {124, "Creating FAT"},
    {125, "Copying boot files"},
    {126, "Complete"},
    {127, "Could not allocate memory"},
    {128, "Could not find DSP file"},
    {131, kQuickFailed},
    {132, "Scanning blocks"},
    {134, kBusy},
    {135, kAdmin},
    {136, kDamaged},
    {138, kFormatQuestion},
    {139, kNotConnected},
    {140, "This application works with only one device."},
    {141,
     "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up all the files you "
     "want to keep."},
    {142, kAlreadyRunning},
    {143, kAbout},
    {144, kBattery},
    {145, "Version"},
    {146, "ZQ-71 Format"},
    {147, "Firmware Version Details"},
    {148, "Current version"},
    {149, "Upgrade version"},
    {150, "OK"},
    {155, "No version available"},
    {156, "Show details"},
    {157, "Invalid version"},
    {158, "Closing Device"},
    {160, "Size of the system files exceed system area. Please contact the vendor."},
    {161,
     "Your current and upgrade firmware versions are the same.\n\nWould you like to perform a full update to ensure "
     "the settings.dat file is deleted?"},
    {162,
     "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware are "
     "being loaded onto the device.\n\nPlease wait..."},
    {163,
     "The firmware update utility is waiting while the drivers are loading on your system. Please wait until the "
     "drivers have completed loading, and then perform a firmware update."},
    {164, "The update utility was unable to download firmware to the device."},
    {165, "The drivers did not load; unable to continue with firmware update."},
    {166, "Unable to read the current firmware version."},
    {167, kNotRecovery},
};

// Maps roles to numbers in kHvMp3Table. Every number here has to exist in that table, otherwise
// Text quietly returns an empty string and the control or message box comes up blank. For example,
// versionGroup 148 gives "Version" here, while the mass-storage build uses 145 for the same text.
constexpr BuildStrings kHvMp3Strings{
    .table = kHvMp3Table,
    .caption = 111,
    .aboutItem = 101,
    .close = 102,
    .start = 103,
    .upgradeVersion = 104,
    .downloadOptions = 108,
    .quickDownload = 109,
    .currentVersion = 121,
    .versionGroup = 148,
    .showDetails = 159,
    .initializing = 122,
    .scanning = 135,
    .erasing = 124,
    .copying = 127,
    .creatingFat = 126,
    .closing = 161,
    .complete = 128,
    .noVersion = 158,
    .invalidVersion = 160,
    .sameVersionQuestion = 163,
    .formatQuestion = 141,
    .quickFailed = 134,
    .formatFailed = 119,
    .alreadyRunning = 145,
    .formatterCaption = 149,
    .noMemory = 129,
    .notInRecovery = 169,
    .startAgain = 170,
    .aboutText = 146,
    .detailsCaption = 150,
    .detailsCurrent = 151,
    .detailsUpgrade = 152,
    .detailsOk = 153,
    .detailsNamesZero = true,
};

// startAgain is 0 and no entry in either table has number 0, so Text returns the empty string for
// it. detailsNamesZero is false, so the details dialog of this build does not show "No version
// available" for (0, 0).
constexpr BuildStrings kUsbMscStrings{
    .table = kUsbMscTable,
    .caption = 111,
    .aboutItem = 101,
    .close = 102,
    .start = 103,
    .upgradeVersion = 104,
    .downloadOptions = 108,
    .quickDownload = 109,
    .currentVersion = 121,
    .versionGroup = 145,
    .showDetails = 156,
    .initializing = 122,
    .scanning = 132,
    .erasing = 123,
    .copying = 125,
    .creatingFat = 124,
    .closing = 158,
    .complete = 126,
    .noVersion = 155,
    .invalidVersion = 157,
    .sameVersionQuestion = 161,
    .formatQuestion = 138,
    .quickFailed = 131,
    .formatFailed = 119,
    .alreadyRunning = 142,
    .formatterCaption = 146,
    .noMemory = 127,
    .notInRecovery = 167,
    .startAgain = 0,
    .aboutText = 143,
    .detailsCaption = 147,
    .detailsCurrent = 148,
    .detailsUpgrade = 149,
    .detailsOk = 150,
    .detailsNamesZero = false,
};

// Each build has its own pair of single-instance mutex names, so two updaters of the same build
// block each other while the two builds do not. The last field sets the number of phases a full
// update splits the overall bar into: 8 for HvMp3, 9 for the mass-storage build.
constexpr BuildTraits kHvMp3Traits{"HvMp3UpgradeAppZQ71u", "HvMp3FormatAppZQ71u", 8};
constexpr BuildTraits kUsbMscTraits{"HvUsbMscUpgradeAppZQ71u", "HvUsbMscFormatAppZQ71u", 9};

}  // namespace

// Linear scan where the first matching number wins. An unknown number returns an empty
// std::string, not an error. Building the result from e.text needs a non-null pointer, and every
// entry in the shown tables has one.
std::string LoadString(std::span<const StringEntry> table, unsigned id) {
    for (const StringEntry& e : table)
        if (e.id == id) return e.text;
    return {};
}

const BuildStrings& StringsOf(Build b) { return b == Build::HvMp3 ? kHvMp3Strings : kUsbMscStrings; }
std::string Text(Build b, unsigned id) { return LoadString(StringsOf(b).table, id); }
const BuildTraits& TraitsOf(Build b) { return b == Build::HvMp3 ? kHvMp3Traits : kUsbMscTraits; }
const char* BuildName(Build b) { return b == Build::HvMp3 ? "HvMp3Upgrade" : "HvUsbMscUpgrade"; }

}  // namespace updater
