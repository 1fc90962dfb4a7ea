/*
 * Offers DROXHOOK.DLL to the emulated machine's module table, so that loading it by name yields
 * the three COM entry points declared in droxhook.h.
 */
#include "shellext/module.h"

#include "platform/machine/machine.h"
#include "platform/win32/modules.h"
#include "shellext/droxhook.h"

void ProvideDroxhookModule(machine::Machine& m) {
    win32::Modules::of(m).provide(kDroxhookModule, [] {
        return std::optional<win32::ModuleExports>(win32::ModuleExports{
            {"DllGetClassObject", reinterpret_cast<FARPROC>(&DllGetClassObject)},
            {"DllCanUnloadNow", reinterpret_cast<FARPROC>(&DllCanUnloadNow)},
            {"DllMain", reinterpret_cast<FARPROC>(&DllMain)},
        });
    });
}
