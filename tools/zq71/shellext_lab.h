// The shell extension on the lab's PC: its library offered to the PC's
// LoadLibraryA. The installation (suite.h) writes its file and registration.
#pragma once

namespace machine {
class Machine;
}  // namespace machine

namespace zq71 {

// Offers droxhook to the machine's LoadLibraryA.
void offerShellExtension(machine::Machine& m);

}  // namespace zq71
