// Mapping a flash medium: the spare records of every block, read in batches of
// 256, build the used map and the logical-to-physical map.
//
// The first good block is the CIS block and is never mapped. Good blocks carry
// either no block address field (free) or the logical block they hold. Blocks
// whose block status is not good are never written; the firmware's blocks among
// them are counted.
//
// Two blocks claiming one logical block are what a write cut short between
// completing its new copy and erasing the old one leaves, or, when the cut fell
// in the middle of programming the new copy's page 0 or erasing the old copy,
// one whole copy and one torn one. Page 0 of both is read: a claim that is not
// whole (sm::intactClaim) never wins over one that is; of two whole ones the
// later scanned wins. The other is erased before it may be handed out as free.
//
// The host sees the logical blocks of the capacity (FlashCapacity): those the
// firmware area does not stand for, and, when a zone could not otherwise keep a
// free block for the writes' new copies, fewer. Every logical block of the
// capacity that no block claims gets a free block of its zone, marked as holding
// none of its data; the blocks beyond the capacity get none, so that each zone
// keeps at least one free block and a write never has to put a block's only copy
// at risk.
#include <cstring>
#include <span>

#include "miniport/flash_media.h"
#include "protocol/wire.h"
#include "smartmedia/block_address.h"
#include "smartmedia/block_map.h"
#include "smartmedia/claim.h"
#include "smartmedia/spare.h"
#include "smartmedia/zones.h"

namespace {

enum MapStep : ULONG {
    kMapSpareSent = 1,
    kMapSpareReply,
    kMapEraseSent,
    kMapEraseReply,
    kMapRetireSent,
    kMapRetireData,
    kMapLoserSent,  // page 0 of a superseded claimant asked for
    kMapLoserData,
    kMapWinnerSent,  // page 0 of the block that holds its logical block now
    kMapWinnerData,
};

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
    const ULONG length = BuildFlashFrame(f, wire::CMD_READ_SPARE_INFO, f->batchFirst * g.pagesPerBlock * kDataBytes,
                                         kPageBytes, f->batchCount, kDataBytes * g.pagesPerBlock,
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

// Logical blocks shown to the host before the free blocks are counted: all of
// them, less the firmware area's when the flash has one (FlashCapacity).
ULONG ShownLogicalBlocks(const FlashMedia* f) {
    const ULONG logical = kFlashGeometry[f->mapRow].logicalBlocks;
    if (!f->systemAreaFound) return logical;
    const ULONG reserved = f->reserved[f->mapRow];
    return reserved < logical ? logical - reserved : 0;
}

// Gives every logical block of the capacity that no block claims a free block
// of its zone, keeping one free block in every zone: where a zone runs short,
// the capacity ends before the logical block that would take its last free
// block. Logical blocks the capacity leaves out are left unmapped; when some of
// the capacity's logical blocks find no block even without the spare, the
// firmware area must stand for them, as before, or the mapping fails.
void FillUnmapped(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    constexpr ULONG kRegions = kMaxPhysicalBlocks / sm::kZoneBlocks;
    ULONG freeLeft[kRegions] = {};
    for (ULONG b = 0; b < g.physicalBlocks; ++b)
        if (f->usedMap[b] == sm::BLOCK_FREE) ++freeLeft[b / sm::kZoneBlocks];
    const ULONG shown = ShownLogicalBlocks(f);
    ULONG limit = shown;
    // Unmapped logical blocks of the capacity that find no free block at all.
    ULONG missing = 0;
    for (ULONG n = 0; n < shown; ++n) {
        if (f->logicalMap[n] != kNoBlock) continue;
        const ULONG region = RangeFor(f, n, f->mapRow).low / sm::kZoneBlocks;
        // From the logical block that would take its zone's last free block on,
        // the capacity shows none.
        if (freeLeft[region] <= 1 && limit == shown) limit = n;
        if (freeLeft[region] == 0) {
            ++missing;
            continue;
        }
        --freeLeft[region];
    }
    if (missing > f->systemBlocks) return MapEnd(f, f->systemAreaFound, MEDIA_BAD_SECTOR);
    f->mapLogicalLimit = limit;

    ULONG scanned[kRegions] = {};
    ULONG start[kRegions] = {};
    BOOLEAN started[kRegions] = {};
    for (ULONG n = 0; n < limit; ++n) {
        if (f->logicalMap[n] != kNoBlock) continue;
        const SearchRange range = RangeFor(f, n, f->mapRow);
        const ULONG region = range.low / sm::kZoneBlocks;
        const ULONG length = range.high - range.low;
        if (!started[region]) start[region] = range.start, started[region] = TRUE;
        // The searches of one zone resume where the previous one stopped:
        // blocks only stop being free here, so the result is FindFreeBlock's,
        // without rescanning.
        while (scanned[region] < length) {
            const ULONG b = range.low + (start[region] - range.low + scanned[region]) % length;
            ++scanned[region];
            if (f->usedMap[b] == sm::BLOCK_FREE) {
                f->logicalMap[n] = USHORT(b);
                f->usedMap[b] = sm::BLOCK_ASSIGNED;
                f->blockFacts[b] |= kBlockUnclaimed;
                break;
            }
        }
    }
    f->mapComplete = TRUE;
    MapEnd(f, f->systemAreaFound, MEDIA_OK);
}

void EraseSuperseded(FlashMedia* f);

// Asks for page 0 of `block`; the step that receives it picks where it lands.
void ReadPage0(FlashMedia* f, ULONG block, ULONG step) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    const ULONG length = BuildFlashFrame(f, wire::CMD_READ_PAGES, block * g.pagesPerBlock * kDataBytes, kPageBytes, 1,
                                         0, wire::packets(kPageBytes), f->mapMedia);
    MediaStatus failure;
    if (!FlashSendTo(f, step, f->command, length, &failure)) MapEnd(f, FALSE, failure);
}

// Looks at the next block whose claim was superseded (its page 0, then that of
// the block that won), or goes on to the fill.
void CheckNextSuperseded(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
    while (f->eraseCursor < g.physicalBlocks && f->usedMap[f->eraseCursor] != kBlockSuperseded) ++f->eraseCursor;
    if (f->eraseCursor == g.physicalBlocks) return FillUnmapped(f);
    ReadPage0(f, f->eraseCursor, kMapLoserSent);
}

// Both pages 0 are in: a winner that is not a whole claim gives way to a
// superseded block that is. Then the block that lost is erased.
void SettleClaim(FlashMedia* f) {
    const UCHAR* loserPage = f->pages;
    const UCHAR* winnerPage = f->pages + kPageBytes;
    const USHORT address = sm::blockAddressBits(loserPage[kDataBytes + sm::kAddressField1At],
                                                loserPage[kDataBytes + sm::kAddressField1At + 1]);
    const BOOLEAN loserWhole = sm::intactClaim(std::span<const UCHAR>(loserPage, kPageBytes), address);
    const BOOLEAN winnerWhole = sm::intactClaim(std::span<const UCHAR>(winnerPage, kPageBytes), address);
    if (loserWhole && !winnerWhole) {
        const ULONG loser = f->eraseCursor;
        const ULONG winner = f->logicalMap[f->settleLogical];
        f->logicalMap[f->settleLogical] = USHORT(loser);
        f->usedMap[loser] = sm::BLOCK_ASSIGNED;
        f->usedMap[winner] = kBlockSuperseded;
        // The cursor goes back to the block that now lost when it lies before it.
        if (winner < loser) f->eraseCursor = winner;
        return CheckNextSuperseded(f);
    }
    EraseSuperseded(f);
}

// Erases the superseded block at the cursor.
void EraseSuperseded(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->mapRow];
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
    f->mapComplete = FALSE;
    f->mapLogicalLimit = 0;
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
            return CheckNextSuperseded(f);
        case kMapEraseSent:
            if (!FlashReceive(f, kMapEraseReply, f->command, kReplyBytes, &failure)) MapEnd(f, FALSE, failure);
            return;
        case kMapEraseReply:
            if (le::get24(f->command) == 0) {
                f->usedMap[f->eraseCursor] = sm::BLOCK_FREE;
                f->blockFacts[f->eraseCursor] = kBlockKnownErased;
                ++f->eraseCursor;
                return CheckNextSuperseded(f);
            }
            {
                // It refuses erasing: it is never handed out, and page 0
                // programmed all zero marks it bad, so that its stale claim
                // cannot win a later mapping once the winner moves.
                f->usedMap[f->eraseCursor] = sm::BLOCK_BAD;
                const FlashGeometry& g = kFlashGeometry[f->mapRow];
                const ULONG length =
                    BuildFlashFrame(f, wire::CMD_WRITE_PAGES, f->eraseCursor * g.pagesPerBlock * kDataBytes, kPageBytes,
                                    1, 0, wire::packets(kPageBytes), f->mapMedia);
                if (!FlashSendTo(f, kMapRetireSent, f->command, length, &failure)) MapEnd(f, FALSE, failure);
            }
            return;
        case kMapRetireSent:
            std::memset(f->pages, 0, kPageBytes);
            if (!FlashSendTo(f, kMapRetireData, f->pages, kPageBytes, &failure)) MapEnd(f, FALSE, failure);
            return;
        case kMapRetireData: ++f->eraseCursor; return CheckNextSuperseded(f);
        case kMapLoserSent:
            if (!FlashReceive(f, kMapLoserData, f->pages, PacketBytes(kPageBytes), &failure)) MapEnd(f, FALSE, failure);
            return;
        case kMapLoserData: {
            const UCHAR* spare = f->pages + kDataBytes;
            const ULONG address = sm::blockAddressBits(spare[sm::kAddressField1At], spare[sm::kAddressField1At + 1]);
            const auto logical = sm::logicalBlockOf(f->eraseCursor, USHORT(address));
            const USHORT winner =
                logical && *logical < kFlashGeometry[f->mapRow].logicalBlocks ? f->logicalMap[*logical] : kNoBlock;
            // Its claim reads otherwise than the scan found it: nothing to settle.
            if (winner == kNoBlock || winner == f->eraseCursor) return EraseSuperseded(f);
            f->settleLogical = *logical;
            ReadPage0(f, winner, kMapWinnerSent);
            return;
        }
        case kMapWinnerSent:
            if (!FlashReceive(f, kMapWinnerData, f->pages + kPageBytes, PacketBytes(kPageBytes), &failure))
                MapEnd(f, FALSE, failure);
            return;
        case kMapWinnerData: return SettleClaim(f);
        default: return MapEnd(f, FALSE, MEDIA_STUCK);
    }
}
