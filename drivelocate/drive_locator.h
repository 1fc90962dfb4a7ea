// The drive locator of a player that works as a USB mass-storage device:
// which drive letters are the player's media, and raw SCSI commands and
// sector reads and writes on them.
//
// The player is recognised by the standard INQUIRY data: vendor field
// "Varneth " (8 characters) and product field "ZQ-71" padded with blanks to
// 16 characters, compared without regard to case. (The miniport driver's disks
// name themselves differently and are found by the slot-table ways of
// drive_slots.h.)
//
// Two implementations: SptiDriveLocator for the NT family (SCSI pass-through
// on "\\.\X:" handles) and AspiDriveLocator for Windows 95/98/Me (ASPI for
// Win32 for SCSI commands, the Enum\SCSI registry branch for the drive
// letters, vwin32 for sector access). Callers create the one that matches
// IsWindowsNT(), run Scan() and ask IsPlayerDrive()/GetDriveInfo().
//
// Results of the command operations: 0 for success, otherwise a failure
// code (a Win32 error code, or 1 for a SCSI status other than GOOD; the
// vwin32 sector operations give -1).
#pragma once
#include <cstdint>

#include "platform/aspi/wnaspi32.h"
#include "platform/win32/windows.h"

// INQUIRY data as the locator returns it: 96 bytes of the standard layout,
// with bytes 41 and 42 exchanged after reception (the player keeps its medium
// size in megabytes there, most significant byte first; after the exchange it
// reads as a little-endian number). Byte 40 is the player's media type code.
inline constexpr DWORD kInquiryBytes = 96;
inline constexpr std::size_t kMediaTypeByte = 40;
inline constexpr std::size_t kMediaSizeByte = 41;  // two bytes, little-endian after the exchange
// The part of the INQUIRY data each located drive keeps: bytes 36 on, of
// which the scans fill the first kPlayerInquiryBytes (bytes 36 to 42).
inline constexpr std::size_t kPlayerInquiryOffset = 36;
inline constexpr std::size_t kPlayerInquiryRoom = 20;
inline constexpr std::size_t kPlayerInquiryBytes = 7;
inline constexpr std::size_t kMaxLocatedDrives = 10;

// One located drive: 22 bytes.
struct LocatedDrive {
    char letter;                       // 0 when not set
    BYTE adapter;                      // the ASPI host adapter number; 0 on the NT family
    BYTE inquiry[kPlayerInquiryRoom];  // INQUIRY bytes 36.. (after the 41/42 exchange)
};
static_assert(sizeof(LocatedDrive) == 22);

class DriveLocator {
public:
    DriveLocator();
    virtual ~DriveLocator() = default;
    DriveLocator(const DriveLocator&) = delete;
    DriveLocator& operator=(const DriveLocator&) = delete;

    // True when `letter`, a one-letter string, equals the letter of one of
    // the located drives, ignoring case.
    virtual bool IsPlayerDrive(const char* letter);
    // Finds the player's drives afresh.
    virtual void Scan() = 0;
    // INQUIRY (96 bytes into `buffer`); a device that is not there (peripheral
    // qualifier not 0) is a failure. The pass-through variant uses the handle,
    // the ASPI variant the adapter.
    virtual int Inquiry(HANDLE handle, BYTE adapter, BYTE* buffer) = 0;
    virtual int ReadCapacity(HANDLE handle, BYTE adapter, DWORD* blockCount, DWORD* blockSize) = 0;
    // `count` sectors of `sectorSize` bytes from `firstSector`. Counts above
    // 65535 (what one command can carry) are refused.
    virtual int ReadSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                            BYTE* buffer) = 0;
    virtual int WriteSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                             const BYTE* buffer) = 0;
    // The Windows 9x logical-volume lock while sectors are written; 0 when the
    // volume is locked (the pass-through variant has nothing to lock: 0).
    virtual int LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, DWORD permissions) = 0;
    virtual int UnlockVolume(HANDLE vwin32, BYTE driveNumber) = 0;

    // The located drive whose letter equals `letter` exactly (case matters).
    bool GetDriveInfo(char letter, LocatedDrive* info) const;

    BYTE locatedCount = 0;  // at most kMaxLocatedDrives
    LocatedDrive locatedDrives[kMaxLocatedDrives];

protected:
    // True when INQUIRY data names the player's mass-storage personality.
    static bool IsPlayerInquiry(const BYTE* inquiry);
    // Stores the next located drive; false when the table is full.
    bool AddLocated(char letter, BYTE adapter, const BYTE* inquiry);
};

class SptiDriveLocator : public DriveLocator {
public:
    // Probes "\\.\D:" to "\\.\Z:" (A: to C: never).
    void Scan() override;
    int Inquiry(HANDLE handle, BYTE adapter, BYTE* buffer) override;
    int ReadCapacity(HANDLE handle, BYTE adapter, DWORD* blockCount, DWORD* blockSize) override;
    int ReadSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                    BYTE* buffer) override;
    int WriteSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                     const BYTE* buffer) override;
    int LockVolume(HANDLE, BYTE, BYTE, DWORD) override { return 0; }
    int UnlockVolume(HANDLE, BYTE) override { return 0; }
};

class AspiDriveLocator : public DriveLocator {
public:
    // Loads WNASPI32.DLL; without it (or its entry points) the scan finds nothing.
    AspiDriveLocator();
    ~AspiDriveLocator() override;

    void Scan() override;
    int Inquiry(HANDLE handle, BYTE adapter, BYTE* buffer) override;
    int ReadCapacity(HANDLE handle, BYTE adapter, DWORD* blockCount, DWORD* blockSize) override;
    // Sector numbers are relative to the logical volume; `handle` is "\\.\vwin32".
    int ReadSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                    BYTE* buffer) override;
    int WriteSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD sectorSize,
                     const BYTE* buffer) override;
    int LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, DWORD permissions) override;
    int UnlockVolume(HANDLE vwin32, BYTE driveNumber) override;

    bool aspiLoaded() const { return sendCommand_ != nullptr; }

private:
    int Execute(BYTE adapter, const BYTE* cdb, BYTE cdbLength, BYTE* data, DWORD length);
    int SectorIo(HANDLE vwin32, char letter, DWORD firstSector, DWORD count, BYTE* buffer, bool write);
    void ReadRegistryLetters(char revision);

    HMODULE module_ = nullptr;
    GETASPI32SUPPORTINFO getSupportInfo_ = nullptr;
    SENDASPI32COMMAND sendCommand_ = nullptr;
};
