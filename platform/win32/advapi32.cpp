// Registry functions over the machine's registry tree. A key handle records
// the full path of the key it opened.
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

using machine::Machine;

namespace {

// The four predefined root handles map to their names. Any other value gives null, and the caller
// then looks it up as an opened key handle.
const char* rootName(HKEY h) {
    switch (reinterpret_cast<std::uintptr_t>(h)) {
        case 0x80000000: return "HKEY_CLASSES_ROOT";
        case 0x80000001: return "HKEY_CURRENT_USER";
        case 0x80000002: return "HKEY_LOCAL_MACHINE";
        case 0x80000003: return "HKEY_USERS";
        default: return nullptr;
    }
}

// The full path of an open key or a root key; empty when the handle is bad.
std::string keyPath(Machine& m, HKEY h) {
    // A root key is answered without taking the kernel lock. A handle to an object that is not a
    // registry key fails the cast and gives the empty path, which callers treat as a bad handle.
    if (const char* root = rootName(h)) return root;
    std::unique_lock lk(m.clock().kernelLock());
    auto key = std::dynamic_pointer_cast<machine::RegistryKeyObject>(m.object(h));
    return key ? key->path : std::string();
}

// A null or empty subkey gives the base itself. Backslashes are stripped from both ends and inner
// ones are kept. Example: "HKEY_CURRENT_USER" with "\\Software\\App\\" gives
// "HKEY_CURRENT_USER\\Software\\App". A subkey made only of backslashes also gives the base.
std::string join(const std::string& base, LPCSTR sub) {
    if (!sub || !*sub) return base;
    std::string s = sub;
    while (!s.empty() && s.front() == '\\') s.erase(s.begin());
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s.empty() ? base : base + "\\" + s;
}

// The NT family refuses a subkey name that starts with a backslash; 9x took it
// as a path from the key.
bool refusedSubkey(Machine& m, LPCSTR sub) {
    // A null subkey is never refused.
    return sub && sub[0] == '\\' && machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT;
}

// Each call makes a new handle object, even for a path that is already open, so two opens of one
// key need two RegCloseKey calls.
HKEY openHandle(Machine& m, const std::string& path) {
    auto obj = std::make_shared<machine::RegistryKeyObject>();
    obj->path = path;
    std::unique_lock lk(m.clock().kernelLock());
    return static_cast<HKEY>(m.addHandle(obj));
}

}  // namespace

// The options and access mask are ignored. The checks run in this order: handle and output
// pointer, then the subkey form, then whether the key exists. On any failure *phkResult is left
// unchanged.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    Machine& m = Machine::current();
    const std::string base = keyPath(m, hKey);
    if (base.empty() || !phkResult) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (refusedSubkey(m, lpSubKey)) return static_cast<LONG>(ERROR_BAD_PATHNAME);
    const std::string path = join(base, lpSubKey);
    if (!m.registry().keyExists(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    *phkResult = openHandle(m, path);
    return ERROR_SUCCESS;
}

// A failed createKey gives ERROR_INVALID_PARAMETER. An empty subkey opens a new handle to the base
// key.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    Machine& m = Machine::current();
    const std::string base = keyPath(m, hKey);
    if (base.empty() || !phkResult) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (refusedSubkey(m, lpSubKey)) return static_cast<LONG>(ERROR_BAD_PATHNAME);
    const std::string path = join(base, lpSubKey);
    const bool existed = m.registry().keyExists(path);
    if (!existed && !m.registry().createKey(path)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (lpdwDisposition) *lpdwDisposition = existed ? 2 : 1;  // REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY
    *phkResult = openHandle(m, path);
    return ERROR_SUCCESS;
}

// A null value name reads the value named "". Without a data buffer, only the type and size are
// reported.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    Machine& m = Machine::current();
    const std::string path = keyPath(m, hKey);
    if (path.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    auto value = m.registry().value(path, lpValueName ? lpValueName : "");
    if (!value) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (lpType) *lpType = value->type;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (!lpcbData) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // A buffer that is too small gets nothing; only the needed size is written back. Example: a
    // 12-byte value with *lpcbData = 8 gives *lpcbData = 12 and ERROR_MORE_DATA.
    if (*lpcbData < size) {
        *lpcbData = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (size) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    Machine& m = Machine::current();
    const std::string path = keyPath(m, hKey);
    if (path.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    machine::RegValue v;
    v.type = dwType;
    // Null data or a zero length stores an empty value of the given type.
    if (lpData && cbData) v.data.assign(lpData, lpData + cbData);
    if (!m.registry().setValue(path, lpValueName ? lpValueName : "", std::move(v)))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    // A root key has no handle to close and always succeeds. A handle that is not a registry key
    // is left open and reported as invalid.
    if (rootName(hKey)) return ERROR_SUCCESS;
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    auto key = std::dynamic_pointer_cast<machine::RegistryKeyObject>(m.object(hKey));
    if (!key) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    m.closeHandle(hKey);
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                   LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
    Machine& m = Machine::current();
    const std::string path = keyPath(m, hKey);
    if (path.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (!lpName || !lpcchName) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    // The subkey list is read again on each call, so dwIndex counts into the key's current
    // subkeys.
    const auto names = m.registry().subkeys(path);
    if (dwIndex >= names.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    const std::string& name = names[dwIndex];
    // *lpcchName counts the terminating zero on input but not on output. Example: "Fonts" needs 6;
    // with 5, ERROR_MORE_DATA is returned and nothing is copied.
    if (name.size() + 1 > *lpcchName) return static_cast<LONG>(ERROR_MORE_DATA);
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    // No class or last write time is kept. The class comes back empty and the time as zero.
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                   LPBYTE lpData, LPDWORD lpcbData) {
    Machine& m = Machine::current();
    const std::string path = keyPath(m, hKey);
    if (path.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // A data buffer without a size pointer is refused before anything is looked up.
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const auto names = m.registry().valueNames(path);
    if (dwIndex >= names.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    const std::string& name = names[dwIndex];
    auto value = m.registry().value(path, name);
    if (!value) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);  // removed meanwhile
    // A name that does not fit is reported before the data is touched.
    if (name.size() + 1 > *lpcchValueName) return static_cast<LONG>(ERROR_MORE_DATA);
    std::memcpy(lpValueName, name.c_str(), name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(name.size());
    if (lpType) *lpType = value->type;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (!lpData) {
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Data that does not fit: the buffer gets the part that fits, which the
    // caller must not rely on, and the caller learns the size.
    if (*lpcbData < size) {
        std::memcpy(lpData, value->data.data(), *lpcbData);
        *lpcbData = size;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (size) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    Machine& m = Machine::current();
    const std::string base = keyPath(m, hKey);
    if (base.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // Deleting the open key itself (no subkey named) is refused, as Windows refuses it.
    if (!lpSubKey || !*lpSubKey) return static_cast<LONG>(ERROR_BADKEY);
    if (refusedSubkey(m, lpSubKey)) return static_cast<LONG>(ERROR_BAD_PATHNAME);
    const std::string path = join(base, lpSubKey);
    if (path == base || !m.registry().keyExists(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const bool nt = machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT;
    // On the NT family a key that still has subkeys is refused. On other platforms the request
    // goes to deleteKey even when subkeys exist.
    if (nt && !m.registry().subkeys(path).empty()) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    if (!m.registry().deleteKey(path)) return static_cast<LONG>(ERROR_ACCESS_DENIED);  // a root key
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    Machine& m = Machine::current();
    const std::string path = keyPath(m, hKey);
    if (path.empty()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // A null name deletes the value named "".
    if (!m.registry().deleteValue(path, lpValueName ? lpValueName : "")) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    return ERROR_SUCCESS;
}

// The registry is written back whole when the PC shuts down; a flush has
// nothing left to do but check its handle.
LONG RegFlushKey(HKEY hKey) {
    // Only the handle is checked; a root key always succeeds.
    return keyPath(Machine::current(), hKey).empty() ? static_cast<LONG>(ERROR_INVALID_HANDLE) : ERROR_SUCCESS;
}
