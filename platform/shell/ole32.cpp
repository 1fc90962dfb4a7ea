// ole32 on the emulated machine: apartments counted per thread, in-process
// activation through HKEY_CLASSES_ROOT\CLSID, the libraries COM loaded and
// their unloading, ReleaseStgMedium, and the interface identifiers.
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/shell/com_names.h"
#include "platform/shell/objbase.h"
#include "platform/shell/objidl.h"
#include "platform/shell/shlobj.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// There is one entry for each server library loaded through CoGetClassObject, matched by path.
struct Library {
    std::string path;
    HMODULE module;
    LPFNGETCLASSOBJECT getClassObject;
    LPFNCANUNLOADNOW canUnloadNow;  // null when the library has none: it stays
};

// COM's state on one machine.
class ComState {
public:
    // ComState is a part of the current machine, so each emulated machine keeps its own apartment
    // counts and library list.
    explicit ComState(machine::Machine&) {}
    static ComState& of() { return machine::Machine::current().part<ComState>(); }

    std::mutex lock;
    // A thread's entry is erased when its count falls to zero, so an empty map means no thread is
    // using COM.
    std::map<std::thread::id, int> apartments;  // CoInitialize counts per thread
    std::vector<Library> libraries;

    bool initialised() {
        std::lock_guard g(lock);
        auto it = apartments.find(std::this_thread::get_id());
        return it != apartments.end() && it->second > 0;
    }
};

// Paths are compared case-insensitively byte by byte, without any normalising: "C:\X.DLL" matches
// "c:\x.dll", but "C:/x.dll" does not.
bool samePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The InProcServer32 library of a class, from the registry.
bool serverPath(REFCLSID clsid, std::string* path) {
    const std::string key = "CLSID\\" + com::guidString(clsid) + "\\InProcServer32";
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != static_cast<LONG>(ERROR_SUCCESS))
        return false;
    // The buffer is zeroed and one byte larger than the size passed, so the value stays terminated
    // even when the data fills MAX_PATH bytes without a terminator.
    char value[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = REG_NONE;
    const LONG rc = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(h);
    // Only non-empty string values count. A REG_EXPAND_SZ value is used as it stands, without
    // expansion.
    if (rc != static_cast<LONG>(ERROR_SUCCESS) || (type != REG_SZ && type != REG_EXPAND_SZ) || !value[0]) return false;
    *path = value;
    return true;
}

// The list is taken by value so that callers move entries out under the lock and call FreeLibrary
// after releasing it.
void freeLibraries(std::vector<Library> libs) {
    for (const Library& l : libs) FreeLibrary(l.module);
}

}  // namespace

namespace com {

// This gives the registry's form: braces and uppercase hex. The 38 characters plus the terminator
// fit in 40.
std::string guidString(REFGUID g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// This is the inverse of guidString, with lowercase hex also accepted. Dashes must sit at offsets
// 9, 14, 19 and 24. The 16 bytes are read in text order, and Data1 to Data3 are assembled most
// significant byte first: "{00000001-...}" gives bytes 00 00 00 01, so Data1 is 1.
bool parseGuid(const std::string& text, GUID* g) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    unsigned char bytes[16];
    std::size_t at = 1, n = 0;
    while (n < 16) {
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at++] != '-') return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[at])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
            return false;
        bytes[n++] = static_cast<unsigned char>(std::stoi(text.substr(at, 2), nullptr, 16));
        at += 2;
    }
    g->Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
    g->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    g->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g->Data4[i] = bytes[8 + i];
    return true;
}

// Returns a snapshot of the loaded server paths in load order.
std::vector<std::string> loadedServers() {
    auto& s = ComState::of();
    std::lock_guard g(s.lock);
    std::vector<std::string> out;
    for (const Library& l : s.libraries) out.push_back(l.path);
    return out;
}

}  // namespace com

// operator[] creates the thread's count at zero, and the post-increment makes only the first call
// return S_OK.
HRESULT CoInitialize(LPVOID) {
    auto& s = ComState::of();
    std::lock_guard g(s.lock);
    return s.apartments[std::this_thread::get_id()]++ == 0 ? S_OK : S_FALSE;
}

// A call from a thread with no count does nothing. When the last thread leaves, every recorded
// library is freed, whatever its DllCanUnloadNow would say.
void CoUninitialize() {
    auto& s = ComState::of();
    std::vector<Library> unload;
    {
        std::lock_guard g(s.lock);
        auto it = s.apartments.find(std::this_thread::get_id());
        if (it == s.apartments.end()) return;
        if (--it->second <= 0) s.apartments.erase(it);
        if (s.apartments.empty()) unload.swap(s.libraries);
    }
    freeLibraries(std::move(unload));
}

// Only the in-process server context is served. The registry is read on every call, but a library
// whose path is already recorded is reused instead of being loaded again, and DllGetClassObject is
// called without the lock held.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    auto& s = ComState::of();
    if (!s.initialised()) return CO_E_NOTINITIALIZED;
    std::string path;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER) || !serverPath(rclsid, &path)) return REGDB_E_CLASSNOTREG;

    LPFNGETCLASSOBJECT get = nullptr;
    {
        std::lock_guard g(s.lock);
        for (const Library& l : s.libraries)
            if (samePath(l.path, path)) get = l.getClassObject;
    }
    if (!get) {
        // A library that cannot be loaded gives CO_E_DLLNOTFOUND. One without DllGetClassObject is
        // freed again and never recorded, giving CO_E_ERRORINDLL. DllCanUnloadNow is optional.
        const HMODULE module = LoadLibraryA(path.c_str());
        if (!module) return CO_E_DLLNOTFOUND;
        get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
        if (!get) {
            FreeLibrary(module);
            return CO_E_ERRORINDLL;
        }
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
        std::lock_guard g(s.lock);
        s.libraries.push_back(Library{path, module, get, canUnload});
    }
    return get(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr =
        CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) return hr;
    // The factory is released right after CreateInstance, so the new object stays alive only
    // through its own reference. pUnkOuter is passed through for the factory to accept or refuse.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

// The list is copied under the lock and DllCanUnloadNow is asked without it. Only libraries that
// answered S_OK are then removed, matched by module handle. Libraries lacking DllCanUnloadNow stay
// until the last CoUninitialize.
void CoFreeUnusedLibraries() {
    auto& s = ComState::of();
    std::vector<Library> candidates;
    {
        std::lock_guard g(s.lock);
        candidates = s.libraries;
    }
    std::vector<Library> unload;
    for (const Library& l : candidates)
        if (l.canUnloadNow && l.canUnloadNow() == S_OK) unload.push_back(l);
    {
        std::lock_guard g(s.lock);
        std::erase_if(s.libraries, [&](const Library& l) {
            for (const Library& u : unload)
                if (u.module == l.module) return true;
            return false;
        });
    }
    freeLibraries(std::move(unload));
}

// A pUnkForRelease takes precedence: the HGLOBAL is then left for that object. Other media without
// a pUnkForRelease are not touched. The medium is reset in every case except a null pointer, and
// nulling hGlobal clears the whole union.
void ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (!pmedium) return;
    if (pmedium->pUnkForRelease) {
        pmedium->pUnkForRelease->Release();
    } else if (pmedium->tymed == TYMED_HGLOBAL && pmedium->hGlobal) {
        GlobalFree(pmedium->hGlobal);
    }
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}
