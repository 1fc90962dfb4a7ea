// SetupAPI's device enumeration: a device information set of one setup class
// (here the disk drives, what the system's drive locators ask for), walked by
// index, with registry properties of each device.
#pragma once
#include <string>
#include <vector>

#include "platform/win32/guiddef.h"
#include "platform/win32/windows.h"

typedef void* HDEVINFO;

struct SP_DEVINFO_DATA {
    DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), set by the caller
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;
typedef DWORD* PDWORD;
typedef BYTE* PBYTE;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;

constexpr DWORD SPDRP_DEVICEDESC = 0x00;    // REG_SZ
constexpr DWORD SPDRP_HARDWAREID = 0x01;    // REG_MULTI_SZ
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;  // REG_SZ

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// {4D36E967-E325-11CE-BFC1-08002BE10318}
inline constexpr GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The parent window is not used; the emulated system shows no SetupAPI dialogs.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, void* hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

namespace machine {
class Machine;
}
namespace setupapi {

// A present device of the disk-drive class that is no disk of the PC's
// storage stack (a device of some other driver). Tests and labs add them; the
// device information set lists them after the stack's own disks.
struct ForeignDiskDevice {
    std::vector<std::string> hardwareIds;  // empty: the device has none
    std::string deviceDesc;
};
void addForeignDiskDevice(machine::Machine& machine, ForeignDiskDevice device);

}  // namespace setupapi
