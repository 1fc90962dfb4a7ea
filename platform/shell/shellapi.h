// The drop list of the shell's data transfer (CF_HDROP): a DROPFILES header
// followed by the file names, each ended by a zero, the list by another.
// A Windows build (_WIN32) takes the real header instead.
#pragma once

#ifdef _WIN32
#include <shellapi.h>
#else
#include "platform/shell/globalmem.h"
#include "platform/ui/winuser.h"

struct HDROP__;
typedef HDROP__* HDROP;

struct DROPFILES {
    DWORD pFiles;  // where the names start, from the header's start
    POINT pt;
    BOOL fNC;
    BOOL fWide;  // names in UTF-16 when set
};
typedef DROPFILES* LPDROPFILES;

// iFile 0xFFFFFFFF: the number of names. A null buffer: the length of name
// iFile without its zero. Otherwise copies at most cch - 1 characters and a
// zero, and returns the characters copied; 0 for no such name.
UINT DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch);

#endif  // _WIN32
