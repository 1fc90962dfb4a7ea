// Reading logical blocks: one page read per flash block touched, each page's
// status bytes checked and its two ECCs compared, a single flipped data bit
// repaired on the way out.
#include <cstring>
#include <span>

#include "miniport/flash_media.h"
#include "protocol/wire.h"
#include "smartmedia/ecc.h"
#include "smartmedia/spare.h"

namespace {

enum ReadStep : ULONG { kReadFrameSent = 1, kReadDataArrived };

constexpr UCHAR kErased = 0xFF;

// A read-back of a write returns to the write, which ends the operation itself.
void ReadEnd(FlashMedia* f, MediaStatus status) {
    if (f->writeActive) return FlashWriteAfterRead(f, status);
    if (!EndOperation(f)) return;
    FlashReadDone(f->adapter, status);
}

// Checks one page that arrived and copies its data out; MEDIA_OK or why not.
MediaStatus TakePage(FlashMedia* f, const UCHAR* page) {
    PUCHAR out = f->readOut + f->readOffset;
    std::memcpy(out, page, kDataBytes);
    sm::Spare spare;
    std::memcpy(spare.data(), page + kDataBytes, spare.size());
    if (!sm::blockStatusGood(sm::blockStatus(spare)) || !sm::dataStatusAcceptable(sm::dataStatus(spare)))
        return MEDIA_NO_MEDIA;
    const std::span<const UCHAR> stored(spare);
    const sm::EccResult lower =
        sm::eccCorrect(std::span(out, sm::kEccChunk), stored.subspan(sm::kEccLowerHalfAt, sm::kEccBytes));
    const sm::EccResult upper = sm::eccCorrect(std::span(out + sm::kEccChunk, sm::kEccChunk),
                                               stored.subspan(sm::kEccUpperHalfAt, sm::kEccBytes));
    if (sm::worse(lower, upper) == sm::EccResult::Uncorrectable) {
        if (!f->writeActive) return MEDIA_BAD_SECTOR;
        // A write reading back the sectors it keeps: the page goes into the new
        // copy as read, with its stored ECC, and so stays an error for readers
        // rather than stopping every later write to its block (a cut leaves
        // such pages in a block that held nothing).
        const ULONG index = f->readOffset / kDataBytes;
        f->writeDamaged |= 1UL << index;
        std::memcpy(out, page, kDataBytes);
        std::memcpy(f->writeDamagedEcc[index], spare.data() + sm::kEccUpperHalfAt, sm::kEccBytes);
        std::memcpy(f->writeDamagedEcc[index] + sm::kEccBytes, spare.data() + sm::kEccLowerHalfAt, sm::kEccBytes);
    }
    f->readOffset += kDataBytes;
    return MEDIA_OK;
}

// Pages of the current block that the request uses, and the first of them.
void PagesOfCurrentBlock(const FlashMedia* f, ULONG* from, ULONG* used) {
    const ULONG ppb = kFlashGeometry[f->readRow].pagesPerBlock;
    if (f->readBlocksDone == 0) {
        *from = f->readFirstPage;
        *used = f->readPagesFirst;
    } else {
        *from = 0;
        *used = f->readBlocksDone + 1 == f->readBlocks ? f->readPagesLast : ppb;
    }
}

// Starts the page read of the current block, or serves blocks that hold none
// of their data (erased contents) at once, until a transfer is in flight or
// the read is complete.
void ReadNextBlock(FlashMedia* f) {
    const FlashGeometry& g = kFlashGeometry[f->readRow];
    while (f->readBlocksDone < f->readBlocks) {
        const ULONG logical = f->readLogical + f->readBlocksDone;
        const USHORT physical = logical < g.logicalBlocks ? f->logicalMap[logical] : kNoBlock;
        if (physical == kNoBlock) return ReadEnd(f, MEDIA_BAD_SECTOR);
        ULONG from, used;
        PagesOfCurrentBlock(f, &from, &used);
        if (f->blockFacts[physical] & kBlockUnclaimed) {
            // No block ever claimed this logical block: it reads as erased,
            // whatever an interrupted write may have left in the free block.
            std::memset(f->readOut + f->readOffset, kErased, used * kDataBytes);
            f->readOffset += used * kDataBytes;
            ++f->readBlocksDone;
            continue;
        }
        // The first block from its first page; the others whole.
        f->readPageFrom = from;
        f->readPagesNow = f->readBlocksDone == 0 ? used : g.pagesPerBlock;
        const ULONG length =
            BuildFlashFrame(f, wire::CMD_READ_PAGES, (ULONG(physical) * g.pagesPerBlock + from) * kDataBytes,
                            kPageBytes, f->readPagesNow, 0, wire::packets(f->readPagesNow * kPageBytes), 0);
        MediaStatus failure;
        if (!FlashSendTo(f, kReadFrameSent, f->command, length, &failure)) ReadEnd(f, failure);
        return;
    }
    ReadEnd(f, MEDIA_OK);
}

}  // namespace

void FlashReadStart(FlashMedia* f, PUCHAR out, ULONG firstSector, ULONG sectorCount, ULONG geometryRow) {
    BeginOperation(f, kOpPageRead);
    if (geometryRow >= kGeometryRows) return ReadEnd(f, MEDIA_NO_MEDIA);
    // The data land in a 64 KB buffer: a longer read is refused.
    if (ULONGLONG(sectorCount) * kDataBytes > kTransferBytes) return ReadEnd(f, MEDIA_INVALID_COMMAND);
    const ULONG ppb = kFlashGeometry[geometryRow].pagesPerBlock;
    f->readRow = geometryRow;
    f->readOut = out;
    f->readOffset = 0;
    f->readBlocksDone = 0;
    if (sectorCount == 0) {
        f->readBlocks = 0;
        return ReadEnd(f, MEDIA_OK);
    }
    f->readLogical = firstSector / ppb;
    f->readFirstPage = firstSector % ppb;
    f->readPagesFirst = sectorCount < ppb - f->readFirstPage ? sectorCount : ppb - f->readFirstPage;
    f->readBlocks = ULONG((ULONGLONG(firstSector) + sectorCount - 1) / ppb - f->readLogical + 1);
    const ULONG tail = ULONG((ULONGLONG(firstSector) + sectorCount) % ppb);
    f->readPagesLast = tail == 0 ? ppb : tail;
    ReadNextBlock(f);
}

void FlashRead(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG geometryRow,
               ULONG mediaNumber) {
    if (mediaNumber >= kMediaNumbers) {
        BeginOperation(flash, kOpPageRead);
        return ReadEnd(flash, MEDIA_NO_MEDIA);
    }
    FlashReadStart(flash, buffer, firstBlock, blockCount, geometryRow);
}

void FlashReadStep(FlashMedia* f, NTSTATUS status) {
    if (status != STATUS_SUCCESS) return ReadEnd(f, MapLowerStatus(status));
    if (f->step == kReadFrameSent) {
        MediaStatus failure;
        if (!FlashReceive(f, kReadDataArrived, f->pages, PacketBytes(f->readPagesNow * kPageBytes), &failure))
            ReadEnd(f, failure);
        return;
    }
    ULONG from, used;
    PagesOfCurrentBlock(f, &from, &used);
    for (ULONG i = 0; i < used; ++i) {
        const MediaStatus st = TakePage(f, f->pages + i * kPageBytes);
        if (st != MEDIA_OK) return ReadEnd(f, st);
    }
    ++f->readBlocksDone;
    ReadNextBlock(f);
}
