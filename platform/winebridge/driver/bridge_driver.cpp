// ZQ71Bridge.sys, a test fixture: a kernel driver that Wine's service manager
// loads into winedevice.exe and that stands in for the USB function driver
// there. It owns one device object, gives it the user-mode links the player's
// side on Linux asks for ("\\.\ZQ71r0", "\\.\HvMp3RecDevice0", ...), and
// forwards every request made through them over TCP (bridge_frame.h):
//
// - create, close and device control wait in the dispatch routine for the
//   answer (Wine dispatches a driver's requests on one thread, so a control
//   call never pends), at most the reply time-out; a silent peer fails the
//   call with STATUS_IO_TIMEOUT (ERROR_SEM_TIMEOUT);
// - reads and writes pend until their reply arrives, cancellable;
// - closing a handle cancels its pending requests (Wine 8 sends no cleanup
//   request, only the close);
// - when the connection breaks, everything pending and everything after fails
//   with STATUS_DEVICE_NOT_CONNECTED.
//
// The service's Parameters key gives the port ("Port", REG_DWORD), the
// session's token that the Hello shows ("Token", REG_SZ) and may give the
// reply time-out ("ReplyTimeoutMs", REG_DWORD, default 5000). The driver
// connects in DriverEntry and fails to start when nothing listens.
//
// Never shipped: built by make windows into its own test-fixture folder.
#include "platform/nt/ntddk.h"
#include "platform/nt/pool_tag.h"
#include "platform/winebridge/bridge_frame.h"
#include "platform/winebridge/driver/bridge_socket.h"

using namespace winebridge;

namespace {

constexpr ULONG kPoolTag = poolTag("ZQWB");
constexpr ULONG kDefaultReplyTimeoutMs = 5000;
constexpr ULONG kWaiterSlots = 8;
constexpr ULONG kMaxRegistryPathChars = 400;

// A request waiting in a dispatch routine for its reply.
struct Waiter {
    KEVENT done;
    bool busy;
    ULONG request;
    ULONG error;
    PVOID out;  // where the reply's payload goes (control output)
    ULONG outCapacity;
    ULONG outBytes;
};

struct Bridge {
    PDEVICE_OBJECT device;
    uintptr_t socket;
    bool connected;
    bool receiving;       // the receiving thread runs
    KEVENT receiverDone;  // set by the receiving thread as it ends
    ULONG replyTimeoutMs;
    KSPIN_LOCK lock;  // guards pending, waiters and lost
    LIST_ENTRY pending;
    Waiter waiters[kWaiterSlots];
    bool lost;
    KMUTEX sendMutex;
    LONG nextHandle;
    LONG nextRequest;
};
Bridge g_bridge;

// Where a pending read or write keeps its ids.
ULONG irpHandle(PIRP irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]));
}
ULONG irpRequest(PIRP irp) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
}

ULONG fileHandleId(PIO_STACK_LOCATION stack) {
    return stack->FileObject ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->FileObject->FsContext)) : 0;
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool sendFrame(const BridgeHeader& header, const void* payload) {
    UCHAR raw[kHeaderBytes];
    encodeBridgeHeader(header, raw);
    KeWaitForSingleObject(&g_bridge.sendMutex, Executive, KernelMode, FALSE, NULL);
    bool ok = g_bridge.connected && socketSendAll(g_bridge.socket, raw, kHeaderBytes);
    if (ok && header.payload > 0) ok = socketSendAll(g_bridge.socket, payload, header.payload);
    KeReleaseMutex(&g_bridge.sendMutex, FALSE);
    return ok;
}

bool peerLost() {
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    const bool lost = g_bridge.lost;
    KeReleaseSpinLock(&g_bridge.lock, irql);
    return lost;
}

// Takes the pending request out of the queue unless its cancel routine
// already owns it. Called with the lock held.
bool claimPending(PIRP irp) {
    if (IoSetCancelRoutine(irp, NULL) == NULL) return false;  // being cancelled: the cancel routine completes it
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

VOID NTAPI cancelPending(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g_bridge.lock, irql);
    BridgeHeader h;
    h.kind = BridgeKind::Cancel;
    h.handle = irpHandle(irp);
    h.request = irpRequest(irp);
    sendFrame(h, NULL);
    complete(irp, STATUS_CANCELLED, 0);
}

// Completes every pending request of `handle` (0: of every handle) with `status`.
void failPending(ULONG handle, NTSTATUS status) {
    for (;;) {
        PIRP found = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&g_bridge.lock, &irql);
        for (PLIST_ENTRY e = g_bridge.pending.Flink; e != &g_bridge.pending; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            if ((handle == 0 || irpHandle(irp) == handle) && claimPending(irp)) {
                found = irp;
                break;
            }
        }
        KeReleaseSpinLock(&g_bridge.lock, irql);
        if (!found) return;
        complete(found, status, 0);
    }
}

// The connection is gone: every waiting and pending request fails, and so
// does every later one.
void loseConnection() {
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    const bool first = !g_bridge.lost;
    g_bridge.lost = true;
    for (Waiter& w : g_bridge.waiters)
        if (w.busy) {
            w.error = 1167;  // ERROR_DEVICE_NOT_CONNECTED
            w.outBytes = 0;
            KeSetEvent(&w.done, IO_NO_INCREMENT, FALSE);
        }
    KeReleaseSpinLock(&g_bridge.lock, irql);
    if (first) DbgPrint("ZQ71Bridge: the connection to the player's side is gone; requests fail from now on\n");
    failPending(0, STATUS_DEVICE_NOT_CONNECTED);
}

Waiter* takeWaiter(ULONG request, PVOID out, ULONG outCapacity) {
    Waiter* slot = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    if (!g_bridge.lost)
        for (Waiter& w : g_bridge.waiters)
            if (!w.busy) {
                slot = &w;
                w.busy = true;
                w.request = request;
                w.error = 0;
                w.out = out;
                w.outCapacity = outCapacity;
                w.outBytes = 0;
                KeClearEvent(&w.done);
                break;
            }
    KeReleaseSpinLock(&g_bridge.lock, irql);
    return slot;
}

void releaseWaiter(Waiter* w) {
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    w->busy = false;
    w->out = NULL;
    KeReleaseSpinLock(&g_bridge.lock, irql);
}

// Sends a request and waits for its reply in the calling thread, at most the
// reply time-out. The reply's Win32 error becomes the NTSTATUS.
NTSTATUS exchange(BridgeHeader h, const void* payload, PVOID out, ULONG outCapacity, ULONG& outBytes) {
    outBytes = 0;
    Waiter* w = takeWaiter(h.request, out, outCapacity);
    if (!w) return peerLost() ? STATUS_DEVICE_NOT_CONNECTED : STATUS_INSUFFICIENT_RESOURCES;
    if (!sendFrame(h, payload)) {
        releaseWaiter(w);
        loseConnection();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(g_bridge.replyTimeoutMs) * 10000;
    const NTSTATUS waited = KeWaitForSingleObject(&w->done, Executive, KernelMode, FALSE, &timeout);
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    const ULONG error = w->error;
    outBytes = w->outBytes;
    KeReleaseSpinLock(&g_bridge.lock, irql);
    releaseWaiter(w);
    if (waited == STATUS_TIMEOUT) {
        DbgPrint("ZQ71Bridge: no answer from the player's side within %lu ms (request %lu); the call fails\n",
                 g_bridge.replyTimeoutMs, h.request);
        outBytes = 0;
        return STATUS_IO_TIMEOUT;
    }
    return static_cast<NTSTATUS>(ntStatusOfWin32(error));
}

ULONG newRequest() { return static_cast<ULONG>(InterlockedIncrement(&g_bridge.nextRequest)); }

// Queues a read or write, sends it, and leaves it pending.
NTSTATUS forward(PIRP irp, BridgeHeader h, const void* payload) {
    if (peerLost()) return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(h.handle));
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(h.request));
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    IoSetCancelRoutine(irp, cancelPending);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&g_bridge.lock, irql);
        complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    InsertTailList(&g_bridge.pending, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g_bridge.lock, irql);
    if (!sendFrame(h, payload)) loseConnection();
    return STATUS_PENDING;
}

PVOID systemBuffer(PIRP irp) { return irp->AssociatedIrp.SystemBuffer; }

NTSTATUS NTAPI dispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG handle = static_cast<ULONG>(InterlockedIncrement(&g_bridge.nextHandle));
    BridgeHeader h;
    h.kind = BridgeKind::Create;
    h.handle = handle;
    h.request = newRequest();
    ULONG bytes = 0;
    const NTSTATUS status = exchange(h, NULL, NULL, 0, bytes);
    if (NT_SUCCESS(status) && stack->FileObject)
        stack->FileObject->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(handle));
    return complete(irp, status, 0);
}

NTSTATUS NTAPI dispatchClose(PDEVICE_OBJECT, PIRP irp) {
    const ULONG handle = fileHandleId(IoGetCurrentIrpStackLocation(irp));
    if (handle != 0) {
        failPending(handle, STATUS_CANCELLED);
        BridgeHeader h;
        h.kind = BridgeKind::Close;
        h.handle = handle;
        if (!peerLost() && !sendFrame(h, NULL)) loseConnection();
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

// Windows sends a cleanup before the close; Wine 8 only the close. Either way
// the handle's pending requests end here.
NTSTATUS NTAPI dispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    const ULONG handle = fileHandleId(IoGetCurrentIrpStackLocation(irp));
    if (handle != 0) failPending(handle, STATUS_CANCELLED);
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI dispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if ((code & 3) != METHOD_BUFFERED) return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const ULONG inBytes = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outBytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = systemBuffer(irp);
    if ((inBytes > 0 || outBytes > 0) && !buffer) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (inBytes > kMaxPayload) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    BridgeHeader h;
    h.kind = BridgeKind::Ioctl;
    h.handle = fileHandleId(stack);
    h.request = newRequest();
    h.a = code;
    h.b = outBytes;
    h.payload = inBytes;
    ULONG returned = 0;
    const NTSTATUS status = exchange(h, buffer, buffer, outBytes, returned);
    return complete(irp, status, NT_SUCCESS(status) ? returned : 0);
}

NTSTATUS NTAPI dispatchRead(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Read.Length;
    if (length > kMaxPayload || (length > 0 && !systemBuffer(irp))) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    BridgeHeader h;
    h.kind = BridgeKind::Read;
    h.handle = fileHandleId(stack);
    h.request = newRequest();
    h.a = length;
    return forward(irp, h, NULL);
}

NTSTATUS NTAPI dispatchWrite(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Write.Length;
    if (length > kMaxPayload || (length > 0 && !systemBuffer(irp))) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    BridgeHeader h;
    h.kind = BridgeKind::Write;
    h.handle = fileHandleId(stack);
    h.request = newRequest();
    h.payload = length;
    return forward(irp, h, systemBuffer(irp));
}

// A reply: to a request waiting in a dispatch routine, or to a pending read
// or write. A reply to a request that gave up or was cancelled is dropped.
void deliverReply(const BridgeHeader& h, const UCHAR* payload) {
    KIRQL irql;
    KeAcquireSpinLock(&g_bridge.lock, &irql);
    for (Waiter& w : g_bridge.waiters)
        if (w.busy && w.request == h.request) {
            w.error = h.a;
            ULONG n = h.payload < w.outCapacity ? h.payload : w.outCapacity;
            if (n > 0) RtlCopyMemory(w.out, payload, n);
            w.outBytes = n;
            KeSetEvent(&w.done, IO_NO_INCREMENT, FALSE);
            KeReleaseSpinLock(&g_bridge.lock, irql);
            return;
        }
    PIRP found = NULL;
    for (PLIST_ENTRY e = g_bridge.pending.Flink; e != &g_bridge.pending; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (irpRequest(irp) == h.request) {
            if (claimPending(irp)) found = irp;
            break;
        }
    }
    KeReleaseSpinLock(&g_bridge.lock, irql);
    if (!found) return;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(found);
    ULONG information = 0;
    if (stack->MajorFunction == IRP_MJ_READ) {
        const ULONG length = stack->Parameters.Read.Length;
        information = h.payload < length ? h.payload : length;
        if (information > 0) RtlCopyMemory(systemBuffer(found), payload, information);
    } else {
        information = h.b < stack->Parameters.Write.Length ? h.b : stack->Parameters.Write.Length;
    }
    const NTSTATUS status = static_cast<NTSTATUS>(ntStatusOfWin32(h.a));
    complete(found, status, information);
}

bool linkNameValid(const UCHAR* name, ULONG length) {
    if (length == 0 || length > kMaxLinkName) return false;
    for (ULONG i = 0; i < length; ++i) {
        const UCHAR ch = name[i];
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (!ok) return false;
    }
    return true;
}

// Creates or deletes the user-mode link "\??\NAME" to the device.
NTSTATUS changeLink(bool create, const UCHAR* name, ULONG length) {
    if (!linkNameValid(name, length)) return STATUS_OBJECT_NAME_INVALID;
    static const WCHAR prefix[] = L"\\??\\";
    WCHAR text[4 + kMaxLinkName + 1];
    ULONG n = 0;
    for (; prefix[n]; ++n) text[n] = prefix[n];
    for (ULONG i = 0; i < length; ++i) text[n++] = static_cast<WCHAR>(name[i]);
    text[n] = 0;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, text);
    if (!create) return IoDeleteSymbolicLink(&link);
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, L"\\Device\\ZQ71Bridge");
    return IoCreateSymbolicLink(&link, &device);
}

ULONG win32OfStatus(NTSTATUS status) {
    for (const ErrorMapping& m : kErrorMap)
        if (m.ntstatus == static_cast<ULONG>(status)) return m.win32;
    return 31;  // ERROR_GEN_FAILURE
}

VOID NTAPI receive(PVOID) {
    for (;;) {
        UCHAR raw[kHeaderBytes];
        if (!socketReceiveAll(g_bridge.socket, raw, kHeaderBytes)) break;
        BridgeHeader h;
        if (decodeBridgeHeader(raw, h) != HeaderCheck::Ok) {
            DbgPrint("ZQ71Bridge: a frame from the player's side has a bad header; the connection is dropped\n");
            break;
        }
        UCHAR* payload = NULL;
        if (h.payload > 0) {
            payload = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, h.payload, kPoolTag));
            if (!payload) {
                DbgPrint("ZQ71Bridge: no memory for a frame of %lu bytes\n", h.payload);
                break;
            }
            if (!socketReceiveAll(g_bridge.socket, payload, h.payload)) {
                ExFreePoolWithTag(payload, kPoolTag);
                break;
            }
        }
        if (h.kind == BridgeKind::Reply) {
            deliverReply(h, payload);
        } else if (h.kind == BridgeKind::Link) {
            const NTSTATUS status = changeLink(h.a != 0, payload, h.payload);
            BridgeHeader answer;
            answer.kind = BridgeKind::Reply;
            answer.request = h.request;
            answer.a = NT_SUCCESS(status) ? 0 : win32OfStatus(status);
            answer.b = static_cast<ULONG>(status);
            sendFrame(answer, NULL);
        } else {
            DbgPrint("ZQ71Bridge: frame kind %u is not for the driver; ignored\n", static_cast<unsigned>(h.kind));
        }
        if (payload) ExFreePoolWithTag(payload, kPoolTag);
    }
    loseConnection();
    KeSetEvent(&g_bridge.receiverDone, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Opens the service's Parameters key; false when it cannot.
bool openParameters(PUNICODE_STRING registryPath, HANDLE& key) {
    static const WCHAR suffix[] = L"\\Parameters";
    WCHAR text[kMaxRegistryPathChars];
    const ULONG chars = registryPath->Length / sizeof(WCHAR);
    const ULONG suffixChars = sizeof suffix / sizeof(WCHAR);  // with its terminating zero
    if (chars + suffixChars > kMaxRegistryPathChars) return false;
    for (ULONG i = 0; i < chars; ++i) text[i] = registryPath->Buffer[i];
    for (ULONG i = 0; i < suffixChars; ++i) text[chars + i] = suffix[i];
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes));
}

// The token as ASCII; its length, 0 when it is missing, too long or not ASCII.
ULONG readToken(PUNICODE_STRING registryPath, UCHAR (&token)[kMaxTokenBytes]) {
    HANDLE key;
    if (!openParameters(registryPath, key)) return 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Token");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + (kMaxTokenBytes + 1) * sizeof(WCHAR)];
    ULONG resultLength = 0;
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength);
    ZwClose(key);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (!NT_SUCCESS(status) || info->Type != REG_SZ) return 0;
    const ULONG chars = info->DataLength / sizeof(WCHAR);
    for (ULONG i = 0; i < chars; ++i) {
        WCHAR ch;
        RtlCopyMemory(&ch, info->Data + i * sizeof(WCHAR), sizeof ch);
        if (ch == 0) break;
        if (ch < 0x20 || ch >= 0x7F || length == kMaxTokenBytes) return 0;
        token[length++] = static_cast<UCHAR>(ch);
    }
    return length;
}

ULONG readParameter(PUNICODE_STRING registryPath, PCWSTR valueName, ULONG fallback) {
    HANDLE key;
    if (!openParameters(registryPath, key)) return fallback;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG resultLength = 0;
    ULONG value = fallback;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof value);
    ZwClose(key);
    return value;
}

VOID NTAPI unload(PDRIVER_OBJECT) {
    if (g_bridge.connected) socketShutdown(g_bridge.socket);
    if (g_bridge.receiving) {
        KeWaitForSingleObject(&g_bridge.receiverDone, Executive, KernelMode, FALSE, NULL);
        g_bridge.receiving = false;
    }
    if (g_bridge.connected) socketClose(g_bridge.socket);
    if (g_bridge.device) IoDeleteDevice(g_bridge.device);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    KeInitializeSpinLock(&g_bridge.lock);
    InitializeListHead(&g_bridge.pending);
    KeInitializeMutex(&g_bridge.sendMutex, 0);
    for (Waiter& w : g_bridge.waiters) KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    KeInitializeEvent(&g_bridge.receiverDone, NotificationEvent, FALSE);
    g_bridge.replyTimeoutMs = readParameter(registryPath, L"ReplyTimeoutMs", kDefaultReplyTimeoutMs);
    const ULONG port = readParameter(registryPath, L"Port", 0);
    if (port == 0 || port > 0xFFFF) {
        DbgPrint("ZQ71Bridge: the service's Parameters key gives no Port\n");
        return STATUS_INVALID_PARAMETER;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\ZQ71Bridge");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_bridge.device);
    if (!NT_SUCCESS(status)) return status;
    g_bridge.device->Flags |= DO_BUFFERED_IO;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchControl;
    driver->MajorFunction[IRP_MJ_READ] = dispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatchWrite;
    driver->DriverUnload = unload;

    int error = 0;
    if (!socketConnect(static_cast<uint16_t>(port), g_bridge.socket, error)) {
        DbgPrint("ZQ71Bridge: cannot reach the player's side on 127.0.0.1:%lu (Winsock error %d)\n", port, error);
        IoDeleteDevice(g_bridge.device);
        g_bridge.device = NULL;
        return STATUS_CONNECTION_REFUSED;
    }
    g_bridge.connected = true;
    BridgeHeader hello;
    hello.kind = BridgeKind::Hello;
    hello.a = kBridgeVersion;
    UCHAR token[kMaxTokenBytes];
    hello.payload = readToken(registryPath, token);
    if (!sendFrame(hello, token)) {
        unload(driver);
        return STATUS_CONNECTION_RESET;
    }
    HANDLE thread;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, receive, NULL);
    if (!NT_SUCCESS(status)) {
        unload(driver);
        return status;
    }
    // The thread says when it ends through receiverDone (Wine 8 cannot
    // reference a system thread's object by its handle).
    g_bridge.receiving = true;
    ZwClose(thread);
    g_bridge.device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
