// Drive and volume queries of kernel32 over the machine's storage stack.
#include <cctype>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/windows.h"

using machine::Machine;
using storage::StorageStack;

namespace {

// The drive letter of a root path "X:\" or "X:"; null means drive C:. 0 when
// the path is no root path.
char rootLetter(LPCSTR root) {
    // A null root stands for the system drive, so callers can query drive C: without naming it.
    if (!root) return storage::kSystemDriveLetter;
    const std::string s = root;
    // Only "X:" or "X:\" passes: "e:\" gives 'E', while "E:\Music" (8 characters), "E" and "1:\"
    // all give 0.
    if (s.size() < 2 || s.size() > 3 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':' ||
        (s.size() == 3 && s[2] != '\\'))
        return 0;
    // The letter is upper-cased so "e:" and "E:" reach the same drive.
    return char(std::toupper(static_cast<unsigned char>(s[0])));
}

// Copies text with its NUL into a caller's buffer of `size` characters.
bool copyOut(const std::string& text, LPSTR buffer, DWORD size) {
    // A null buffer means the caller did not ask for this text, so it counts as success and
    // nothing is written.
    if (!buffer) return true;
    // The size must leave room for the NUL: the label "DATA" needs 5 characters, and a size of 4
    // fails.
    if (text.size() + 1 > size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool isNt(Machine& m) { return machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT; }

}  // namespace

UINT GetDriveTypeA(LPCSTR lpRootPathName) {
    // A path that is no root gets the same answer as a letter with no drive behind it.
    const char letter = rootLetter(lpRootPathName);
    if (!letter) return DRIVE_NO_ROOT_DIR;
    switch (StorageStack::of(Machine::current()).driveType(letter)) {
        case storage::DriveType::Removable: return DRIVE_REMOVABLE;
        case storage::DriveType::Fixed: return DRIVE_FIXED;
        case storage::DriveType::Cdrom: return DRIVE_CDROM;
        // DriveType::None falls out of the switch to DRIVE_NO_ROOT_DIR below.
        case storage::DriveType::None: break;
    }
    return DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
    Machine& m = Machine::current();
    const char letter = rootLetter(lpRootPathName);
    storage::VolumeInfo info;
    DWORD error = ERROR_SUCCESS;
    // Drive C: is answered from fixed values without asking the storage stack; only the file
    // system name depends on the emulated OS family.
    if (letter == storage::kSystemDriveLetter) {
        // The PC's own disk, formatted when the system was installed.
        info.fileSystem = isNt(m) ? "NTFS" : "FAT32";
        info.serial = 0x1C2D3E4F;
        info.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    } else if (letter == storage::kCdromDriveLetter) {
        // The CD-ROM letter always reports ERROR_NOT_READY here.
        error = ERROR_NOT_READY;
    } else if (auto volume = letter ? StorageStack::of(m).volume(letter) : nullptr) {
        // The file system fills in info, and its result becomes the call's error.
        error = volume->withFileSystem([&](storage::FileSystem& fs) { return fs.volumeInfo(info); });
    } else {
        // A valid letter with no volume gives ERROR_PATH_NOT_FOUND; a malformed root gives
        // ERROR_INVALID_NAME.
        error = letter ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
    }
    // The label is copied before the file system name, so if only the second buffer is too small
    // the label buffer is already written when the call fails.
    if (error == ERROR_SUCCESS && (!copyOut(info.label, lpVolumeNameBuffer, nVolumeNameSize) ||
                                   !copyOut(info.fileSystem, lpFileSystemNameBuffer, nFileSystemNameSize)))
        error = ERROR_BAD_LENGTH;
    // On failure none of the DWORD outputs are written.
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = info.serial;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = info.maxComponentLength;
    if (lpFileSystemFlags) *lpFileSystemFlags = info.flags;
    // Success also resets the last error, so callers never see a stale code.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetVolumeLabelA(LPCSTR lpRootPathName, LPCSTR lpVolumeName) {
    Machine& m = Machine::current();
    const char letter = rootLetter(lpRootPathName);
    std::string label;
    DWORD error = ERROR_SUCCESS;
    auto volume = letter ? StorageStack::of(m).volume(letter) : nullptr;
    if (!volume) {
        // This order is checked only when no volume exists: C: gives access denied, the CD-ROM
        // letter gives not ready, and any other letter gives path not found.
        error = letter == storage::kSystemDriveLetter  ? ERROR_ACCESS_DENIED
                : letter == storage::kCdromDriveLetter ? ERROR_NOT_READY
                : letter                               ? ERROR_PATH_NOT_FOUND
                                                       : ERROR_INVALID_NAME;
    } else if (!storage::normaliseLabel(lpVolumeName ? lpVolumeName : "", &label)) {
        error = ERROR_INVALID_NAME;
    } else if (volume->locked()) {
        error = ERROR_ACCESS_DENIED;  // someone holds the volume for raw access
    } else {
        error = volume->withFileSystem([&](storage::FileSystem& fs) { return fs.setLabel(label); });
    }
    // The last error is set on success as well, to ERROR_SUCCESS.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}
