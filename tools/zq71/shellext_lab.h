// The shell extension on the lab's PC: its library offered to the PC's
// LoadLibraryA, and its registration as the installation writes it.
#pragma once
#include <filesystem>

namespace machine {
class Machine;
class Registry;
}  // namespace machine

namespace zq71 {

// The class, the drive handler key and the Approved entry; and droxhook.dll
// (a module file naming DROXHOOK.DLL) in the install folder `installHost`.
void registerShellExtension(machine::Registry& reg, const std::filesystem::path& installHost);
// Offers droxhook to the machine's LoadLibraryA.
void offerShellExtension(machine::Machine& m);

}  // namespace zq71
