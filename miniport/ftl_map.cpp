// Mapping a flash medium: the spare records of every block, read in batches of
// 256, build the used map and the logical-to-physical map.
//
// The first good block is the CIS block and is never mapped. Good blocks carry
// either no block address field (free) or the logical block they hold; of two
// blocks claiming one logical block the later scanned wins, and the other is
// erased before it may be handed out as free (a write that was cut between
// completing its new copy and erasing the old one leaves such a pair). Blocks
// whose block status is not good are never written; the firmware's blocks
// among them are counted. Logical blocks that no block claims get a free block
// of their zone, marked as holding none of their data.
#include <cstring>

#include "miniport/flash_media.h"
#include "protocol/wire.h"
#include "smartmedia/block_address.h"
#include "smartmedia/block_map.h"
#include "smartmedia/spare.h"
#include "smartmedia/zones.h"

namespace {

enum MapStep : ULONG { kMapSpareSent = 1, kMapSpareReply, kMapEraseSent, kMapEraseReply, kMapRetireSent, kMapRetireData };

// Spare record fields.
constexpr ULONG kRecordDataStatus = 0, kRecordBlockStatus = 1, kRecordTag = 2, kRecordAddress = 4;

// The firmware's blocks carry one of these tags with block status 0.
constexpr UCHAR kSystemTags[][2] = {{'H', 'V'}, {'M', 'P'}, {'M', '/'}};

BOOLEAN IsSystemBlock(const UCHAR* record) {
    if (record[kRecordBlockStatus] != 0) return FALSE;
    for (const auto& tag : kSystemTags)
        if (record[kRecordTag] == tag[0] && record[kRecordTag + 1] == tag[1]) return TRUE;
    return FALSE;
}

// The blocks FindFreeBlock searches for logical block n, and where it starts.
struct SearchRange {
    ULONG low, high, start;
};

SearchRange RangeFor(const FlashMedia* f, ULONG n, ULONG row) {
    const FlashGeometry& g = kFlashGeometry[row];
    if (row <= 1 || n < sm::kLogicalBlocksPerZone) {
        const ULONG high = g.physicalBlocks < sm::kZoneBlocks ? g.physicalBlocks : sm::kZoneBlocks;
        const USHORT zeroAt = f->logicalMap[0];
        const ULONG start = zeroAt == kNoBlock ? 1 : ULONG(zeroAt) + 1;
        return {0, high, start % high};
    }
    const ULONG low = sm::firstBlockOfZone(sm::zoneOfLogical(n));
    ULONG high = low + sm::kZoneBlocks;
    if (high > g.physicalBlocks) high = g.physicalBlocks;
    return {low, high < low ? low : high, low};
}

void MapEnd(FlashMedia* f, BOOLEAN systemAreaFound, MediaStatus status) {
    if (!EndOperation(f)) return;
    f->scanPosition = 0;
    FlashMapDone(f->adapter, systemAreaFound, status);
}

void SendBatch(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    f->batchFirst = f->scanPosition;
    const ULONG left = g.physicalBlocks - f->batchFirst;
    // The last batch asks only for the blocks the flash has.
    f->batchCount = left < kSpareBatchBlocks ? left : kSpareBatchBlocks;
    f->scanPosition += kSpareBatchBlocks;
    const ULONG length =
        BuildFlashFrame(f, wire::CMD_READ_SPARE_INFO, f->batchFirst * g.pagesPerBlock * kDataBytes, kPageBytes,
                        f->batchCount, kDataBytes * g.pagesPerBlock,
                        wire::packets(f->batchCount * kSpareRecordBytes), f->mapMedia);
    MediaStatus failure;
    if (!FlashSendTo(f, kMapSpareSent, f->command, length, &failure)) MapEnd(f, FALSE, failure);
}

void TakeRecords(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    for (ULONG i = 0; i < f->batchCount; ++i) {
        const ULONG b = f->batchFirst + i;
        const UCHAR* r = f->pages + i * kSpareRecordBytes;
        const BOOLEAN good = sm::blockStatusGood(r[kRecordBlockStatus]);
        if (!f->cisFound) {
            const BOOLEAN cis = good && sm::dataStatusAcceptable(r[kRecordDataStatus]);
            f->usedMap[b] = cis ? sm::BLOCK_CIS : sm::BLOCK_BAD;
            f->cisFound = cis;
            continue;
        }
        if (!good) {
            f->usedMap[b] = sm::BLOCK_BAD;
            if (IsSystemBlock(r)) ++f->systemBlocks;
            continue;
        }
        if (r[kRecordAddress] == 0xFF && r[kRecordAddress + 1] == 0xFF) {
            f->usedMap[b] = sm::BLOCK_FREE;
            continue;
        }
        const auto logical = sm::logicalBlockOf(b, sm::blockAddressBits(r[kRecordAddress], r[kRecordAddress + 1]));
        if (!logical || *logical >= g.logicalBlocks) {
            // An address of 1000 or more names no logical block of this zone:
            // nothing reads the block, and nothing overwrites what it holds.
            f->usedMap[b] = sm::BLOCK_BAD;
            continue;
        }
        const USHORT earlier = f->logicalMap[*logical];
        if (earlier != kNoBlock) f->usedMap[earlier] = kBlockSuperseded;
        f->logicalMap[*logical] = USHORT(b);
        f->usedMap[b] = sm::BLOCK_ASSIGNED;
    }
}

// Gives every logical block no block claims a free block of its zone. The
// searches of one zone resume where the previous one stopped: blocks only
// stop being free here, so the result is FindFreeBlock's, without rescanning.
void FillUnmapped(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    constexpr ULONG kRegions = kMaxPhysicalBlocks / sm::kZoneBlocks;
    ULONG scanned[kRegions] = {};
    ULONG start[kRegions] = {};
    BOOLEAN started[kRegions] = {};
    for (ULONG n = 0; n < g.logicalBlocks; ++n) {
        if (f->logicalMap[n] != kNoBlock) continue;
        const SearchRange range = RangeFor(f, n, f->mapRow);
        const ULONG region = range.low / sm::kZoneBlocks;
        const ULONG length = range.high - range.low;
        if (!started[region]) start[region] = range.start, started[region] = TRUE;
        USHORT found = kNoBlock;
        while (scanned[region] < length) {
            const ULONG b = range.low + (start[region] - range.low + scanned[region]) % length;
            ++scanned[region];
            if (f->usedMap[b] == sm::BLOCK_FREE) {
                found = USHORT(b);
                break;
            }
        }
        if (found != kNoBlock) {
            f->logicalMap[n] = found;
            f->usedMap[found] = sm::BLOCK_ASSIGNED;
            f->blockFacts[found] |= kBlockUnclaimed;
        } else if (f->systemBlocks != 0) {
            --f->systemBlocks;  // the firmware area stands for this block
        } else {
            return MapEnd(f, f->systemAreaFound, MEDIA_BAD_SECTOR);
        }
    }
    MapEnd(f, f->systemAreaFound, MEDIA_OK);
}

// Erases the next block whose claim was superseded, or goes on to the fill.
void EraseNextSuperseded(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    while (f->eraseCursor < g.physicalBlocks && f->usedMap[f->eraseCursor] != kBlockSuperseded) ++f->eraseCursor;
    if (f->eraseCursor == g.physicalBlocks) return FillUnmapped(f);
    const ULONG length = BuildFlashFrame(f, wire::CMD_ERASE_BLOCK, f->eraseCursor * g.pagesPerBlock * kDataBytes, 0,
                                         g.pagesPerBlock, 0, 0, f->mapMedia);
    MediaStatus failure;
    if (!FlashSendTo(f, kMapEraseSent, f->command, length, &failure)) MapEnd(f, FALSE, failure);
}

}  // namespace

USHORT FindFreeBlock(const FlashMedia* f, ULONG logicalBlock, ULONG geometryRow, ULONG mediaNumber) {
    if (geometryRow >= kGeometryRows || mediaNumber >= kMediaNumbers) return kNoBlock;
    const SearchRange range = RangeFor(f, logicalBlock, geometryRow);
    const ULONG length = range.high - range.low;
    for (ULONG i = 0; i < length; ++i) {
        const ULONG b = range.low + (range.start - range.low + i) % length;
        if (f->usedMap[b] == sm::BLOCK_FREE) return USHORT(b);
    }
    return kNoBlock;
}

void FlashMap(FlashMedia* flash, ULONG geometryRow, ULONG mediaNumber) {
    FlashMedia* f = flash;
    BeginOperation(f, kOpSpareRead);
    if (geometryRow >= kGeometryRows || mediaNumber >= kMediaNumbers) return MapEnd(f, FALSE, MEDIA_NO_MEDIA);
    const FlashGeometry& g = kFlashGeometry[geometryRow];
    std::memset(f->usedMap, sm::BLOCK_FREE, g.physicalBlocks);
    std::memset(f->blockFacts, 0, g.physicalBlocks);
    for (ULONG n = 0; n < g.logicalBlocks; ++n) f->logicalMap[n] = kNoBlock;
    f->cisFound = FALSE;
    f->systemBlocks = 0;
    f->systemAreaFound = FALSE;
    f->mapRow = geometryRow;
    f->mapMedia = mediaNumber;
    f->scanPosition = 0;
    f->eraseCursor = 0;
    SendBatch(f);
}

void FlashMapStep(FlashMedia* f, NTSTATUS status) {
    if (status != STATUS_SUCCESS) return MapEnd(f, FALSE, MapLowerStatus(status));
    MediaStatus failure;
    switch (f->step) {
        case kMapSpareSent:
            if (!FlashReceive(f, kMapSpareReply, f->pages, PacketBytes(f->batchCount * kSpareRecordBytes), &failure))
                MapEnd(f, FALSE, failure);
            return;
        case kMapSpareReply:
            TakeRecords(f);
            if (f->scanPosition < kFlashGeometry[f->mapRow].physicalBlocks) return SendBatch(f);
            f->systemAreaFound = f->systemBlocks != 0;
            return EraseNextSuperseded(f);
        case kMapEraseSent:
            if (!FlashReceive(f, kMapEraseReply, f->command, kReplyBytes, &failure)) MapEnd(f, FALSE, failure);
            return;
        case kMapEraseReply:
            if (le::get24(f->command) == 0) {
                f->usedMap[f->eraseCursor] = sm::BLOCK_FREE;
                f->blockFacts[f->eraseCursor] = kBlockKnownErased;
                ++f->eraseCursor;
                return EraseNextSuperseded(f);
            }
            {
                // It refuses erasing: it is never handed out, and page 0
                // programmed all zero marks it bad, so that its stale claim
                // cannot win a later mapping once the winner moves.
                f->usedMap[f->eraseCursor] = sm::BLOCK_BAD;
                const FlashGeometry& g = kFlashGeometry[f->mapRow];
                const ULONG length = BuildFlashFrame(f, wire::CMD_WRITE_PAGES, f->eraseCursor * g.pagesPerBlock * kDataBytes,
                                                     kPageBytes, 1, 0, wire::packets(kPageBytes), f->mapMedia);
                if (!FlashSendTo(f, kMapRetireSent, f->command, length, &failure)) MapEnd(f, FALSE, failure);
            }
            return;
        case kMapRetireSent:
            std::memset(f->pages, 0, kPageBytes);
            if (!FlashSendTo(f, kMapRetireData, f->pages, kPageBytes, &failure)) MapEnd(f, FALSE, failure);
            return;
        case kMapRetireData:
            ++f->eraseCursor;
            return EraseNextSuperseded(f);
        default: return MapEnd(f, FALSE, MEDIA_STUCK);
    }
}
