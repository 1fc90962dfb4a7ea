// GUID, as the system's interfaces pass it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else

#ifndef GUID_DEFINED
#define GUID_DEFINED
#include "platform/win32/windows.h"

// Four fields holding 16 bytes of identifier in all; compared field by field below.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
// Two GUIDs are equal only when Data1, Data2, Data3 and all eight Data4 bytes match.
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
typedef const GUID& REFGUID;
#endif

#endif  // _WIN32
