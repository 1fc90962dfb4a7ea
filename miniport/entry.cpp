// The driver's entry, the adapter it finds, and the request life cycle:
// requests answered at once complete in HvStartIo; requests that start a media
// operation stay pending until a completion routine sets RequestDone, and the
// next 10 ms timer tick completes them.
#include <cstddef>
#include <cstring>

#include "miniport/lower.h"
#include "miniport/port.h"
#include "scsi/opcodes.h"

namespace {

PDRIVER_OBJECT gDriverObject = nullptr;

constexpr ULONG kLogUniqueId = 0;  // the unique id of every error-log entry

AdapterExtension* Adapter(PVOID ext) { return static_cast<AdapterExtension*>(ext); }

void CompleteAndNext(AdapterExtension* ext, PSCSI_REQUEST_BLOCK srb) {
    ScsiPortNotification(RequestComplete, ext, srb);
    ScsiPortNotification(NextRequest, ext);
}

void ArmTimer(AdapterExtension* ext) { ScsiPortNotification(RequestTimerCall, ext, HvScsiTimer, kTimerMicroseconds); }

// Frees the channel and the media objects: after a failure while finding
// the adapter, or when the last user let go after the release notice.
void FreeAdapterObjects(AdapterExtension* ext) {
    LowerChannel* channel = ext->Channel;
    ext->Channel = nullptr;
    ext->Flash = nullptr;
    ext->Card = nullptr;
    ext->FlashBuffer = nullptr;
    ext->CardBuffer = nullptr;
    LowerDestroy(channel);  // frees the media objects attached to it
}

LONG ReadRefs(AdapterExtension* ext) { return InterlockedCompareExchange(&ext->MediaRefs, 0, 0); }

// The current request is finished at the port: its media reference goes.
void ForgetCurrent(AdapterExtension* ext) {
    ext->CurrentRequest = nullptr;
    ext->CurrentUnit = nullptr;
    if (ext->RequestHoldsMedia) {
        ext->RequestHoldsMedia = 0;
        MediaDereference(ext);
    }
}

// Completes the current request, whose status is final, and asks for the
// next; the error-log entry a failed mapping left for it is written now.
void CompleteCurrent(AdapterExtension* ext, PSCSI_REQUEST_BLOCK srb) {
    ForgetCurrent(ext);
    ScsiPortNotification(NextRequest, ext);
    ScsiPortNotification(RequestComplete, ext, srb);
    if (ext->LogErrorPending) {
        ScsiPortLogError(ext, srb, 0, srb->TargetId, 0, SP_INTERNAL_ADAPTER_ERROR, kLogUniqueId);
        ext->LogErrorPending = 0;
    }
}

BOOLEAN OperationStale(AdapterExtension* ext) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    const BOOLEAN stale = ext->OperationStale;
    KeReleaseSpinLock(&ext->RequestLock, irql);
    return stale;
}

// Routes a command to its handler (the table of ExecuteScsi).
BOOLEAN RouteCommand(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);

enum class Outcome { Complete, Pending, NotStarted };

constexpr ULONG kInitDataSize = offsetof(HW_INITIALIZATION_DATA, HwAdapterControl);

}  // namespace

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    gDriverObject = driverObject;
    HW_INITIALIZATION_DATA data;
    std::memset(&data, 0, sizeof data);
    data.HwInitializationDataSize = kInitDataSize;
    data.AdapterInterfaceType = Isa;
    data.HwInitialize = HvHwInitialize;
    data.HwStartIo = HvStartIo;
    data.HwFindAdapter = HvFindAdapter;
    data.HwResetBus = ResetBus;
    data.DeviceExtensionSize = sizeof(AdapterExtension);
    data.SpecificLuExtensionSize = sizeof(LuExtension);
    data.SrbExtensionSize = 0;
    data.NumberOfAccessRanges = 1;
    data.MapBuffers = TRUE;
    data.AutoRequestSense = TRUE;
    Trace(TRACE_INIT, "DriverEntry: hvscsi\n");
    return static_cast<NTSTATUS>(ScsiPortInitialize(driverObject, registryPath, &data, nullptr));
}

ULONG NTAPI HvFindAdapter(PVOID deviceExtension, PVOID, PVOID, PCHAR argumentString,
                          PPORT_CONFIGURATION_INFORMATION configInfo, PBOOLEAN again) {
    AdapterExtension* ext = Adapter(deviceExtension);
    Trace(TRACE_INIT, "HvFindAdapter\n");
    ext->DriverObject = gDriverObject;
    ext->Channel = LowerCreate(ext);
    if (!ext->Channel) return SP_RETURN_NOT_FOUND;
    ext->Flash = FlashCreate(ext, ext->Channel);
    if (!ext->Flash) {
        FreeAdapterObjects(ext);
        return SP_RETURN_NOT_FOUND;
    }
    ext->FlashBuffer = FlashTransferBuffer(ext->Flash);
    ext->Card = CardCreate(ext, ext->Channel);
    if (!ext->Card) {
        FlashDestroy(ext->Flash);
        ext->Flash = nullptr;
        FreeAdapterObjects(ext);
        return SP_RETURN_NOT_FOUND;
    }
    ext->CardBuffer = CardTransferBuffer(ext->Card);
    LowerAttachMedia(ext->Channel, ext->Flash, ext->Card);
    KeInitializeSpinLock(&ext->RequestLock);
    // The registration's reference (until the release notice) and this
    // routine's own, so that a release during the arrival frees nothing yet.
    InterlockedExchange(&ext->MediaRefs, 2 * kMediaRef);

    SetPresent(ext, FALSE);
    ArrivalCheck(ext);
    if (!Present(ext)) {
        Trace(TRACE_ERROR, "HvFindAdapter: no player running the device code\n");
        ScsiPortLogError(ext, nullptr, 0, kInitiatorId, 0, SP_INTERNAL_ADAPTER_ERROR, kLogUniqueId);
        // The adapter is not found and its extension goes away with it: a USB
        // driver that already holds the client record must not call into it.
        if (ext->Channel->Registered) LowerWithdrawClient(ext->Channel);
        MediaRelease(ext);
        MediaDereference(ext);  // frees the objects
        return SP_RETURN_ERROR;
    }

    configInfo->NumberOfBuses = 1;
    configInfo->InitiatorBusId[0] = kInitiatorId;
    ext->InitiatorId = kInitiatorId;
    configInfo->MaximumTransferLength = kMaxTransferBytes;
    configInfo->BufferAccessScsiPortControlled = TRUE;

    ext->MaxCdbLength = kMaxCdbLength;
    ext->TargetCount = 1;
    if (argumentString) ext->TargetCount = argumentString[0] == '1' ? 1 : 2;
    const ULONG targets = ext->TargetCount;
    Trace(TRACE_INIT, "HvFindAdapter: %d target(s)\n", &targets);

    QueryDeviceCodeVersions(ext);
    ext->LogErrorPending = 0;
    MediaDereference(ext);
    *again = FALSE;
    return SP_RETURN_FOUND;
}

BOOLEAN NTAPI HvHwInitialize(PVOID ext) {
    ScsiPortNotification(ResetDetected, ext);
    return TRUE;
}

BOOLEAN NTAPI ResetBus(PVOID deviceExtension, ULONG pathId) {
    AdapterExtension* ext = Adapter(deviceExtension);
    Trace(TRACE_ERROR, "ResetBus: Reset SCSI bus\n");
    // The reset completes the current request. A media operation still in
    // flight for it must not write into it any more: its completion is
    // dropped, and its transfers are cancelled so that it ends soon. It keeps
    // its media reference until then.
    BOOLEAN inFlight = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    if (ext->CurrentRequest && !ext->StartDeferred && !RequestIsDone(ext)) {
        ext->OperationStale = 1;
        ext->RequestHoldsMedia = 0;
        MediaReference(ext);  // keeps the channel for the cancel below
        inFlight = TRUE;
    }
    ext->StartDeferred = 0;
    KeReleaseSpinLock(&ext->RequestLock, irql);
    ForgetCurrent(ext);
    if (inFlight) {
        LowerCancelPending(ext->Channel);
        MediaDereference(ext);
    }
    ScsiPortCompleteRequest(ext, static_cast<UCHAR>(pathId), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    if (ext->NextRequestOwed) {
        ext->NextRequestOwed = 0;
        ScsiPortNotification(NextRequest, ext);
    }
    return TRUE;
}

BOOLEAN NTAPI HvStartIo(PVOID deviceExtension, PSCSI_REQUEST_BLOCK srb) {
    AdapterExtension* ext = Adapter(deviceExtension);
    if (srb->Function == SRB_FUNCTION_ABORT_COMMAND && !ext->CurrentRequest) {
        Trace(TRACE_REQUEST, "HvStartIo: SRB to abort already completed\n");
        srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
        CompleteAndNext(ext, srb);
        return TRUE;
    }
    if (srb->CdbLength > ext->MaxCdbLength) {
        const ULONG length = srb->CdbLength;
        Trace(TRACE_ERROR, "HvStartIo: Srb->CdbLength [%d] Invalid request\n", &length);
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        CompleteAndNext(ext, srb);
        return TRUE;
    }
    Outcome outcome;
    switch (srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI: {
            const ULONG address = ULONG(srb->PathId) << 16 | ULONG(srb->TargetId) << 8 | srb->Lun;
            Trace(TRACE_REQUEST, "HvStartIo: Execute scsi, address: %x\n", &address);
            if (ExecuteScsi(ext, srb)) {
                Trace(TRACE_REQUEST, " Execute scsi complete\n");
                outcome = Outcome::Complete;
            } else {
                Trace(TRACE_REQUEST, " Execute scsi pending\n");
                outcome = Outcome::Pending;
            }
            break;
        }
        case SRB_FUNCTION_ABORT_COMMAND:
            Trace(TRACE_REQUEST, "HvStartIo: Abort request received\n");
            outcome = Outcome::NotStarted;
            break;
        case SRB_FUNCTION_RESET_BUS:
            Trace(TRACE_ERROR, "HvStartIo: Reset bus OP request received\n");
            // The reset completes every outstanding request, this one included:
            // it gets its own status here and is not completed a second time.
            if (ResetBus(ext, srb->PathId)) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
            } else {
                Trace(TRACE_ERROR, "HvStartIo: Reset bus failed\n");
                srb->SrbStatus = SRB_STATUS_ERROR;
            }
            ScsiPortNotification(NextRequest, ext);
            return TRUE;
        case SRB_FUNCTION_RESET_DEVICE:
            Trace(TRACE_REQUEST, "HvStartIo: Reset device not supported\n");
            [[fallthrough]];
        default: {
            const ULONG function = srb->Function;
            Trace(TRACE_REQUEST, "HvStartIo: Unsupported SRB function: 0x%x\n", &function);
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            CompleteAndNext(ext, srb);
            return TRUE;
        }
    }
    switch (outcome) {
        case Outcome::Complete:
            ext->NextRequestOwed = 0;
            if (ext->CurrentRequest == srb) ForgetCurrent(ext);
            CompleteAndNext(ext, srb);
            break;
        case Outcome::Pending:
            ext->NextRequestOwed = 0;
            if (RequestIsDone(ext)) {
                CompleteCurrent(ext, srb);
            } else {
                // The status is already SRB_STATUS_PENDING (ExecuteScsi): writing it
                // here could overwrite the final status of an operation that ended
                // in the DPC since RequestDone was read.
                ArmTimer(ext);
            }
            break;
        case Outcome::NotStarted:
            Trace(TRACE_REQUEST, "HvStartIo: Can't write command to adapter\n");
            ext->NextRequestOwed = 1;
            break;
    }
    return TRUE;
}

VOID NTAPI HvScsiTimer(PVOID deviceExtension) {
    AdapterExtension* ext = Adapter(deviceExtension);
    if (ext->StartDeferred) {
        // The request waits until the operation a bus reset left behind ended.
        if (OperationStale(ext)) {
            ArmTimer(ext);
            return;
        }
        ext->StartDeferred = 0;
        if (!RouteCommand(ext, ext->CurrentUnit, ext->CurrentRequest)) {
            ArmTimer(ext);
            return;
        }
        MarkRequestDone(ext);  // answered at once
    }
    if (!RequestIsDone(ext)) {
        ArmTimer(ext);
        return;
    }
    PSCSI_REQUEST_BLOCK srb = ext->CurrentRequest;
    if (!srb) return;
    const ULONG srbStatus = srb->SrbStatus, scsiStatus = srb->ScsiStatus;
    Trace(TRACE_REQUEST, "HvScsiTimer: completing SRB, Status codes: Srb:0x%x   Scsi:0x%x\n", &srbStatus, &scsiStatus);
    CompleteCurrent(ext, srb);
}

BOOLEAN ExecuteScsi(AdapterExtension* ext, PSCSI_REQUEST_BLOCK srb) {
    auto* unit = static_cast<LuExtension*>(ScsiPortGetLogicalUnit(ext, srb->PathId, srb->TargetId, srb->Lun));
    const auto op = static_cast<scsi::Op>(srb->Cdb[0]);
    if (op == scsi::Op::Inquiry) return ScsiInquiry(ext, unit, srb);
    if (op == scsi::Op::RequestSense) return ScsiRequestSense(ext, unit, srb);
    // Every other command may reach the media objects: it holds them until
    // the request is finished, and finds none after the release notice.
    if (!Present(ext) || !unit || srb->TargetId >= kMaxTargets || !MediaAcquire(ext)) {
        BuildAutoSense(ext, unit, srb, MEDIA_USB_NOT_READY);
        return TRUE;
    }
    ext->RequestHoldsMedia = 1;
    ext->CurrentRequest = srb;
    ext->CurrentUnit = unit;
    // Pending until a handler or a completion routine gives the final status.
    srb->SrbStatus = SRB_STATUS_PENDING;
    ClearRequestDone(ext);
    if (OperationStale(ext)) {
        Trace(TRACE_REQUEST, " Waiting for the operation before the bus reset to end\n");
        ext->StartDeferred = 1;
        return FALSE;
    }
    return RouteCommand(ext, unit, srb);
}

namespace {

BOOLEAN RouteCommand(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb) {
    const auto op = static_cast<scsi::Op>(srb->Cdb[0]);
    const ULONG id = srb->TargetId;
    const bool flash = TargetRowOf(srb->TargetId).mediaKind == MEDIA_FLASH;
    switch (op) {
        case scsi::Op::TestUnitReady:
            Trace(TRACE_REQUEST, "SCSIOP_TEST_UNIT_READY, ID:%d\n", &id);
            return ScsiTestUnitReady(ext, unit, srb);
        case scsi::Op::ModeSense6:
            Trace(TRACE_REQUEST, "SCSIOP_MODE_SENSE, ID:%x\n", &id);
            return ScsiModeSense(ext, unit, srb);
        case scsi::Op::StartStopUnit:
            Trace(TRACE_REQUEST, "SCSIOP_START_STOP_UNIT, ID:%x\n", &id);
            return ScsiStartStopUnit(ext, unit, srb);
        case scsi::Op::PreventAllowMediumRemoval: return ScsiMediumRemoval(ext, unit, srb);
        case scsi::Op::ReadCapacity10:
            Trace(TRACE_REQUEST, "SCSIOP_READ_CAPACITY, ID:%x\n", &id);
            return ScsiReadCapacity(ext, unit, srb);
        case scsi::Op::Read10:
            Trace(TRACE_REQUEST, "SCSIOP_READ, ID:%x\n", &id);
            return flash ? FlashReadRequest(ext, unit, srb) : CardReadRequest(ext, unit, srb);
        case scsi::Op::Write10:
            Trace(TRACE_REQUEST, "SCSIOP_WRITE, ID:%x\n", &id);
            return flash ? FlashWriteRequest(ext, unit, srb) : CardWriteRequest(ext, unit, srb);
        case scsi::Op::Verify10:
            Trace(TRACE_REQUEST, "SCSIOP_VERIFY, ID:%x\n", &id);
            SucceedRequest(srb);
            return TRUE;
        default: {
            const ULONG code = srb->Cdb[0];
            Trace(TRACE_REQUEST, "SCSIOP:%x\n", &code);
            BuildAutoSense(ext, unit, srb, MEDIA_INVALID_COMMAND);
            return TRUE;
        }
    }
}

}  // namespace

const TargetRow& TargetRowOf(UCHAR targetId) { return kTargetTable[targetId < kMaxTargets ? targetId : 1]; }

void ClearAllMediaReady(AdapterExtension* ext) {
    for (UCHAR& ready : ext->MediaReady) ready = 0;
}

ULONG AdapterDeviceInfo(const AdapterExtension* ext, ULONG kind) {
    return kind < kDeviceInfoKinds ? ext->DeviceInfo[kind] : 0;
}

void AdapterStoreSerial(AdapterExtension* ext, ULONG mediaKind, ULONG unit, const UCHAR* serial, ULONG length) {
    for (const TargetRow& row : kTargetTable) {
        if (row.mediaKind != mediaKind || row.unit != unit) continue;
        const ULONG n = length < kSerialBytes ? length : kSerialBytes;
        if (n) std::memcpy(ext->SerialNumber, serial, n);
        ext->SerialLength = n;
        return;
    }
}

// ---- Life of the media objects ----------------------------------------------------

BOOLEAN MediaAcquire(AdapterExtension* ext) {
    for (LONG refs = ReadRefs(ext);;) {
        if (refs & kMediaReleased) return FALSE;
        const LONG seen = InterlockedCompareExchange(&ext->MediaRefs, refs + kMediaRef, refs);
        if (seen == refs) return TRUE;
        refs = seen;
    }
}

void MediaReference(AdapterExtension* ext) { InterlockedExchangeAdd(&ext->MediaRefs, kMediaRef); }

void MediaDereference(AdapterExtension* ext) {
    if (InterlockedExchangeAdd(&ext->MediaRefs, -kMediaRef) - kMediaRef == kMediaReleased) FreeAdapterObjects(ext);
}

void MediaRelease(AdapterExtension* ext) {
    for (LONG refs = ReadRefs(ext);;) {
        if (refs & kMediaReleased) return;
        // The released mark replaces the registration's reference.
        const LONG seen = InterlockedCompareExchange(&ext->MediaRefs, refs - kMediaRef + kMediaReleased, refs);
        if (seen == refs) {
            if (refs - kMediaRef + kMediaReleased == kMediaReleased) FreeAdapterObjects(ext);
            return;
        }
        refs = seen;
    }
}

PSCSI_REQUEST_BLOCK BeginCompletion(AdapterExtension* ext, KIRQL* irql) {
    KeAcquireSpinLock(&ext->RequestLock, irql);
    if (!ext->OperationStale) return ext->CurrentRequest;
    ext->OperationStale = 0;
    KeReleaseSpinLock(&ext->RequestLock, *irql);
    Trace(TRACE_ERROR, " Operation ended after a bus reset: its result is dropped\n");
    MediaDereference(ext);  // the reference the operation kept
    return nullptr;
}

void EndCompletion(AdapterExtension* ext, KIRQL irql) {
    MarkRequestDone(ext);
    KeReleaseSpinLock(&ext->RequestLock, irql);
}

void LeaveCompletion(AdapterExtension* ext, KIRQL irql) { KeReleaseSpinLock(&ext->RequestLock, irql); }
