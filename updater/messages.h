// The updaters' error messages and version texts.
#pragma once
#include <cstdint>
#include <string>

#include "updater/strings.h"

namespace updater {

// Error codes of the update dialog and its worker.
enum ErrorCode : int {
    kErrNoFiles = -1,
    kErrNoMemory = -2,
    kErrNoCommunication = -3,
    kErrMediaBusy = -4,
    kErrBatteryLow = -5,
    kErrQuickFailed = -6,
    kErrFormatFailed = -7,
    kErrDamaged = -8,
    kErrNotAdmin = -9,
    kErrTwoDevices = -10,
    kErrNoDevice = -11,
    kErrWait = -12,
    kErrFullUpdateWarning = -13,
    kErrNoRoom = -14,
    kErrNoVersion = -15,
};

// The text ShowErrorMessage shows for `code` in build `b` (%1 already replaced);
// `quickChecked` is the state of the "Quick download" box, which chooses the text
// of -6 in the mass-storage build. Unknown codes give the empty text.
std::string ErrorMessageText(Build b, int code, bool quickChecked);

// A version pair as the update dialog shows it: "No version available" for
// (0, 0), "Invalid version" when a number exceeds 999, else "%3d.%3.3d".
std::string UpdateVersionText(Build b, std::uint16_t major, std::uint16_t minor);
// As the version details dialog shows it: always formatted, except (0, 0) in
// the build that names it.
std::string DetailsVersionText(Build b, std::uint16_t major, std::uint16_t minor);
// "%3d.%3.3d".
std::string FormatVersion(std::uint16_t major, std::uint16_t minor);

}  // namespace updater
