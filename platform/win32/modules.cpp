// LoadLibraryA, GetProcAddress and FreeLibrary over the machine's module table;
// on a machine with drive C: the library's file there says which module loads
// (module_files.h).
#include "platform/win32/modules.h"

#include <cctype>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/module_files.h"

using machine::Machine;

namespace {

// The file name alone, upper-cased, with ".DLL" when it has no extension.
std::string moduleKey(const std::string& path) {
    std::string name = path.substr(path.find_last_of("\\/:") == std::string::npos ? 0 : path.find_last_of("\\/:") + 1);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name.find('.') == std::string::npos) name += ".DLL";
    return name;
}

struct ModuleObject : machine::KObject {
    win32::ModuleExports exports;
};

}  // namespace

namespace win32 {

Modules& Modules::of(machine::Machine& m) { return m.part<Modules>(); }

void Modules::provide(const std::string& name, std::function<std::optional<ModuleExports>()> provider) {
    std::lock_guard g(lock_);
    providers_[moduleKey(name)] = std::move(provider);
}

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
    std::string name = lpLibFileName ? lpLibFileName : "";
    if (!name.empty() && !m.driveC().empty()) {
        // The file Windows would load names the built-in module it stands for.
        const std::string file = win32::findLibraryFile(name);
        if (file.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (DWORD e = win32::readModuleFile(file, &name)) {
            SetLastError(e == ERROR_BAD_EXE_FORMAT ? e : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    auto exports = name.empty() ? std::nullopt : win32::Modules::of(m).load(name);
    if (!exports) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto obj = std::make_shared<ModuleObject>();
    obj->exports = std::move(*exports);
    std::unique_lock lk(m.clock().kernelLock());
    SetLastError(ERROR_SUCCESS);
    return static_cast<HMODULE>(m.addHandle(obj));
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    auto module = std::dynamic_pointer_cast<ModuleObject>(m.object(hModule));
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto it = lpProcName ? module->exports.find(lpProcName) : module->exports.end();
    if (it == module->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    if (!std::dynamic_pointer_cast<ModuleObject>(m.object(hLibModule)) || !m.closeHandle(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
