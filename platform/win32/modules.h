// Modules that LoadLibraryA can load on the emulated machine. A module is a
// set of named exports, offered by a provider that decides at load time
// whether the module is installed (ASPI for Win32 exists only on Windows
// 95/98/Me machines that have it).
//
// On a machine with drive C:, LoadLibraryA first finds the library's file on
// drive C: as Windows would; the file is a small text whose first line is
// "zq71-module NAME", NAME being the key a provider offers here (see
// module_files.h). No file, no module: a removed file fails as on Windows.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win32/windows.h"

namespace machine {
class Machine;
}

namespace win32 {

using ModuleExports = std::map<std::string, FARPROC>;

class Modules {
public:
    // Every machine has shell32.dll (its exports here; its resources in platform/shell).
    explicit Modules(machine::Machine&);
    static Modules& of(machine::Machine& m);
    // `name` is the file name ("WNASPI32.DLL"), compared without regard to case.
    void provide(const std::string& name, std::function<std::optional<ModuleExports>()> provider);
    std::optional<ModuleExports> load(const std::string& name);
    // Whether a provider offers `name` on this machine (it may still decline to load).
    bool offers(const std::string& name);

    // The loaded libraries by key ("SHELL32.DLL"): their one handle each,
    // under the lock of the table.
    std::map<std::string, HMODULE> loaded;
    std::mutex loadedLock;

private:
    std::mutex lock_;
    std::map<std::string, std::function<std::optional<ModuleExports>()>> providers_;
};

}  // namespace win32
