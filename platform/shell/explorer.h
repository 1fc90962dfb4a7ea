// Explorer as a program of the emulated PC ("explorer"): My Computer's list
// of drives (letter, label, type, free space) and a status bar. A right-click
// on a drive opens the drive's context menu (drive_menu.h) with TrackPopupMenu;
// the status bar shows the highlighted item's help, and the chosen item runs:
// a handler's through its InvokeCommand, Explorer's own Eject releases the
// volume. Every handler is released when the menu closes.
#pragma once

namespace shell {

inline constexpr int kIdcDrives = 1001;  // the drive list ("drives" in scripts)
inline constexpr int kIdcStatus = 1002;  // the status bar ("status")

// Registers the program (idempotent); true, for a static initialiser.
bool RegisterExplorer();

}  // namespace shell
