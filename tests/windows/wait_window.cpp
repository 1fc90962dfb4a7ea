// Waits until a dialog (a visible top-level window of the dialog class) is
// shown on the desktop it runs on, lets it paint, and prints its caption.
// Exit status 0 when one appeared, 1 after the time limit.
//
//   zq_wait_window.exe [SECONDS]
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

BOOL CALLBACK findDialog(HWND hwnd, LPARAM found) {
    char cls[32] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (lstrcmpA(cls, "#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    const DWORD limitMs = (argc > 1 ? static_cast<DWORD>(std::atoi(argv[1])) : 30) * 1000;
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < limitMs) {
        HWND dialog = nullptr;
        EnumWindows(findDialog, reinterpret_cast<LPARAM>(&dialog));
        if (dialog) {
            RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
            Sleep(500);  // the program's own paint messages
            char caption[256] = {};
            GetWindowTextA(dialog, caption, sizeof caption);
            std::printf("%s\n", caption);
            return 0;
        }
        Sleep(100);
    }
    std::printf("no dialog within %lu s\n", static_cast<unsigned long>(limitMs / 1000));
    return 1;
}
