/*
 * Maps an error code to a string id per build by searching a table, loads the text and puts the
 * device name in place of its first %1. The version texts choose a named string for (0, 0) or
 * numbers that are too large, and otherwise a fixed-width number.
 */
#include "updater/messages.h"

#include <cstdio>

namespace updater {
namespace {

struct CodeString {
    int code;
    unsigned hvmp3, usbMsc;  // 0: the build has no text for the code
};

constexpr CodeString kCodes[] = {
    {kErrNoFiles, 130, 128},        {kErrNoMemory, 129, 127},     {kErrNoCommunication, 112, 112},
    {kErrMediaBusy, 137, 134},      {kErrBatteryLow, 147, 144},   {kErrQuickFailed, 134, 131},
    {kErrFormatFailed, 119, 119},   {kErrDamaged, 139, 136},      {kErrNotAdmin, 138, 135},
    {kErrTwoDevices, 143, 140},     {kErrNoDevice, 142, 139},     {kErrWait, 120, 120},
    {kErrFullUpdateWarning, 144, 141}, {kErrNoRoom, 162, 160},    {kErrNoVersion, 0, 166},
};
// The mass-storage build names a failed medium operation by the option in use.
constexpr unsigned kUsbMscDamagedText = 136;
constexpr const char* kDeviceName = "Varneth ZQ-71";
constexpr std::uint16_t kMaxShownNumber = 999;

}  // namespace

std::string ErrorMessageText(Build b, int code, bool quickChecked) {
    for (const CodeString& c : kCodes) {
        if (c.code != code) continue;
        unsigned id = b == Build::HvMp3 ? c.hvmp3 : c.usbMsc;
        // Example: in the mass-storage build, code -6 with the box unchecked loads id 136 instead
        // of the table's 131.
        if (b == Build::UsbMsc && code == kErrQuickFailed && !quickChecked) id = kUsbMscDamagedText;
        std::string text = Text(b, id);
        // Only the first %1 is replaced.
        if (const auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, kDeviceName);
        return text;
    }
    return {};
}

std::string FormatVersion(std::uint16_t major, std::uint16_t minor) {
    char buf[16];
    // (1, 5) gives "  1.005": the major number is padded to three places and the minor to three
    // digits with leading zeros. Even 65535.65535 fits the 16 bytes.
    std::snprintf(buf, sizeof buf, "%3d.%3.3d", major, minor);
    return buf;
}

std::string UpdateVersionText(Build b, std::uint16_t major, std::uint16_t minor) {
    const BuildStrings& s = StringsOf(b);
    // (0, 0) is tested before the range, so it always gets the named text rather than the invalid
    // one.
    if (major == 0 && minor == 0) return Text(b, s.noVersion);
    if (major > kMaxShownNumber || minor > kMaxShownNumber) return Text(b, s.invalidVersion);
    return FormatVersion(major, minor);
}

std::string DetailsVersionText(Build b, std::uint16_t major, std::uint16_t minor) {
    const BuildStrings& s = StringsOf(b);
    // Without detailsNamesZero, (0, 0) is formatted as "  0.000".
    if (s.detailsNamesZero && major == 0 && minor == 0) return Text(b, s.noVersion);
    return FormatVersion(major, minor);
}

}  // namespace updater
