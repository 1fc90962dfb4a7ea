// SetupAid, the installer helper: the exports an installation script calls to
// register the drivers' INF files, replace services, install the filter
// driver, and remove earlier players' installations and stale device entries.
// Every export takes ANSI strings and uses the standard Win32 calling
// convention; progress goes to the debugger output only.
#pragma once
#include "platform/win32/windows.h"

#if defined(_WIN32)
#define SETUPAID_API extern "C" __declspec(dllexport)
#else
#define SETUPAID_API extern "C" __attribute__((visibility("default")))
#endif

// INF registration, services and the filter driver.
SETUPAID_API int WINAPI RegisterInf(LPCSTR folder, LPCSTR infName);  // 0, or -1 on any failure
SETUPAID_API int WINAPI UpdateInf(LPCSTR folder, LPCSTR infName);    // 0, or -1 on any failure
SETUPAID_API int WINAPI CheckServiceName(LPCSTR serviceName);        // 1 when a removal failed or was done on 9x
SETUPAID_API DWORD WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath);  // 0 or a Win32 error
SETUPAID_API DWORD WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR driverPath);   // 0 or a Win32 error

// Earlier players.
SETUPAID_API int WINAPI FindLegacyPlayers(WORD* row, LPSTR displayName);  // displayName: 128 bytes
SETUPAID_API int WINAPI RemoveInstalledLegacyPlayer(WORD row, LPCSTR displayName);
SETUPAID_API int WINAPI RemoveLegacyPlayerDrivers();
SETUPAID_API int WINAPI RemoveLegacyPlayerHook();
SETUPAID_API int WINAPI RemoveLegacyPlayerRemnants(WORD row);

// The player's own devices and remnants.
SETUPAID_API int WINAPI RemoveDeviceRegEntries();
SETUPAID_API int WINAPI RemoveDeviceForDeviceType(LPCSTR idPrefix, int type);
SETUPAID_API int WINAPI RemoveVolumeRegEntries();
SETUPAID_API int WINAPI RemovePlayerRemnants();
