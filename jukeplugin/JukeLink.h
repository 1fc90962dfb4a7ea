// JukeLink: the plug-in through which a jukebox host sends music to the
// player. The host loads the library, calls CreateIF2 (or CreateIF) for the
// device interface object and drives everything through its virtual functions
// (platform/jukehost/PortableDevice2.h); DestroyIF2 (or DestroyIF) ends it.
//
// The library exports four names for two functions: CreateIF and CreateIF2
// are one function, DestroyIF and DestroyIF2 the other (JukeLink.def).
#pragma once
#include <cstddef>

#include "platform/jukehost/PortableDevice2.h"
#include "platform/win32/windows.h"

extern "C" {
// A new device interface object; null when memory runs out.
CZidiZizIF2* CreateIF();
// Destroys an object CreateIF gave (through its virtual destructor); null is ignored.
void DestroyIF(CZidiZizIF* object);
}

// The library's export table, as a loader sees it: each exported name with
// its function's address.
struct JukeLinkExport {
    const char* name;
    FARPROC address;
};
inline constexpr std::size_t kJukeLinkExportCount = 4;
extern const JukeLinkExport kJukeLinkExports[kJukeLinkExportCount];
