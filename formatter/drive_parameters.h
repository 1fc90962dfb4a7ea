// One player drive as the Media Format page keeps it: what the drive is (media
// kind, capacity index, sectors, label) and the operation that writes a fresh FAT
// file system onto it sector by sector through the drive locator.
//
// Media of kind 1 (and unknown kinds) get the fixed layout of their capacity index,
// media of kind 16 the computed layout (format_layout.h). On the NT family the
// sectors are whole-disk sectors of the "\\.\X:" handle; on Windows 95/98/Me they
// are logical-volume sectors through "\\.\vwin32" (the master boot record and the
// sectors in front of the boot sector are then left as they are).
//
// FormatDrive reports phase 7 and its progress through the library's phase channel,
// waiting on `phaseAck` for the monitor as HvMp3SetPhase does. It refuses, before
// writing anything, a drive whose capacity its layout cannot describe soundly, and on
// Windows 95/98/Me a partition shorter than the volume the layout describes (the PC
// could not mount it); it says why on the debugger output. A failure after the first write can leave the
// volume without a file system (the page then points to Media Recovery).
#pragma once
#include <cstdint>

#include "drivelocate/drive_locator.h"
#include "formatter/format_layout.h"
#include "platform/win32/windows.h"

// The volume label as the page keeps it: at most 11 characters.
inline constexpr std::size_t kVolumeLabelChars = 11;
inline constexpr BYTE kNoTargetId = 255;

class DriveParameters {
public:
    DriveParameters() { ResetDriveParameters(); }

    // Learns the drive "X:" through the locator (not owned). False only when the NT
    // family cannot open the drive; a drive whose READ CAPACITY or INQUIRY fails is
    // kept with the capacity index none.
    bool InitDriveParameters(const char* drive, DriveLocator* locator);
    // targetId 255, capacity index none, empty label, the layout fields 0.
    void ResetDriveParameters();
    // Writes the drive's layout. The volume must have been released (lock and
    // dismount) by the caller.
    bool FormatDrive(HANDLE phaseAck);

    BYTE targetId = kNoTargetId;
    DWORD capacityIndex = formatter::kNoCapacityIndex;
    char volumeLabel[kVolumeLabelChars + 1] = {};
    DWORD bootSector = 0, firstFat = 0, secondFat = 0, endSector = 0;
    char driveLetter = 0;
    BYTE mediaKind = formatter::kMediaKindOther;
    DWORD blockCount = 0, blockSize = 0;
    DriveLocator* locator = nullptr;

private:
    // True when the volume behind a Windows 9x handle reaches `sectors` sectors.
    bool VolumeHolds(HANDLE handle, DWORD sectors);
    bool FormatFixed(HANDLE phaseAck);
    bool FormatComputed(HANDLE phaseAck);
};
