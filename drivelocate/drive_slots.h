// The drive locator of the miniport driver's disks: which drive letters are
// the player's volumes, and for each the player's unit number (its instance
// at the USB function driver) and the volume's target id (0 the internal
// flash, 1 the memory card). The driver names each disk by INQUIRY vendor
// "ZQ-71___" and product "ZQ-71______U<unit>_D<target>".
//
// Three ways fill the same slot table:
//   LocateDrivesByProductId  NT family, administrator: asks each volume C: to
//                            Z: for its storage device descriptor;
//   LocateDrivesByRegistry   NT family without the rights to open volumes:
//                            the device's Enum key gives its volume's id
//                            prefix, MountedDevices the letter that holds it;
//   LocateDrivesBySetupApi   Windows 95/98/Me: the disk drives SetupAPI lists
//                            and their Enum\SCSI entries.
// The first two look only for target id 0, units 0 to 9.
//
// The slot table is three parallel caller-owned arrays of `count` entries:
// `driveNames` (each a buffer of kDriveNameBytes holding "X:" or, when empty,
// "?:"), `targetIds` (written only for filled slots) and `unitNumbers`
// (kEmptyUnit when empty). Every way empties all `count` slots first and
// fills them from slot 0 in the order it finds volumes, stopping when all are
// filled. No way reports to the user; the reasons go to the debugger output.
#pragma once
#include "platform/win32/windows.h"

inline constexpr unsigned kDriveSlots = 10;  // what every caller passes as `count`
inline constexpr DWORD kDriveNameBytes = 3;  // "X:" and its NUL
inline constexpr BYTE kEmptyUnit = 0xFF;
inline constexpr char kEmptyDriveName[] = "?:";
inline constexpr unsigned kMaxUnitNumber = 9;  // units tried by the product-id and registry ways

// The three ways: true when at least one volume was found.
bool LocateDrivesByProductId(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count);
bool LocateDrivesByRegistry(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count);
bool LocateDrivesBySetupApi(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count);

// Fills slots from slot 0 with the player disks SetupAPI lists; does not
// empty the slots first. Returns the number of slots filled.
unsigned EnumeratePlayerDisks(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count);

// True when the volume of `letter` is a player volume of target id 0; then
// writes 0 and its unit number.
bool QueryVolumeProductId(char letter, BYTE* targetId, BYTE* unitNumber);

// The drive letter of the present volume of (unit, target id) from the NT
// device registry, written into name[0].
bool FindMountedDriveLetter(char* name, BYTE targetId, BYTE unitNumber);

// The drive letter of the newest instance of a device under Enum\SCSI of
// Windows 9x, by its hardware ID, written into name[0].
bool FindEnumDriveLetter(char* name, const char* hardwareId);

// Empties `count` slots.
void EmptyDriveSlots(char** driveNames, BYTE* unitNumbers, unsigned count);
