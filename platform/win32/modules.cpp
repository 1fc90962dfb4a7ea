// LoadLibraryA, GetProcAddress and FreeLibrary over the machine's module table;
// on a machine with drive C: the library's file there says which module loads
// (module_files.h).
#include "platform/win32/modules.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/module_files.h"
#include "platform/win32/shlobj.h"

using machine::Machine;

namespace {

// The file name alone, upper-cased, with ".DLL" when it has no extension.
std::string moduleKey(const std::string& path) {
    // Cuts at the last backslash, slash or colon and upper-cases the rest, so
    // "C:\WINDOWS\system32\shell32.dll", "shell32" and "SHELL32.DLL" all give the key
    // "SHELL32.DLL"; a name with any dot after the folder keeps its own extension.
    std::string name = path.substr(path.find_last_of("\\/:") == std::string::npos ? 0 : path.find_last_of("\\/:") + 1);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name.find('.') == std::string::npos) name += ".DLL";
    return name;
}

// One object per loaded key, shared by every LoadLibraryA of that key; uses counts those loads,
// and the handle is closed only when FreeLibrary brings it to zero.
struct ModuleObject : machine::KObject {
    win32::ModuleExports exports;
    std::string key;       // the table's name for it ("SHELL32.DLL")
    std::string fileName;  // as the first LoadLibraryA named it
    int uses = 0;          // under the table's loadedLock
};

// Tells a library that exports DllMain that it was loaded or is going.
void notifyModule(const win32::ModuleExports& exports, HMODULE handle, DWORD reason) {
    // A library without DllMain loads and frees without any call; DllMain gets its own handle as
    // the instance and a null third argument.
    auto it = exports.find("DllMain");
    if (it != exports.end())
        reinterpret_cast<PDLLMAIN>(it->second)(reinterpret_cast<HINSTANCE>(handle), reason, nullptr);
}

// Returns null for an unknown handle or one naming another kind of object; like every handle-table
// access in this file, the lookup runs under the kernel lock.
std::shared_ptr<ModuleObject> moduleOf(Machine& m, HMODULE h) {
    std::unique_lock lk(m.clock().kernelLock());
    return std::dynamic_pointer_cast<ModuleObject>(m.object(h));
}

}  // namespace

namespace win32 {

// SHELL32.DLL is offered on every machine by a provider that never declines; further modules come
// through provide.
Modules::Modules(machine::Machine&) {
    provide("SHELL32.DLL", [] {
        return std::optional<ModuleExports>(
            ModuleExports{{"SHChangeNotify", reinterpret_cast<FARPROC>(&SHChangeNotify)}});
    });
}

Modules& Modules::of(machine::Machine& m) { return m.part<Modules>(); }

// A later provide under the same key replaces the earlier provider.
void Modules::provide(const std::string& name, std::function<std::optional<ModuleExports>()> provider) {
    std::lock_guard g(lock_);
    providers_[moduleKey(name)] = std::move(provider);
}

// The provider is copied out and run after lock_ is released, so it may call provide, load or
// offers itself; nullopt means no provider for the key, or the provider declined.
std::optional<ModuleExports> Modules::load(const std::string& name) {
    std::function<std::optional<ModuleExports>()> provider;
    {
        std::lock_guard g(lock_);
        auto it = providers_.find(moduleKey(name));
        if (it == providers_.end()) return std::nullopt;
        provider = it->second;
    }
    return provider();
}

bool Modules::offers(const std::string& name) {
    std::lock_guard g(lock_);
    return providers_.count(moduleKey(name)) != 0;
}

}  // namespace win32

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    Machine& m = Machine::current();
    storage::StorageStack::of(m);  // offers the modules of the storage stack
    auto& table = win32::Modules::of(m);
    std::string name = lpLibFileName ? lpLibFileName : "";
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // With drive C:, name is replaced by the marker's NAME, so the key comes from the file and not
    // from the caller's string: a file "foo.dll" whose marker says JUKELINK.DLL loads
    // JUKELINK.DLL.
    if (!m.driveC().empty()) {
        // The file Windows would load names the built-in module it stands for.
        const std::string file = win32::findLibraryFile(name);
        if (file.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // Every read failure, a missing folder included, becomes ERROR_MOD_NOT_FOUND; only a file
        // without the marker keeps ERROR_BAD_EXE_FORMAT.
        if (DWORD e = win32::readModuleFile(file, &name)) {
            SetLastError(e == ERROR_BAD_EXE_FORMAT ? e : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    const std::string key = moduleKey(name);
    {
        std::lock_guard g(table.loadedLock);
        // A loaded key only gains a use and returns its existing handle; if that handle no longer
        // names a module, the code goes on to load afresh and overwrites the entry.
        auto it = table.loaded.find(key);
        if (it != table.loaded.end()) {
            if (auto obj = moduleOf(m, it->second)) {
                ++obj->uses;
                SetLastError(ERROR_SUCCESS);
                return it->second;
            }
        }
    }
    // The provider runs with no lock of this table held.
    auto exports = table.load(name);
    if (!exports) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto obj = std::make_shared<ModuleObject>();
    obj->exports = std::move(*exports);
    obj->key = key;
    // fileName keeps the caller's string, not the found path or the key; GetModuleFileNameA
    // reports it.
    obj->fileName = lpLibFileName;
    obj->uses = 1;
    HMODULE handle;
    {
        std::unique_lock lk(m.clock().kernelLock());
        handle = static_cast<HMODULE>(m.addHandle(obj));
    }
    {
        std::lock_guard g(table.loadedLock);
        table.loaded[key] = handle;
    }
    // DllMain runs after the handle is in the table and outside every lock, so it can call
    // GetModuleHandleA or GetProcAddress on itself.
    notifyModule(obj->exports, handle, DLL_PROCESS_ATTACH);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    auto module = std::dynamic_pointer_cast<ModuleObject>(m.object(hModule));
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A null name fails like an unknown one; names match exactly, case included.
    auto it = lpProcName ? module->exports.find(lpProcName) : module->exports.end();
    if (it == module->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Machine& m = Machine::current();
    auto& table = win32::Modules::of(m);
    auto module = moduleOf(m, hLibModule);
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard g(table.loadedLock);
        // At zero uses the table entry goes only if it still maps to this handle, so a newer
        // handle stored under the same key survives.
        if (--module->uses > 0) return TRUE;
        auto it = table.loaded.find(module->key);
        if (it != table.loaded.end() && it->second == hLibModule) table.loaded.erase(it);
    }
    // The detach call comes after the entry leaves the table but before the handle closes, so the
    // handle still works inside DllMain.
    notifyModule(module->exports, hLibModule, DLL_PROCESS_DETACH);
    std::unique_lock lk(m.clock().kernelLock());
    m.closeHandle(hLibModule);
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    Machine& m = Machine::current();
    auto& table = win32::Modules::of(m);
    if (lpModuleName) {
        std::lock_guard g(table.loadedLock);
        // Any spelling of the path maps to the same key; the handle comes back without adding a
        // use.
        auto it = table.loaded.find(moduleKey(lpModuleName));
        if (it != table.loaded.end()) return it->second;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    auto module = moduleOf(Machine::current(), hModule);
    // A known module with no buffer or a zero size reports ERROR_INSUFFICIENT_BUFFER; an unknown
    // handle reports ERROR_MOD_NOT_FOUND.
    if (!module || !lpFilename || nSize == 0) {
        SetLastError(module ? ERROR_INSUFFICIENT_BUFFER : ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string& name = module->fileName;
    // Copies at most nSize - 1 characters and always terminates: "JUKELINK.DLL" (12) into nSize 8
    // copies "JUKELIN", returns 7 and sets ERROR_INSUFFICIENT_BUFFER.
    const std::size_t n = std::min<std::size_t>(name.size(), nSize - 1);
    std::memcpy(lpFilename, name.data(), n);
    lpFilename[n] = 0;
    SetLastError(n < name.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(n);
}
