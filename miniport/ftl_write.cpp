// Writing logical blocks without ever putting data the host did not send at
// risk.
//
// The rule: a block's only copy is never erased or programmed over. A logical
// block's new contents go into a free block of its zone: the free block is
// erased (unless this driver erased it since mapping), pages 1 to the last are
// programmed, then page 0. Page 0's block address field is what makes a block
// claim its logical block (mapping reads only page 0's spare), so until the new
// copy is complete the old block is the only claimant and stays readable;
// small-page NAND of this kind accepts its pages in any order, and every reader
// of the format (the library, the player's own translation layer) looks for the
// claim in page 0 alone. The new block's claim is then read back; only when it
// is there is the old block erased and returned to the free pool (or, if it
// refuses the erase, marked bad so that its stale claim can never win a later
// mapping).
//
// A cut at any point leaves the old copy claiming the block, or both copies
// complete, which mapping resolves (the later scanned wins, the other is
// erased), or one whole copy and one torn by the cut, of which mapping keeps the
// whole one. Mapping keeps a free block in every zone (it shows the host fewer
// blocks rather than give away a zone's last one), so a write always has
// somewhere to go. Should a zone still run out (blocks that failed since), the
// write is refused with a medium error and the old copy stays as it was. The
// one block written where it lies is a block that mapping gave to a logical
// block no block claimed: it holds none of that block's data.
//
// A block that refuses its erase or does not take its program is marked bad (page
// 0 programmed all zero) and the next free block of the zone is tried; the write
// fails only when the zone has none left.
#include <cstring>
#include <span>

#include "miniport/flash_media.h"
#include "protocol/wire.h"
#include "smartmedia/block_address.h"
#include "smartmedia/block_map.h"
#include "smartmedia/spare.h"
#include "smartmedia/zones.h"

namespace {

enum EraseStep : ULONG { kEraseTargetSent = 1, kEraseTargetReply, kEraseOldSent, kEraseOldReply };
enum ProgramStep : ULONG {
    kProgramRestSent = 1,  // frame for pages 1.. sent
    kProgramRestData,      // their data sent
    kProgramZeroSent,      // frame for page 0 sent
    kProgramZeroData,      // its data sent
    kVerifySent,           // spare record of the new block asked for
    kVerifyReply,
    kRetireSent,  // an old block that refused its erase is marked bad
    kRetireData,
    kRetireTargetSent,  // so is a block that did not take the new copy
    kRetireTargetData,
};

constexpr UCHAR kRecordBlockStatus = 1, kRecordAddress = 4;

const FlashGeometry& Geometry(const FlashMedia* f) { return kFlashGeometry[f->writeRow]; }

void WriteEnd(FlashMedia* f, MediaStatus status) {
    if (!EndOperation(f)) return;
    f->writeActive = FALSE;
    FlashWriteDone(f->adapter, status);
}

// A free block of the logical block's zone, preferring one known to be erased.
USHORT FreeTarget(const FlashMedia* f, ULONG logical) {
    const FlashGeometry& g = Geometry(f);
    const USHORT first = FindFreeBlock(f, logical, f->writeRow, 0);
    if (first == kNoBlock || (f->blockFacts[first] & kBlockKnownErased)) return first;
    const ULONG zoneLow =
        logical < sm::kLogicalBlocksPerZone || f->writeRow <= 1 ? 0 : sm::firstBlockOfZone(sm::zoneOfLogical(logical));
    ULONG zoneHigh = zoneLow + sm::kZoneBlocks;
    if (zoneHigh > g.physicalBlocks) zoneHigh = g.physicalBlocks;
    for (ULONG b = zoneLow; b < zoneHigh; ++b)
        if (f->usedMap[b] == sm::BLOCK_FREE && (f->blockFacts[b] & kBlockKnownErased)) return USHORT(b);
    return first;
}

// Where the current logical block goes: a free block of its zone, or the block
// mapping gave it when that holds none of its data. FALSE when the zone has no
// free block for the new copy.
BOOLEAN ChooseTarget(FlashMedia* f) {
    const USHORT current = f->logicalMap[f->writeLogical];
    f->writeOld = kNoBlock;
    f->writeTarget = current;
    f->writeAttempts = 0;
    if (f->blockFacts[current] & kBlockUnclaimed) return TRUE;
    const USHORT free = FreeTarget(f, f->writeLogical);
    if (free == kNoBlock) return FALSE;
    f->writeTarget = free;
    f->writeOld = current;
    return TRUE;
}

// Sends the frame in the command buffer, then (next step) the page buffer.
void SendProgramFrame(FlashMedia* f, ULONG step, ULONG firstPage, ULONG count) {
    const FlashGeometry& g = Geometry(f);
    const ULONG length =
        BuildFlashFrame(f, wire::CMD_WRITE_PAGES, (f->writeTarget * g.pagesPerBlock + firstPage) * kDataBytes,
                        kPageBytes, count, 0, wire::packets(count * kPageBytes), 0);
    MediaStatus failure;
    if (!FlashSendTo(f, step, f->command, length, &failure)) WriteEnd(f, failure);
}

// Lays out pages [first, first + count) of the new contents, with their spare
// areas, at the start of the page buffer.
void StagePages(FlashMedia* f, ULONG first, ULONG count) {
    const std::uint16_t address = sm::addressInZone(f->writeLogical);
    for (ULONG i = 0; i < count; ++i) {
        const PUCHAR data = f->writeData + (first + i) * kDataBytes;
        const PUCHAR page = f->pages + i * kPageBytes;
        std::memcpy(page, data, kDataBytes);
        sm::Spare spare = sm::dataPageSpare(std::span<const UCHAR>(data, kDataBytes), address);
        if (f->writeDamaged & (1UL << (first + i))) {
            // Damaged as read back: it keeps its stored ECC.
            const UCHAR* ecc = f->writeDamagedEcc[first + i];
            std::memcpy(spare.data() + sm::kEccUpperHalfAt, ecc, sm::kEccBytes);
            std::memcpy(spare.data() + sm::kEccLowerHalfAt, ecc + sm::kEccBytes, sm::kEccBytes);
        }
        std::memcpy(page + kDataBytes, spare.data(), spare.size());
    }
}

void ProgramTarget(FlashMedia* f) {
    BeginOperation(f, kOpPageProgram);
    f->writePhase = kPhaseErased;
    f->blockFacts[f->writeTarget] &= UCHAR(~kBlockKnownErased);
    const ULONG rest = Geometry(f).pagesPerBlock - 1;
    StagePages(f, 1, rest);
    SendProgramFrame(f, kProgramRestSent, 1, rest);
}

void EraseBlock(FlashMedia* f, ULONG block, ULONG step) {
    BeginOperation(f, kOpBlockErase);
    const FlashGeometry& g = Geometry(f);
    const ULONG length =
        BuildFlashFrame(f, wire::CMD_ERASE_BLOCK, block * g.pagesPerBlock * kDataBytes, 0, g.pagesPerBlock, 0, 0, 0);
    MediaStatus failure;
    if (!FlashSendTo(f, step, f->command, length, &failure)) WriteEnd(f, failure);
}

void PrepareTarget(FlashMedia* f) {
    if (f->blockFacts[f->writeTarget] & kBlockKnownErased) return ProgramTarget(f);
    EraseBlock(f, f->writeTarget, kEraseTargetSent);
}

// The new contents of the current logical block: the request's sectors, laid
// over the block read back when the block is written only in part.
void TakeSourceData(FlashMedia* f) {
    const ULONG ppb = Geometry(f).pagesPerBlock;
    const ULONG blockBytes = ppb * kDataBytes;
    const PUCHAR from = f->writeSource + f->writeConsumed;
    if (f->writeLogical == f->writeFirst && f->writeFirstPartial) {
        const ULONG first = f->writeFirstSector % ppb;
        const ULONG sectors = f->writeCount < ppb - first ? f->writeCount : ppb - first;
        std::memcpy(f->block + first * kDataBytes, from, sectors * kDataBytes);
        for (ULONG p = first; p < first + sectors; ++p) f->writeDamaged &= ~(1UL << p);
        f->writeData = f->block;
        f->writeConsumed += sectors * kDataBytes;
    } else if (f->writeLogical == f->writeLast && f->writeLast != f->writeFirst && f->writeLastPartial) {
        const ULONG sectors = (f->writeFirstSector + f->writeCount) % ppb;
        std::memcpy(f->block, from, sectors * kDataBytes);
        for (ULONG p = 0; p < sectors; ++p) f->writeDamaged &= ~(1UL << p);
        f->writeData = f->block;
        f->writeConsumed += sectors * kDataBytes;
    } else {
        f->writeData = from;
        f->writeConsumed += blockBytes;
        f->writeDamaged = 0;
    }
}

BOOLEAN PartialBlock(const FlashMedia* f) {
    return (f->writeLogical == f->writeFirst && f->writeFirstPartial) ||
           (f->writeLogical == f->writeLast && f->writeLast != f->writeFirst && f->writeLastPartial);
}

void WriteBlock(FlashMedia* f) {
    const FlashGeometry& g = Geometry(f);
    f->writePhase = kPhaseReadBack;
    if (f->writeLogical >= g.logicalBlocks || f->logicalMap[f->writeLogical] == kNoBlock)
        return WriteEnd(f, MEDIA_BAD_SECTOR);
    // No free block in the zone: the only copy is not put at risk.
    if (!ChooseTarget(f)) return WriteEnd(f, MEDIA_BAD_SECTOR);
    f->writeDamaged = 0;
    if (PartialBlock(f)) {
        // The sectors the request leaves alone come from the current copy.
        FlashReadStart(f, f->block, f->writeLogical * g.pagesPerBlock, g.pagesPerBlock, f->writeRow);
        return;
    }
    TakeSourceData(f);
    PrepareTarget(f);
}

void NextBlock(FlashMedia* f) {
    ++f->writeBlocksDone;
    if (f->writeLogical == f->writeLast) return WriteEnd(f, MEDIA_OK);
    ++f->writeLogical;
    WriteBlock(f);
}

// The new copy claims its block: the map follows, and the old copy goes.
void Commit(FlashMedia* f) {
    f->writePhase = kPhaseProgrammed;
    f->logicalMap[f->writeLogical] = USHORT(f->writeTarget);
    f->usedMap[f->writeTarget] = sm::BLOCK_ASSIGNED;
    f->blockFacts[f->writeTarget] = 0;
    if (f->writeOld == kNoBlock) return NextBlock(f);
    f->usedMap[f->writeOld] = kBlockSuperseded;
    EraseBlock(f, f->writeOld, kEraseOldSent);
}

// The new copy did not take (the block refused its erase, or its claim did not
// read back): the block is marked bad on the flash, page 0 programmed all zero,
// so that no mapping takes it for a free block or believes what it holds. The
// old copy is untouched.
void TargetFailed(FlashMedia* f) {
    f->usedMap[f->writeTarget] = sm::BLOCK_BAD;
    f->blockFacts[f->writeTarget] &= UCHAR(~kBlockKnownErased);
    ++f->writeAttempts;
    BeginOperation(f, kOpPageProgram);
    std::memset(f->pages, 0, kPageBytes);
    const FlashGeometry& g = Geometry(f);
    const ULONG length = BuildFlashFrame(f, wire::CMD_WRITE_PAGES, f->writeTarget * g.pagesPerBlock * kDataBytes,
                                         kPageBytes, 1, 0, wire::packets(kPageBytes), 0);
    MediaStatus failure;
    if (!FlashSendTo(f, kRetireTargetSent, f->command, length, &failure)) WriteEnd(f, failure);
}

// After a block failed: the next free block of the zone takes the new copy; the
// write fails only when there is none.
void NextTarget(FlashMedia* f) {
    const USHORT free = FreeTarget(f, f->writeLogical);
    if (free == kNoBlock) return WriteEnd(f, MEDIA_BAD_SECTOR);
    if (f->writeOld == kNoBlock) {
        // The failed block was the one mapping gave a logical block that holds
        // no data: the free block takes its place in the maps.
        f->logicalMap[f->writeLogical] = free;
        f->usedMap[free] = sm::BLOCK_ASSIGNED;
        f->blockFacts[free] |= kBlockUnclaimed;
    }
    f->writeTarget = free;
    PrepareTarget(f);
}

}  // namespace

void FlashWrite(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG geometryRow,
                ULONG mediaNumber) {
    FlashMedia* f = flash;
    BeginOperation(f, kOpBlockErase);
    f->writeActive = TRUE;
    if (geometryRow >= kGeometryRows || mediaNumber >= kMediaNumbers) return WriteEnd(f, MEDIA_NO_MEDIA);
    // The data come from a 64 KB buffer: a longer write is refused.
    if (ULONGLONG(blockCount) * kDataBytes > kTransferBytes) return WriteEnd(f, MEDIA_INVALID_COMMAND);
    if (blockCount == 0) return WriteEnd(f, MEDIA_OK);
    const ULONG ppb = kFlashGeometry[geometryRow].pagesPerBlock;
    f->writeRow = geometryRow;
    f->writeSource = buffer;
    f->writeFirstSector = firstBlock;
    f->writeCount = blockCount;
    f->writeFirst = firstBlock / ppb;
    f->writeLast = ULONG((ULONGLONG(firstBlock) + blockCount - 1) / ppb);
    f->writeFirstPartial = firstBlock % ppb != 0 || blockCount < ppb;
    f->writeLastPartial = f->writeLast != f->writeFirst && (ULONGLONG(firstBlock) + blockCount) % ppb != 0;
    f->writeConsumed = 0;
    f->writeBlocksDone = 0;
    f->writeLogical = f->writeFirst;
    WriteBlock(f);
}

void FlashWriteAfterRead(FlashMedia* f, MediaStatus status) {
    // A block that does not read back is not touched.
    if (status != MEDIA_OK) return WriteEnd(f, status);
    TakeSourceData(f);
    PrepareTarget(f);
}

void FlashEraseStep(FlashMedia* f, NTSTATUS status) {
    if (status != STATUS_SUCCESS) return WriteEnd(f, MapLowerStatus(status));
    MediaStatus failure;
    switch (f->step) {
        case kEraseTargetSent:
        case kEraseOldSent:
            if (!FlashReceive(f, f->step + 1, f->command, kReplyBytes, &failure)) WriteEnd(f, failure);
            return;
        case kEraseTargetReply:
            if (le::get24(f->command) == 0) return ProgramTarget(f);
            return TargetFailed(f);
        case kEraseOldReply:
            if (le::get24(f->command) == 0) {
                f->usedMap[f->writeOld] = sm::BLOCK_FREE;
                f->blockFacts[f->writeOld] = kBlockKnownErased;
                return NextBlock(f);
            }
            {
                // Its stale claim must never win a later mapping: mark it bad
                // by programming page 0 all zero.
                BeginOperation(f, kOpPageProgram);
                std::memset(f->pages, 0, kPageBytes);
                const FlashGeometry& g = Geometry(f);
                const ULONG length =
                    BuildFlashFrame(f, wire::CMD_WRITE_PAGES, f->writeOld * g.pagesPerBlock * kDataBytes, kPageBytes, 1,
                                    0, wire::packets(kPageBytes), 0);
                if (!FlashSendTo(f, kRetireSent, f->command, length, &failure)) WriteEnd(f, failure);
            }
            return;
        default: return WriteEnd(f, MEDIA_STUCK);
    }
}

void FlashProgramStep(FlashMedia* f, NTSTATUS status) {
    if (status != STATUS_SUCCESS) return WriteEnd(f, MapLowerStatus(status));
    const FlashGeometry& g = Geometry(f);
    MediaStatus failure;
    switch (f->step) {
        case kProgramRestSent:
            if (!FlashSendTo(f, kProgramRestData, f->pages, (g.pagesPerBlock - 1) * kPageBytes, &failure))
                WriteEnd(f, failure);
            return;
        case kProgramRestData: StagePages(f, 0, 1); return SendProgramFrame(f, kProgramZeroSent, 0, 1);
        case kProgramZeroSent:
            if (!FlashSendTo(f, kProgramZeroData, f->pages, kPageBytes, &failure)) WriteEnd(f, failure);
            return;
        case kProgramZeroData: {
            // The claim is read back before anything relies on it.
            const ULONG length =
                BuildFlashFrame(f, wire::CMD_READ_SPARE_INFO, f->writeTarget * g.pagesPerBlock * kDataBytes, kPageBytes,
                                1, kDataBytes * g.pagesPerBlock, wire::packets(kSpareRecordBytes), 0);
            if (!FlashSendTo(f, kVerifySent, f->command, length, &failure)) WriteEnd(f, failure);
            return;
        }
        case kVerifySent:
            if (!FlashReceive(f, kVerifyReply, f->command, kReplyBytes, &failure)) WriteEnd(f, failure);
            return;
        case kVerifyReply: {
            const PUCHAR r = f->command;
            const BOOLEAN claimed =
                sm::blockStatusGood(r[kRecordBlockStatus]) &&
                sm::blockAddressBits(r[kRecordAddress], r[kRecordAddress + 1]) == sm::addressInZone(f->writeLogical);
            if (claimed) return Commit(f);
            return TargetFailed(f);
        }
        case kRetireSent:
            if (!FlashSendTo(f, kRetireData, f->pages, kPageBytes, &failure)) WriteEnd(f, failure);
            return;
        case kRetireData: f->usedMap[f->writeOld] = sm::BLOCK_BAD; return NextBlock(f);
        case kRetireTargetSent:
            if (!FlashSendTo(f, kRetireTargetData, f->pages, kPageBytes, &failure)) WriteEnd(f, failure);
            return;
        case kRetireTargetData: return NextTarget(f);
        default: return WriteEnd(f, MEDIA_STUCK);
    }
}
