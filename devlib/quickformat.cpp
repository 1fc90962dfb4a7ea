// The quick format: an empty FAT volume on the internal flash in the SmartMedia
// logical format (or on a memory card, through the card commands). The free blocks of
// the first zone are erased, the CIS block is rewritten, and sectors 0..LastSector of
// the layout row go one logical block at a time into freshly taken blocks that carry
// the logical block's address; every sector is read back, and a block that does not
// hold what was written is retired and its logical block written again elsewhere.
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "devlib/HvMp3.h"
#include "devlib/flash.h"
#include "devlib/media.h"
#include "devlib/quickformat.h"
#include "platform/win32/windows.h"
#include "smartmedia/smartmedia.h"

namespace hvmp3 {

namespace {

constexpr unsigned long kPhaseZoneErase = HVMP3_PHASE_ERASING;
constexpr unsigned long kPhaseBuild = HVMP3_PHASE_CREATING_FAT;
constexpr unsigned long kFirstFlashSize = fat::kFirstSizeWithReservedArea;  // sizes below have 256-byte pages

// A page-granular buffer, released when it goes out of scope.
class PageBuffer {
public:
    explicit PageBuffer(std::size_t bytes)
        : bytes_(static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE))) {}
    ~PageBuffer() {
        if (bytes_) VirtualFree(bytes_, 0, MEM_RELEASE);
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    std::uint8_t* get() const { return bytes_; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    std::uint8_t* bytes_;
};

void Trace(const char* text) { OutputDebugStringA(text); }

// The first free block of the zone, taken for a logical block. Only the zone's free
// blocks were erased, and a block address field names a block within its zone, so a
// logical block of the volume is never placed beyond it.
bool TakeFreeBlock(MediumState& state, const Geometry& g, std::uint32_t* block) {
    const std::uint32_t end = g.zoneBlocks < g.blocks ? g.zoneBlocks : g.blocks;
    for (std::uint32_t k = 0; k < end; ++k) {
        if (state.blockMap[k] != sm::BLOCK_FREE) continue;
        state.blockMap[k] = sm::BLOCK_ASSIGNED;
        *block = k;
        return true;
    }
    return false;
}

// The CIS block: the first block that is the CIS block or free, erased and given a
// fresh CIS page without a logical block address. The page is read back: a page
// write carries no status, and a CIS page the flash did not keep leaves a medium
// that the player does not take, however well the volume behind it was written.
bool WriteCis(MediumState& state, const Geometry& g, unsigned char media, std::uint8_t* sector,
              std::uint8_t* readBack) {
    std::uint32_t cis = 0;
    while (cis < g.blocks && state.blockMap[cis] != sm::BLOCK_CIS && state.blockMap[cis] != sm::BLOCK_FREE) ++cis;
    if (cis == g.blocks) return false;
    state.blockMap[cis] = sm::BLOCK_CIS;
    state.cisBlock = cis;
    if (!EraseBlockOk(g, cis, media)) return false;
    HvMp3SetProgress(1.0);
    const std::array<std::uint8_t, 512> page = sm::cisPage();
    std::memcpy(sector, page.data(), page.size());
    if (!WriteDataPage(sector, PageAddress(g, cis, 0), kNoLogicalBlock, media)) return false;
    if (!ReadPages(readBack, 1, PageAddress(g, cis, 0), media)) return false;
    if (std::memcmp(readBack, sector, sm::kData) != 0) {
        Trace("QuickFormat: the CIS page did not read back as written \n");
        return false;
    }
    HvMp3SetProgress(1.0);
    return true;
}

// Retires a block whose page read back differently: erased, then zero-filled so that
// every later scan finds it bad.
bool RetireBlock(MediumState& state, const Geometry& g, unsigned char media, std::uint32_t block) {
    Trace("Bad Block: verify failed \n");
    if (!EraseBlockOk(g, block, media)) return false;
    state.blockMap[block] = sm::BLOCK_BAD;
    return WriteBadBlock(PageAddress(g, block, 0), g.pagesPerBlock, media) != 0;
}

}  // namespace

LayoutCheck CheckVolumeLayout(unsigned char media, unsigned long sizeIndex, int quick, VolumeLayout* layout) {
    const MediumState* state = State(media);
    Geometry g;
    if (sizeIndex < kFirstFlashSize || !GeometryOf(sizeIndex, &g)) return LayoutCheck::Unsupported;
    // Without a map of this size nothing is known to be free.
    if (!state || !state->blockMap || state->sizeIndex != sizeIndex) return LayoutCheck::NoMap;
    const fat::Row* row = fat::layoutRow(unsigned(sizeIndex));
    const std::uint32_t total =
        quick ? fat::quickTotal(unsigned(sizeIndex), g.pagesPerBlock, ReadReservedBlocks(g.pagesPerBlock))
              : fat::countedTotal(unsigned(sizeIndex), g.logicalBlocks, state->systemBlockCount, g.pagesPerBlock);
    if (layout) *layout = {row, total};
    return row && fat::clustersFitType(*row, total) ? LayoutCheck::Sound : LayoutCheck::Unsound;
}

int BuildVolume(unsigned char media, int quick) {
    MediumState* state = State(media);
    VolumeLayout layout;
    if (!state || CheckVolumeLayout(media, state->sizeIndex, quick, &layout) != LayoutCheck::Sound) return 0;
    Geometry g;
    GeometryOf(state->sizeIndex, &g);
    const unsigned sizeIndex = unsigned(state->sizeIndex);
    const fat::Row& row = *layout.row;

    PageBuffer sector(sm::kData), readBack(sm::kPage);
    if (!sector || !readBack) return 0;
    if (!WriteCis(*state, g, media, sector.get(), readBack.get())) return 0;

    const double step = 100.0 / (row.lastSector + 2);
    std::uint32_t blockStart = 0, physical = 0;
    for (std::uint32_t u = 0; u <= row.lastSector;) {
        if (u % g.pagesPerBlock == 0) {
            blockStart = u;
            if (!TakeFreeBlock(*state, g, &physical)) {
                Trace("QuickFormat: no free block left in the zone \n");
                return 0;
            }
        }
        const auto logical = std::uint16_t(blockStart / g.pagesPerBlock);
        if (!fat::buildSector(sizeIndex, row, layout.total, u, std::span(sector.get(), sm::kData))) return 0;
        const std::uint32_t address = PageAddress(g, physical, u % g.pagesPerBlock);
        if (!WriteDataPage(sector.get(), address, logical, media)) return 0;
        if (!ReadPages(readBack.get(), 1, address, media)) return 0;
        if (std::memcmp(readBack.get(), sector.get(), sm::kData) != 0) {
            // The whole logical block goes again, from its first sector, into the next free block.
            if (!RetireBlock(*state, g, media, physical)) return 0;
            u = blockStart;
            continue;
        }
        HvMp3SetProgress(step);
        ++u;
    }
    return 1;
}

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3QuickFormatDrox(unsigned long* sizes, unsigned char media, int quick,
                                          _BinaryFilesInformation* /*files*/, void* event) {
    // The map is checked with the layout below: a size the layout table has no flash
    // row for is refused as unsupported before a missing map is.
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, {}); s != PROGRAM_MEDIA_OK) return s;
    MediumState* state = State(media);
    const bool card = IsCard(media);

    LibraryLock lock;
    unsigned long version = 0;
    if (!HvMp3DDGetDeviceVersion(&version)) return PROGRAM_MEDIA_DEVICE_ERROR;

    Geometry g;
    if (!card) {
        // Everything that can refuse the format is decided before the first erase.
        VolumeLayout layout;
        switch (CheckVolumeLayout(media, sizes[media], quick, &layout)) {
            case LayoutCheck::Sound: break;
            case LayoutCheck::NoMap: return PROGRAM_MEDIA_DEVICE_ERROR;
            case LayoutCheck::Unsupported: return PROGRAM_MEDIA_NOT_SUPPORTED;
            case LayoutCheck::Unsound: {
                char text[160];
                std::snprintf(text, sizeof text,
                              "QuickFormat: %lu sectors give %lu clusters, which readers do not take for %s \n",
                              static_cast<unsigned long>(layout.total),
                              static_cast<unsigned long>(layout.row ? fat::clusterCount(*layout.row, layout.total) : 0),
                              layout.row && layout.row->fatType == fat::FatType::Fat16 ? "FAT16" : "FAT12");
                Trace(text);
                return PROGRAM_MEDIA_NOT_SUPPORTED;
            }
        }
        GeometryOf(sizes[media], &g);
    }

    HvMp3SetPhase(kPhaseZoneErase, 0.0, event);
    double cardProgress = 0.0;
    if (card) {
        if (!HvMp3MMCEraseFileSystemSectors(Medium(media)->slot, state->cardSectors, &cardProgress))
            return PROGRAM_MEDIA_FORMAT_FAILED;
        SetProgressTotal(cardProgress);
    } else {
        // Blocks an earlier format of this map took are free again: left as they
        // are, each logical block of the new volume would have a stale twin.
        for (std::uint32_t b = 0; b < g.zoneBlocks && b < state->blockCount; ++b)
            if (state->blockMap[b] == sm::BLOCK_ASSIGNED) state->blockMap[b] = sm::BLOCK_FREE;
        if (!EraseFreeBlocks(media, 0, g.zoneBlocks, 100.0 / g.zoneBlocks)) return PROGRAM_MEDIA_FORMAT_FAILED;
    }
    HvMp3SetPhase(kPhaseZoneErase, 100.0, event);

    HvMp3SetPhase(kPhaseBuild, 0.0, event);
    const bool built = card ? HvMp3MMCFormat(Medium(media)->slot, state->cardSectors, &cardProgress) != 0
                            : BuildVolume(media, quick) != 0;
    if (card) SetProgressTotal(cardProgress);
    if (!built) return PROGRAM_MEDIA_FORMAT_FAILED;
    HvMp3SetPhase(kPhaseBuild, 100.0, event);
    if (!HvMp3DDSetFormatStatus(1)) return PROGRAM_MEDIA_FORMAT_FAILED;
    HvMp3SetPhase(kPhaseBuild, 100.0, event);
    return PROGRAM_MEDIA_OK;
}
