// Erasing free blocks: the data area outside the first zone, and any range
// the format operations ask for. A block that refuses the erase is mapped bad.
#include "devlib/flash.h"
#include "platform/win32/windows.h"
#include "smartmedia/block_map.h"

namespace hvmp3 {

// Erases, in block order, each block from `from` up to `to` whose map code `pick` accepts, with
// `to` cut to the medium's block count. An empty or inverted range erases nothing. A medium with
// no state, no map or an unsupported geometry also returns true, so callers cannot tell it from a
// finished sweep.
bool SweepErase(unsigned char media, std::uint32_t from, std::uint32_t to, const EraseSweep& sweep) {
    MediumState* state = State(media);
    Geometry g;
    if (!state || !state->blockMap || !MediumGeometry(media, &g)) return true;
    if (to > g.blocks) to = g.blocks;
    for (std::uint32_t k = from; k < to; ++k) {
        if (sweep.pick(state->blockMap[k])) {
            const EraseOutcome e = EraseBlockChecked(g, k, media);
            // A player that is gone would cost a time-out for every block left.
            if (e == EraseOutcome::NoAnswer) return false;
            if (sweep.settle) {
                if (!sweep.settle(k, e)) return false;
            } else if (e == EraseOutcome::Refused) {
                state->blockMap[k] = sm::BLOCK_BAD;
            }
            if (sweep.progress == EraseSweep::Progress::StepPerBlockErased && sweep.step != 0.0)
                HvMp3SetProgress(sweep.step);
        }
        // This moves after every block of the range, picked or not, and uses k rather than k+1:
        // with 1024 blocks, block 512 sets 50.0 and the last block sets about 99.9.
        if (sweep.progress == EraseSweep::Progress::TotalPerBlock) SetProgressTotal(double(k) * 100.0 / g.blocks);
    }
    return true;
}

bool EraseFreeBlocks(unsigned char media, std::uint32_t from, std::uint32_t to, double progressStep) {
    return SweepErase(media, from, to,
                      {.pick = [](std::uint8_t code) { return code == sm::BLOCK_FREE; },
                       .settle = nullptr,
                       .progress = EraseSweep::Progress::StepPerBlockErased,
                       .step = progressStep});
}

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3FatEraseDataArea(unsigned long* sizes, unsigned char media, void* event) {
    HvMp3SetPhase(HVMP3_PHASE_ERASING, 0.0, event);
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, {.needsMap = true}); s != PROGRAM_MEDIA_OK) return s;
    // Cards return OK here without any erase.
    if (IsCard(media)) return PROGRAM_MEDIA_OK;

    LibraryLock lock;
    SetProgressTotal(0.0);
    Geometry g;
    // The sweep range comes from the caller's size index in sizes[media], while SweepErase clips
    // `to` by the geometry the medium's map was built for.
    GeometryOf(sizes[media], &g);
    // Size 0 has 256 blocks and a 256-block first zone, so there is nothing past the zone to
    // erase.
    if (g.zoneBlocks >= g.blocks) {
        SetProgressTotal(100.0);
    } else {
        MediumState* state = State(media);
        const bool answered = SweepErase(media, g.zoneBlocks, g.blocks,
                                         {.pick = [](std::uint8_t code) { return code == sm::BLOCK_FREE; },
                                          .settle =
                                              [state](std::uint32_t block, EraseOutcome e) {
                                                  // Refused blocks are also reported on the debugger
                                                  // output, and this always returns true, so only a
                                                  // silent player ends the sweep early.
                                                  if (e == EraseOutcome::Refused) {
                                                      state->blockMap[block] = sm::BLOCK_BAD;
                                                      OutputDebugStringA("Bad Block: erase failed \n");
                                                  }
                                                  return true;
                                              },
                                          .progress = EraseSweep::Progress::TotalPerBlock});
        // Blocks erased before the player went silent keep their settled codes.
        if (!answered) return PROGRAM_MEDIA_FORMAT_FAILED;
    }
    HvMp3SetPhase(HVMP3_PHASE_ERASING, 100.0, event);
    return PROGRAM_MEDIA_OK;
}
