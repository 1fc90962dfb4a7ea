// The seam between the two halves of the driver.
//
// The port side (entry and dispatch, SCSI answers and sense data, the
// read/write requests, the lower channel, device arrival) owns the adapter and
// the lower channel. The media side (flash commands and identification, the
// translation layer, the memory card) owns FlashMedia and CardMedia. Each half
// reaches the other only through the routines declared here.
//
// Media operations run one step at a time: the first step is started from
// HvStartIo (through the port side), every later step from the lower channel's
// completion DPC through FlashContinue/CardContinue. An operation always ends
// by calling exactly one of the completion routines below, which set the
// request's status and then RequestDone.
#pragma once
#include "platform/nt/ntddk.h"

// The outcome of every media operation.
enum MediaStatus : ULONG {
    MEDIA_OK = 0,
    MEDIA_STUCK = 2,
    MEDIA_USB_NOT_READY = 4,
    MEDIA_BAD_SECTOR = 6,
    MEDIA_INVALID_COMMAND = 7,
    MEDIA_CHANGED = 8,
    MEDIA_NO_MEDIA = 9,
};

// Purposes of a media query, also the operation codes 1 and 2 of both layers.
constexpr ULONG kQueryReadCapacity = 1;
constexpr ULONG kQueryTestUnitReady = 2;

// Geometry row meaning "flash not identified".
constexpr ULONG kGeometryRowUnknown = 33;

struct AdapterExtension;  // port side
struct LowerChannel;      // port side
struct FlashMedia;        // media side
struct CardMedia;         // media side

// ---- Port side, called by the media layers ----

// Lower transfers of `length` bytes from/into a non-paged buffer. With `wait`
// clear the call returns at once and the completion arrives through the
// completion DPC (FlashContinue, then CardContinue). TRUE when the final or
// immediate status is STATUS_SUCCESS or STATUS_PENDING.
BOOLEAN LowerWrite(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status);
BOOLEAN LowerRead(LowerChannel* channel, PVOID buffer, ULONG length, BOOLEAN wait, NTSTATUS* status);
MediaStatus MapLowerStatus(NTSTATUS status);

// The device code's information values of kinds 0, 1 and 2 (kind 1 is the
// device code version); 0 for any other kind.
ULONG AdapterDeviceInfo(const AdapterExtension* ext, ULONG kind);
// Stores a medium's serial number for the target-table row of media kind
// `mediaKind` (1 flash, 2 card) and unit `unit`; does nothing when no row has
// that kind and unit. At most 20 bytes are kept.
void AdapterStoreSerial(AdapterExtension* ext, ULONG mediaKind, ULONG unit, const UCHAR* serial, ULONG length);

// Completion routines; each sets the current request's status, then RequestDone.
void FlashQueryDone(AdapterExtension* ext, ULONG purpose, MediaStatus status, BOOLEAN idOk, ULONG geometryRow,
                    BOOLEAN changed);
void PowerCheckDone(AdapterExtension* ext, MediaStatus status, BOOLEAN ok);
void FlashMapDone(AdapterExtension* ext, BOOLEAN systemAreaFound, MediaStatus status);
void FlashReadDone(AdapterExtension* ext, MediaStatus status);
void FlashWriteDone(AdapterExtension* ext, MediaStatus status);
void CardQueryDone(AdapterExtension* ext, ULONG purpose, MediaStatus status, BOOLEAN cardOk, ULONG blockCount,
                   BOOLEAN changed);
void CardReadDone(AdapterExtension* ext, MediaStatus status);
void CardWriteDone(AdapterExtension* ext, MediaStatus status);

// ---- Media side, called by the port side and the completion DPC ----

// Allocated from non-paged pool with the tag "Wdm "; nullptr on failure with
// nothing kept. FlashCreate also computes the reserved block count of every
// geometry row from the registry.
FlashMedia* FlashCreate(AdapterExtension* ext, LowerChannel* channel);
void FlashDestroy(FlashMedia* flash);
PUCHAR FlashTransferBuffer(FlashMedia* flash);  // 64 KB
void FlashQuery(FlashMedia* flash, ULONG mediaNumber, ULONG purpose);
void FlashPowerCheck(FlashMedia* flash);
void FlashCapacity(const FlashMedia* flash, ULONG geometryRow, BOOLEAN systemAreaFound, ULONG* blockCount,
                   ULONG* blockSize, ULONG* pageSize);
void FlashMap(FlashMedia* flash, ULONG geometryRow, ULONG mediaNumber);
void FlashRead(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG geometryRow,
               ULONG mediaNumber);
void FlashWrite(FlashMedia* flash, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG geometryRow,
                ULONG mediaNumber);
void FlashContinue(FlashMedia* flash, NTSTATUS status);

CardMedia* CardCreate(AdapterExtension* ext, LowerChannel* channel);
void CardDestroy(CardMedia* card);
PUCHAR CardTransferBuffer(CardMedia* card);  // 64 KB
void CardQuery(CardMedia* card, ULONG slot, ULONG purpose);
void CardRead(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG slot);
void CardWrite(CardMedia* card, PUCHAR buffer, ULONG firstBlock, ULONG blockCount, ULONG slot);
void CardContinue(CardMedia* card, NTSTATUS status);
