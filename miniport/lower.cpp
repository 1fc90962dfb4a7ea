#include "miniport/lower.h"

#include <cstdio>
#include <cstring>

#include "miniport/pool.h"

namespace {

// The state word of a read/write IRP (DriverContext[0]), changed only under
// the channel's pending-list lock.
constexpr ULONG_PTR kOnList = 0x1;      // on the pending list
constexpr ULONG_PTR kCancelling = 0x2;  // someone took it off the list to cancel it
constexpr ULONG_PTR kCompleted = 0x4;   // completed while being cancelled: the canceller frees it
constexpr ULONG_PTR kSync = 0x8;        // a caller waits on the channel's event

ULONG_PTR& StateOf(PIRP irp) { return reinterpret_cast<ULONG_PTR&>(irp->Tail.Overlay.DriverContext[0]); }
ULONG RequestedLength(PIRP irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
}

LARGE_INTEGER LowerTimeoutInterval() {
    LARGE_INTEGER t;
    t.QuadPart = kLowerTimeout100ns;
    return t;
}

// The end of a read/write IRP: free it with its MDL, then wake the waiter or
// hand the status to the media layers.
void FinishIrp(LowerChannel* channel, PIRP irp, ULONG_PTR state) {
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    if (state & kSync) {
        KeSetEvent(&channel->Event, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeCancelTimer(&channel->TimeoutTimer);
    if (!KeInsertQueueDpc(&channel->CompletionDpc, &channel->IoStatus, nullptr))
        InterlockedDecrement(&channel->InFlight);  // already queued: that run hands the status on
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
        StateOf(irp) = (StateOf(irp) & ~kOnList) | kCancelling;
    }
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if (!found) return FALSE;
    IoCancelIrp(irp);
    KeAcquireSpinLock(&channel->PendingLock, &irql);
    const ULONG_PTR state = StateOf(irp);
    StateOf(irp) = state & ~kCancelling;
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if (state & kCompleted) FinishIrp(channel, irp, state);
    return TRUE;
}

NTSTATUS LowerIoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* channel = static_cast<LowerChannel*>(context);
    IO_STATUS_BLOCK status = irp->IoStatus;
    // A transfer that moved fewer bytes than asked lost data on the way: it
    // must not pass as a success.
    if (status.Status == STATUS_SUCCESS && status.Information < RequestedLength(irp))
        status.Status = STATUS_DEVICE_DATA_ERROR;
    channel->IoStatus = status;
    KIRQL irql;
    KeAcquireSpinLock(&channel->PendingLock, &irql);
    ULONG_PTR state = StateOf(irp);
    if (state & kOnList) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        state &= ~kOnList;
    }
    if (state & kCancelling) state |= kCompleted;
    StateOf(irp) = state;
    KeReleaseSpinLock(&channel->PendingLock, irql);
    if (!(state & kCancelling)) FinishIrp(channel, irp, state);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID LowerTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* channel = static_cast<LowerChannel*>(context);
    Trace(TRACE_ERROR, "LowerTimeout: cancelling pending requests\n");
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&channel->PendingLock, &irql);
        PIRP irp = IsListEmpty(&channel->PendingList)
                       ? nullptr
                       : CONTAINING_RECORD(channel->PendingList.Flink, IRP, Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&channel->PendingLock, irql);
        if (!irp) return;
        // Only this DPC and the completion routine take IRPs off the list, and
        // both run under the lock: the IRP is still there unless it completed.
        CancelListed(channel, irp);
    }
}

VOID LowerCompletionDpc(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto* channel = static_cast<LowerChannel*>(context);
    const NTSTATUS status = static_cast<IO_STATUS_BLOCK*>(argument1)->Status;
    if (channel->Flash) FlashContinue(channel->Flash, status);
    if (channel->Card) CardContinue(channel->Card, status);
    InterlockedDecrement(&channel->InFlight);
}

BOOLEAN LowerControl(LowerChannel* channel, PDEVICE_OBJECT device, ULONG code, PVOID in, ULONG inLength, PVOID out,
                     ULONG outLength, NTSTATUS* status) {
    KeResetEvent(&channel->Event);
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, TRUE, &channel->Event,
                                      &channel->IoStatus);
    if (!irp) {
        *status = STATUS_NO_MEMORY;
        return FALSE;
    }
    NTSTATUS result = IofCallDriver(device, irp);
    if (result == STATUS_PENDING) {
        LARGE_INTEGER timeout = LowerTimeoutInterval();
        if (KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            result = STATUS_CANCELLED;
        } else {
            result = channel->IoStatus.Status;
        }
    }
    *status = result;
    return result == STATUS_SUCCESS;
}

BOOLEAN LowerTransfer(LowerChannel* channel, UCHAR major, PVOID buffer, ULONG length, BOOLEAN wait,
                      NTSTATUS* status) {
    if (!channel || !channel->TargetDevice) {
        *status = STATUS_DELETE_PENDING;
        return FALSE;
    }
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
    StateOf(irp) = kOnList | (wait ? kSync : 0);
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length));
    if (!wait) InterlockedIncrement(&channel->InFlight);
    ExInterlockedInsertTailList(&channel->PendingList, &irp->Tail.Overlay.ListEntry, &channel->PendingLock);

    NTSTATUS result = IofCallDriver(channel->TargetDevice, irp);  // `irp` may be gone from here on
    if (result == STATUS_PENDING) {
        LARGE_INTEGER timeout = LowerTimeoutInterval();
        if (wait) {
            if (KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
                Trace(TRACE_ERROR, "LowerTransfer: no answer within 2 seconds, cancelling\n");
                // Cancel it unless it completed just now; wait until it is freed.
                if (CancelListed(channel, irp)) {
                    KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, nullptr);
                    result = STATUS_CANCELLED;
                } else {
                    KeWaitForSingleObject(&channel->Event, Executive, KernelMode, FALSE, nullptr);
                    result = channel->IoStatus.Status;
                }
            } else {
                result = channel->IoStatus.Status;
            }
        } else {
            KeSetTimer(&channel->TimeoutTimer, timeout, &channel->TimeoutDpc);
        }
    } else if (wait) {
        result = channel->IoStatus.Status;
    }
    *status = result;
    return result == STATUS_SUCCESS || result == STATUS_PENDING;
}

NTSTATUS SetStatusDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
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
    if (!LowerControl(channel, channel->TargetDevice, IOCTL_MP3_GET_CHIP_ID_INTERNAL, nullptr, 0, &value,
                      sizeof value, status))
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
        std::snprintf(text, sizeof text, "\\Device\\%s%u", "ZQ71u", n);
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
        if (secondAddress) std::memcpy(&thirdAddress, static_cast<PUCHAR>(secondAddress) + kStandbyNextAt,
                                       sizeof thirdAddress);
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

VOID LowerRelease(PVOID context) {
    auto* channel = static_cast<LowerChannel*>(context);
    AdapterExtension* ext = channel->Adapter;
    Trace(TRACE_ARRIVAL, "LowerRelease: the player is gone\n");
    SetPresent(ext, FALSE);
    // The media layers finish what is in flight (the USB driver fails whatever
    // it still holds) before their state goes away.
    constexpr int kQuietPolls = 500;
    LARGE_INTEGER poll;
    poll.QuadPart = -100000;  // 10 ms
    for (int i = 0; i < kQuietPolls; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&channel->PendingLock, &irql);
        const bool empty = IsListEmpty(&channel->PendingList);
        KeReleaseSpinLock(&channel->PendingLock, irql);
        if (empty && std::atomic_ref<LONG>(channel->InFlight).load() == 0) break;
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
    ext->Channel = nullptr;
    ext->Flash = nullptr;
    ext->Card = nullptr;
    ext->FlashBuffer = nullptr;
    ext->CardBuffer = nullptr;
    LowerDestroy(channel);
}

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
