// Global memory blocks of kernel32 (HGLOBAL): what the shell's data transfer
// hands its drop lists in. A block stays where it was allocated, so locking
// one gives the same address every time.
// A Windows build (_WIN32) takes the real kernel32 declarations instead.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win32/windows.h"

typedef HANDLE HGLOBAL;
constexpr UINT GMEM_FIXED = 0x0000, GMEM_MOVEABLE = 0x0002, GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT, GPTR = GMEM_FIXED | GMEM_ZEROINIT;

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
HGLOBAL GlobalFree(HGLOBAL hMem);  // null on success, the block when it was no block

#endif  // _WIN32
