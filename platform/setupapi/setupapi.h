// SetupAPI's device enumeration: a device information set of one setup class
// (or of all classes), walked by index, with registry properties of each
// device; device removal; and the INF store.
//
// With DIGCF_PRESENT a set holds the devices present now: the disk drives of
// the PC's storage stack (and foreign disk devices tests add); every other
// class has no present device here. Without it a set holds every device
// Windows has a record of: the instances of the Enum tree
// (HKLM\SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance> on the
// NT family, HKLM\Enum\... on Windows 95/98/Me), chosen by their "ClassGUID"
// and by the enumerator.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#include <devguid.h>
#else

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

constexpr DWORD SPDRP_DEVICEDESC = 0x00;            // REG_SZ
constexpr DWORD SPDRP_HARDWAREID = 0x01;            // REG_MULTI_SZ
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;          // REG_SZ
constexpr DWORD SPDRP_CLASSGUID = 0x08;             // REG_SZ
constexpr DWORD SPDRP_DRIVER = 0x09;                // REG_SZ, the driver key below the Class key
constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0D;  // REG_SZ

typedef UINT DI_FUNCTION;
constexpr DI_FUNCTION DIF_REMOVE = 0x05;

constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;

// The INF store: SetupCopyOEMInfA copies an INF into %windir%\inf as
// "oemN.inf" (N the lowest free number) and keeps beside it "oemN.pnf", which
// records the source's file name: an INF of that name is the same INF again.
// Copy styles: SP_COPY_NOOVERWRITE fails with ERROR_FILE_EXISTS when the INF
// is in the store; SP_COPY_REPLACEONLY fails with ERROR_FILE_NOT_FOUND when it
// is not; SP_COPY_NEWER fails with ERROR_FILE_EXISTS when the stored copy has
// a later "DriverVer" (date, then version) than the source.
constexpr DWORD SPOST_NONE = 0, SPOST_PATH = 1, SPOST_URL = 2;
constexpr DWORD SP_COPY_REPLACEONLY = 0x0002;
constexpr DWORD SP_COPY_NEWER = 0x0004;
constexpr DWORD SP_COPY_NOOVERWRITE = 0x0008;
BOOL SetupCopyOEMInfA(LPCSTR SourceInfFileName, LPCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                      DWORD CopyStyle, LPSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                      PDWORD RequiredSize, LPSTR* DestinationInfFileNameComponent);

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// {4D36E967-E325-11CE-BFC1-08002BE10318}
inline constexpr GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The parent window is not used; the emulated system shows no SetupAPI dialogs.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// DIF_REMOVE removes a recorded device: its instance key, its driver key
// below the Class key, and its device key once no instance is left.
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);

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

#endif  // _WIN32
