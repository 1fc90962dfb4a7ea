// Drop lists as another program's data object may hand them over: any bytes
// in the block, read with DragQueryFileA (count, lengths, names into small
// and large buffers). Nothing may be read outside the block.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/shell/shellapi.h"
#include "platform/ui/resources.h"

// What the drop list code needs of the rest of the PC.
bool ui::registerModuleResources(const std::string&, const ui::Resources*) { return true; }
void SetLastError(DWORD) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, size);
    if (!h) return 0;
    if (size) std::memcpy(h, data, size);
    HDROP drop = reinterpret_cast<HDROP>(h);
    const UINT count = DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i <= count && i < 64; ++i) {
        const UINT length = DragQueryFileA(drop, i, nullptr, 0);
        char small[4], large[300];
        DragQueryFileA(drop, i, small, sizeof small);
        if (DragQueryFileA(drop, i, large, sizeof large) != (length < sizeof large ? length : sizeof large - 1))
            __builtin_trap();
    }
    GlobalFree(h);
    return 0;
}
