// READ (10) and WRITE (10): the checks before the player is touched, the copy
// between the request's buffer (one segment, or the 98/Me port's segment
// list) and the media layer's transfer buffer, and the completions.
#include <cstring>

#include "miniport/port.h"
#include "platform/nt/srb_9x.h"

namespace {

// Carries out READ (10) and WRITE (10) for the flash and card targets in two halves. A handler
// runs the shared checks in Admit, copies a write's data into the media layer's 64 KB transfer
// buffer, starts the media operation and returns FALSE. The matching completion routine later
// copies a read's data out, or records a failure in the unit and adapter flags, and then publishes
// the status. The request's data lives either in one flat buffer or in the 98/Me port's segment
// list, and every copy walks it through ForEachSegment.
ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
ULONG Be16(const UCHAR* p) { return ULONG(p[0]) << 8 | p[1]; }

// The CDB's logical block address is bytes 2 to 5 and its transfer length bytes 7 and 8, both
// big-endian: bytes 00 00 01 00 at offset 2 give block 0x100.
ULONG FirstBlock(PSCSI_REQUEST_BLOCK srb) { return Be32(srb->Cdb + 2); }
ULONG BlocksToTransfer(PSCSI_REQUEST_BLOCK srb) { return Be16(srb->Cdb + 7); }

// The segment list of the request, when the 98/Me port gave one.
const SCSI_9X_SEGMENT* SegmentList(PSCSI_REQUEST_BLOCK srb) {
    // No 98/Me packet means a flat buffer; a segment pointer equal to DataBuffer is treated as the
    // flat buffer too.
    const SCSI_9X_REQUEST_PACKET* packet = PortRequest9x(srb);
    if (!packet) return nullptr;
    const PVOID segments = packet->DataOrSegments;
    if (!segments || segments == srb->DataBuffer) return nullptr;
    return static_cast<const SCSI_9X_SEGMENT*>(segments);
}

// Walks the request's segments for `blocks` blocks; calls copy(address, offset,
// bytes) per segment. A segment of no blocks ends the list. FALSE when the
// segments hold fewer blocks than asked.
template <class Copy>
BOOLEAN ForEachSegment(PSCSI_REQUEST_BLOCK srb, ULONG blocks, ULONG blockSize, Copy copy) {
    const SCSI_9X_SEGMENT* list = SegmentList(srb);
    if (!list) {
        // Flat buffer: one copy of the whole length at offset 0, which Admit has already bounded
        // by 64 KB and by DataTransferLength.
        copy(static_cast<PUCHAR>(srb->DataBuffer), 0, blocks * blockSize);
        return TRUE;
    }
    ULONG done = 0;
    // Each segment gives at most what is still owed: with 8 blocks asked and segments of 5 and 6
    // blocks, the copies are 5 blocks at offset 0 and 3 blocks at offset 5 * blockSize, and the
    // rest of the second segment is not used.
    for (ULONG i = 0; done < blocks; ++i) {
        const SCSI_9X_SEGMENT& segment = list[i];
        // A null segment address also ends the walk as a failure.
        if (segment.BlockCount == 0 || !segment.Address) return FALSE;
        const ULONG n = segment.BlockCount < blocks - done ? segment.BlockCount : blocks - done;
        copy(static_cast<PUCHAR>(segment.Address), done * blockSize, n * blockSize);
        done += n;
    }
    return TRUE;
}

BOOLEAN SegmentsCover(PSCSI_REQUEST_BLOCK srb, ULONG blocks, ULONG blockSize) {
    // A dry run that copies nothing, so Admit learns whether the segments hold every block before
    // any media work starts.
    return ForEachSegment(srb, blocks, blockSize, [](PUCHAR, ULONG, ULONG) {});
}

void CopyOut(PSCSI_REQUEST_BLOCK srb, const UCHAR* transfer, ULONG blocks, ULONG blockSize) {
    // The result is not checked here; Admit's SegmentsCover ran the same walk before the operation
    // was started.
    ForEachSegment(srb, blocks, blockSize,
                   [&](PUCHAR to, ULONG offset, ULONG bytes) { std::memcpy(to, transfer + offset, bytes); });
}

void CopyIn(PSCSI_REQUEST_BLOCK srb, PUCHAR transfer, ULONG blocks, ULONG blockSize) {
    ForEachSegment(srb, blocks, blockSize,
                   [&](PUCHAR from, ULONG offset, ULONG bytes) { std::memcpy(transfer + offset, from, bytes); });
}

// The checks shared by the four handlers; TRUE when the request may go on.
BOOLEAN Admit(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb, bool flash, ULONG* blockSize) {
    // FALSE means the request already has its final status (sense, success or refusal), and the
    // handler must not start a media operation.
    const ULONG first = FirstBlock(srb), blocks = BlocksToTransfer(srb);
    Trace(TRACE_REQUEST, " FirstBlock %x, BlocksToTranfer:%x\n", &first, &blocks);
    const UCHAR target = srb->TargetId;
    // Flash needs a valid map and the target's ready flag; a card needs a nonzero block count,
    // which CardQueryDone sets and the failure paths clear.
    const BOOLEAN ready = flash ? unit->MapValid && ext->MediaReady[target] : unit->CardBlockCount != 0;
    if (!ready) {
        // MEDIA_OK selects the sense table's not-ready row: key 2 with the no-medium ASC.
        BuildAutoSense(ext, unit, srb, MEDIA_OK);
        return FALSE;
    }
    // Nothing to move: done without troubling the media layer.
    if (blocks == 0) {
        SucceedRequest(srb);
        return FALSE;
    }
    const ULONG size = flash ? unit->BlockSize : unit->CardBlockSize;
    const ULONG capacity = flash ? unit->BlockCount : unit->CardBlockCount;
    *blockSize = size ? size : kBlockBytes;
    // Taken in 64 bits so a large block size times up to 0xFFFF blocks cannot wrap; with 512-byte
    // blocks, 128 blocks (0x10000 bytes) pass the 64 KB test and 129 are refused.
    const unsigned long long bytes = static_cast<unsigned long long>(blocks) * *blockSize;
    // The transfer buffer holds one request of at most 64 KB: a longer one
    // (more than the port's limit) is refused rather than overrun it.
    if (srb->DataTransferLength < bytes || bytes > kMaxTransferBytes ||
        static_cast<unsigned long long>(first) + blocks > capacity || !srb->DataBuffer ||
        !SegmentsCover(srb, blocks, *blockSize)) {
        // The first-plus-count sum is also 64-bit, so block 0xFFFFFFFF with one block is refused
        // instead of wrapping to 0; a capacity of 1000 admits blocks 0 to 999.
        RefuseRequest(srb);
        return FALSE;
    }
    return TRUE;
}

// The flags a failed flash or card operation changes, then its sense.
void FailFlash(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb, MediaStatus status) {
    // USB not ready means the whole player is gone: it counts as absent and every target loses its
    // ready flag. No media or a stuck device affects only this target. Other outcomes, such as a
    // bad sector, leave the flags as they are and only report sense.
    if (status == MEDIA_USB_NOT_READY) {
        SetPresent(ext, FALSE);
        unit->MapValid = 0;
        ClearAllMediaReady(ext);
    } else if (status == MEDIA_NO_MEDIA || status == MEDIA_STUCK) {
        unit->MapValid = 0;
        ext->MediaReady[srb->TargetId] = 0;
    }
    BuildAutoSense(ext, unit, srb, status);
}

void FailCard(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb, MediaStatus status) {
    if (status == MEDIA_USB_NOT_READY) {
        SetPresent(ext, FALSE);
        // A zero card block count makes Admit report not ready until a later query finds the card
        // again.
        unit->CardBlockCount = 0;
    } else if (status == MEDIA_NO_MEDIA || status == MEDIA_STUCK) {
        unit->CardBlockCount = 0;
    }
    BuildAutoSense(ext, unit, srb, status);
}

void ReadDone(AdapterExtension* ext, MediaStatus status, bool flash, PUCHAR transfer) {
    KIRQL irql;
    // nullptr means a bus reset took the request; the lock is already released and the request
    // must not be touched.
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    if (status == MEDIA_OK) {
        // Same block-size fallback as Admit, so the segment offsets match the ones checked before
        // the read started.
        const ULONG size = flash ? unit->BlockSize : unit->CardBlockSize;
        CopyOut(srb, transfer, BlocksToTransfer(srb), size ? size : kBlockBytes);
        SucceedRequest(srb);
    } else if (flash) {
        FailFlash(ext, unit, srb, status);
    } else {
        FailCard(ext, unit, srb, status);
    }
    // EndCompletion writes RequestDone last, publishing the status set above, and releases
    // RequestLock.
    EndCompletion(ext, irql);
}

void WriteDone(AdapterExtension* ext, MediaStatus status, bool flash) {
    KIRQL irql;
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    if (status == MEDIA_OK)
        SucceedRequest(srb);
    else if (flash)
        FailFlash(ext, unit, srb, status);
    else
        FailCard(ext, unit, srb, status);
    EndCompletion(ext, irql);
}

}  // namespace

// TRUE when Admit already finished the request; FALSE once FlashRead is started, after which
// FlashReadDone finishes it. The target id serves as the media number.
BOOLEAN FlashReadRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    ULONG blockSize;
    if (!Admit(ext, unit, srb, true, &blockSize)) return TRUE;
    FlashRead(ext->Flash, ext->FlashBuffer, FirstBlock(srb), BlocksToTransfer(srb), unit->GeometryRow, srb->TargetId);
    return FALSE;
}

BOOLEAN FlashWriteRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    ULONG blockSize;
    if (!Admit(ext, unit, srb, true, &blockSize)) return TRUE;
    // The data must be in the transfer buffer before FlashWrite starts, since that buffer is what
    // the write is given.
    CopyIn(srb, ext->FlashBuffer, BlocksToTransfer(srb), blockSize);
    FlashWrite(ext->Flash, ext->FlashBuffer, FirstBlock(srb), BlocksToTransfer(srb), unit->GeometryRow, srb->TargetId);
    return FALSE;
}

BOOLEAN CardReadRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    ULONG blockSize;
    if (!Admit(ext, unit, srb, false, &blockSize)) return TRUE;
    // The card slot is the target table row's unit, not the target id.
    CardRead(ext->Card, ext->CardBuffer, FirstBlock(srb), BlocksToTransfer(srb), TargetRowOf(srb->TargetId).unit);
    return FALSE;
}

BOOLEAN CardWriteRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    ULONG blockSize;
    if (!Admit(ext, unit, srb, false, &blockSize)) return TRUE;
    CopyIn(srb, ext->CardBuffer, BlocksToTransfer(srb), blockSize);
    CardWrite(ext->Card, ext->CardBuffer, FirstBlock(srb), BlocksToTransfer(srb), TargetRowOf(srb->TargetId).unit);
    return FALSE;
}

// Each completion routine of media.h picks the flash or card variant and, for reads, the transfer
// buffer that layer filled.
void FlashReadDone(AdapterExtension* ext, MediaStatus status) { ReadDone(ext, status, true, ext->FlashBuffer); }
void FlashWriteDone(AdapterExtension* ext, MediaStatus status) { WriteDone(ext, status, true); }
void CardReadDone(AdapterExtension* ext, MediaStatus status) { ReadDone(ext, status, false, ext->CardBuffer); }
void CardWriteDone(AdapterExtension* ext, MediaStatus status) { WriteDone(ext, status, false); }
