// JukeLink installed on a lab's PC: its library file in the install folder
// (what LoadLibraryA finds on drive C) and its exports offered to the PC's
// LoadLibraryA under the module name "JUKELINK.DLL".
#pragma once
#include <filesystem>

namespace machine {
class Machine;
}

namespace labtools {

inline constexpr const char* kJukeLinkFileName = "JukeLink.dll";
inline constexpr const char* kJukeLinkModuleName = "JUKELINK.DLL";

// Writes "JukeLink.dll" into `installFolder` (a host folder): a small text
// file whose first line, "zq71-module JUKELINK.DLL", names the module that
// stands for it. Throws std::runtime_error naming the file when it cannot.
void writeJukeLinkFile(const std::filesystem::path& installFolder);

// Lets LoadLibraryA of `m` load JukeLink.
void offerJukeLink(machine::Machine& m);

}  // namespace labtools
