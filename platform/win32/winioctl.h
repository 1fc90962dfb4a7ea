// Control codes and records of the volume, storage and SCSI controls that the
// system sends to "\\.\X:" handles with DeviceIoControl. Records keep the
// layouts of the 32-bit system: SCSI_PASS_THROUGH is 44 bytes.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#else

#include "platform/win32/windows.h"

typedef std::uint8_t UCHAR;
typedef std::uint16_t USHORT;
typedef std::uint8_t BOOLEAN;

constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0, FILE_READ_ACCESS = 1, FILE_WRITE_ACCESS = 2;
constexpr DWORD FILE_DEVICE_FILE_SYSTEM = 0x09;
constexpr DWORD IOCTL_SCSI_BASE = 0x04;
constexpr DWORD IOCTL_STORAGE_BASE = 0x2D;

constexpr DWORD FSCTL_LOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD FSCTL_UNLOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD FSCTL_DISMOUNT_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = CTL_CODE(IOCTL_STORAGE_BASE, 0x500, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_SCSI_PASS_THROUGH =
    CTL_CODE(IOCTL_SCSI_BASE, 0x401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// IOCTL_STORAGE_QUERY_PROPERTY: a 12-byte query in, a descriptor out.
enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };
struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

enum STORAGE_BUS_TYPE : DWORD { BusTypeUnknown = 0, BusTypeScsi = 1, BusTypeAtapi = 2, BusTypeUsb = 7 };
// The descriptor's texts follow it in the same buffer, NUL-terminated, at the
// given offsets from its start; an offset of 0 means the text is absent.
struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;  // sizeof(STORAGE_DEVICE_DESCRIPTOR)
    DWORD Size;     // the whole descriptor with its texts
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// IOCTL_SCSI_PASS_THROUGH: the header, then sense and data areas in the same
// buffer at the offsets it names (data from the input buffer for a write, into
// the output buffer for a read). DataBufferOffset is pointer-sized on the real
// system; it holds an offset, so 32 bits keep the 32-bit layout here.
struct SCSI_PASS_THROUGH {
    USHORT Length;  // sizeof(SCSI_PASS_THROUGH)
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    ULONG DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
constexpr UCHAR SCSI_IOCTL_DATA_OUT = 0, SCSI_IOCTL_DATA_IN = 1, SCSI_IOCTL_DATA_UNSPECIFIED = 2;

#endif  // _WIN32
