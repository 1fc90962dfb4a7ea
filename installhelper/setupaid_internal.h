// The installer helper's routines behind its exports, shared by its parts and
// open to its tests.
#pragma once
#include <cstddef>

#include "platform/win32/windows.h"

namespace setupaid {

inline constexpr std::size_t kPathBytes = 260;  // paths are built in buffers of this size
inline constexpr std::size_t kNameBytes = 128;  // names read from the registry

// The operating-system tests every export uses.
bool IsWindowsNT();
bool IsWindowsMe();
bool IsWin95Or98();

// Writes `text` to the debugger output.
void Trace(const char* text);
// printf-style into a buffer of kPathBytes; a line that does not fit is cut.
void TraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style into `out` of `size` bytes: false (and `out` empty) when the
// result does not fit, so that no caller works on a cut path.
bool Format(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Reads a string value into `out` of `size` bytes: false when it is missing,
// longer than the buffer or not terminated inside it.
bool ReadString(HKEY key, LPCSTR name, char* out, DWORD size);

// Whether `name` may stand as one key or folder name inside a path built
// here: not empty, no separator, not "." or "..".
bool IsPlainName(const char* name);

bool StartsWithNoCase(const char* text, const char* prefix);

// Part of the device clean-up shared with the removal of earlier players.
void SearchAndRemoveDevices(LPCSTR enumerator, LPCSTR idPrefix, LPCSTR classGuid);
// Returns the result of deleting the key itself (ERROR_FILE_NOT_FOUND when it
// was not there, or when the class check left it).
LONG EnumAndDestroyKeys(HKEY root, LPCSTR path, LPCSTR key, LPCSTR classGuid);
void EnumAndDestroySCSIKeys(LPCSTR prefix);
void PadName(char* out, LPCSTR name);  // `out` holds 12 bytes

void DeleteFolder(LPCSTR path);
void DeleteLegacyDriverFiles();

}  // namespace setupaid

namespace setupaid {
// Removes a device class registration below `classRoot`: the GUID key (and
// its driver keys 0000 to 0029 when the class has no "InfPath"); on Windows
// 95/98/Me the class is the key named by the GUID key's "Class", removed too.
void removeClassRegistration(LPCSTR classRoot, LPCSTR guid);
}  // namespace setupaid
