// HvUsbMscFormat.exe's entry point on Windows.
#include "formatter/format_app.h"
#include "platform/ui/afxwin.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int) {
    RegisterHvUsbMscFormat();
    return ui::runRegisteredApp(lpCmdLine);
}
