// zq_step_fixture.exe: a small Win32 window for the tests of `zq71 wine
// --do` under Wine, shaped like an updater: a message box at start, a Start
// button that asks before it runs, a phase text (id 1001) and a progress bar
// (id 1002) that a timer moves while the library reads the player, and Start
// enabled again at the end. A test fixture: never shipped.
#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <cstdio>

#include "devlib/HvMp3.h"

namespace {

constexpr int kStart = 1000, kPhase = 1001, kProgress = 1002, kCaption = 1003;
constexpr UINT_PTR kTimer = 1;

HWND g_start, g_phase, g_progress;
int g_step;

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_COMMAND:
            if (LOWORD(w) == kStart && HIWORD(w) == BN_CLICKED) {
                if (MessageBoxA(h, "Start reading the player?", "Step fixture", MB_OKCANCEL) != IDOK) return 0;
                EnableWindow(g_start, FALSE);
                SetWindowTextA(g_phase, "Reading");
                g_step = 0;
                SetTimer(h, kTimer, 50, nullptr);
            }
            return 0;
        case WM_TIMER: {
            g_step += 10;
            SendMessageA(g_progress, PBM_SETPOS, g_step, 0);
            if (g_step < 100) return 0;
            KillTimer(h, kTimer);
            unsigned long version = 0;
            const bool read = HvMp3OpenDriver(DEVICE_STATUS_NORMAL) && HvMp3GetDeviceVersion(&version);
            HvMp3CloseDriver();
            SetWindowTextA(g_phase, read ? "Complete" : "No player");
            EnableWindow(g_start, TRUE);
            return 0;
        }
        case WM_CLOSE: DestroyWindow(h); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSA wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "ZqStepFixture";
    RegisterClassA(&wc);
    HWND main = CreateWindowExA(0, wc.lpszClassName, "Step fixture", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100,
                                360, 180, nullptr, nullptr, instance, nullptr);
    CreateWindowExA(0, "STATIC", "Phase:", WS_CHILD | WS_VISIBLE, 10, 12, 60, 20, main,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCaption)), instance, nullptr);
    g_phase = CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "Idle", WS_CHILD | WS_VISIBLE | ES_READONLY, 80, 10, 200, 22,
                              main, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPhase)), instance, nullptr);
    g_progress = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 10, 45, 330, 20, main,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgress)), instance, nullptr);
    g_start = CreateWindowExA(0, "BUTTON", "&Start", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 130, 80, 100, 28, main,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStart)), instance, nullptr);
    ShowWindow(main, show);
    UpdateWindow(main);
    MessageBoxA(main, "The step fixture is ready.", "Step fixture", MB_OK);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
