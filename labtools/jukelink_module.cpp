/*
 * Installs JukeLink on a lab PC in two parts. One writes a one-line marker file naming the module
 * into the install folder. The other registers that module name with the machine's module table,
 * handing over a factory that returns the name-to-address export table.
 */
#include "labtools/jukelink_module.h"

#include <stdexcept>
#include <string>

#include "fileio/atomic_file.h"
#include "jukeplugin/JukeLink.h"
#include "platform/machine/machine.h"
#include "platform/win32/modules.h"

namespace labtools {

void writeJukeLinkFile(const std::filesystem::path& installFolder) {
    const std::string text = std::string("zq71-module ") + kJukeLinkModuleName + "\n";
    std::string error;
    const auto path = installFolder / kJukeLinkFileName;
    if (!fileio::replaceFile(path.string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             &error))
        throw std::runtime_error("cannot write '" + path.string() + "': " + error);
}

void offerJukeLink(machine::Machine& m) {
    win32::Modules::of(m).provide(kJukeLinkModuleName, []() -> std::optional<win32::ModuleExports> {
        win32::ModuleExports exports;
        // Each export name maps to its address; a repeated name keeps the last entry.
        for (const JukeLinkExport& e : kJukeLinkExports) exports[e.name] = e.address;
        return exports;
    });
}

}  // namespace labtools
