// INF registration, replacing a service and the filter driver.
#include <cstring>

#include "installhelper/SetupAid.h"
#include "installhelper/setupaid_internal.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/winsvc.h"

using namespace setupaid;

namespace {

// Filled with a class GUID or a class name to reach the 95/98 class registration keys.
constexpr char kClassFormat[] = "System\\CurrentControlSet\\Services\\Class\\%s";
// The same class as kMsc in RemoveDeviceForDeviceType.
constexpr char kMscClassGuid[] = "{81d0a487-3b19-46c1-a5eb-bac692d4c9c8}";
constexpr char kServiceKeyFormat[] = "SYSTEM\\CurrentControlSet\\Services\\%s";
// The load-order group given to the filter service that InstallFilter creates.
constexpr char kFilterGroup[] = "filter";

// folder and infName are joined with nothing between them, so folder must end with a separator.
// SPOST_PATH records folder as the source. The result is 0 on success and -1 on a null argument, a
// path that is too long or a failed copy.
int copyInf(LPCSTR folder, LPCSTR infName, DWORD style) {
    char path[kPathBytes];
    if (!folder || !infName || !Format(path, sizeof path, "%s%s", folder, infName)) return -1;
    return SetupCopyOEMInfA(path, folder, SPOST_PATH, style, nullptr, 0, nullptr, nullptr) ? 0 : -1;
}

// The system's text for an error, after a line of our own.
void traceError(const char* what, DWORD error) {
    Trace(what);
    char text[kPathBytes] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                       nullptr))
        Trace(text);
}

void traceBanner() {
    Trace("\nHvfilter.sys Simple Installation Aid\n");
    Trace("Sets up and removes the Hvfilter filter driver service\n");
    Trace("------------------------------------------------------\n");
}

// Handles closed on every path.
struct Service {
    SC_HANDLE h = nullptr;
    ~Service() {
        if (h) CloseServiceHandle(h);
    }
};
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// Returns 0 when no service of that name exists or when it was deleted. Returns 1 when it exists
// but could not be opened or deleted. The outcome of the stop request is only traced, and the
// service is deleted whether or not it stopped.
int checkServiceNt(LPCSTR serviceName) {
    Trace("\nOpening Service Manager");
    Service manager{OpenSCManagerA(nullptr, nullptr, GENERIC_READ)};
    if (!manager.h) {
        Trace("\nFailed to open Service Manager\n");
        return 0;
    }
    Trace("\nChecking for existing service");
    char display[kNameBytes];
    // chars starts as the buffer size. GetServiceDisplayNameA may overwrite it.
    DWORD chars = sizeof display;
    // A display name longer than the buffer still means the service exists.
    if (!GetServiceDisplayNameA(manager.h, serviceName, display, &chars) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        Trace("\nService not found\n");
        return 0;
    }
    Trace("\nExisting service name found\n");
    Service service{OpenServiceA(manager.h, serviceName, SERVICE_ALL_ACCESS)};
    if (!service.h) {
        Trace("\nFailed to open a handle to the service");
        return 1;
    }
    Trace("\nOpened service handle OK; stopping service");
    SERVICE_STATUS status{};
    Trace(ControlService(service.h, SERVICE_CONTROL_STOP, &status) ? "\nService stopped" : "\nFailed to stop service");
    if (DeleteService(service.h)) {
        Trace("\nService deleted\n");
        return 0;
    }
    Trace("\nFailed to delete service\n");
    return 1;
}

// Deletes the mass-storage class key and then the key named by its "Class" value. Returns 0 only
// when the class key is missing, and 1 otherwise, even if the deletions fail.
int checkService9x() {
    Trace("\nChecking for service\n");
    char classKey[kPathBytes];
    Format(classKey, sizeof classKey, kClassFormat, kMscClassGuid);
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_ALL_ACCESS, &key.h) != ERROR_SUCCESS) return 0;
    Trace("Service class found\n");
    char className[kNameBytes];
    // A class name that is no plain key name would point the deletion elsewhere.
    const bool named = ReadString(key.h, "Class", className, sizeof className) && IsPlainName(className);
    // The class key is closed before it is deleted by its full path.
    RegCloseKey(key.h);
    key.h = nullptr;
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, classKey) == ERROR_SUCCESS) Trace("Service class deleted\n");
    char nameKey[kPathBytes];
    if (named && Format(nameKey, sizeof nameKey, kClassFormat, className) &&
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, nameKey) == ERROR_SUCCESS)
        Trace("Service deleted\n");
    return 1;
}

}  // namespace

// Copies the INF only when no copy of it is already present.
int WINAPI RegisterInf(LPCSTR folder, LPCSTR infName) { return copyInf(folder, infName, SP_COPY_NOOVERWRITE); }

int WINAPI UpdateInf(LPCSTR folder, LPCSTR infName) {
    // Replaces only an INF that is already present, and only with a newer one.
    return copyInf(folder, infName, SP_COPY_REPLACEONLY | SP_COPY_NEWER);
}

// Off NT the service name is ignored and the class registration is checked instead. On NT a null
// name returns 0.
int WINAPI CheckServiceName(LPCSTR serviceName) {
    if (!IsWindowsNT()) return checkService9x();
    if (!serviceName) return 0;
    return checkServiceNt(serviceName);
}

DWORD WINAPI InstallFilter(LPCSTR serviceName, LPCSTR driverPath) {
    traceBanner();
    char keyPath[kPathBytes], driver[kPathBytes];
    // The driver path is only copied to check its length. A null argument or a path that is too
    // long returns ERROR_FILENAME_EXCED_RANGE before the service manager is opened.
    if (!serviceName || !driverPath || !Format(keyPath, sizeof keyPath, kServiceKeyFormat, serviceName) ||
        !Format(driver, sizeof driver, "%s", driverPath)) {
        traceError("Hvfilter could not be installed.\n", ERROR_FILENAME_EXCED_RANGE);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    Service manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (!manager.h) {
        const DWORD e = GetLastError();
        traceError("The Service Control Manager could not be opened.\n", e);
        return e;
    }
    // Registers a boot-start file-system driver whose display name is the same as its service
    // name.
    Service service{CreateServiceA(manager.h, serviceName, serviceName, SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                   SERVICE_BOOT_START, SERVICE_ERROR_NORMAL, driver, kFilterGroup, nullptr, nullptr,
                                   nullptr, nullptr)};
    // A service that already exists is opened and set up again instead of being treated as a
    // failure.
    if (!service.h && GetLastError() == ERROR_SERVICE_EXISTS)
        service.h = OpenServiceA(manager.h, serviceName, SERVICE_ALL_ACCESS);
    if (!service.h) {
        const DWORD e = GetLastError();
        traceError("Hvfilter could not be installed.\n", e);
        return e;
    }
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key.h) != ERROR_SUCCESS) {
        Trace("Key could not be opened for driver.\n");
        // From here on, every failure deletes the service and returns 0, so a caller cannot tell
        // these failures apart from success by the result.
        DeleteService(service.h);
        return 0;
    }
    // Without an image path the system loads the driver from its default place.
    if (RegDeleteValueA(key.h, "ImagePath") != ERROR_SUCCESS) {
        Trace("Could not delete ImagePath key\n");
        DeleteService(service.h);
        return 0;
    }
    // The service is started at once. If it does not start, it is deleted.
    if (!StartServiceA(service.h, 0, nullptr)) {
        DeleteService(service.h);
        return 0;
    }
    Trace("Driver successfully installed.\n\n");
    Trace("For the driver to take effect, the system must now be restarted.\n");
    Trace("Please restart the system after closing all applications and saving all data\n");
    return 0;
}

DWORD WINAPI RemoveFilter(LPCSTR serviceName, LPCSTR driverPath) {
    traceBanner();
    char driver[kPathBytes];
    if (!serviceName || !driverPath || !Format(driver, sizeof driver, "%s", driverPath)) {
        traceError("Hvfilter could not be installed.\n", ERROR_FILENAME_EXCED_RANGE);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    Service manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (!manager.h) {
        const DWORD e = GetLastError();
        traceError("The Service Control Manager could not be opened.\n", e);
        return e;
    }
    // Once the service is open, the result is 0 whether or not DeleteService succeeds.
    Service service{OpenServiceA(manager.h, serviceName, SERVICE_ALL_ACCESS)};
    if (!service.h) {
        const DWORD e = GetLastError();
        traceError("Hvfilter could not be installed.\n", e);
        return e;
    }
    DeleteService(service.h);
    return 0;
}
