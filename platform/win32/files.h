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

}  // namespace win32
