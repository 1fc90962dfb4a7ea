// The SCSI request block that the port hands to a miniport, with its
// function, status and flag codes. Our own declarations of what the system's
// miniport uses, LP64-safe.
#pragma once

#ifdef _WIN32
// The real headers need the kernel's first.
// clang-format off
#include "platform/nt/ntddk.h"
#include <srb.h>
#include <scsi.h>
// clang-format on
#else

#include "platform/nt/ntddk.h"

constexpr UCHAR SCSI_MAXIMUM_TARGETS = 8;
constexpr UCHAR SCSI_MAXIMUM_LOGICAL_UNITS = 8;
constexpr UCHAR SCSI_MAXIMUM_BUSES = 8;

struct SCSI_REQUEST_BLOCK;
typedef SCSI_REQUEST_BLOCK* PSCSI_REQUEST_BLOCK;

// Windows 98 and Me keep their port's own request packet in the word after
// the standard fields; the emulated port puts it there (platform/nt/srb_9x.h).
struct SCSI_9X_REQUEST_PACKET;

struct SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    PSCSI_REQUEST_BLOCK NextSrb;  // the request an abort is about
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG InternalStatus;
    UCHAR Cdb[16];
    SCSI_9X_REQUEST_PACKET* PortRequest9x;  // NULL on the NT family
};

// Functions.
constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
constexpr UCHAR SRB_FUNCTION_CLAIM_DEVICE = 0x01;
constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
constexpr UCHAR SRB_FUNCTION_RECEIVE_EVENT = 0x03;
constexpr UCHAR SRB_FUNCTION_RELEASE_QUEUE = 0x04;
constexpr UCHAR SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr UCHAR SRB_FUNCTION_RELEASE_RECOVERY = 0x11;
constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
constexpr UCHAR SRB_FUNCTION_RESET_DEVICE = 0x13;
constexpr UCHAR SRB_FUNCTION_TERMINATE_IO = 0x14;
constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;

// Status.
constexpr UCHAR SRB_STATUS_PENDING = 0x00;
constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
constexpr UCHAR SRB_STATUS_ABORT_FAILED = 0x03;
constexpr UCHAR SRB_STATUS_ERROR = 0x04;
constexpr UCHAR SRB_STATUS_BUSY = 0x05;
constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr UCHAR SRB_STATUS_INVALID_PATH_ID = 0x07;
constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
constexpr UCHAR SRB_STATUS_SELECTION_TIMEOUT = 0x0A;
constexpr UCHAR SRB_STATUS_COMMAND_TIMEOUT = 0x0B;
constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
constexpr UCHAR SRB_STATUS_PARITY_ERROR = 0x0F;
constexpr UCHAR SRB_STATUS_REQUEST_SENSE_FAILED = 0x10;
constexpr UCHAR SRB_STATUS_NO_HBA = 0x11;
constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x20;
constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
constexpr UCHAR SRB_STATUS_BAD_FUNCTION = 0x22;
constexpr UCHAR SRB_STATUS_QUEUE_FROZEN = 0x40;
constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
constexpr UCHAR SRB_STATUS(UCHAR status) {
    return status & UCHAR(~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN));
}

// Flags.
constexpr ULONG SRB_FLAGS_QUEUE_ACTION_ENABLE = 0x00000002;
constexpr ULONG SRB_FLAGS_DISABLE_DISCONNECT = 0x00000004;
constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x00000008;
constexpr ULONG SRB_FLAGS_DISABLE_AUTOSENSE = 0x00000020;
constexpr ULONG SRB_FLAGS_DATA_IN = 0x00000040;
constexpr ULONG SRB_FLAGS_DATA_OUT = 0x00000080;
constexpr ULONG SRB_FLAGS_NO_DATA_TRANSFER = 0x00000000;
constexpr ULONG SRB_FLAGS_NO_QUEUE_FREEZE = 0x00000100;

// SCSI status bytes.
constexpr UCHAR SCSISTAT_GOOD = 0x00;
constexpr UCHAR SCSISTAT_CHECK_CONDITION = 0x02;
constexpr UCHAR SCSISTAT_BUSY = 0x08;

#endif  // _WIN32
