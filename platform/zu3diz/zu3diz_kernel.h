// What the USB function driver offers kernel-mode clients: its device objects
// "\Device\ZQ71u<n>", the internal control codes, the client record and the
// unit query's input. IRP_MJ_WRITE and IRP_MJ_READ (buffer described by the
// IRP's MDL) carry command frames and data to and from the player.
//
// The host is LP64: where the record packs an address into a 32-bit word the
// declaration uses a pointer-sized field.
#pragma once
#include "platform/nt/ntddk.h"

constexpr ULONG kZu3DizDeviceType = 0x22;
constexpr ULONG IOCTL_MP3_SET_USER_DATA_INTERNAL = CTL_CODE(kZu3DizDeviceType, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MP3_REGISTER_CLIENT = CTL_CODE(kZu3DizDeviceType, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MP3_GET_UNIT_INFO = CTL_CODE(kZu3DizDeviceType, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MP3_GET_DEVICE_STATUS_INTERNAL =
    CTL_CODE(kZu3DizDeviceType, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MP3_GET_CHIP_ID_INTERNAL = CTL_CODE(kZu3DizDeviceType, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_MP3_SET_USER_DATA_INTERNAL == 0x222004);
static_assert(IOCTL_MP3_REGISTER_CLIENT == 0x222010);
static_assert(IOCTL_MP3_GET_UNIT_INFO == 0x222014);
static_assert(IOCTL_MP3_GET_DEVICE_STATUS_INTERNAL == 0x22201C);
static_assert(IOCTL_MP3_GET_CHIP_ID_INTERNAL == 0x222020);

// Device status: the player runs its device code.
constexpr ULONG kZu3DizDeviceCodeRunning = 1;
// Presence codes.
constexpr ULONG kZu3DizPresent = 1;
constexpr ULONG kZu3DizAbsent = 0;

typedef VOID ZU3DIZ_RELEASE_ROUTINE(PVOID context);
typedef VOID ZU3DIZ_PRESENCE_ROUTINE(PVOID context, ULONG code);

// Input of IOCTL_MP3_REGISTER_CLIENT.
struct ZU3DIZ_CLIENT_RECORD {
    ZU3DIZ_RELEASE_ROUTINE* Release;
    ZU3DIZ_PRESENCE_ROUTINE* Presence;
    PVOID ReleaseContext;
    PVOID PresenceContext;
    PVOID Flash;
    PVOID Card;
};

// Input of IOCTL_MP3_GET_UNIT_INFO: where the driver stores its device
// record (Windows 98/Me only; left alone elsewhere) and the unit number.
struct ZU3DIZ_UNIT_QUERY {
    PVOID* DeviceRecord;
    ULONG* UnitNumber;
};
constexpr ULONG kZu3DizUnitReplyBytes = 8;
