// The emulated PC's side of its services (names only the stand-ins have):
// which kernel drivers the machine can load, which services run, and a
// listing for the front end. The services themselves are registry keys under
// HKLM\SYSTEM\CurrentControlSet\Services and persist with the registry; a
// service runs only for the life of the machine.
#pragma once
#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace machine {
class Machine;
}

namespace services {

inline constexpr char kServicesKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// The driver modules the emulated PC can load: the miniport, the USB
// function driver and a filter that does nothing (for tests of filter set-up);
// the filter has no unload routine, so it cannot be stopped once started.
bool isDriverModule(const std::string& name);

// A kernel driver service's image on drive C: its "ImagePath" (relative to
// the Windows folder, "\SystemRoot\..." or a full path), or
// "system32\drivers\NAME.sys" when it has none.
std::string driverImagePath(machine::Machine& m, const std::string& service);
// Whether the service's driver can load: ERROR_SUCCESS, or why not
// (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT).
DWORD checkDriverImage(machine::Machine& m, const std::string& service);

struct ServiceInfo {
    std::string name;
    DWORD type = 0, start = 0, state = 0;  // SERVICE_STOPPED or SERVICE_RUNNING
    std::string imagePath;                 // as the registry holds it; empty when none
    bool markedForDelete = false;
};
std::vector<ServiceInfo> listServices(machine::Machine& m);
bool running(machine::Machine& m, const std::string& service);

}  // namespace services
