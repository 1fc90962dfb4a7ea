#include "platform/zu3diz/kernel_face.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zu3diz {

namespace {

// Win32 error codes the user-mode transfer path reports, and the kernel
// status each becomes.
struct ErrorMapping {
    std::uint32_t win32;
    NTSTATUS status;
};
constexpr ErrorMapping kErrorMap[] = {
    {0, STATUS_SUCCESS},
    {31, STATUS_DEVICE_DATA_ERROR},  // ERROR_GEN_FAILURE: the device failed the transfer
    {87, STATUS_INVALID_PARAMETER},  // ERROR_INVALID_PARAMETER
    {122, STATUS_BUFFER_TOO_SMALL},  // ERROR_INSUFFICIENT_BUFFER
    {1167, STATUS_DELETE_PENDING},   // ERROR_DEVICE_NOT_CONNECTED: the player left
    {21, STATUS_DEVICE_BUSY},        // ERROR_NOT_READY
};

NTSTATUS statusOf(std::uint32_t win32) {
    for (const ErrorMapping& e : kErrorMap)
        if (e.win32 == win32) return e.status;
    return STATUS_UNSUCCESSFUL;
}

constexpr std::size_t kRecord1Bytes = 0xB8, kRecord2Bytes = 0x10, kRecord3Bytes = 0xB4;
constexpr std::size_t kRecord1Next = 0xB0, kRecord2Next = 0x08;

KernelDevice* ownerOf(PDEVICE_OBJECT device) { return *static_cast<KernelDevice**>(device->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchControl(PDEVICE_OBJECT device, PIRP irp) { return ownerOf(device)->dispatchControl(irp); }
NTSTATUS dispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return ownerOf(device)->dispatchTransfer(irp, true); }
NTSTATUS dispatchRead(PDEVICE_OBJECT device, PIRP irp) { return ownerOf(device)->dispatchTransfer(irp, false); }
NTSTATUS dispatchOther(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

VOID cancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ownerOf(device)->cancelPending(irp);
}

VOID controlCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ownerOf(device)->cancelControl(irp);
}

// How long an aborted control request takes to come back cancelled.
constexpr std::uint32_t kCancelLatencyMs = 1;

// Calls a notice routine of the client at DISPATCH_LEVEL.
template <class F>
void atDispatch(F&& notice) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    notice();
    KeLowerIrql(old);
}

}  // namespace

KernelDevice::KernelDevice(nt::Kernel& kernel, std::shared_ptr<UsbFunction> function, int nameNumber,
                           std::uint32_t unitNumber)
    : kernel_(kernel),
      function_(std::move(function)),
      nameNumber_(nameNumber),
      unitNumber_(unitNumber),
      record1_(kRecord1Bytes),
      record2_(kRecord2Bytes),
      record3_(kRecord3Bytes) {
    driver_.Size = sizeof(DRIVER_OBJECT);
    for (auto& fn : driver_.MajorFunction) fn = dispatchOther;
    driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = zu3diz::dispatchControl;
    driver_.MajorFunction[IRP_MJ_WRITE] = dispatchWrite;
    driver_.MajorFunction[IRP_MJ_READ] = dispatchRead;

    void* second = record2_.data();
    void* third = record3_.data();
    std::memcpy(record1_.data() + kRecord1Next, &second, sizeof second);
    std::memcpy(record2_.data() + kRecord2Next, &third, sizeof third);

    char name[32];
    std::snprintf(name, sizeof name, "\\Device\\ZQ71u%d", nameNumber);
    std::u16string wide(name, name + std::strlen(name));
    UNICODE_STRING u{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    if (NT_SUCCESS(IoCreateDevice(&driver_, sizeof(KernelDevice*), &u, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_))) {
        *static_cast<KernelDevice**>(device_->DeviceExtension) = this;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    } else {
        device_ = nullptr;
    }
    // The player tells when its device code starts or stops; the client hears it
    // as presence 1 or 0.
    function_->player()->setDeviceCodeListener([this](bool running) { devicePresence(running); });
}

KernelDevice::~KernelDevice() {
    function_->player()->setDeviceCodeListener({});
    if (nt::Kernel::currentOrNull() == &kernel_) unplug();
    for (auto& d : delayed_) {
        KeCancelTimer(&d->timer);
        KeRemoveQueueDpc(&d->dpc);
    }
}

bool KernelDevice::clientRegistered() {
    std::lock_guard g(m_);
    return registered_;
}

bool KernelDevice::unplugged() {
    std::lock_guard g(m_);
    return gone_;
}

void KernelDevice::failControl(ULONG code, NTSTATUS status) {
    std::lock_guard g(m_);
    if (status == STATUS_SUCCESS)
        controlFaults_.erase(code);
    else
        controlFaults_[code] = status;
}

std::size_t KernelDevice::pendingTransfers() {
    std::lock_guard g(m_);
    return pending_.size();
}

std::uint8_t KernelDevice::standbyByte(std::size_t offset) {
    std::lock_guard g(m_);
    return offset < record3_.size() ? record3_[offset] : 0;
}

void KernelDevice::deviceCodeStarted() { devicePresence(true); }

void KernelDevice::devicePresence(bool running) {
    ZU3DIZ_CLIENT_RECORD client;
    {
        std::lock_guard g(m_);
        if (!registered_ || gone_) return;
        client = client_;
    }
    if (client.Presence)
        atDispatch([&] { client.Presence(client.PresenceContext, running ? kZu3DizPresent : kZu3DizAbsent); });
}

void KernelDevice::stallControl(ULONG code, bool stall) {
    std::lock_guard g(m_);
    if (stall)
        stalledControls_.insert(code);
    else
        stalledControls_.erase(code);
}

std::size_t KernelDevice::pendingControls() {
    std::lock_guard g(m_);
    return pendingControls_.size();
}

NTSTATUS KernelDevice::pendControl(PIRP irp) {
    IoMarkIrpPending(irp);
    std::unique_lock lk(m_);
    pendingControls_.insert(irp);
    IoSetCancelRoutine(irp, controlCancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        pendingControls_.erase(irp);
        lk.unlock();
        complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

void KernelDevice::cancelControl(PIRP irp) {
    {
        std::lock_guard g(m_);
        pendingControls_.erase(irp);
    }
    completeLater(irp, STATUS_CANCELLED, 0, kCancelLatencyMs);
}

void KernelDevice::unplug() {
    std::vector<PIRP> failed;
    ZU3DIZ_CLIENT_RECORD client{};
    bool registered;
    {
        std::lock_guard g(m_);
        if (gone_) return;
        gone_ = true;
        for (PIRP irp : pending_)
            if (IoSetCancelRoutine(irp, nullptr)) failed.push_back(irp);  // else its cancel is under way
        for (PIRP irp : pendingControls_)
            if (IoSetCancelRoutine(irp, nullptr)) failed.push_back(irp);
        for (PIRP irp : failed) {
            pending_.erase(irp);
            pendingControls_.erase(irp);
        }
        registered = registered_;
        client = client_;
        registered_ = false;
    }
    function_->player()->setDeviceCodeListener({});
    function_->unplug();
    for (PIRP irp : failed) complete(irp, STATUS_DELETE_PENDING, 0);
    if (registered) {
        if (client.Presence) atDispatch([&] { client.Presence(client.PresenceContext, kZu3DizAbsent); });
        if (client.Release) atDispatch([&] { client.Release(client.ReleaseContext); });
    }
    if (device_) {
        IoDeleteDevice(device_);
        device_ = nullptr;
    }
}

NTSTATUS KernelDevice::dispatchControl(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    bool stalled;
    {
        std::lock_guard g(m_);
        if (gone_) return complete(irp, STATUS_DELETE_PENDING, 0);
        auto fault = controlFaults_.find(code);
        if (fault != controlFaults_.end()) return complete(irp, fault->second, 0);
        stalled = stalledControls_.count(code) > 0;
    }
    if (stalled) return pendControl(irp);
    switch (code) {
        case IOCTL_MP3_REGISTER_CLIENT: {
            if (inLength < sizeof(ZU3DIZ_CLIENT_RECORD) || !system) return complete(irp, STATUS_INVALID_PARAMETER, 0);
            ZU3DIZ_CLIENT_RECORD record;
            std::memcpy(&record, system, sizeof record);
            std::lock_guard g(m_);
            // A record without routines withdraws the client.
            registered_ = record.Release || record.Presence;
            client_ = registered_ ? record : ZU3DIZ_CLIENT_RECORD{};
            return complete(irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_MP3_GET_UNIT_INFO: {
            if (inLength < sizeof(ZU3DIZ_UNIT_QUERY) || !system) return complete(irp, STATUS_INVALID_PARAMETER, 0);
            ZU3DIZ_UNIT_QUERY query;
            std::memcpy(&query, system, sizeof query);
            if (query.UnitNumber) *query.UnitNumber = unitNumber_;
            const machine::Os os = kernel_.machine().os();
            if (query.DeviceRecord && (os == machine::Os::Win98 || os == machine::Os::WinMe))
                *query.DeviceRecord = record1_.data();
            if (outLength >= kZu3DizUnitReplyBytes) std::memset(system, 0, kZu3DizUnitReplyBytes);
            return complete(irp, STATUS_SUCCESS, outLength >= kZu3DizUnitReplyBytes ? kZu3DizUnitReplyBytes : 0);
        }
        case IOCTL_MP3_SET_USER_DATA_INTERNAL:
        case IOCTL_MP3_GET_DEVICE_STATUS_INTERNAL:
        case IOCTL_MP3_GET_CHIP_ID_INTERNAL: {
            // The same codes as the user-mode face's, answered the same way.
            std::vector<std::uint8_t> in(system, system + (system ? inLength : 0));
            std::vector<std::uint8_t> out(outLength);
            std::uint32_t returned = 0;
            const std::uint32_t error = function_->ioctl(code, in, out, returned);
            if (error != 0) return complete(irp, statusOf(error), 0);
            if (returned && system) std::memcpy(system, out.data(), returned);
            return complete(irp, STATUS_SUCCESS, returned);
        }
        default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS KernelDevice::pend(PIRP irp) {
    IoMarkIrpPending(irp);
    std::unique_lock lk(m_);
    pending_.insert(irp);
    IoSetCancelRoutine(irp, cancelRoutine);
    // Cancelled before the routine was set: finish it here.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        pending_.erase(irp);
        lk.unlock();
        function_->cancelled();
        complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

void KernelDevice::cancelPending(PIRP irp) {
    {
        std::lock_guard g(m_);
        pending_.erase(irp);
    }
    function_->cancelled();
    complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS KernelDevice::completeLater(PIRP irp, NTSTATUS status, ULONG_PTR information, std::uint32_t delayMs) {
    IoMarkIrpPending(irp);
    Delayed* slot = nullptr;
    {
        std::lock_guard g(m_);
        for (auto& d : delayed_)
            if (!d->irp) slot = d.get();
        if (!slot) {
            delayed_.push_back(std::make_unique<Delayed>());
            slot = delayed_.back().get();
            slot->owner = this;
            slot->slot = delayed_.size() - 1;
            KeInitializeTimer(&slot->timer);
        }
        slot->irp = irp;
        slot->status = status;
        slot->information = information;
    }
    KeInitializeDpc(
        &slot->dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* d = static_cast<Delayed*>(context);
            d->owner->completeDelayed(d->slot);
        },
        slot);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(delayMs) * 10000;
    KeSetTimer(&slot->timer, due, &slot->dpc);
    return STATUS_PENDING;
}

void KernelDevice::completeDelayed(std::size_t index) {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
    {
        std::lock_guard g(m_);
        if (index >= delayed_.size() || !delayed_[index]->irp) return;
        Delayed& d = *delayed_[index];
        irp = d.irp;
        status = d.status;
        information = d.information;
        d.irp = nullptr;
    }
    complete(irp, status, information);
}

NTSTATUS KernelDevice::dispatchTransfer(PIRP irp, bool write) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = write ? sl->Parameters.Write.Length : sl->Parameters.Read.Length;
    auto* buffer = irp->MdlAddress
                       ? static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                       : nullptr;
    if ((!buffer && length) || (irp->MdlAddress && MmGetMdlByteCount(irp->MdlAddress) < length))
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (unplugged()) return complete(irp, STATUS_DELETE_PENDING, 0);
    const machine::TransferResult r = write ? function_->write(std::span<const std::uint8_t>(buffer, length))
                                            : function_->read(std::span<std::uint8_t>(buffer, length));
    if (r.pending) return pend(irp);
    const NTSTATUS status = statusOf(r.error);
    if (r.delayMs > 0) return completeLater(irp, status, r.bytes, r.delayMs);
    return complete(irp, status, NT_SUCCESS(status) ? r.bytes : 0);
}

}  // namespace zu3diz
