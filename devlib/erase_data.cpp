// Erasing free blocks: the data area outside the first zone, and any range
// the format operations ask for. A block that refuses the erase is mapped bad.
#include "devlib/flash.h"
#include "platform/win32/windows.h"
#include "smartmedia/block_map.h"

namespace hvmp3 {

bool EraseFreeBlocks(unsigned char media, std::uint32_t from, std::uint32_t to, double progressStep) {
    MediumState* state = State(media);
    Geometry g;
    if (!state || !state->blockMap || !MediumGeometry(media, &g)) return true;
    if (to > g.blocks) to = g.blocks;
    for (std::uint32_t k = from; k < to; ++k) {
        if (state->blockMap[k] != sm::BLOCK_FREE) continue;
        const EraseOutcome e = EraseBlockChecked(g, k, media);
        if (e == EraseOutcome::NoAnswer) return false;
        if (e == EraseOutcome::Refused) state->blockMap[k] = sm::BLOCK_BAD;
        if (progressStep != 0.0) HvMp3SetProgress(progressStep);
    }
    return true;
}

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3FatEraseDataArea(unsigned long* sizes, unsigned char media, void* event) {
    HvMp3SetPhase(8, 0.0, event);
    MediumState* state = State(media);
    if (!sizes || !state || sizes[media] > 35) return PROGRAM_MEDIA_NOT_SUPPORTED;
    if (IsCard(media)) return PROGRAM_MEDIA_OK;

    LibraryLock lock;
    SetProgressTotal(0.0);
    Geometry g;
    // Without a map of this size nothing is known to be free: the scan has not succeeded.
    if (!state->blockMap || state->sizeIndex != sizes[media] || !GeometryOf(sizes[media], &g))
        return PROGRAM_MEDIA_DEVICE_ERROR;
    if (g.zoneBlocks >= g.blocks) {
        SetProgressTotal(100.0);
    } else {
        for (std::uint32_t i = g.zoneBlocks; i < g.blocks; ++i) {
            if (state->blockMap[i] == sm::BLOCK_FREE) {
                const EraseOutcome e = EraseBlockChecked(g, i, media);
                if (e == EraseOutcome::NoAnswer) return PROGRAM_MEDIA_FORMAT_FAILED;
                if (e == EraseOutcome::Refused) {
                    state->blockMap[i] = sm::BLOCK_BAD;
                    OutputDebugStringA("Bad Block: erase failed \n");
                }
            }
            SetProgressTotal(double(i) * 100.0 / g.blocks);
        }
    }
    HvMp3SetPhase(8, 100.0, event);
    return PROGRAM_MEDIA_OK;
}
