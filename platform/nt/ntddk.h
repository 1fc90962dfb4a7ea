// The NT kernel interface of the emulated PC, under the kernel's own names:
// the types, status codes and Io/Ke/Ex/Mm/Ob/Zw/Rtl calls that kernel-mode
// drivers of this system use. Declarations are our own and cover only what
// those drivers need. The host is LP64: ULONG is 32 bits, every address and
// handle is pointer-sized.
//
// Every call acts on the current kernel (nt::Kernel, platform/nt/kernel.h).
// IRQL is kept per thread: a DPC runs at DISPATCH_LEVEL, a spin lock raises
// to it, and a call that may only be made at PASSIVE_LEVEL (waits with a
// time-out, Zw calls, request building, opening devices) stops the machine
// with a bug check when it is made above it.
#pragma once

#ifdef _WIN32
// mingw-w64's wdm.h defines two interlocked bit-test intrinsics that its
// winnt.h has defined already; C++ refuses the second definition, so wdm.h's
// copies are renamed out of the way (intrin.h, which wdm.h includes, keeps
// the real names).
#include <intrin.h>
#define InterlockedBitTestAndSet WdmInterlockedBitTestAndSet
#define InterlockedBitTestAndReset WdmInterlockedBitTestAndReset
#include <ntddk.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset
#else

#include <cstddef>
#include <cstdint>
#include <source_location>

#define NTAPI
#define DDKAPI
#ifndef VOID
#define VOID void
#endif
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define IN
#define OUT
#define OPTIONAL

typedef std::uint8_t UCHAR;
typedef std::uint16_t USHORT;
typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef char CHAR;
typedef char CCHAR;
typedef std::uint8_t BOOLEAN;
typedef std::uintptr_t ULONG_PTR;
typedef std::size_t SIZE_T;
typedef char16_t WCHAR;  // UTF-16 as in the kernel, whatever wchar_t is on the host
typedef void* PVOID;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef CHAR* PCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const CHAR* PCSTR;
typedef BOOLEAN* PBOOLEAN;
typedef ULONG_PTR* PULONG_PTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef LONG KPRIORITY;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
typedef ANSI_STRING* PANSI_STRING;

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// ---- Status codes ----------------------------------------------------------

#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
constexpr NTSTATUS ntStatus(std::uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = ntStatus(0x8000001A);
constexpr NTSTATUS STATUS_DEVICE_BUSY = ntStatus(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = ntStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntStatus(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = ntStatus(0xC0000011);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntStatus(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = ntStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = ntStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntStatus(0xC0000023);
constexpr NTSTATUS STATUS_DISK_CORRUPT_ERROR = ntStatus(0xC0000032);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = ntStatus(0xC000003A);
constexpr NTSTATUS STATUS_DATA_ERROR = ntStatus(0xC000003E);
constexpr NTSTATUS STATUS_DELETE_PENDING = ntStatus(0xC0000056);
constexpr NTSTATUS STATUS_REVISION_MISMATCH = ntStatus(0xC0000059);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = ntStatus(0xC000009C);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = ntStatus(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntStatus(0xC00000BB);
constexpr NTSTATUS STATUS_GENERIC_NOT_MAPPED = ntStatus(0xC00000E6);
constexpr NTSTATUS STATUS_CANCELLED = ntStatus(0xC0000120);

// ---- IRQL, spin locks, interlocked lists -----------------------------------

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID KeLowerIrql(KIRQL newIrql);
VOID KeInitializeSpinLock(PKSPIN_LOCK spinLock);
VOID KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);

inline VOID InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
inline VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
}
// The list operations done under the given spin lock; the remove returns
// NULL for an empty list, the inserts the previous head (NULL when empty).
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
// The value before the change, as the kernel's calls return it.
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exChange, LONG comperand);

// ---- Dispatcher objects: events and timers; DPCs ---------------------------

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE_VALUES { KernelMode = 0, UserMode = 1 };
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

// Every waitable object starts with this header; the kernel reads it under
// its own lock.
struct DISPATCHER_HEADER {
    UCHAR Type;         // kObjectEvent or kObjectTimer, set by the initialiser
    UCHAR Synchronize;  // an auto-reset object: a satisfied wait clears it
    LONG SignalState;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
typedef KEVENT* PKEVENT;

struct KDPC;
typedef KDPC* PKDPC;
typedef VOID NTAPI KDEFERRED_ROUTINE(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

struct KDPC {
    UCHAR Type;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
};

struct KTIMER {
    DISPATCHER_HEADER Header;
    LARGE_INTEGER DueTime;  // when it expires, in milliseconds of the machine's clock
    PKDPC Dpc;
};
typedef KTIMER* PKTIMER;

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PKEVENT event);
VOID KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferredContext);
// FALSE when the DPC is already queued (the arguments then stay as they were).
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);

VOID KeInitializeTimer(PKTIMER timer);
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Due time: negative = relative, in 100 ns units; positive = absolute time
// since the machine started, in 100 ns units. TRUE when the timer was set.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// Waits for an event or a timer. A NULL time-out waits for ever; a zero
// time-out only tests (allowed at DISPATCH_LEVEL); any other wait requires
// PASSIVE_LEVEL or APC_LEVEL. STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
VOID KeQuerySystemTime(PLARGE_INTEGER currentTime);  // 100 ns units since the machine started

// ---- Pool ------------------------------------------------------------------

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// Every block keeps its tag and the place that allocated it, for the leak
// check (nt::Kernel::leakReport). The site is filled in by the compiler.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag,
                            std::source_location site = std::source_location::current());
PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes,
                     std::source_location site = std::source_location::current());
VOID ExFreePool(PVOID p);
VOID ExFreePoolWithTag(PVOID p, ULONG tag);

// ---- Memory descriptor lists -----------------------------------------------

struct IRP;
typedef IRP* PIRP;

struct MDL {
    MDL* Next;
    USHORT Size;
    USHORT MdlFlags;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    PVOID MappedSystemVa;
};
typedef MDL* PMDL;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// With an IRP and secondary FALSE, the MDL becomes the IRP's MdlAddress
// (IoFreeIrp does not free it: the owner frees it with IoFreeMdl).
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp,
                   std::source_location site = std::source_location::current());
VOID IoFreeMdl(PMDL mdl);
// The described range must lie in one non-paged pool block.
VOID MmBuildMdlForNonPagedPool(PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority);
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// ---- Driver and device objects, files --------------------------------------

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT driverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
    ULONG Flags;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
    USHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;  // stack locations an IRP for this device needs
    ULONG AlignmentRequirement;
};

constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x00000004;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x00000007;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x0000002D;

struct FILE_OBJECT {
    USHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
};
typedef FILE_OBJECT* PFILE_OBJECT;

// ---- IRPs and their stack locations ----------------------------------------

constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Srb;  // SCSI_REQUEST_BLOCK*
        } Scsi;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct IRP {
    USHORT Type;
    USHORT Size;  // bytes of the IRP with its stack locations
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PVOID SystemBuffer;  // METHOD_BUFFERED control requests
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;  // StackCount + 1 while the IRP has not been sent
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PDRIVER_CANCEL CancelRoutine;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            LIST_ENTRY ListEntry;  // free for the driver that currently owns the IRP
            PIO_STACK_LOCATION CurrentStackLocation;
            PVOID DriverContext[4];
        } Overlay;
    } Tail;
};

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, std::source_location site = std::source_location::current());
VOID IoFreeIrp(PIRP irp);
// A control request sent with IRP_MJ_DEVICE_CONTROL or, with internal TRUE,
// IRP_MJ_INTERNAL_DEVICE_CONTROL. The I/O manager owns it: when it completes,
// the output is copied back, *ioStatusBlock is set, the event is signalled and
// the request is freed. PASSIVE_LEVEL only.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
VOID IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IofCallDriver(deviceObject, irp); }
inline VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }
// Marks the IRP cancelled and calls its cancel routine, if any, with the
// cancel spin lock held (the routine releases it). TRUE when a routine ran.
BOOLEAN IoCancelIrp(PIRP irp);
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
VOID IoAcquireCancelSpinLock(PKIRQL irql);
VOID IoReleaseCancelSpinLock(KIRQL irql);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline VOID IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline VOID IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                                   BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Control codes.
constexpr ULONG METHOD_BUFFERED = 0, METHOD_IN_DIRECT = 1, METHOD_OUT_DIRECT = 2, METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Looks a device up by its name in the kernel's namespace ("\Device\...").
// The file object holds a reference: release it with ObDereferenceObject.
// PASSIVE_LEVEL only.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject);
VOID ObDereferenceObject(PVOID object);
VOID ObReferenceObject(PVOID object);

// WDM version of the running system: Windows 98 1.00, Me 1.05, 2000 1.10,
// XP 1.20; Windows 95 has none.
constexpr UCHAR WDM_MAJORVERSION = 0x01;
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);

// ---- Access rights, object attributes, registry and files ------------------

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
typedef OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;

inline VOID InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID securityDescriptor) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

constexpr ULONG REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7;

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
};

// Name and data follow the fixed part; strings are UTF-16 as the kernel
// keeps them.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
typedef KEY_VALUE_FULL_INFORMATION* PKEY_VALUE_FULL_INFORMATION;

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
typedef KEY_VALUE_PARTIAL_INFORMATION* PKEY_VALUE_PARTIAL_INFORMATION;

// "\Registry\Machine\..." is HKEY_LOCAL_MACHINE, "\Registry\User\..."
// HKEY_USERS. A key opened this way can be the RootDirectory of a relative
// name. PASSIVE_LEVEL only, as every Zw call.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation, ULONG length,
                         PULONG resultLength);
NTSTATUS ZwClose(HANDLE handle);

constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4,
                FILE_OVERWRITE_IF = 5;
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

enum FILE_INFORMATION_CLASS { FileStandardInformation = 5, FilePositionInformation = 14 };

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;  // the size rounded up to whole clusters of drive C
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
typedef FILE_STANDARD_INFORMATION* PFILE_STANDARD_INFORMATION;

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};

typedef VOID IO_APC_ROUTINE(PVOID apcContext, PIO_STATUS_BLOCK ioStatusBlock, ULONG reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Files of drive C ("\DosDevices\C:\..." or "\??\C:\..."), opened for
// reading (FILE_OPEN; names compare without regard to case when the
// attributes say OBJ_CASE_INSENSITIVE).
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);
// Reads from byteOffset, or from the file's position when it is NULL.
// STATUS_END_OF_FILE when nothing is left to read.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key);
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass);

// ---- Strings and diagnostics -----------------------------------------------

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// With allocate TRUE the buffer comes from pool: release it with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source,
                                      BOOLEAN allocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING unicodeString);

// Formats like printf into the machine's debugger output.
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));

#endif  // _WIN32
