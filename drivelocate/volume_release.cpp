#include "drivelocate/volume_release.h"

#include <cctype>
#include <cstdio>
#include <initializer_list>

#include "platform/win32/vwin32.h"
#include "platform/win32/winioctl.h"

namespace {

constexpr ULONG_PTR kGenericIoctl = 0x440D;  // generic IOCTL for block devices
constexpr BYTE kCategoryFat32 = 0x48;        // tried first
constexpr BYTE kCategoryDisk = 0x08;         // the fallback
constexpr BYTE kMinorLockLogical = 0x4A;
constexpr BYTE kMinorUnlockLogical = 0x6A;
constexpr WORD kRemovableMediaRequest = 0x0848;
constexpr BYTE kMediaUnlock = 1, kMediaStatus = 2;
constexpr BYTE kReleaseLockLevel = 0;
constexpr DWORD kReleasePermissions = 0;

// One DOS call through vwin32; true when the call went through with the carry
// flag clear. `regs` holds the registers the call returned.
bool dosCall(HANDLE vwin32, DIOC_REGISTERS& regs) {
    regs.reg_Flags = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &returned, nullptr))
        return false;
    return (regs.reg_Flags & CARRY_FLAG) == 0;
}

// A logical-volume request with category 48h and, only if that fails, 08h.
bool logicalVolumeRequest(HANDLE vwin32, BYTE minor, ULONG_PTR ebx, ULONG_PTR edx) {
    for (const BYTE category : {kCategoryFat32, kCategoryDisk}) {
        DIOC_REGISTERS regs{};
        regs.reg_EAX = kGenericIoctl;
        regs.reg_EBX = ebx;
        regs.reg_ECX = ULONG_PTR(category) << 8 | minor;
        regs.reg_EDX = edx;
        if (dosCall(vwin32, regs)) return true;
    }
    return false;
}

// A removable-media request. `ok` says whether DeviceIoControl itself went
// through; the result says whether the carry flag stayed clear.
bool removableMediaRequest(HANDLE vwin32, BYTE driveNumber, PARAMBLOCK& block, bool* ok, DWORD* dosError) {
    DIOC_REGISTERS regs{};
    regs.reg_EAX = kGenericIoctl;
    regs.reg_EBX = driveNumber;
    regs.reg_ECX = kRemovableMediaRequest;
    regs.reg_EDX = reinterpret_cast<ULONG_PTR>(&block);
    DWORD returned = 0;
    *ok = DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &returned, nullptr);
    if (!*ok) return false;
    *dosError = DWORD(regs.reg_EAX);
    return (regs.reg_Flags & CARRY_FLAG) == 0;
}

// Tries an FSCTL on the volume handle up to kVolumeLockTries times, pausing
// after every failed try (the last one included).
bool volumeControlWithRetry(HANDLE volume, DWORD code) {
    for (int attempt = 0; attempt < kVolumeLockTries; ++attempt) {
        DWORD returned = 0;
        if (DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr)) return true;
        Sleep(kVolumeLockRetryMs);
    }
    return false;
}

bool isDriveLetter(char letter) { return std::isalpha(static_cast<unsigned char>(letter)) != 0; }

}  // namespace

BYTE DriveNumberOf(char letter) {
    if (!isDriveLetter(letter)) return 0;
    return BYTE(std::toupper(static_cast<unsigned char>(letter)) - 0x40);
}

HANDLE OpenVolumeNT(char letter) {
    char root[8];
    std::snprintf(root, sizeof root, "%c:\\", letter);
    DWORD access = 0;
    switch (GetDriveTypeA(root)) {
        case DRIVE_REMOVABLE: access = GENERIC_READ | GENERIC_WRITE; break;
        case DRIVE_CDROM: access = GENERIC_READ; break;
        default:
            // A program with dialogs has no console: its console lines go to the debugger output.
            OutputDebugStringA("Cannot eject.  Drive type is incorrect.\n");
            return INVALID_HANDLE_VALUE;
    }
    char path[8];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    HANDLE volume = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        char line[64];
        std::snprintf(line, sizeof line, "Error %d: %s\n", int(GetLastError()), "CreateFile");
        OutputDebugStringA(line);
    }
    return volume;
}

bool ReleaseVolumeNT(char letter) {
    HANDLE volume = OpenVolumeNT(letter);
    if (volume == INVALID_HANDLE_VALUE) return false;
    // The lock is the test that nobody else has the volume open; the dismount
    // makes the system read the volume again on its next access.
    const bool locked = volumeControlWithRetry(volume, FSCTL_LOCK_VOLUME);
    if (locked) {
        volumeControlWithRetry(volume, FSCTL_UNLOCK_VOLUME);
        DWORD returned = 0;
        DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
    const bool closed = CloseHandle(volume) != FALSE;
    return locked && closed;
}

HANDLE OpenVwin32() { return CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr); }

bool ReleaseVolume9x(char letter) {
    const BYTE drive = DriveNumberOf(letter);
    if (drive == 0) return false;
    HANDLE vwin32 = OpenVwin32();
    bool released = false;
    // Without vwin32 the lock request fails like any other.
    if (!LockLogicalVolume(vwin32, drive, kReleaseLockLevel, kReleasePermissions)) {
        OutputDebugStringA("Volume is in use by another application\n");
    } else {
        released = UnlockRemovableMedia(vwin32, drive);
        if (!released) OutputDebugStringA("Could not unlock media from drive \n");
        UnlockLogicalVolume(vwin32, drive);
    }
    if (vwin32 != INVALID_HANDLE_VALUE) CloseHandle(vwin32);
    return released;
}

bool LockLogicalVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, DWORD permissions) {
    return logicalVolumeRequest(vwin32, kMinorLockLogical, ULONG_PTR(lockLevel) << 8 | driveNumber, permissions);
}

bool UnlockLogicalVolume(HANDLE vwin32, BYTE driveNumber) {
    return logicalVolumeRequest(vwin32, kMinorUnlockLogical, driveNumber, 0);
}

bool UnlockRemovableMedia(HANDLE vwin32, BYTE driveNumber) {
    PARAMBLOCK block{kMediaStatus, 0};
    bool ok = false;
    DWORD dosError = 0;
    if (!removableMediaRequest(vwin32, driveNumber, block, &ok, &dosError)) {
        if (!ok) return false;
        // A drive that was never locked, or does not know the request, has no
        // locks to clear.
        return dosError == DOS_ERROR_VOLUME_NOT_LOCKED || dosError == DOS_ERROR_INVALID_FUNCTION;
    }
    // Each unlock removes one lock and reports how many are left. Unlock until
    // none is left; more requests than there were locks at the start mean
    // someone keeps locking the drive, and the media stays locked.
    const unsigned initial = block.bNumLocks;
    for (unsigned sent = 0; block.bNumLocks > 0; ++sent) {
        if (sent >= initial) return false;
        block.bOperation = kMediaUnlock;
        if (!removableMediaRequest(vwin32, driveNumber, block, &ok, &dosError)) return false;
    }
    return true;
}
