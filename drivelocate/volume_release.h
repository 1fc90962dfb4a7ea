// Volume release: making sure no program holds files open on a volume and
// that the system drops what it cached of the old file system, before and
// after raw access to the volume's sectors.
//
// NT family: the volume is opened as "\\.\X:", locked (which succeeds only
// while nobody else has it open), unlocked and dismounted, so that the next
// access mounts it afresh. Windows 95/98/Me: the logical volume is locked
// through vwin32's DOS IOCTL 440Dh and every removable-media lock on the
// drive is cleared. Callers pick the family with IsWindowsNT() and pass the
// drive letter. No state is kept between calls; each call opens and closes
// its own handles.
#pragma once
#include "platform/win32/windows.h"

// Tries of the NT lock and unlock, and the pause after every failed try.
inline constexpr int kVolumeLockTries = 10;
inline constexpr DWORD kVolumeLockRetryMs = 100;

// The volume of `letter` opened for the NT release: removable drives for
// reading and writing, CD-ROM drives for reading; any other drive type is
// refused before a handle is opened. INVALID_HANDLE_VALUE on failure, with a
// line on standard output.
HANDLE OpenVolumeNT(char letter);

// True when the volume could be locked (nobody else had it open) and was then
// unlocked and dismounted.
bool ReleaseVolumeNT(char letter);

// True when the logical volume could be locked and its removable-media locks
// cleared. The lock is given back before returning.
bool ReleaseVolume9x(char letter);

// The DOS drive number of a drive letter in either case (A is 1); 0 for
// anything that is no letter.
BYTE DriveNumberOf(char letter);

// vwin32 logical-volume lock and unlock (440Dh minors 4Ah / 6Ah), each tried
// with category 48h first and, only if that fails, once more with 08h.
bool LockLogicalVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, DWORD permissions);
bool UnlockLogicalVolume(HANDLE vwin32, BYTE driveNumber);

// Clears every removable-media lock of the drive (440Dh minor 48h). A drive
// that does not support the request, or reports it was never locked, counts
// as unlocked.
bool UnlockRemovableMedia(HANDLE vwin32, BYTE driveNumber);

// "\\.\vwin32" opened as the Windows 9x calls need it.
HANDLE OpenVwin32();
