// The service control manager (advapi32): services kept under
// HKLM\SYSTEM\CurrentControlSet\Services\NAME ("Type", "Start",
// "ErrorControl", "ImagePath", "Group", "DisplayName"), created, started,
// stopped and deleted by handle. Windows 95/98/Me have none: OpenSCManagerA
// fails there with ERROR_CALL_NOT_IMPLEMENTED.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <winsvc.h>
#else

#include "platform/win32/windows.h"

// One opaque handle type serves both the manager from OpenSCManagerA and the services opened or
// created through it; CloseServiceHandle takes either.
struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;

// Filled in by ControlService and QueryServiceStatus.
struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD DELETE = 0x00010000;

// Service type values, stored as the key's "Type" value.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
// Start types, stored as the key's "Start" value.
constexpr DWORD SERVICE_BOOT_START = 0, SERVICE_SYSTEM_START = 1, SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3,
                SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0, SERVICE_ERROR_NORMAL = 1;
// Values of dwCurrentState; services.h lists only SERVICE_STOPPED and SERVICE_RUNNING for a
// service.
constexpr DWORD SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4;
// SERVICE_CONTROL_STOP is the control passed to ControlService; SERVICE_ACCEPT_STOP is the
// dwControlsAccepted bit saying a service takes it.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_INVALID_SERVICE_NAME = 123;  // ERROR_INVALID_NAME

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
// Fails with ERROR_SERVICE_EXISTS when a service of that name is already there.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                         LPCSTR lpPassword);
SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
// A service that is deleted can stay listed as marked for delete (ServiceInfo::markedForDelete);
// calls on it then see ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE hService);
// The display name in characters: ERROR_INSUFFICIENT_BUFFER with the length
// needed (without the NUL) when the buffer is too small.
BOOL GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName, LPDWORD lpcchBuffer);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

#endif  // _WIN32
