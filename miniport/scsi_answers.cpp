// The SCSI commands the driver answers itself, the sense data of every media
// outcome, and the completion routines of media queries, mapping and the
// power check.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "miniport/lower.h"
#include "miniport/port.h"

namespace {

// Answers the SCSI commands that need no media transfer and finishes the media queries, the flash
// mapping and the power check. INQUIRY, REQUEST SENSE, MODE SENSE, START STOP UNIT and allowing
// medium removal get their final status at once and return TRUE; READ CAPACITY, TEST UNIT READY
// and preventing removal start a media operation and return FALSE. The completion routines run
// between BeginCompletion and EndCompletion, update DevicePresent, MediaReady and the unit's map
// or card block count, and end with success or with sense that BuildAutoSense takes from
// kSenseTable. A flash query that finds a new or changed medium starts FlashMap instead of
// finishing.
constexpr ULONG kSenseMinimum = 14;
constexpr ULONG kInquiryMinimum = 36;
constexpr ULONG kCapacityReplyBytes = 8;
constexpr ULONG kModeAllPagesBytes = 52;
constexpr UCHAR kModeAllPages = 0x3F;
constexpr UCHAR kSerialPage = 0x80;
constexpr ULONG kSerialPageMinVersion = 0x101;
constexpr UCHAR kSenseValidCurrent = 0xF0;
constexpr UCHAR kAscNoMedium = 0x3A;
constexpr UCHAR kAscInvalidCommand = 0x20;
constexpr UCHAR kAscMediumChanged = 0x28;
constexpr UCHAR kAscBecomingReady = 0x04;
constexpr UCHAR kAscqBecomingReady = 0x01;
constexpr char kVendorText[] = "ZQ-71___";

// One sense row: key goes into the low half of byte 2, additionalLength into byte 7, and asc into
// byte 12 only when writeAsc is set.
struct SenseRow {
    ULONG status;
    const char* trace;  // nullptr: chosen by DevicePresent (status 0)
    UCHAR key;
    UCHAR asc;
    BOOLEAN writeAsc;
    UCHAR additionalLength;
};

// Sense data per media outcome; status 0 stands for "not ready".
constexpr SenseRow kSenseTable[] = {
    {MEDIA_OK, nullptr, 2, kAscNoMedium, TRUE, 6},
    {MEDIA_STUCK, " Stuck DSP auto-sense\n", 2, kAscNoMedium, TRUE, 6},
    {MEDIA_USB_NOT_READY, " USB not-ready auto-sense\n", 2, kAscNoMedium, TRUE, 6},
    {MEDIA_BAD_SECTOR, " Bad sector auto-sense\n", 3, 0, FALSE, 0},
    {MEDIA_INVALID_COMMAND, " Invalid command auto-sense\n", 5, kAscInvalidCommand, TRUE, 6},
    {MEDIA_CHANGED, " Media changed auto-sense\n", 6, kAscMediumChanged, TRUE, 6},
    {MEDIA_NO_MEDIA, " No media auto-sense\n", 2, kAscNoMedium, TRUE, 6},
};

PUCHAR Data(PSCSI_REQUEST_BLOCK srb) { return static_cast<PUCHAR>(srb->DataBuffer); }

// Big-endian store as SCSI replies use it: 0x1F3 gives 00 00 01 F3.
void PutBe32(PUCHAR p, ULONG v) {
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}

void PutBe24(PUCHAR p, ULONG v) {
    p[0] = UCHAR(v >> 16);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v);
}

// Fixed-format sense with a key, ASC and ASCQ into `sense`.
void WriteSense(PUCHAR sense, UCHAR key, UCHAR asc, UCHAR ascq, UCHAR additionalLength) {
    // 0xF0 is the valid bit with the current-error response code; the flag bits in the upper half
    // of byte 2 are kept and only the key nibble changes.
    sense[0] = kSenseValidCurrent;
    sense[2] = UCHAR((sense[2] & 0xF0) | key);
    sense[7] = additionalLength;
    sense[12] = asc;
    sense[13] = ascq;
}

// The capacity reply: last block address and block size.
void WriteCapacity(PSCSI_REQUEST_BLOCK srb, ULONG blockCount, ULONG blockSize) {
    // A missing or short buffer leaves the reply unwritten without changing the request's status.
    if (!srb->DataBuffer || srb->DataTransferLength < kCapacityReplyBytes) return;
    // READ CAPACITY returns the last block address, not the count: 1000 blocks of 512 bytes give
    // 0x000003E7 and 0x00000200.
    PutBe32(Data(srb), blockCount - 1);
    PutBe32(Data(srb) + 4, blockSize);
}

void SendRemovalRecord(AdapterExtension* ext, BOOLEAN allowEject) {
    // The record is kept in the adapter extension and passed to the lower channel by pointer; only
    // AllowEject varies.
    ext->UserData = USER_DATA_RECORD{0, 0, allowEject ? 1u : 0u, 0};
    NTSTATUS status = STATUS_SUCCESS;
    // A failure is only traced; the callers still complete their request with success.
    if (!LowerSetStatus(ext->Channel, &ext->UserData, &status))
        Trace(TRACE_ERROR, " LowerSetStatus failed status = 0x%x", reinterpret_cast<const ULONG*>(&status));
}

}  // namespace

void SucceedRequest(PSCSI_REQUEST_BLOCK srb) {
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
}

void RefuseRequest(PSCSI_REQUEST_BLOCK srb) { srb->SrbStatus = SRB_STATUS_INVALID_REQUEST; }

void BuildAutoSense(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb, ULONG status) {
    // Without room for 14 bytes of sense the request is refused instead of getting check
    // condition.
    if (!srb->SenseInfoBuffer || srb->SenseInfoBufferLength < kSenseMinimum) {
        RefuseRequest(srb);
        return;
    }
    auto* sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
    const SenseRow* row = nullptr;
    // The table's statuses are distinct, so at most one row matches.
    for (const SenseRow& r : kSenseTable)
        if (r.status == status) row = &r;
    // A status with no row, such as 1, 3, 5 or anything above 9, gets key 0 and no ASC yet still
    // ends in check condition.
    if (!row) {
        sense[0] = kSenseValidCurrent;
        sense[2] = UCHAR(sense[2] & 0xF0);
        sense[7] = 0;
    } else {
        const char* trace = row->trace;
        // Status 0's trace depends on DevicePresent; its sense is the same no-medium row either
        // way.
        if (!trace) trace = Present(ext) ? " No media auto-sense\n" : " USB not-ready auto-sense\n";
        Trace(TRACE_REQUEST, trace);
        sense[0] = kSenseValidCurrent;
        sense[2] = UCHAR((sense[2] & 0xF0) | row->key);
        sense[7] = row->additionalLength;
        // Rows that write an ASC always write ASCQ 0.
        if (row->writeAsc) {
            sense[12] = row->asc;
            sense[13] = 0;
        }
    }
    // Check condition with SRB_STATUS_AUTOSENSE_VALID tells the port the sense buffer was filled.
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
}

BOOLEAN ScsiInquiry(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb) {
    const ULONG id = srb->TargetId;
    Trace(TRACE_REQUEST, "SCSIOP_INQUIRY, ID:%x\n", &id);
    PUCHAR data = Data(srb);
    if (!data || srb->DataTransferLength == 0) {
        RefuseRequest(srb);
        return TRUE;
    }
    // Targets beyond TargetCount or a nonzero LUN succeed with peripheral qualifier 1 in the top
    // bits of byte 0, keeping the device type bits, which marks no device connected there.
    if (srb->TargetId >= ext->TargetCount || srb->Lun != 0) {
        data[0] = UCHAR((data[0] & 0x1F) | 0x20);
        SucceedRequest(srb);
        return TRUE;
    }
    // The unit serial number page (EVPD bit in byte 1, page code 0x80 in byte 2) is served only
    // when the first device info value is at least 0x101; otherwise the standard reply follows.
    if (ext->DeviceInfo[0] >= kSerialPageMinVersion && (srb->Cdb[1] & 1) && srb->Cdb[2] == kSerialPage) {
        // Only target 0 reports the stored serial; any other target gets the page header with
        // length 0.
        const ULONG length = srb->TargetId == 0 ? ext->SerialLength : 0;
        // A buffer too short for the page is refused rather than overrun.
        if (srb->DataTransferLength < 4 + length) {
            RefuseRequest(srb);
            return TRUE;
        }
        // Page header: device type 0, page code, reserved, then the serial length; a 20-byte
        // serial fills bytes 4 to 23 and needs a 24-byte buffer.
        data[0] = 0;
        data[1] = kSerialPage;
        data[2] = 0;
        data[3] = UCHAR(length);
        if (length) std::memcpy(data + 4, ext->SerialNumber, length);
        SucceedRequest(srb);
        return TRUE;
    }
    // The standard reply needs 36 bytes.
    if (srb->DataTransferLength < kInquiryMinimum) {
        RefuseRequest(srb);
        return TRUE;
    }
    data[0] = 0;
    // Byte 1 bit 7 is the removable-medium bit; bytes 2 to 4 give version 2, response data format
    // 2 and additional length 29.
    data[1] |= 0x80;
    data[2] = 2;
    data[3] = UCHAR((data[3] & 0xF0) | 2);
    data[4] = 29;
    data[7] |= 0x20;
    std::memcpy(data + 8, kVendorText, 8);
    char product[24];
    // With UnitNumber 3 and target 1 the text is ZQ-71______U3_D1, exactly 16 characters; a unit
    // number of 10 or more makes it longer, and the copy below drops the end.
    std::snprintf(product, sizeof product, "ZQ-71______U%u_D%u", unsigned(ext->UnitNumber), unsigned(srb->TargetId));
    // The product field is 16 characters: a longer text is cut, a shorter one padded.
    char field[16];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, product, std::min<std::size_t>(std::strlen(product), sizeof field));
    std::memcpy(data + 16, field, sizeof field);
    SucceedRequest(srb);
    return TRUE;
}

BOOLEAN ScsiRequestSense(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    if (!srb->DataBuffer || srb->DataTransferLength < kSenseMinimum) {
        RefuseRequest(srb);
        return TRUE;
    }
    PUCHAR data = Data(srb);
    // Ids beyond the table use target 0's ready flag.
    const UCHAR target = srb->TargetId < kMaxTargets ? srb->TargetId : 0;
    // Three answers: device absent gives not ready with no medium; a mapped, ready unit gives no
    // sense (key 0); anything else gives not ready, becoming ready (ASC 04, ASCQ 01). The sense
    // goes into the data buffer and the command itself always succeeds.
    if (!Present(ext))
        WriteSense(data, 2, kAscNoMedium, 0, 6);
    else if (unit && unit->MapValid && ext->MediaReady[target]) {
        data[0] = kSenseValidCurrent;
        data[2] = UCHAR(data[2] & 0xF0);
        data[7] = 0;
    } else
        WriteSense(data, 2, kAscBecomingReady, kAscqBecomingReady, 6);
    SucceedRequest(srb);
    return TRUE;
}

BOOLEAN ScsiModeSense(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    // Checked before the page code, so an unmapped unit gets no mode reply for any page.
    if (!unit->MapValid) {
        BuildAutoSense(ext, unit, srb, MEDIA_NO_MEDIA);
        return TRUE;
    }
    const UCHAR page = srb->Cdb[2] & 0x3F;
    // Any page other than all pages succeeds with nothing written to the buffer.
    if (page != kModeAllPages) {
        SucceedRequest(srb);
        return TRUE;
    }
    // The all-pages reply is 52 bytes whatever the allocation length: a
    // shorter buffer is refused rather than overrun.
    if (!srb->DataBuffer || srb->DataTransferLength < kModeAllPagesBytes) {
        RefuseRequest(srb);
        return TRUE;
    }
    PUCHAR d = Data(srb);
    // The mode data length counts the bytes after byte 0, so 51; byte 3 is the block descriptor
    // length, 8.
    d[0] = kModeAllPagesBytes - 1;
    d[3] = 8;
    // Block count and size go out as 24-bit big-endian values: a block count of 0x01F000 gives
    // bytes 01 F0 00.
    PutBe24(d + 5, unit->BlockCount);
    PutBe24(d + 9, unit->BlockSize);
    d[12] = UCHAR((d[12] & 0xC0) | 0x02);
    d[13] = 0x0E;
    d[23] = 0x28;
    d[24] |= 0x03;
    d[28] = 0x0C;
    d[29] = 0x16;
    d[30] = 0;
    SucceedRequest(srb);
    return TRUE;
}

BOOLEAN ScsiReadCapacity(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb) {
    // A nonzero byte 8 (the partial-medium indicator of READ CAPACITY (10)) or a buffer under 8
    // bytes is refused before any media work.
    if (srb->Cdb[8] != 0 || !srb->DataBuffer || srb->DataTransferLength < kCapacityReplyBytes) {
        RefuseRequest(srb);
        return TRUE;
    }
    // Target 1's row has no media kind, so it and any id past the table go to the card query with
    // the row's unit as slot; FlashQueryDone or CardQueryDone writes the reply.
    const TargetRow& row = TargetRowOf(srb->TargetId);
    if (row.mediaKind == MEDIA_FLASH)
        FlashQuery(ext->Flash, srb->TargetId, kQueryReadCapacity);
    else
        CardQuery(ext->Card, row.unit, kQueryReadCapacity);
    return FALSE;
}

BOOLEAN ScsiTestUnitReady(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb) {
    const TargetRow& row = TargetRowOf(srb->TargetId);
    // Same routing as READ CAPACITY with no buffer checks; the completion routine chooses between
    // success and sense.
    if (row.mediaKind == MEDIA_FLASH)
        FlashQuery(ext->Flash, srb->TargetId, kQueryTestUnitReady);
    else
        CardQuery(ext->Card, row.unit, kQueryTestUnitReady);
    return FALSE;
}

BOOLEAN ScsiStartStopUnit(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb) {
    const ULONG id = srb->TargetId;
    // Byte 4 bit 1 is the load/eject bit: set allows eject, clear prevents it. The start bit is
    // not looked at, and the request succeeds whatever the lower channel answered.
    const BOOLEAN eject = (srb->Cdb[4] & 0x02) != 0;
    Trace(TRACE_REQUEST,
          eject ? "SCSIOP_START_STOP_UNIT, ID:%x ALLOW EJECT\n" : "SCSIOP_START_STOP_UNIT, ID:%x PREVENT EJECT\n", &id);
    SendRemovalRecord(ext, eject);
    SucceedRequest(srb);
    return TRUE;
}

BOOLEAN ScsiMediumRemoval(AdapterExtension* ext, LuExtension*, PSCSI_REQUEST_BLOCK srb) {
    const ULONG id = srb->TargetId;
    // Byte 4 bit 0 clear allows removal, and that finishes at once.
    if (!(srb->Cdb[4] & 0x01)) {
        Trace(TRACE_REQUEST, "SCSIOP_MEDIUM_REMOVAL ID:%d ALLOW\n", &id);
        SendRemovalRecord(ext, TRUE);
        SucceedRequest(srb);
        return TRUE;
    }
    Trace(TRACE_REQUEST, "SCSIOP_MEDIUM_REMOVAL ID:%d PREVENT\n", &id);
    SendRemovalRecord(ext, FALSE);
    Trace(TRACE_POWER, " Checking smartmedia power level\n");
    // Preventing removal also checks the flash's power, for card targets too; PowerCheckDone
    // finishes the request.
    FlashPowerCheck(ext->Flash);
    return FALSE;
}

// ---- Completion routines ---------------------------------------------------------

void FlashQueryDone(AdapterExtension* ext, ULONG purpose, MediaStatus status, BOOLEAN idOk, ULONG geometryRow,
                    BOOLEAN changed) {
    KIRQL irql;
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    const UCHAR target = srb->TargetId;
    // Only an identified medium with a known geometry row and MEDIA_OK takes the good path;
    // MEDIA_OK with idOk clear falls to the failure branch and reports status 0, the not-ready
    // row.
    if (idOk && geometryRow != kGeometryRowUnknown && status == MEDIA_OK) {
        // A new map is needed when none is valid, the target is not ready, the geometry row
        // differs or the layer saw a change.
        if (!unit->MapValid || !ext->MediaReady[target] || unit->GeometryRow != geometryRow || changed) {
            unit->GeometryRow = geometryRow;
            // Releases RequestLock without setting RequestDone, so the request stays in flight
            // across the mapping step.
            LeaveCompletion(ext, irql);
            FlashMap(ext->Flash, geometryRow, target);
            return;  // FlashMapDone finishes the request
        }
        // Unchanged medium: capacity from the current row and system-area flag, with a reply
        // written only for READ CAPACITY.
        FlashCapacity(ext->Flash, geometryRow, unit->SystemAreaPresent, &unit->BlockCount, &unit->BlockSize,
                      &unit->PageSize);
        if (purpose == kQueryReadCapacity) WriteCapacity(srb, unit->BlockCount, unit->BlockSize);
    } else {
        unit->MapValid = 0;
        ext->MediaReady[target] = 0;
        // USB not ready marks the player absent and every target not ready; MEDIA_CHANGED clears
        // every target's ready flag; other failures clear only this target.
        if (status == MEDIA_USB_NOT_READY) {
            SetPresent(ext, FALSE);
            ClearAllMediaReady(ext);
        } else if (status == MEDIA_CHANGED) {
            ClearAllMediaReady(ext);
        }
    }
    // After the good path both flags are set, so this succeeds; after the failure branch they are
    // clear and sense follows.
    if (unit->MapValid && ext->MediaReady[target] && status == MEDIA_OK)
        SucceedRequest(srb);
    else
        BuildAutoSense(ext, unit, srb, status);
    EndCompletion(ext, irql);
}

void FlashMapDone(AdapterExtension* ext, BOOLEAN systemAreaFound, MediaStatus status) {
    KIRQL irql;
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    const UCHAR target = srb->TargetId;
    // A successful map still answers with media-changed sense (key 6, ASC 0x28), so the host
    // repeats its command and then finds the unit ready.
    if (status == MEDIA_OK) {
        unit->MapValid = 1;
        ext->MediaReady[target] = 1;
        unit->SystemAreaPresent = systemAreaFound;
        // The capacity of the new map, for the reads and writes that follow
        // the host's retry.
        FlashCapacity(ext->Flash, unit->GeometryRow, systemAreaFound, &unit->BlockCount, &unit->BlockSize,
                      &unit->PageSize);
        BuildAutoSense(ext, unit, srb, MEDIA_CHANGED);
    } else {
        unit->MapValid = 0;
        ext->MediaReady[target] = 0;
        // Failure flags follow FlashQueryDone; no media also sets LogErrorPending.
        if (status == MEDIA_USB_NOT_READY) {
            SetPresent(ext, FALSE);
            ClearAllMediaReady(ext);
        } else if (status == MEDIA_CHANGED) {
            ClearAllMediaReady(ext);
        } else if (status == MEDIA_NO_MEDIA) {
            ext->LogErrorPending = 1;
        }
        BuildAutoSense(ext, unit, srb, status);
    }
    EndCompletion(ext, irql);
}

void CardQueryDone(AdapterExtension* ext, ULONG, MediaStatus status, BOOLEAN cardOk, ULONG blockCount,
                   BOOLEAN changed) {
    KIRQL irql;
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    // The purpose is ignored: a nonzero block count is written as a capacity reply whenever the
    // request's buffer holds 8 bytes.
    ULONG result = status;
    if (status == MEDIA_OK && cardOk) {
        // A change is reported when the layer says so or a known nonzero count differs: 0x3C000
        // stored and 0x78000 found gives MEDIA_CHANGED, while a first count after 0 does not. The
        // new count is stored either way, so the repeated command succeeds.
        if (changed || (unit->CardBlockCount != 0 && unit->CardBlockCount != blockCount)) result = MEDIA_CHANGED;
        unit->CardBlockCount = blockCount;
        unit->CardBlockSize = kBlockBytes;
        if (blockCount) WriteCapacity(srb, blockCount, kBlockBytes);
    } else {
        // Any failure, or OK with cardOk clear, forgets the card; only USB not ready also marks
        // the player absent.
        unit->CardBlockCount = 0;
        if (status == MEDIA_USB_NOT_READY) SetPresent(ext, FALSE);
    }
    // OK with a zero block count ends in status 0's not-ready sense.
    if (unit->CardBlockCount == 0 || result != MEDIA_OK)
        BuildAutoSense(ext, unit, srb, result);
    else
        SucceedRequest(srb);
    EndCompletion(ext, irql);
}

void PowerCheckDone(AdapterExtension* ext, MediaStatus status, BOOLEAN ok) {
    KIRQL irql;
    PSCSI_REQUEST_BLOCK srb = BeginCompletion(ext, &irql);
    if (!srb) return;
    LuExtension* unit = ext->CurrentUnit;
    const UCHAR target = srb->TargetId;
    // Failure flags follow the flash read and write failures: the whole player for USB not ready,
    // this target for no media or stuck.
    if (status != MEDIA_OK) {
        if (status == MEDIA_USB_NOT_READY) {
            SetPresent(ext, FALSE);
            unit->MapValid = 0;
            ClearAllMediaReady(ext);
        } else if (status == MEDIA_NO_MEDIA || status == MEDIA_STUCK) {
            unit->MapValid = 0;
            ext->MediaReady[target] = 0;
        }
        BuildAutoSense(ext, unit, srb, status);
    } else if (ok) {
        SucceedRequest(srb);
    } else {
        // Power too low with an OK status: the player is marked absent and reported as USB not
        // ready, while the map and ready flags stay as they are.
        Trace(TRACE_POWER, " Power too low\n");
        SetPresent(ext, FALSE);
        BuildAutoSense(ext, unit, srb, MEDIA_USB_NOT_READY);
    }
    EndCompletion(ext, irql);
}
