// droxhook as a library of the emulated PC: offers "DROXHOOK.DLL" to the
// machine's LoadLibraryA with its exported functions.
#pragma once
namespace machine {
class Machine;
}

inline constexpr const char* kDroxhookModule = "DROXHOOK.DLL";
void ProvideDroxhookModule(machine::Machine& m);
