// kernel32's file calls on the volumes of the PC's disks (files.cpp): the part
// of CreateFileA and CloseHandle that the device-link code hands over.
#pragma once
#include <string>

#include "platform/win32/windows.h"

namespace win32 {

// "X:\..." or "X:/..." on a drive other than C: (the lab's host folder, reached
// through the kernel's Zw calls) — a path the file calls below take.
bool isVolumePath(const std::string& path);

HANDLE createVolumeFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace win32
