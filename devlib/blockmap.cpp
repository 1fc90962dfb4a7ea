// The block map of a medium: one byte per physical block, built by scanning
// the spare areas of the flash, and refined from system page marks.
#include <algorithm>

#include "devlib/flash.h"
#include "platform/win32/windows.h"
#include "smartmedia/block_map.h"
#include "smartmedia/spare.h"

namespace hvmp3 {

namespace {

std::uint8_t* AllocatePages(std::size_t bytes) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
}

// Spare bytes 6-7 of a system block's page 0 ("HV") or page 1 ('M' and the tag).
bool IsSystemMark(const FileSetView& files, std::uint8_t b6, std::uint8_t b7) {
    return (b6 == 'H' && b7 == 'V') || (b6 == 'M' && files.hasTag(b7));
}

// The first good block becomes the CIS block; every block before it is
// unusable and is erased and zero-filled so that it reads as bad for good.
enum class CisStep { Found, MarkedBad, Failed };
CisStep SearchCis(const Geometry& g, std::uint32_t block, const std::uint8_t* entry, unsigned char media) {
    if (IsCisCandidate(entry)) return CisStep::Found;
    if (!EraseBlockOk(g, block, media)) return CisStep::Failed;
    if (!WriteBadBlock(PageAddress(g, block, 0), g.pagesPerBlock, media)) return CisStep::Failed;
    // The zero fill carries no status of its own: a block that did not take it reads
    // as a good one, and the next scan would take it for the CIS block.
    if (!ReadPages(nullptr, 1, PageAddress(g, block, 0), media)) return CisStep::Failed;
    const std::uint8_t* spare = State(media)->blockBuffer + sm::kData;
    const std::uint8_t status[2] = {spare[sm::kDataStatusAt], spare[sm::kBlockStatusAt]};
    if (IsCisCandidate(status)) return CisStep::Failed;
    return CisStep::MarkedBad;
}

}  // namespace

bool IsCisCandidate(const std::uint8_t* e) { return sm::blockStatusGood(e[1]) && sm::dataStatusAcceptable(e[0]); }

std::uint8_t ClassifyBlock(const std::uint8_t* e, const FileSetView& files) {
    if (sm::blockStatusGood(e[1])) return sm::BLOCK_FREE;
    if (e[1] == 0 && IsSystemMark(files, e[2], e[3])) return sm::BLOCK_SYSTEM;
    return sm::BLOCK_BAD;
}

std::uint32_t CountSystemBlocks(const std::uint8_t* map, std::uint32_t blocks) {
    std::uint32_t count = 0;
    for (std::uint32_t k = blocks - 1; k >= 1; --k) {
        if (map[k] == sm::BLOCK_FREE) break;
        if (map[k] == sm::BLOCK_SYSTEM) ++count;
    }
    if (map[0] == sm::BLOCK_SYSTEM) ++count;
    return count;
}

std::uint32_t PlaceReservedArea(const std::uint8_t* map, std::uint32_t blocks, std::uint32_t reserved) {
    std::uint32_t count = 0;
    for (std::uint32_t k = blocks - 1; k >= 1; --k) {
        if (map[k] != sm::BLOCK_FREE && map[k] != sm::BLOCK_SYSTEM) continue;
        if (++count == reserved) return k;
    }
    return blocks - 1;
}

void ReleaseBlockMap(MediumState& state) {
    if (state.blockBuffer) VirtualFree(state.blockBuffer, 0, MEM_RELEASE);
    if (state.blockMap) VirtualFree(state.blockMap, 0, MEM_RELEASE);
    state.blockBuffer = nullptr;
    state.blockMap = nullptr;
}

FileSetView ViewFileSet(const _BinaryFilesInformation* files) {
    FileSetView v;
    if (!files) return v;
    v.count = files->NumberOfBinaryFiles < kMaxBinaryFiles ? files->NumberOfBinaryFiles : kMaxBinaryFiles;
    for (std::uint32_t k = 0; k < v.count; ++k) {
        v.tag[k] = files->FileTag[k];
        v.code[k] = sm::TagToCode(files->FileTag[k]);
    }
    const std::uint32_t boot = files->BootManagerFileNumber;
    if (boot >= 1 && boot <= v.count) v.bootCode = v.code[boot - 1];
    return v;
}

bool FileSetView::hasTag(std::uint8_t t) const {
    for (std::uint32_t k = 0; k < count; ++k)
        if (tag[k] == t) return true;
    return false;
}

bool FileSetView::hasCode(std::uint8_t c) const {
    for (std::uint32_t k = 0; k < count; ++k)
        if (code[k] == c) return true;
    return false;
}

bool BuildBlockMap(unsigned char media, unsigned long sizeIndex, const FileSetView& files, bool advanceProgress) {
    // Only the internal flash of media 0 has a map.
    MediumState* state = media == 0 ? State(media) : nullptr;
    if (!state) return false;
    state->sizeIndex = sizeIndex;
    state->systemBlockCount = 0;
    Geometry g;
    if (!GeometryOf(sizeIndex, &g)) {
        // An unknown flash has no map; a map of an earlier scan would describe another size.
        ReleaseBlockMap(*state);
        state->blockCount = 0;
        return true;
    }

    ReleaseBlockMap(*state);
    state->blockCount = 0;
    state->blockBuffer = AllocatePages(std::size_t(g.pagesPerBlock) * sm::kPage);
    state->blockMap = state->blockBuffer ? AllocatePages(g.blocks) : nullptr;
    std::uint8_t* spares = state->blockMap ? AllocatePages(kSpareInfoBytes) : nullptr;
    if (!spares) {
        ReleaseBlockMap(*state);
        return false;
    }
    state->blockCount = g.blocks;
    state->cisBlock = 0;
    state->firstReserved = g.blocks - 1;
    std::uint8_t* map = state->blockMap;

    bool cisFound = false;
    bool ok = true;
    const double step = 100.0 / g.blocks;
    for (std::uint32_t k = 0; k < g.blocks && ok; ++k) {
        if (k % kSpareInfoBlocks == 0 && !ReadSpareInfo(spares, PageAddress(g, k, 0), media)) {
            ok = false;
            break;
        }
        const std::uint8_t* e = spares + (k % kSpareInfoBlocks) * kSpareInfoEntry;
        if (!cisFound) {
            switch (SearchCis(g, k, e, media)) {
                case CisStep::Found:
                    map[k] = sm::BLOCK_CIS;
                    state->cisBlock = k;
                    cisFound = true;
                    break;
                case CisStep::MarkedBad: map[k] = sm::BLOCK_BAD; break;
                case CisStep::Failed: ok = false; continue;
            }
        } else {
            map[k] = ClassifyBlock(e, files);
        }
        if (advanceProgress) HvMp3SetProgress(step);
    }
    VirtualFree(spares, 0, MEM_RELEASE);
    // A half-built map would let later operations write by stale entries. A flash
    // without a single good block keeps its map of bad blocks: every later
    // operation then finds nothing to erase, no CIS block and no system block.
    if (!ok) {
        ReleaseBlockMap(*state);
        state->blockCount = 0;
        return false;
    }

    state->systemBlockCount = CountSystemBlocks(map, g.blocks);
    state->firstReserved = PlaceReservedArea(map, g.blocks, ReadReservedBlocks(g.pagesPerBlock));
    return true;
}

void RefineSystemBlocks(unsigned char media, const FileSetView& files) {
    MediumState* state = State(media);
    Geometry g;
    if (!state || !state->blockMap || !MediumGeometry(media, &g)) return;
    for (std::uint32_t k = state->cisBlock + 1; k < g.blocks; ++k) {
        if (state->blockMap[k] != sm::BLOCK_SYSTEM) continue;
        if (!ReadPages(nullptr, 2, PageAddress(g, k, 0), media)) continue;
        const std::uint8_t* page0 = state->blockBuffer;
        const std::uint8_t* page1 = state->blockBuffer + sm::kPage;
        sm::Spare s0, s1;
        std::copy(page0 + sm::kData, page0 + sm::kPage, s0.begin());
        std::copy(page1 + sm::kData, page1 + sm::kPage, s1.begin());
        const auto tag = sm::systemPage1Tag(s1);
        if (sm::isSystemPage0(s0) && tag && files.hasTag(*tag)) state->blockMap[k] = sm::TagToCode(*tag);
    }
}

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3BuildBlockStatus(unsigned long* sizes, unsigned char media, int /*flag*/,
                                           _BinaryFilesInformation* files, void* event) {
    if (IsCard(media)) return PROGRAM_MEDIA_OK;
    if (!sizes || !State(media)) return PROGRAM_MEDIA_DEVICE_ERROR;
    // The scan reports its own phase only when a program started it from phase 1.
    const bool ownPhase = CurrentPhase() == HVMP3_PHASE_INITIALIZING;
    if (ownPhase) HvMp3SetPhase(HVMP3_PHASE_SCANNING, 0.0, event);
    if (!BuildBlockMap(media, sizes[media], ViewFileSet(files), CurrentPhase() == HVMP3_PHASE_SCANNING))
        return PROGRAM_MEDIA_DEVICE_ERROR;
    if (ownPhase) HvMp3SetPhase(HVMP3_PHASE_SCANNING, 100.0, event);
    return PROGRAM_MEDIA_OK;
}
