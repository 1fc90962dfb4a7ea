// The block map of a medium: one byte per physical block.
#include "devlib/media.h"
#include "platform/win32/windows.h"

namespace hvmp3 {

void ReleaseBlockMap(MediumState& state) {
    if (state.blockBuffer) VirtualFree(state.blockBuffer, 0, MEM_RELEASE);
    if (state.blockMap) VirtualFree(state.blockMap, 0, MEM_RELEASE);
    state.blockBuffer = nullptr;
    state.blockMap = nullptr;
}

}  // namespace hvmp3
