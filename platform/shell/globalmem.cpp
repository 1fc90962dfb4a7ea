// Global memory blocks: each block is one heap allocation with its size kept
// in front of the data; the handle is the data's address.
#include "platform/shell/globalmem.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr std::size_t kHeader = 16;  // keeps the data aligned as malloc's
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + dwBytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(block, &dwBytes, sizeof dwBytes);
    if (uFlags & GMEM_ZEROINIT) std::memset(block + kHeader, 0, dwBytes);
    return block + kHeader;
}

LPVOID GlobalLock(HGLOBAL hMem) { return hMem; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // no lock count left

SIZE_T GlobalSize(HGLOBAL hMem) {
    if (!hMem) return 0;
    SIZE_T size;
    std::memcpy(&size, static_cast<unsigned char*>(hMem) - kHeader, sizeof size);
    return size;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    if (hMem) std::free(static_cast<unsigned char*>(hMem) - kHeader);
    return nullptr;
}
