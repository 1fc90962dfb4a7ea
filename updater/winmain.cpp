// The entry point of HvMp3Upgrade.exe and HvUsbMscUpgrade.exe on Windows: one
// source, two programs; which one runs follows the executable's name.
#include "platform/ui/afxwin.h"
#include "updater/update_app.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int) {
    updater::RegisterUpdaters();
    return ui::runRegisteredApp(lpCmdLine);
}
