// The lower channel: how hvscsi reaches the player through the USB function
// driver's kernel device ("\Device\ZQ71u<n>"). Synchronous control requests,
// read and write requests carrying command frames and data (synchronous, or
// asynchronous with their completion handed to the media layers in the
// completion DPC), a 2-second time-out that cancels what the device never
// answers, and the two notices the USB function driver sends back through the
// client record (presence, release).
//
// Every read/write IRP is on the pending list from the moment it is sent until
// whoever finishes it takes it off. Completion and cancellation may race (the
// time-out DPC, a synchronous wait's time-out, the USB driver completing the
// IRP on its own thread): a small state word per IRP, changed only under the
// list's spin lock, decides which side frees the IRP, so it is freed once and
// never touched after.
#pragma once
#include "miniport/port.h"
#include "platform/zu3diz/zu3diz_kernel.h"

struct LowerChannel {
    PDEVICE_OBJECT TargetDevice;
    KEVENT Event;
    KDPC CompletionDpc;
    IO_STATUS_BLOCK IoStatus;
    PVOID DeviceRecord;  // filled by the USB driver during the unit query (98/Me)
    ULONG UnitNumber;    // filled by the USB driver during the unit query
    KDPC TimeoutDpc;
    KTIMER TimeoutTimer;
    LIST_ENTRY PendingList;
    KSPIN_LOCK PendingLock;
    AdapterExtension* Adapter;
    FlashMedia* Flash;
    CardMedia* Card;
    UCHAR Registered;
};

constexpr ULONG kLowerUnitNames = 256;
// The status of a transfer that moved fewer bytes than asked.
constexpr NTSTATUS kShortTransferStatus = STATUS_DATA_ERROR;
constexpr LONGLONG kLowerTimeout100ns = -20000000;  // 2 seconds, relative
constexpr ULONG kStandbyValue = 9;
constexpr ULONG kStandbyRecordAt = 0xB0;
constexpr ULONG kStandbyNextAt = 8;
constexpr ULONG kStandbyByteMe = 0xAC;
constexpr ULONG kStandbyByte98 = 0xB0;

LowerChannel* LowerCreate(AdapterExtension* ext);
void LowerAttachMedia(LowerChannel* channel, FlashMedia* flash, CardMedia* card);
// Frees the channel and the media objects attached to it. Up to
// DISPATCH_LEVEL; nothing may use them any more (see MediaRelease).
void LowerDestroy(LowerChannel* channel);
// Cancels every read/write IRP still pending; each completes as cancelled.
void LowerCancelPending(LowerChannel* channel);
BOOLEAN LowerOpen(LowerChannel* channel, PDRIVER_OBJECT driverObject, ULONG* unitNumber);

BOOLEAN LowerSetStatus(LowerChannel* channel, const USER_DATA_RECORD* userData, NTSTATUS* status);
BOOLEAN LowerGetDeviceStatus(LowerChannel* channel, ULONG* value, NTSTATUS* status);
BOOLEAN LowerGetChipId(LowerChannel* channel, ULONG* chipId, NTSTATUS* status);
BOOLEAN LowerQueryUnit(LowerChannel* channel, NTSTATUS* status);
BOOLEAN LowerRegisterClient(LowerChannel* channel, PDEVICE_OBJECT device, NTSTATUS* status);
// Registers a record without routines: the USB driver forgets the client.
void LowerWithdrawClient(LowerChannel* channel);

// Called by the USB function driver through the client record, at any IRQL
// up to DISPATCH_LEVEL.
VOID LowerRelease(PVOID context);
VOID LowerPresence(PVOID context, ULONG code);

void QueryDeviceCodeVersions(AdapterExtension* ext);
