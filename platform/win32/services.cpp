// The service control manager of the emulated PC over its registry.
#include "platform/win32/services.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/machine/machine.h"
#include "platform/win32/module_files.h"
#include "platform/win32/winsvc.h"

using machine::Machine;

namespace {

// The longest name validName accepts, 256 characters included.
constexpr std::size_t kMaxServiceName = 256;
constexpr DWORD kWriteAccess =
    SC_MANAGER_CREATE_SERVICE | 0x00010000 | 0x00040000 | 0x00080000;             // + DELETE, WRITE_DAC, WRITE_OWNER
// Rights on a service that OpenServiceA grants only to an administrator.
constexpr DWORD kServiceChange = SERVICE_START | SERVICE_STOP | 0x0002 | DELETE;  // SERVICE_CHANGE_CONFIG

// Service names are compared only through this, so "HvScsi" and "HVSCSI" are one service.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The service manager exists only on the NT family; elsewhere OpenSCManagerA fails with
// ERROR_CALL_NOT_IMPLEMENTED.
bool isNt(const Machine& m) { return machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT; }

// Which services run and which wait to go; services marked for deletion in
// an earlier run of the PC go when it starts, as at boot.
struct ServiceState {
    // Deletes each service key whose DeleteFlag is a four-byte DWORD with low byte 1, so a service
    // deleted while running is gone when this state is next made; running starts empty, so no
    // service runs at first.
    explicit ServiceState(Machine& m) {
        auto& reg = m.registry();
        for (const std::string& name : reg.subkeys(services::kServicesKey)) {
            const std::string key = std::string(services::kServicesKey) + "\\" + name;
            auto flag = reg.value(key, "DeleteFlag");
            if (flag && flag->type == machine::kRegDword && flag->data.size() == 4 && flag->data[0] == 1)
                reg.deleteKey(key);
        }
    }
    // Guards running only; registry reads and writes happen outside it.
    std::mutex lock;
    std::set<std::string> running;  // upper-cased names
};

ServiceState& state(Machine& m) { return m.part<ServiceState>(); }

// access holds the rights granted at open, GENERIC_WRITE already expanded; CreateServiceA checks
// SC_MANAGER_CREATE_SERVICE in it.
struct ManagerObject : machine::KObject {
    DWORD access = 0;
};
// For an opened service, name is the registry key's own spelling; for a created one, the caller's
// spelling, which is also the key created. access is kept as asked.
struct ServiceObject : machine::KObject {
    std::string name;  // as stored
    DWORD access = 0;
};

// Null for an unknown handle or one of another kind, so a service handle passed as a manager fails
// with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> lookup(Machine& m, void* h) {
    std::unique_lock lk(m.clock().kernelLock());
    return std::dynamic_pointer_cast<T>(m.object(h));
}

SC_HANDLE addHandle(Machine& m, std::shared_ptr<machine::KObject> o) {
    std::unique_lock lk(m.clock().kernelLock());
    return static_cast<SC_HANDLE>(m.addHandle(std::move(o)));
}

std::string keyOf(const std::string& name) { return std::string(services::kServicesKey) + "\\" + name; }

// Rejects null, empty, over 256 characters, or containing a slash or backslash, since the name
// becomes one subkey under kServicesKey.
bool validName(LPCSTR name) {
    if (!name || !*name) return false;
    const std::size_t n = std::strlen(name);
    return n <= kMaxServiceName && std::strpbrk(name, "\\/") == nullptr;
}

// The stored name of an existing service, or empty.
std::string storedName(Machine& m, const std::string& name) {
    // Only a key with a Type value counts, so a key of settings under Services is no service.
    for (const std::string& s : m.registry().subkeys(services::kServicesKey))
        if (upper(s) == upper(name) && m.registry().value(keyOf(s), "Type")) return s;
    return {};
}

// As at start, a four-byte DeleteFlag with low byte 1 marks the service; the value's type is not
// checked.
bool marked(Machine& m, const std::string& name) {
    auto flag = m.registry().value(keyOf(name), "DeleteFlag");
    return flag && flag->data.size() == 4 && flag->data[0] == 1;
}

std::optional<DWORD> dword(Machine& m, const std::string& name, const char* value) {
    auto v = m.registry().value(keyOf(name), value);
    if (!v || v->data.size() != 4) return std::nullopt;
    // Little-endian: bytes 03 00 00 00 give 3; the top byte is widened to DWORD before its shift
    // of 24.
    return DWORD(v->data[0] | v->data[1] << 8 | v->data[2] << 16 | DWORD(v->data[3]) << 24);
}

// Trailing NULs are dropped, so the "x.sys\0" CreateServiceA stores reads back as "x.sys"; a
// missing value gives empty.
std::string text(Machine& m, const std::string& name, const char* value) {
    auto v = m.registry().value(keyOf(name), value);
    if (!v) return {};
    std::string s(v->data.begin(), v->data.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

SC_HANDLE failHandle(DWORD e) {
    SetLastError(e);
    return nullptr;
}

}  // namespace

namespace services {

// The three built-in driver modules, compared without regard to case.
bool isDriverModule(const std::string& name) {
    const std::string n = upper(name);
    return n == "HVSCSI" || n == "ZU3DIZ" || n == "HVFILTER";
}

std::string driverImagePath(Machine& m, const std::string& service) {
    std::string image = text(m, service, "ImagePath");
    const std::string windows = win32::windowsDirectory(m);
    // No ImagePath: service "hvscsi" with Windows folder "C:\WINDOWS" gives
    // "C:\WINDOWS\system32\drivers\hvscsi.sys".
    if (image.empty()) return windows + "\\system32\\drivers\\" + service + ".sys";
    const std::string systemRoot = "\\SystemRoot\\";
    // "\SystemRoot\System32\drivers\x.sys", prefix matched in any case, gives
    // "C:\WINDOWS\System32\drivers\x.sys".
    if (upper(image).rfind(upper(systemRoot), 0) == 0) return windows + "\\" + image.substr(systemRoot.size());
    if (image.size() > 4 && image.rfind("\\??\\", 0) == 0) image = image.substr(4);
    if (image.size() >= 2 && image[1] == ':') return image;
    return windows + "\\" + image;
}

// Returns 0 when the image's marker names one of the three drivers; a missing folder reads as a
// missing file, and a marker such as "WNASPI32.DLL" gives ERROR_BAD_EXE_FORMAT.
DWORD checkDriverImage(Machine& m, const std::string& service) {
    const std::string name = storedName(m, service);
    if (name.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::string module;
    DWORD e = win32::readModuleFile(driverImagePath(m, name), &module);
    if (e == ERROR_PATH_NOT_FOUND) e = ERROR_FILE_NOT_FOUND;
    if (!e && !isDriverModule(module)) e = ERROR_BAD_EXE_FORMAT;
    return e;
}

// Lists every key with a Type value; a missing Start reads as demand start, and each service's
// state is read under the state lock in turn.
std::vector<ServiceInfo> listServices(Machine& m) {
    std::vector<ServiceInfo> out;
    auto& st = state(m);
    for (const std::string& name : m.registry().subkeys(kServicesKey)) {
        auto type = dword(m, name, "Type");
        if (!type) continue;  // a key of settings, not a service
        ServiceInfo info;
        info.name = name;
        info.type = *type;
        info.start = dword(m, name, "Start").value_or(SERVICE_DEMAND_START);
        {
            std::lock_guard g(st.lock);
            info.state = st.running.count(upper(name)) ? SERVICE_RUNNING : SERVICE_STOPPED;
        }
        info.imagePath = text(m, name, "ImagePath");
        info.markedForDelete = marked(m, name);
        out.push_back(info);
    }
    return out;
}

bool running(Machine& m, const std::string& service) {
    auto& st = state(m);
    std::lock_guard g(st.lock);
    return st.running.count(upper(service)) != 0;
}

}  // namespace services

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR, DWORD dwDesiredAccess) {
    Machine& m = Machine::current();
    if (!isNt(m)) return failHandle(ERROR_CALL_NOT_IMPLEMENTED);
    // Any non-empty machine name fails; a null or empty one means this machine.
    if (lpMachineName && *lpMachineName) return failHandle(1722);  // RPC_S_SERVER_UNAVAILABLE: no network here
    // GENERIC_WRITE is expanded before the check, so asking for it alone already needs an
    // administrator.
    const DWORD access = dwDesiredAccess & GENERIC_WRITE ? dwDesiredAccess | kWriteAccess : dwDesiredAccess;
    if ((access & kWriteAccess) && !m.administrator()) return failHandle(ERROR_ACCESS_DENIED);
    // Called for its effect on the machine's ServiceState before any handle is given out.
    state(m);
    auto o = std::make_shared<ManagerObject>();
    o->access = access;
    SetLastError(ERROR_SUCCESS);
    return addHandle(m, o);
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR, LPCSTR, LPCSTR) {
    Machine& m = Machine::current();
    auto manager = lookup<ManagerObject>(m, hSCManager);
    if (!manager) return failHandle(ERROR_INVALID_HANDLE);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return failHandle(ERROR_ACCESS_DENIED);
    if (!validName(lpServiceName)) return failHandle(ERROR_INVALID_NAME);
    // Start types range up to SERVICE_DISABLED; a tag pointer needs a load order group, and the
    // tag is always set to 0.
    if (!lpBinaryPathName || !*lpBinaryPathName || std::strlen(lpBinaryPathName) >= 32768 ||
        dwStartType > SERVICE_DISABLED || (lpdwTagId && !lpLoadOrderGroup))
        return failHandle(ERROR_INVALID_PARAMETER);
    // Only kernel drivers, file system drivers and own-process services can be created.
    if (dwServiceType != SERVICE_KERNEL_DRIVER && dwServiceType != SERVICE_FILE_SYSTEM_DRIVER &&
        dwServiceType != SERVICE_WIN32_OWN_PROCESS)
        return failHandle(ERROR_INVALID_PARAMETER);
    // An existing name in any case blocks creation; if that service waits for deletion, the error
    // says so.
    if (const std::string existing = storedName(m, lpServiceName); !existing.empty())
        return failHandle(marked(m, existing) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    const std::string key = keyOf(lpServiceName);
    auto& reg = m.registry();
    reg.setDword(key, "Type", dwServiceType);
    reg.setDword(key, "Start", dwStartType);
    reg.setDword(key, "ErrorControl", dwErrorControl);
    // ImagePath is stored as an expandable string, its bytes followed by one NUL.
    reg.setValue(key, "ImagePath", {machine::kRegExpandSz, [&] {
                                        std::vector<std::uint8_t> d(lpBinaryPathName,
                                                                    lpBinaryPathName + std::strlen(lpBinaryPathName));
                                        d.push_back(0);
                                        return d;
                                    }()});
    if (lpLoadOrderGroup && *lpLoadOrderGroup) reg.setString(key, "Group", lpLoadOrderGroup);
    // A missing or empty display name falls back to the service name.
    reg.setString(key, "DisplayName", lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName);
    if (lpdwTagId) *lpdwTagId = 0;
    auto o = std::make_shared<ServiceObject>();
    o->name = lpServiceName;
    o->access = dwDesiredAccess;
    SetLastError(ERROR_SUCCESS);
    return addHandle(m, o);
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    Machine& m = Machine::current();
    if (!lookup<ManagerObject>(m, hSCManager)) return failHandle(ERROR_INVALID_HANDLE);
    if (!validName(lpServiceName)) return failHandle(ERROR_INVALID_NAME);
    // The handle keeps the registry's spelling, which later calls use as the key.
    const std::string name = storedName(m, lpServiceName);
    if (name.empty()) return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    if ((dwDesiredAccess & kServiceChange) && !m.administrator()) return failHandle(ERROR_ACCESS_DENIED);
    auto o = std::make_shared<ServiceObject>();
    o->name = name;
    o->access = dwDesiredAccess;
    SetLastError(ERROR_SUCCESS);
    return addHandle(m, o);
}

BOOL StartServiceA(SC_HANDLE hService, DWORD, LPCSTR*) {
    Machine& m = Machine::current();
    auto service = lookup<ServiceObject>(m, hService);
    if (!service) return fail(ERROR_INVALID_HANDLE);
    // Checks run in order: right to start, existence, deletion mark, disabled start type, already
    // running.
    if (!(service->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
    if (storedName(m, service->name).empty()) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (marked(m, service->name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (dword(m, service->name, "Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return fail(ERROR_SERVICE_DISABLED);
    auto& st = state(m);
    {
        std::lock_guard g(st.lock);
        if (st.running.count(upper(service->name))) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // A missing Type reads as 0, which is no driver and so fails below.
    const DWORD type = dword(m, service->name, "Type").value_or(0);
    if (type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER) {
        if (DWORD e = services::checkDriverImage(m, service->name)) return fail(e);
    } else {
        return fail(ERROR_FILE_NOT_FOUND);  // the emulated PC runs no service programs
    }
    // Starting a driver only records it as running, upper-cased; nothing else changes.
    std::lock_guard g(st.lock);
    st.running.insert(upper(service->name));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    Machine& m = Machine::current();
    auto service = lookup<ServiceObject>(m, hService);
    if (!service) return fail(ERROR_INVALID_HANDLE);
    // Only stop is accepted, and it is checked before the handle's rights.
    if (dwControl != SERVICE_CONTROL_STOP) return fail(ERROR_INVALID_SERVICE_CONTROL);
    if (!(service->access & SERVICE_STOP)) return fail(ERROR_ACCESS_DENIED);
    auto& st = state(m);
    // The filter driver has no unload routine: once loaded it stays until the PC restarts.
    std::string module;
    // The filter's marker is read through the image path, so a stopped filter goes on to fail with
    // ERROR_SERVICE_NOT_ACTIVE instead.
    if (services::running(m, service->name) &&
        win32::readModuleFile(services::driverImagePath(m, service->name), &module) == ERROR_SUCCESS &&
        upper(module) == "HVFILTER")
        return fail(ERROR_INVALID_SERVICE_CONTROL);
    bool wasRunning;
    {
        std::lock_guard g(st.lock);
        wasRunning = st.running.erase(upper(service->name)) != 0;
    }
    // The status is filled before the not-running check, so a caller gets it even when the call
    // fails.
    if (lpServiceStatus) {
        *lpServiceStatus = SERVICE_STATUS{};
        lpServiceStatus->dwServiceType = dword(m, service->name, "Type").value_or(0);
        lpServiceStatus->dwCurrentState = SERVICE_STOPPED;
    }
    if (!wasRunning) return fail(ERROR_SERVICE_NOT_ACTIVE);
    // A service marked for deletion goes once it has stopped.
    if (marked(m, service->name)) m.registry().deleteKey(keyOf(service->name));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
    Machine& m = Machine::current();
    auto service = lookup<ServiceObject>(m, hService);
    if (!service) return fail(ERROR_INVALID_HANDLE);
    if (!(service->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
    if (storedName(m, service->name).empty()) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (marked(m, service->name)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // A running service only gets its flag, and goes when ControlService stops it or when the
    // state is next made; a stopped one loses its key at once. Later calls on this handle then
    // find no service.
    if (services::running(m, service->name)) {
        m.registry().setDword(keyOf(service->name), "DeleteFlag", 1);
    } else {
        m.registry().deleteKey(keyOf(service->name));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetServiceDisplayNameA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPSTR lpDisplayName, LPDWORD lpcchBuffer) {
    Machine& m = Machine::current();
    if (!lookup<ManagerObject>(m, hSCManager)) return fail(ERROR_INVALID_HANDLE);
    if (!lpcchBuffer) return fail(ERROR_INVALID_PARAMETER);
    if (!validName(lpServiceName)) return fail(ERROR_INVALID_NAME);
    const std::string name = storedName(m, lpServiceName);
    if (name.empty()) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::string display = text(m, name, "DisplayName");
    if (display.empty()) display = name;
    // Sizes count characters without the NUL: a six-character name needs *lpcchBuffer of 7 or
    // more; with 6 it returns FALSE and sets 6.
    if (!lpDisplayName || *lpcchBuffer <= display.size()) {
        *lpcchBuffer = static_cast<DWORD>(display.size());
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpDisplayName, display.c_str(), display.size() + 1);
    *lpcchBuffer = static_cast<DWORD>(display.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    Machine& m = Machine::current();
    auto service = lookup<ServiceObject>(m, hService);
    if (!service) return fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
    *lpServiceStatus = SERVICE_STATUS{};
    // A deleted service's handle still answers, with type 0 and stopped.
    lpServiceStatus->dwServiceType = dword(m, service->name, "Type").value_or(0);
    const bool run = services::running(m, service->name);
    lpServiceStatus->dwCurrentState = run ? SERVICE_RUNNING : SERVICE_STOPPED;
    // Only a running service reports that it accepts a stop.
    lpServiceStatus->dwControlsAccepted = run ? SERVICE_ACCEPT_STOP : 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    auto o = m.object(hSCObject);
    // Only manager and service handles are accepted; closing one neither stops a service nor
    // removes a deletion mark.
    if (!std::dynamic_pointer_cast<ManagerObject>(o) && !std::dynamic_pointer_cast<ServiceObject>(o))
        return fail(ERROR_INVALID_HANDLE);
    m.closeHandle(hSCObject);
    return TRUE;
}
