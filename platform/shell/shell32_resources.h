// Numbers of shell32's resources that Explorer and shell extensions use.
#pragma once
#include "platform/win32/windows.h"

namespace shell32 {

// The menu resource holding the drive commands, and their command ids.
inline constexpr UINT kDriveMenu = 247;
inline constexpr UINT kFormatCommand = 8;
inline constexpr UINT kEjectCommand = 10;
// Status-bar help of Explorer's own Format and Eject.
inline constexpr UINT kIdsFormatHelp = 8208;
inline constexpr UINT kIdsEjectHelp = 8210;

}  // namespace shell32
