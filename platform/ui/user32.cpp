// The Win32 window manager functions over the desktop.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/ui/desktop_impl.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

using machine::Clock;
using ui::Desktop;
using ui::Lock;
using ui::Role;
using ui::Window;

namespace {

// Reaches the state of the current desktop. Each function below that touches windows, queues or
// the cursor holds the lock from d.lock() while it reads or changes that state.
Desktop::Impl& desk() { return Desktop::current().impl(); }

// A null title matches any window. Otherwise the lengths must be equal and the bytes must match
// ignoring case: "Setup" matches "SETUP", but not "Setup ". The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool sameTitle(const std::string& a, const char* b) {
    if (!b) return true;
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Copies at most max - 1 bytes, always adds a terminating zero, and returns the count copied
// without that zero. For "Hello" with max 4, the buffer gets "Hel" and 3 is returned. With max 1
// the buffer gets only the zero and 0 is returned. A null buffer or a max of zero or less writes
// nothing.
int copyText(const std::string& text, LPSTR buffer, int max) {
    if (!buffer || max <= 0) return 0;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(max - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

// Each listed index maps to a fixed colour. RGB puts red in the low byte. Any index not listed
// falls to the default case.
DWORD GetSysColor(int nIndex) {
    switch (nIndex) {
        case COLOR_BTNTEXT: return RGB(0, 0, 0);
        case COLOR_GRAYTEXT: return RGB(128, 128, 128);
        case COLOR_3DHILIGHT: return RGB(255, 255, 255);
        case COLOR_BTNFACE: return RGB(192, 192, 192);
        case COLOR_WINDOWTEXT: return RGB(0, 0, 1);
        default: return RGB(0, 0, 2);
    }
}

// Reads the modifier flags kept on the calling thread's queue. Only VK_CONTROL and VK_SHIFT can
// report down; every other key reports 0. -32768 is 0x8000 as a short, so a key that is down gives
// a negative result.
short GetKeyState(int nVirtKey) {
    auto& d = desk();
    Lock lk = d.lock();
    const ui::ThreadQueue& q = d.queueOf(Clock::currentThreadId());
    const bool down = (nVirtKey == VK_CONTROL && q.ctrl) || (nVirtKey == VK_SHIFT && q.shift);
    return down ? static_cast<short>(-32768) : 0;
}

// The class name is ignored. Only windows that are not destroyed, have no parent and have the
// Dialog or Sheet role can match. The first match in d.windows order wins, so a null title returns
// the first such window.
HWND FindWindowA(LPCSTR, LPCSTR lpWindowName) {
    auto& d = desk();
    Lock lk = d.lock();
    for (auto& [h, w] : d.windows) {
        if (w->destroyed || w->parent) continue;
        if (w->role != Role::Dialog && w->role != Role::Sheet) continue;
        if (sameTitle(w->text, lpWindowName)) return h;
    }
    return nullptr;
}

// Returns the top-level window owned by hWnd, directly or through a chain of owners, that has the
// highest activation number. It returns that window only if it was activated after hWnd; otherwise
// it returns hWnd itself. An unknown handle gives nullptr.
HWND GetLastActivePopup(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return nullptr;
    Window* best = nullptr;
    for (auto& [h, x] : d.windows) {
        if (x->destroyed || x->parent || h == hWnd) continue;
        // Owned, directly or through another owned window.
        Window* o = d.get(x->owner);
        bool owned = false;
        // The walk climbs at most 16 owner links, so it stops even if the owner links form a
        // cycle. Example: A owns B and B owns C. For hWnd = A, C's chain runs C -> B -> A, so C
        // counts as owned.
        for (int depth = 0; o && depth < 16; ++depth, o = d.get(o->owner))
            if (o->hwnd == hWnd) owned = true;
        // The comparison is strict, so when two windows have the same activation number the one
        // found first stays.
        if (owned && (!best || x->activation > best->activation)) best = x.get();
    }
    return best && best->activation > w->activation ? best->hwnd : hWnd;
}

BOOL IsIconic(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    return w && w->iconic;
}

BOOL IsWindow(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    return d.get(hWnd) != nullptr;
}

// Returns whether the window was visible before the call. SW_HIDE leaves the iconic flag
// unchanged. SW_RESTORE and SW_SHOWNORMAL give a top-level window a fresh, higher activation
// number, which GetLastActivePopup compares. Commands not listed, such as SW_SHOW and SW_MAXIMIZE,
// only make the window visible.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return FALSE;
    const BOOL wasVisible = w->visible;
    switch (nCmdShow) {
        case SW_HIDE: w->visible = false; break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
            w->visible = true;
            w->iconic = true;
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            w->visible = true;
            w->iconic = false;
            if (!w->parent) w->activation = ++d.nextActivation;
            break;
        default: w->visible = true;
    }
    if (w->kind == ui::ControlKind::Tab) d.markPaint(*w);
    d.changed();
    // Wakes threads waiting on the machine's clock, such as a GetMessageA wait, so they see the
    // change.
    d.machine().clock().notifyAll();
    return wasVisible;
}

BOOL SetForegroundWindow(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    // The window found for hWnd goes through topLevel before activation. A null result, as for an
    // unknown handle, gives FALSE.
    Window* w = d.topLevel(d.get(hWnd));
    if (!w) return FALSE;
    d.activate(*w);
    return TRUE;
}

HWND GetForegroundWindow() {
    auto& d = desk();
    Lock lk = d.lock();
    return d.active();
}

BOOL IsWindowVisible(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    // A window counts as visible only if it and every ancestor are visible. A visible button
    // inside a hidden dialog gives FALSE. For an unknown handle the loop does not run, and the
    // final lookup returns FALSE.
    for (Window* w = d.get(hWnd); w; w = d.get(w->parent))
        if (!w->visible) return FALSE;
    return d.get(hWnd) != nullptr;
}

BOOL IsWindowEnabled(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    return w && w->enabled;
}

// Returns nonzero when the window was disabled before the call. Any nonzero bEnable enables the
// window.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return FALSE;
    const BOOL wasDisabled = !w->enabled;
    w->enabled = bEnable != 0;
    if (w->kind == ui::ControlKind::Tab) d.markPaint(*w);
    d.changed();
    return wasDisabled;
}

BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return FALSE;
    w->text = lpString ? lpString : "";
    // The text must equal an item exactly, with case counted. The loop does not stop at a match,
    // so with duplicate items the last index wins. Example: with items {"Red", "Green"}, setting
    // "green" finds no item, so the text is cleared and the selection is -1.
    if (w->kind == ui::ControlKind::ComboBox) {
        // A drop-down list shows only its items: the text selects the item.
        w->selection = -1;
        for (std::size_t i = 0; i < w->items.size(); ++i)
            if (w->items[i] == w->text) w->selection = static_cast<int>(i);
        if (w->selection < 0) w->text.clear();
    }
    d.changed();
    return TRUE;
}

// An unknown window still leaves an empty, terminated string in the buffer when there is room.
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) {
        if (lpString && nMaxCount > 0) lpString[0] = 0;
        return 0;
    }
    return copyText(w->text, lpString, nMaxCount);
}

// The length in bytes, without a terminating zero. An unknown window gives 0.
int GetWindowTextLengthA(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    return w ? static_cast<int>(w->text.size()) : 0;
}

// Searches only the direct children of hDlg, in order, for a window with the Control role and the
// given id. A control nested deeper is not found.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hDlg);
    if (!w) return nullptr;
    for (HWND c : w->children) {
        Window* x = d.get(c);
        if (x && x->role == Role::Control && x->id == nIDDlgItem) return c;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    return w ? w->id : 0;
}

HWND GetParent(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return nullptr;
    // A child window reports its parent. A top-level window reports its owner, which may be null.
    return w->parent ? w->parent : w->owner;
}

// Goes through SetWindowTextA, so the combo box item matching applies here too.
BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    return c ? SetWindowTextA(c, lpString) : FALSE;
}

UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount) {
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    // A missing item leaves an empty string in the buffer, in the same way as an unknown window in
    // GetWindowTextA.
    if (!c) {
        if (lpString && nMaxCount > 0) lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(c, lpString, nMaxCount));
}

BOOL DestroyWindow(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    if (!d.get(hWnd)) return FALSE;
    // The held lock is passed to destroy.
    d.destroy(lk, hWnd);
    return TRUE;
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto& d = desk();
    Lock lk = d.lock();
    // The held lock is passed to send. Per the header, a send to another thread's window waits
    // until that thread has handled it.
    return d.send(lk, hWnd, Msg, wParam, lParam);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto& d = desk();
    Lock lk = d.lock();
    return d.post(hWnd, Msg, wParam, lParam) ? TRUE : FALSE;
}

// Sets the quit flag on the calling thread's queue, not on a window's queue. GetMessageA learns of
// it through next() and returns FALSE.
void PostQuitMessage(int nExitCode) {
    auto& d = desk();
    Lock lk = d.lock();
    auto& q = d.queueOf(Clock::currentThreadId());
    q.quit = true;
    q.quitCode = nExitCode;
    d.machine().clock().notifyAll();
}

// The window and range filters are ignored.
BOOL GetMessageA(LPMSG lpMsg, HWND, UINT, UINT) {
    auto& d = desk();
    Lock lk = d.lock();
    const std::uint64_t self = Clock::currentThreadId();
    // The input taken by the previous call has been handled by now.
    d.finishTicket(d.queueOf(self).handling);
    d.queueOf(self).handling = 0;
    // Each pass either fills lpMsg and returns TRUE, or returns FALSE when next() reports quit.
    // Otherwise it waits and tries again.
    for (;;) {
        bool quit = false;
        if (d.next(lk, lpMsg, &quit)) return TRUE;
        if (quit) return FALSE;
        // The predicate looks up the queue on every check, so it sees messages added while the
        // thread waited.
        const std::function<bool()> ready = [&] {
            ui::ThreadQueue& q = d.queues[self];
            return !q.sent.empty() || !q.posted.empty() || q.quit || q.paint;
        };
        // The wait also ends when the next timer falls due, so WM_TIMER can be produced even while
        // the queue stays empty.
        d.machine().clock().waitUntil(lk, ready, d.nextTimerDue(self));
    }
}

// No character messages are produced from key messages.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* lpMsg) {
    auto& d = desk();
    Lock lk = d.lock();
    return d.dispatch(lk, *lpMsg);
}

// The timer goes on the queue of the window's thread, not the caller's. The due time is now +
// uElapse; for example 5000 + 250 gives 5250. Setting the same hwnd and id again replaces the
// interval, due time and callback. A new timer with id 0 is reported as 1.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return 0;
    auto& timers = d.queueOf(w->thread).timers;
    const machine::Millis due = d.machine().clock().nowLocked(lk) + uElapse;
    for (auto& t : timers) {
        if (t.hwnd == hWnd && t.id == nIDEvent) {
            t.interval = uElapse;
            t.due = due;
            t.proc = lpTimerFunc;
            d.machine().clock().notifyAll();
            return nIDEvent;
        }
    }
    timers.push_back(ui::Timer{hWnd, nIDEvent, uElapse, due, lpTimerFunc});
    d.machine().clock().notifyAll();
    return nIDEvent ? nIDEvent : 1;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w) return FALSE;
    auto& timers = d.queueOf(w->thread).timers;
    const auto before = timers.size();
    // Only timers with the same window and id are removed. FALSE means none matched or the window
    // is unknown.
    std::erase_if(timers, [&](const ui::Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    // A WM_TIMER already taken is not recalled; one not yet made is never made.
    return timers.size() != before;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    auto& d = desk();
    Lock lk = d.lock();
    // A null text becomes empty and a null caption becomes "Error". The held lock goes to
    // messageBox.
    return d.messageBox(lk, hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType);
}

// Does not touch the desktop and takes no lock. An unknown instance or a missing string gives an
// empty buffer and 0.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    const ui::Resources* r = ui::resourcesOf(hInstance);
    const char* s = r ? r->string(uID) : nullptr;
    if (!s) {
        if (lpBuffer && cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    return copyText(s, lpBuffer, cchBufferMax);
}

HMENU GetSystemMenu(HWND hWnd, BOOL bRevert) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    // Only a top-level window that has a system menu has one. bRevert drops the appended items and
    // returns null.
    if (!w || w->parent || !w->hasSystemMenu) return nullptr;
    if (bRevert) {
        w->systemMenu.clear();
        d.changed();
        return nullptr;
    }
    return reinterpret_cast<HMENU>(hWnd);  // a window's system menu is named by its window
}

BOOL AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    // A menu made by the menus module is appended to through InsertMenuA at position 0xFFFFFFFF,
    // which the header defines as past the end. Any other handle is taken as a system menu named
    // by its window.
    if (ui::menus::isMenu(hMenu)) return InsertMenuA(hMenu, 0xFFFFFFFF, uFlags | MF_BYPOSITION, uIDNewItem, lpNewItem);
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(reinterpret_cast<HWND>(hMenu));
    if (!w) return FALSE;
    // A separator or a null text stores empty text. Flags other than MF_SEPARATOR are not kept.
    w->systemMenu.push_back(ui::MenuItemView{(uFlags & MF_SEPARATOR) != 0, uIDNewItem,
                                             (uFlags & MF_SEPARATOR) || !lpNewItem ? "" : lpNewItem});
    d.changed();
    return TRUE;
}

int GetMenuItemCount(HMENU hMenu) {
    if (ui::menus::isMenu(hMenu)) return static_cast<int>(ui::menus::items(hMenu).size());
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(reinterpret_cast<HWND>(hMenu));
    // The items the system puts there (restore, move, size, minimise, maximise, separator, close) come first.
    return w ? 7 + static_cast<int>(w->systemMenu.size()) : -1;
}

BOOL GetCursorPos(POINT* lpPoint) {
    if (!lpPoint) return FALSE;
    auto& d = desk();
    Lock lk = d.lock();
    *lpPoint = d.cursor;
    return TRUE;
}

// Example: with the window's origin at (100, 50), the screen point (130, 70) becomes (30, 20). A
// null point gives FALSE.
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w || !lpPoint) return FALSE;
    const POINT o = d.origin(*w);
    lpPoint->x -= o.x;
    lpPoint->y -= o.y;
    return TRUE;
}
