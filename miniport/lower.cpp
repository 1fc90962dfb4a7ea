#include "miniport/lower.h"

#include <cstdio>
#include <cstring>

#include "miniport/pool.h"

namespace {

// The state word of a read/write IRP (DriverContext[0]), changed only under
// the channel's pending-list lock.
constexpr ULONG_PTR kOnList = 0x1;      // on the pending list
constexpr ULONG_PTR kCancelling = 0x2;  // someone took it off the list to cancel it
constexpr ULONG_PTR kCompleted = 0x4;   // completed while held: the last holder finishes it
constexpr ULONG_PTR kSync = 0x8;        // a caller waits on the channel's event
constexpr ULONG_PTR kSending = 0x10;    // the sender is still inside IoCallDriver
constexpr ULONG_PTR kRefused = 0x20;    // the send failed at once: the sender reported it
constexpr ULONG_PTR kHolders = kCancelling | kSending;

ULONG_PTR StateOf(PIRP irp) { return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]); }
void SetState(PIRP irp, ULONG_PTR state) { irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(state); }
ULONG RequestedLength(PIRP irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
}

LARGE_INTEGER LowerTimeoutInterval() {
    LARGE_INTEGER t;
    t.QuadPart = kLowerTimeout100ns;
    return t;
}

// The end of a read/write IRP: free it with its MDL, then wake the waiter or
// hand the status to the media layers. A send refused at once was already
// reported to its caller: its completion goes nowhere, so that it can never
// reach the operation that follows.
void FinishIrp(LowerChannel* channel, PIRP irp, ULONG_PTR state) {
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    if (state & kSync) {
        KeSetEvent(&channel->Event, IO_NO_INCREMENT, FALSE);
        return;
    }
    AdapterExtension* ext = channel->Adapter;
    if (state & kRefused) {
        MediaDereference(ext);
        return;
    }
    KeCancelTimer(&channel->TimeoutTimer);
    if (!KeInsertQueueDpc(&channel->CompletionDpc, &channel->IoStatus, nullptr))
        MediaDereference(ext);  // already queued: that run hands the status on
}

// Lets go of one hold (`bit`) on an IRP and finishes it when it completed
// meanwhile and nobody else holds it.
void DropHold(LowerChannel* channel, PIRP irp, ULONG_PTR bit, ULONG_PTR extra = 0) {
    KIRQL irql;
    KeAcquireSpinLock(&channel->PendingLock, &irql);
    const ULONG_PTR state = (StateOf(irp) & ~bit) | extra;
    SetState(irp, state);
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if ((state & kCompleted) && !(state & kHolders)) FinishIrp(channel, irp, state);
}

// Takes `irp` off the pending list and cancels it; when it completed in the
// meantime, this side finishes it. FALSE when it was no longer on the list
// (it completed, or someone else is cancelling it).
BOOLEAN CancelListed(LowerChannel* channel, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&channel->PendingLock, &irql);
    BOOLEAN found = FALSE;
    for (PLIST_ENTRY e = channel->PendingList.Flink; e != &channel->PendingList; e = e->Flink)
        if (e == &irp->Tail.Overlay.ListEntry) found = TRUE;
    if (found) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        SetState(irp, (StateOf(irp) & ~kOnList) | kCancelling);
    }
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if (!found) return FALSE;
    IoCancelIrp(irp);
    DropHold(channel, irp, kCancelling);
    return TRUE;
}

NTSTATUS NTAPI LowerIoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* channel = static_cast<LowerChannel*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    // A transfer that moved fewer bytes than asked was cut short on the way:
    // it must not pass as a success, yet the player is still there, so it ends
    // the operation as a retryable failure (the medium is mapped again by the
    // next TEST UNIT READY), not as a player that went away.
    if (status.Status == STATUS_SUCCESS && status.Information < RequestedLength(irp))
        status.Status = kShortTransferStatus;
    channel->IoStatus = status;
    KIRQL irql;
    KeAcquireSpinLock(&channel->PendingLock, &irql);
    ULONG_PTR state = StateOf(irp);
    if (state & kOnList) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        state &= ~kOnList;
    }
    // Whoever still holds the IRP (its sender, a canceller) finishes it.
    if (state & kHolders) state |= kCompleted;
    SetState(irp, state);
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if (!(state & kHolders)) FinishIrp(channel, irp, state);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels every IRP on the pending list; each completes through LowerIoDone.
void CancelAllPending(LowerChannel* channel) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&channel->PendingLock, &irql);
        PIRP irp = IsListEmpty(&channel->PendingList)
                       ? nullptr
                       : CONTAINING_RECORD(channel->PendingList.Flink, IRP, Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&channel->PendingLock, irql);
        if (!irp) return;
        // Only the cancellers and the completion routine take IRPs off the
        // list, all under the lock: the IRP is still there unless it completed.
        CancelListed(channel, irp);
    }
}

VOID NTAPI LowerTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* channel = static_cast<LowerChannel*>(context);
    Trace(TRACE_ERROR, "LowerTimeout: cancelling pending requests\n");
    CancelAllPending(channel);
}

VOID NTAPI LowerCompletionDpc(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto* channel = static_cast<LowerChannel*>(context);
    const NTSTATUS status = static_cast<IO_STATUS_BLOCK*>(argument1)->Status;
    if (channel->Flash) FlashContinue(channel->Flash, status);
    if (channel->Card) CardContinue(channel->Card, status);
    // The last thing this DPC does: the release may free the channel now.
    MediaDereference(channel->Adapter);
}

// The end of a synchronous control request: the IRP stays the sender's, which
// frees it once it has its results.
NTSTATUS NTAPI ControlDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Owner of an IRP from IoAllocateIrp that no driver holds any more.
class IrpOwner {
public:
    explicit IrpOwner(PIRP irp) : irp_(irp) {}
    ~IrpOwner() {
        if (irp_) IoFreeIrp(irp_);
    }
    IrpOwner(const IrpOwner&) = delete;
    IrpOwner& operator=(const IrpOwner&) = delete;
    PIRP get() const { return irp_; }

private:
    PIRP irp_;
};

BOOLEAN IsError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// A METHOD_BUFFERED internal control request, synchronous, PASSIVE_LEVEL. The
// driver owns the IRP and its buffer: on a time-out the request is cancelled
// and waited for, so that its completion never reaches the caller's outputs
// after the call returned.
BOOLEAN LowerControl(LowerChannel* channel, PDEVICE_OBJECT device, ULONG code, PVOID in, ULONG inLength, PVOID out,
                     ULONG outLength, NTSTATUS* status) {
    *status = STATUS_NO_MEMORY;
    const ULONG bufferBytes = inLength > outLength ? inLength : outLength;
    PoolBuffer system(bufferBytes ? bufferBytes : 1);
    if (!system) return FALSE;
    IrpOwner irp(IoAllocateIrp(device->StackSize, FALSE));
    if (!irp.get()) return FALSE;
    if (in && inLength) std::memcpy(system.get(), in, inLength);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp.get()->AssociatedIrp.SystemBuffer = system.get();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp.get());
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    IoSetCompletionRoutine(irp.get(), ControlDone, &done, TRUE, TRUE, TRUE);

    NTSTATUS result = IofCallDriver(device, irp.get());
    BOOLEAN timedOut = FALSE;
    if (result == STATUS_PENDING) {
        LARGE_INTEGER timeout = LowerTimeoutInterval();
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            Trace(TRACE_ERROR, "LowerControl: no answer within 2 seconds, cancelling\n");
            IoCancelIrp(irp.get());
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            timedOut = TRUE;
        }
    }
    // A driver that did not pend the request completed it before returning.
    result = timedOut ? STATUS_CANCELLED : irp.get()->IoStatus.Status;
    if (!IsError(result) && out && outLength) {
        const ULONG_PTR got = irp.get()->IoStatus.Information;
        std::memcpy(out, system.get(), got < outLength ? got : outLength);
    }
    channel->IoStatus = irp.get()->IoStatus;
    *status = result;
    return result == STATUS_SUCCESS;
}

BOOLEAN LowerTransfer(LowerChannel* channel, UCHAR major, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    if (!channel || !channel->TargetDevice) {
        *status = STATUS_DELETE_PENDING;
        return FALSE;
    }
    *status = STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(channel->TargetDevice->StackSize + 1), FALSE);
    if (!irp) return FALSE;
    if (wait) {
        KeResetEvent(&channel->Event);
        irp->UserEvent = &channel->Event;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->Parameters.Write.Length = length;
    next->Parameters.Write.ByteOffset.QuadPart = 0;
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (!mdl) {
        IoFreeIrp(irp);
        return FALSE;
    }
    MmBuildMdlForNonPagedPool(mdl);
    IoSetCompletionRoutine(irp, LowerIoDone, channel, TRUE, TRUE, TRUE);
    // The sender holds the IRP until it knows how the send went: a completion
    // inside IoCallDriver is finished below, once the result is known.
    SetState(irp, kOnList | kSending | (wait ? kSync : 0));
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length));
    // An asynchronous IRP keeps the channel alive until its completion was
    // handed on (or dropped).
    if (!wait) MediaReference(channel->Adapter);
    ExInterlockedInsertTailList(&channel->PendingList, &irp->Tail.Overlay.ListEntry, &channel->PendingLock);

    NTSTATUS result = IofCallDriver(channel->TargetDevice, irp);
    const BOOLEAN refused = !wait && result != STATUS_PENDING && result != STATUS_SUCCESS;
    DropHold(channel, irp, kSending, refused ? kRefused : 0);  // `irp` may be gone from here on
    LARGE_INTEGER timeout = LowerTimeoutInterval();
    if (wait) {
        // Whatever IoCallDriver said, the completion routine sets the event.
        if (KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            Trace(TRACE_ERROR, "LowerTransfer: no answer within 2 seconds, cancelling\n");
            // Cancel it unless it completed just now; either way wait until it is freed.
            const BOOLEAN cancelled = CancelListed(channel, irp);
            KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, nullptr);
            result = cancelled ? STATUS_CANCELLED : channel->IoStatus.Status;
        } else {
            result = channel->IoStatus.Status;
        }
    } else if (result == STATUS_PENDING) {
        KeSetTimer(&channel->TimeoutTimer, timeout, &channel->TimeoutDpc);
    }
    *status = result;
    return result == STATUS_SUCCESS || result == STATUS_PENDING;
}

NTSTATUS NTAPI SetStatusDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    const NTSTATUS status = irp->IoStatus.Status;
    if (status != STATUS_SUCCESS)
        Trace(TRACE_ERROR, " LowerSetStatus failed status = 0x%x", reinterpret_cast<const ULONG*>(&status));
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kHvPoolTag);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct StatusMapping {
    NTSTATUS lower;
    MediaStatus media;
};
// Every other status means the device is not usable: MEDIA_USB_NOT_READY.
constexpr StatusMapping kStatusMap[] = {
    {STATUS_SUCCESS, MEDIA_OK},
    {STATUS_DEVICE_BUSY, MEDIA_NO_MEDIA},
    {STATUS_DISK_CORRUPT_ERROR, MEDIA_BAD_SECTOR},
    {STATUS_GENERIC_NOT_MAPPED, MEDIA_CHANGED},
    {STATUS_CANCELLED, MEDIA_STUCK},
    // A transfer cut short: retried after the medium is mapped again, as a
    // cancelled one is.
    {kShortTransferStatus, MEDIA_STUCK},
};

ULONG Le24(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16; }

constexpr ULONG kInfoReplyBytes = 64;
constexpr ULONG kInfoCommandBytes = 3;
constexpr ULONG kInfoCommandWord = 0x000003;  // CMD_GET_INFO: opcode 3, class 0, no flags
constexpr ULONG kInfoMaxEntries = 10;
constexpr ULONG kInfoEntryBytes = 6;

}  // namespace

MediaStatus MapLowerStatus(NTSTATUS status) {
    for (const StatusMapping& m : kStatusMap)
        if (m.lower == status) return m.media;
    return MEDIA_USB_NOT_READY;
}

LowerChannel* LowerCreate(AdapterExtension* ext) {
    auto* channel = static_cast<LowerChannel*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LowerChannel), kHvPoolTag));
    if (!channel) return nullptr;
    std::memset(static_cast<void*>(channel), 0, sizeof(LowerChannel));
    KeInitializeEvent(&channel->Event, NotificationEvent, FALSE);
    InitializeListHead(&channel->PendingList);
    KeInitializeSpinLock(&channel->PendingLock);
    KeInitializeDpc(&channel->TimeoutDpc, LowerTimeout, channel);
    KeInitializeTimer(&channel->TimeoutTimer);
    channel->Adapter = ext;
    return channel;
}

void LowerAttachMedia(LowerChannel* channel, FlashMedia* flash, CardMedia* card) {
    channel->Flash = flash;
    channel->Card = card;
    KeInitializeDpc(&channel->CompletionDpc, LowerCompletionDpc, channel);
}

// Legal up to DISPATCH_LEVEL: the last user of the objects may be a DPC.
void LowerDestroy(LowerChannel* channel) {
    if (!channel) return;
    KeCancelTimer(&channel->TimeoutTimer);
    KeRemoveQueueDpc(&channel->TimeoutDpc);
    KeRemoveQueueDpc(&channel->CompletionDpc);
    if (channel->Flash) FlashDestroy(channel->Flash);
    if (channel->Card) CardDestroy(channel->Card);
    ExFreePoolWithTag(channel, kHvPoolTag);
}

BOOLEAN LowerWrite(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    return LowerTransfer(channel, IRP_MJ_WRITE, buffer, length, wait, status);
}

BOOLEAN LowerRead(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status) {
    return LowerTransfer(channel, IRP_MJ_READ, buffer, length, wait, status);
}

BOOLEAN LowerSetStatus(LowerChannel* channel, const USER_DATA_RECORD* userData, NTSTATUS* status) {
    if (!channel || !channel->TargetDevice) {
        *status = STATUS_DELETE_PENDING;
        return FALSE;
    }
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        USER_DATA_RECORD copy = *userData;
        return LowerControl(channel, channel->TargetDevice, IOCTL_MP3_SET_USER_DATA_INTERNAL, &copy, sizeof copy,
                            nullptr, 0, status);
    }
    // The removal commands arrive in HvStartIo at DISPATCH_LEVEL, where no
    // request may be built or waited for: the record goes down in an IRP of
    // our own and its completion only frees it.
    *status = STATUS_NO_MEMORY;
    PIRP irp = IoAllocateIrp(channel->TargetDevice->StackSize, FALSE);
    if (!irp) return FALSE;
    auto* record = static_cast<USER_DATA_RECORD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof *userData, kHvPoolTag));
    if (!record) {
        IoFreeIrp(irp);
        return FALSE;
    }
    *record = *userData;
    irp->AssociatedIrp.SystemBuffer = record;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_MP3_SET_USER_DATA_INTERNAL;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof *userData;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    IoSetCompletionRoutine(irp, SetStatusDone, nullptr, TRUE, TRUE, TRUE);
    *status = IofCallDriver(channel->TargetDevice, irp);
    return *status == STATUS_SUCCESS || *status == STATUS_PENDING;
}

BOOLEAN LowerGetDeviceStatus(LowerChannel* channel, ULONG* value, NTSTATUS* status) {
    *value = 0;
    return LowerControl(channel, channel->TargetDevice, IOCTL_MP3_GET_DEVICE_STATUS_INTERNAL, nullptr, 0, value,
                        sizeof *value, status);
}

BOOLEAN LowerGetChipId(LowerChannel* channel, ULONG* chipId, NTSTATUS* status) {
    ULONG value = 0;
    if (!LowerControl(channel, channel->TargetDevice, IOCTL_MP3_GET_CHIP_ID_INTERNAL, nullptr, 0, &value, sizeof value,
                      status))
        return FALSE;
    *chipId = value;
    return TRUE;
}

BOOLEAN LowerQueryUnit(LowerChannel* channel, NTSTATUS* status) {
    ZU3DIZ_UNIT_QUERY query{&channel->DeviceRecord, &channel->UnitNumber};
    UCHAR reply[kZu3DizUnitReplyBytes] = {};
    return LowerControl(channel, channel->TargetDevice, IOCTL_MP3_GET_UNIT_INFO, &query, sizeof query, reply,
                        sizeof reply, status);
}

BOOLEAN LowerRegisterClient(LowerChannel* channel, PDEVICE_OBJECT device, NTSTATUS* status) {
    ZU3DIZ_CLIENT_RECORD record{LowerRelease, LowerPresence, channel, channel, channel->Flash, channel->Card};
    const BOOLEAN ok =
        LowerControl(channel, device, IOCTL_MP3_REGISTER_CLIENT, &record, sizeof record, nullptr, 0, status);
    if (ok) channel->Registered = 1;
    return ok;
}

void LowerWithdrawClient(LowerChannel* channel) {
    ZU3DIZ_CLIENT_RECORD none{};
    NTSTATUS status;
    LowerControl(channel, channel->TargetDevice, IOCTL_MP3_REGISTER_CLIENT, &none, sizeof none, nullptr, 0, &status);
    channel->Registered = 0;
}

BOOLEAN LowerOpen(LowerChannel* channel, PDRIVER_OBJECT, ULONG* unitNumber) {
    BOOLEAN opened = FALSE;
    for (ULONG n = 0; n < kLowerUnitNames && !opened; ++n) {
        char text[32];
        std::snprintf(text, sizeof text, "\\Device\\%s%u", "ZQ71u", unsigned(n));
        WCHAR wide[32] = {};
        for (int i = 0; text[i]; ++i) wide[i] = static_cast<WCHAR>(text[i]);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, wide);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) continue;
        ObDereferenceObject(file);
        channel->TargetDevice = device;
        NTSTATUS status;
        opened = LowerQueryUnit(channel, &status);
        if (!opened) channel->TargetDevice = nullptr;
    }
    if (!opened) return FALSE;
    NTSTATUS status;
    if (!LowerRegisterClient(channel, channel->TargetDevice, &status)) {
        Trace(TRACE_ERROR, " LowerRegisterClient failed status = 0x%x\n", reinterpret_cast<const ULONG*>(&status));
        return FALSE;
    }
    // Standby workaround: the USB driver's record on Windows 98/Me leads to the
    // byte that keeps the player awake during standby. Elsewhere it gives none.
    if (channel->DeviceRecord) {
        auto* first = static_cast<PUCHAR>(channel->DeviceRecord);
        PVOID secondAddress;
        std::memcpy(&secondAddress, first + kStandbyRecordAt, sizeof secondAddress);
        PVOID thirdAddress = nullptr;
        if (secondAddress)
            std::memcpy(&thirdAddress, static_cast<PUCHAR>(secondAddress) + kStandbyNextAt, sizeof thirdAddress);
        if (thirdAddress) {
            auto* third = static_cast<PUCHAR>(thirdAddress);
            if (IoIsWdmVersionAvailable(1, 5)) {
                third[kStandbyByteMe] = kStandbyValue;
                Trace(TRACE_ARRIVAL, " Standby workaround (WinMe version) enabled\n");
            } else {
                third[kStandbyByte98] = kStandbyValue;
                Trace(TRACE_ARRIVAL, " Standby workaround (Win98 version) enabled\n");
            }
        }
    }
    *unitNumber = channel->UnitNumber;
    return TRUE;
}

VOID LowerPresence(PVOID context, ULONG code) {
    auto* channel = static_cast<LowerChannel*>(context);
    Trace(TRACE_ARRIVAL, "LowerPresence: %d\n", &code);
    SetPresent(channel->Adapter, code == kZu3DizPresent);
}

// Any IRQL up to DISPATCH_LEVEL, so nothing here waits. The player is marked
// absent at once, so the port side starts nothing new; what the USB driver
// still holds is cancelled, and the channel, flash and card objects go when
// their last user lets go of them (MediaRelease).
VOID LowerRelease(PVOID context) {
    auto* channel = static_cast<LowerChannel*>(context);
    AdapterExtension* ext = channel->Adapter;
    Trace(TRACE_ARRIVAL, "LowerRelease: the player is gone\n");
    SetPresent(ext, FALSE);
    CancelAllPending(channel);
    MediaRelease(ext);  // `channel` may be gone from here on
}

void LowerCancelPending(LowerChannel* channel) { CancelAllPending(channel); }

void QueryDeviceCodeVersions(AdapterExtension* ext) {
    ext->DeviceInfo[1] = 0;
    PoolBuffer buffer(kInfoReplyBytes);
    if (!buffer) return;
    PUCHAR b = buffer.get();
    b[0] = kInfoCommandWord & 0xFF;
    b[1] = (kInfoCommandWord >> 8) & 0xFF;
    b[2] = (kInfoCommandWord >> 16) & 0xFF;
    NTSTATUS status;
    if (!LowerWrite(ext->Channel, b, kInfoCommandBytes, TRUE, &status) || status != STATUS_SUCCESS) return;
    if (!LowerRead(ext->Channel, b, kInfoReplyBytes, TRUE, &status) || status != STATUS_SUCCESS) return;
    const ULONG entries = Le24(b);
    for (ULONG k = 0; k < entries && k < kInfoMaxEntries; ++k) {
        const ULONG kind = Le24(b + 3 + kInfoEntryBytes * k);
        const ULONG value = Le24(b + 6 + kInfoEntryBytes * k);
        if (kind < kDeviceInfoKinds) ext->DeviceInfo[kind] = value;
    }
}
