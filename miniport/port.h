// The port side of hvscsi: the adapter and logical-unit extensions that
// ScsiPort keeps for the driver, the target table, tracing, and the routines
// that the entry, SCSI, read/write and arrival files share.
//
// Threads: HvStartIo, ResetBus and HvScsiTimer run serialised by ScsiPort.
// The media layers finish their work in the lower channel's completion DPC
// and hand a request back only through the completion routines of media.h,
// which write the request's status and then RequestDone (release order); the
// port side reads RequestDone (acquire order) before it touches the request.
// DevicePresent is written by the presence notice of the USB function driver
// on its own thread, so it is read and written atomically too.
#pragma once
#include <atomic>

#include "miniport/media.h"
#include "platform/nt/miniport.h"
#include "platform/nt/pool_tag.h"
#include "platform/nt/srb.h"

// Pool tag of every allocation of the driver.
constexpr ULONG kHvPoolTag = poolTag("Wdm ");

constexpr UCHAR kInitiatorId = 7;
constexpr UCHAR kMaxCdbLength = 10;
constexpr ULONG kMaxTransferBytes = 0x10000;  // the media layers' transfer buffers
constexpr ULONG kTimerMicroseconds = 10000;   // completion poll
constexpr ULONG kMaxTargets = 2;
constexpr ULONG kSerialBytes = 20;
constexpr ULONG kBlockBytes = 512;

// Media kinds of the target table.
constexpr ULONG MEDIA_FLASH = 1;
constexpr ULONG MEDIA_CARD = 2;

struct TargetRow {
    ULONG mediaKind;
    ULONG unit;
};
// Target 0 is the internal flash; target 1 the card slot, whose row holds no
// media kind of its own (so no card serial number is ever stored).
inline constexpr TargetRow kTargetTable[kMaxTargets] = {{MEDIA_FLASH, 0}, {0, 0}};

// Device info kinds of the device code's CMD_GET_INFO reply that are kept.
constexpr ULONG kDeviceInfoKinds = 3;

// The 16-byte control record sent with IOCTL_MP3_SET_USER_DATA.
struct USER_DATA_RECORD {
    ULONG HostBusy;
    ULONG FormatStatus;
    ULONG AllowEject;
    ULONG Reserved;
};
static_assert(sizeof(USER_DATA_RECORD) == 16);

struct AdapterExtension {
    UCHAR InitiatorId;
    UCHAR DevicePresent;  // atomic: see Present()/SetPresent()
    UCHAR TargetCount;
    UCHAR MaxCdbLength;
    UCHAR NextRequestOwed;
    LowerChannel* Channel;
    FlashMedia* Flash;
    CardMedia* Card;
    UCHAR MediaReady[kMaxTargets];
    PUCHAR DeviceCodeImage;
    ULONG DeviceCodeSize;
    PSCSI_REQUEST_BLOCK CurrentRequest;
    struct LuExtension* CurrentUnit;
    UCHAR RequestDone;  // atomic: see RequestIsDone()/MarkRequestDone()
    PUCHAR FlashBuffer;
    PUCHAR CardBuffer;
    PDRIVER_OBJECT DriverObject;
    ULONG UnitNumber;
    ULONG DeviceInfo[kDeviceInfoKinds];
    ULONG ChipId;
    UCHAR LogErrorPending;
    UCHAR SerialNumber[kSerialBytes];
    ULONG SerialLength;
    USER_DATA_RECORD UserData;
    // Users of the lower channel and the media objects, two per user; bit 0
    // is set by the USB driver's release notice. The objects are freed when
    // the release came and the last user let go (MediaRelease).
    LONG MediaRefs;
    // Hands the current request between the completion routines (completion
    // DPC) and the bus reset (port side).
    KSPIN_LOCK RequestLock;
    UCHAR OperationStale;     // a bus reset took the request of the operation in flight (RequestLock)
    UCHAR StartDeferred;      // the current request waits until the stale operation ended
    UCHAR RequestHoldsMedia;  // the current request holds a media reference
};

struct LuExtension {
    ULONG GeometryRow;
    ULONG BlockCount;
    ULONG BlockSize;
    ULONG PageSize;
    UCHAR SystemAreaPresent;
    UCHAR MapValid;
    ULONG CardBlockCount;
    ULONG CardBlockSize;
};

inline BOOLEAN Present(const AdapterExtension* ext) {
    return std::atomic_ref<UCHAR>(const_cast<UCHAR&>(ext->DevicePresent)).load(std::memory_order_acquire);
}
inline void SetPresent(AdapterExtension* ext, BOOLEAN present) {
    std::atomic_ref<UCHAR>(ext->DevicePresent).store(present ? 1 : 0, std::memory_order_release);
}
inline BOOLEAN RequestIsDone(AdapterExtension* ext) {
    return std::atomic_ref<UCHAR>(ext->RequestDone).load(std::memory_order_acquire);
}
// Written last by every completion routine: it publishes the request's status.
inline void MarkRequestDone(AdapterExtension* ext) {
    std::atomic_ref<UCHAR>(ext->RequestDone).store(1, std::memory_order_release);
}
inline void ClearRequestDone(AdapterExtension* ext) {
    std::atomic_ref<UCHAR>(ext->RequestDone).store(0, std::memory_order_relaxed);
}

// ---- Life of the media objects ---------------------------------------------------

constexpr LONG kMediaReleased = 1;
constexpr LONG kMediaRef = 2;

// A new user, unless the release notice came: FALSE then.
BOOLEAN MediaAcquire(AdapterExtension* ext);
// One more reference for a holder that already has one (an IRP of its operation).
void MediaReference(AdapterExtension* ext);
// Lets go of a reference; the last one after the release frees the objects.
// Any IRQL up to DISPATCH_LEVEL.
void MediaDereference(AdapterExtension* ext);
// The release notice: the registration's reference goes; later calls do nothing.
void MediaRelease(AdapterExtension* ext);

// Completion routines start with BeginCompletion: it returns the current
// request with RequestLock held, or nullptr (lock released, nothing to do)
// when a bus reset took the request away, so that a late operation never
// writes into a request the port has finished. EndCompletion publishes the
// status (RequestDone) and releases the lock; LeaveCompletion releases it for
// an operation that goes on.
PSCSI_REQUEST_BLOCK BeginCompletion(AdapterExtension* ext, KIRQL* irql);
void EndCompletion(AdapterExtension* ext, KIRQL irql);
void LeaveCompletion(AdapterExtension* ext, KIRQL irql);

// ---- Tracing ----------------------------------------------------------------

constexpr ULONG TRACE_REQUEST = 0x01;
constexpr ULONG TRACE_INIT = 0x02;
constexpr ULONG TRACE_POWER = 0x04;
constexpr ULONG TRACE_ARRIVAL = 0x08;
constexpr ULONG TRACE_ERROR = 0x40;
constexpr ULONG TRACE_ALL = 0xFF;

// The levels that reach the debugger output; none by default.
void HvSetTraceMask(ULONG mask);
ULONG HvTraceMask();
// Prints `format` with the values the two arguments point at (absent ones
// print as 0) when `level` is enabled.
void Trace(ULONG level, const char* format, const ULONG* arg1 = nullptr, const ULONG* arg2 = nullptr);

// ---- Entry points -------------------------------------------------------------

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
ULONG NTAPI HvFindAdapter(PVOID ext, PVOID context, PVOID busInformation, PCHAR argumentString,
                          PPORT_CONFIGURATION_INFORMATION configInfo, PBOOLEAN again);
BOOLEAN NTAPI HvHwInitialize(PVOID ext);
BOOLEAN NTAPI HvStartIo(PVOID ext, PSCSI_REQUEST_BLOCK srb);
BOOLEAN NTAPI ResetBus(PVOID ext, ULONG pathId);
VOID NTAPI HvScsiTimer(PVOID ext);

// ---- Shared by the command handlers -------------------------------------------

BOOLEAN ExecuteScsi(AdapterExtension* ext, PSCSI_REQUEST_BLOCK srb);
void BuildAutoSense(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb, ULONG status);
void SucceedRequest(PSCSI_REQUEST_BLOCK srb);
void RefuseRequest(PSCSI_REQUEST_BLOCK srb);
// The table row of a target id (the card row for ids beyond the table).
const TargetRow& TargetRowOf(UCHAR targetId);
void ClearAllMediaReady(AdapterExtension* ext);

// SCSI commands answered by the driver itself; TRUE when the request has its
// final status, FALSE when a media operation was started.
BOOLEAN ScsiInquiry(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiRequestSense(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiModeSense(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiReadCapacity(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiTestUnitReady(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiStartStopUnit(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN ScsiMediumRemoval(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);

// READ (10) and WRITE (10).
BOOLEAN FlashReadRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN FlashWriteRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN CardReadRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);
BOOLEAN CardWriteRequest(AdapterExtension* ext, LuExtension* unit, PSCSI_REQUEST_BLOCK srb);

// Device arrival and the device-code download.
void ArrivalCheck(AdapterExtension* ext);
BOOLEAN LoadDeviceCode(PUCHAR* image, ULONG* size, ULONG chipId);
BOOLEAN DownloadDeviceCode(LowerChannel* channel, PUCHAR image, ULONG size);
