// kernel32's file calls on the volumes of the PC's disks (files.cpp): the part
// of CreateFileA and CloseHandle that the device-link code hands over.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/objects.h"
#include "platform/win32/windows.h"

namespace win32 {

// "X:\..." or "X:/..." on a drive other than C: (the lab's host folder, reached
// through the kernel's Zw calls) — a path the file calls below take.
bool isVolumePath(const std::string& path);

HANDLE createVolumeFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// CloseHandle's part for a file on a volume (any other object: ERROR_SUCCESS): writes
// what the file's writes held back (its size and clusters in the folder entry and
// the FAT) and returns the error when that fails. The handle is closed either way.
DWORD closeVolumeFile(machine::KObject& object);

// "C:\..." : a file of drive C: (the machine's host folder), opened for reading
// only (drive_c.cpp); the file is read whole when it is opened.
bool isDriveCPath(const std::string& path);
HANDLE createDriveCFile(const std::string& path, DWORD access, DWORD disposition);
struct DriveCFileObject : machine::KObject {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::mutex m;
};
std::shared_ptr<DriveCFileObject> driveCFileOf(HANDLE h);

// Folders and files of drive C: changed by path (drive_c.cpp), as an
// administrator may: each returns ERROR_SUCCESS or the Win32 error. A user
// without administrator rights gets ERROR_ACCESS_DENIED for every change. No
// path leaves drive C:'s host folder.
DWORD driveCCreateDirectory(const std::string& path);
DWORD driveCRemoveDirectory(const std::string& path);
DWORD driveCDeleteFile(const std::string& path);
DWORD driveCCopyFile(const std::string& from, const std::string& to, bool failIfExists);
DWORD driveCAttributes(const std::string& path, DWORD* attributes);
// The entries of a folder ("C:\dir\*.*": the folder is "C:\dir"), "." and ".."
// first as FindFirstFileA lists them; names are matched by the caller.
DWORD driveCList(const std::string& folder, std::vector<WIN32_FIND_DATAA>* entries);
// Whole-file reads for the module loader and SetupAPI (at most 1 MB).
DWORD driveCReadFile(const std::string& path, std::string* text);
// Writes a file whole (through a temporary file and a rename).
DWORD driveCWriteFile(const std::string& path, const std::string& bytes);

}  // namespace win32
