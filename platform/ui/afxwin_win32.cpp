// The framework classes over the real Win32 window manager: dialogs made by
// CreateDialogIndirectParamA from the program's resource data, property sheets
// made by comctl32's PropertySheetA, controls driven by their messages, and
// the framework's own modal loops so that PreTranslateMessage sees the input.
//
// Each window with an object is recorded here: a dialog or page gets its
// messages through the dialog procedure below, a subclassed window (the sheet,
// a control a program took over) through a comctl32 subclass procedure. A
// window without an object of its own gets a wrapper of its class's kind, so
// that a CProgressCtrl* cast of GetDlgItem is sound, as on the emulated PC.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"  // the real windows.h and commctrl.h in a Windows build
#include "platform/ui/dialog_template.h"

namespace ui {

namespace {

// How a recorded window gets its messages, and where CWnd::DefWindowProc sends default handling
// for it. It is chosen at attach and read again by DefWindowProc and by the CWnd destructor.
enum class Kind {
    Dialog,      // messages through dialogProc
    Page,        // a property page: dialogProc, and the sheet's notifications
    Subclassed,  // messages through subclassProc; default handling by DefSubclassProc
    Plain,       // an object over a window it only sends messages to (a tooltip)
};

// The state kept for each recorded window in gWindows. The modal loops poll ended through
// FrameworkAccess::ended. result starts at IDCANCEL, so a sheet that closes without an accepted
// PSN_APPLY reports IDCANCEL.
struct Record {
    CWnd* object = nullptr;
    Kind kind = Kind::Plain;
    bool ended = false;  // EndDialog was called
    int result = IDCANCEL;
};

// comctl32 identifies a subclass by its procedure and this id. SetWindowSubclass and every
// RemoveWindowSubclass call here must use the same pair, or the removal finds nothing.
constexpr UINT_PTR kSubclassId = 0x5A51;

// Guards gWindows and gWrappers. It is taken only around lookups and updates of the maps, so
// object handlers, PreTranslateMessage and PostNcDestroy run after it is released.
std::mutex gLock;
std::map<HWND, Record> gWindows;
struct Wrapper {
    std::string cls;
    std::unique_ptr<CWnd> wnd;
};
// Owns the wrappers. Erasing an entry destroys its wrapper, whose destructor returns at once
// because isWrapper_ is set, so it does not re-enter detach while gLock is held.
std::map<HWND, Wrapper> gWrappers;

// Set by runRegisteredApp for as long as the application object lives; AfxGetApp returns it and
// gives null outside that span.
CWinApp* gApp = nullptr;
// gResources comes from the running program's registration; currentResources turns to gFallback
// only while gResources is null.
const Resources* gResources = nullptr;
const Resources* gFallback = nullptr;

// Set while a handler chain reaches CWnd::DefWindowProc for a dialog: the
// dialog procedure then returns FALSE, so that the dialog manager does the
// default handling.
thread_local bool tDefaulted = false;
// The sheet whose PropertySheetA call is running on this thread.
thread_local CPropertySheet* tCreatingSheet = nullptr;

// The buffer holds 64 characters, so a longer class name is cut. A cut name cannot match any name
// tested in wrapperFor and gets a plain CWnd.
std::string className(HWND h) {
    char name[64] = {};
    GetClassNameA(h, name, sizeof name);
    return name;
}

// Matches the class name without regard to case, so "EDIT" and "Edit" both give a CEdit. A class
// not listed gets a plain CWnd. The wrapper's type is what makes a cast of GetDlgItem's result
// sound.
std::unique_ptr<CWnd> wrapperFor(const std::string& cls) {
    if (lstrcmpiA(cls.c_str(), "Static") == 0) return std::make_unique<CStatic>();
    if (lstrcmpiA(cls.c_str(), "Edit") == 0) return std::make_unique<CEdit>();
    if (lstrcmpiA(cls.c_str(), "ComboBox") == 0) return std::make_unique<CComboBox>();
    if (lstrcmpiA(cls.c_str(), "Button") == 0) return std::make_unique<CButton>();
    if (lstrcmpiA(cls.c_str(), PROGRESS_CLASSA) == 0) return std::make_unique<CProgressCtrl>();
    if (lstrcmpiA(cls.c_str(), WC_TABCONTROLA) == 0) return std::make_unique<CTabCtrl>();
    if (lstrcmpiA(cls.c_str(), TOOLTIPS_CLASSA) == 0) return std::make_unique<CToolTipCtrl>();
    return std::make_unique<CWnd>();
}

// The caller must hold gLock. The pointer stays valid while the lock is held and until the entry
// is erased; inserting other handles does not move it.
Record* recordOf(HWND h) {
    auto it = gWindows.find(h);
    return it == gWindows.end() ? nullptr : &it->second;
}

LRESULT CALLBACK subclassProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR ref);

}  // namespace

// The window manager's side of the framework, with access to the classes'
// private parts.
struct FrameworkAccess {
    // m_hWnd is set before the record exists. An old record for the same handle is replaced by a
    // fresh one, so ended goes back to false and result back to IDCANCEL.
    static void attach(HWND h, CWnd* object, Kind kind) {
        object->m_hWnd = h;
        std::lock_guard g(gLock);
        gWindows[h] = Record{object, kind};
    }

    // The window goes (WM_NCDESTROY) or its object lets go of it.
    static CWnd* detach(HWND h) {
        // The object is returned, not notified, so that the caller runs PostNcDestroy after gLock
        // is released. m_hWnd is cleared only if it still names this handle, so an object already
        // moved to another window keeps its new handle.
        CWnd* object = nullptr;
        {
            std::lock_guard g(gLock);
            if (Record* r = recordOf(h)) object = r->object;
            gWindows.erase(h);
            gWrappers.erase(h);
        }
        if (object && object->m_hWnd == h) object->m_hWnd = nullptr;
        return object;
    }

    // A window without a record counts as Plain, so DefWindowProc sends its defaults to
    // DefWindowProcA.
    static Kind kindOf(HWND h) {
        std::lock_guard g(gLock);
        Record* r = recordOf(h);
        return r ? r->kind : Kind::Plain;
    }

    static CWnd* objectOf(HWND h) {
        std::lock_guard g(gLock);
        Record* r = recordOf(h);
        return r ? r->object : nullptr;
    }

    // Only flags the record. The window stays alive until the modal loop notices on its next pass
    // and the caller destroys it. For a handle without a record, only the wake-up message is
    // posted.
    static void end(HWND h, int result) {
        {
            std::lock_guard g(gLock);
            if (Record* r = recordOf(h)) {
                r->ended = true;
                r->result = result;
            }
        }
        PostMessageA(h, WM_NULL, 0, 0);  // wakes the modal loop when called from another thread
    }

    // A handle with no record counts as ended, so a loop stops once WM_NCDESTROY has detached its
    // window. In that case *result is left as the caller set it.
    static bool ended(HWND h, int* result) {
        std::lock_guard g(gLock);
        Record* r = recordOf(h);
        if (!r) return true;
        if (r->ended && result) *result = r->result;
        return r->ended;
    }

    // Runs the object's handlers for one message; `defaulted` tells whether
    // they passed it on to the default handling.
    static LRESULT dispatch(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam, bool* defaulted) {
        // The flag is saved and restored because a handler may send a message to another dialog
        // synchronously. The inner dispatch must not leave its own flag behind for the outer one.
        // It starts false, and CWnd::DefWindowProc sets it for Dialog and Page windows.
        const bool saved = tDefaulted;
        tDefaulted = false;
        const LRESULT r = uiCallWindowProc(wnd, message, wParam, lParam);
        *defaulted = tDefaulted;
        tDefaulted = saved;
        return r;
    }

    // The sheet's notifications to one of its pages.
    static bool pageNotify(CPropertyPage* page, const NMHDR* nm, LRESULT* result) {
        // Turns the framework's BOOL answers into comctl32's. A false OnSetActive answers -1,
        // which refuses the page. A false OnKillActive or OnQueryCancel answers TRUE, which keeps
        // the page or the sheet. Codes not listed return false, so pageProc hands them to the
        // page's handlers.
        CPropertySheet* sheet = page->sheet_;
        switch (nm->code) {
            case PSN_SETACTIVE:
                // active_ gets the page's index before OnSetActive runs, so the handler already
                // sees itself as the active page.
                if (sheet) sheet->active_ = sheet->GetPageIndex(page);
                *result = page->OnSetActive() ? 0 : -1;
                return true;
            case PSN_KILLACTIVE: *result = page->OnKillActive() ? FALSE : TRUE; return true;
            case PSN_APPLY: {
                // An accepted Apply records IDOK only when the OK button caused it.
                // PSNRET_INVALID_NOCHANGEPAGE keeps the sheet open on this page when OnApply
                // refuses.
                const bool ok = page->OnApply() != FALSE;
                // lParam of the notification: TRUE when the sheet's OK button was pressed.
                if (ok && sheet && sheet->m_hWnd && reinterpret_cast<const PSHNOTIFY*>(nm)->lParam)
                    resultOnClose(sheet->m_hWnd, IDOK);
                *result = ok ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
                return true;
            }
            case PSN_QUERYCANCEL: *result = page->OnQueryCancel() ? FALSE : TRUE; return true;
            // Cancel records IDCANCEL for CPropertySheet::DoModal, which reads the record after
            // its loop.
            case PSN_RESET:
                page->OnReset();
                if (sheet && sheet->m_hWnd) resultOnClose(sheet->m_hWnd, IDCANCEL);
                *result = 0;
                return true;
            default: return false;
        }
    }

    // Sets the result without setting ended, so the loop does not stop here. The sheet closes
    // itself, the loop ends when it has no current page, and DoModal then reads this value.
    static void resultOnClose(HWND sheet, int result) {
        std::lock_guard g(gLock);
        if (Record* r = recordOf(sheet)) r->result = result;
    }

    // Offers a message to the objects of its window and the window's parents,
    // innermost first, up to `top`; TRUE when one of them used it.
    static BOOL preTranslate(MSG* msg, HWND top) {
        // For an edit in a page in a sheet, with top the sheet, the edit's object, then the
        // page's, then the sheet's are offered the message. If top is not an ancestor, the walk
        // goes on until GetParent returns null. A null msg->hwnd offers it to no one.
        for (HWND h = msg->hwnd; h; h = h == top ? nullptr : GetParent(h)) {
            if (CWnd* w = objectOf(h); w && w->PreTranslateMessage(msg)) return TRUE;
            if (h == top) break;
        }
        return FALSE;
    }

    // The framework's modal loop over a dialog or sheet that is already shown:
    // the owner is disabled while it runs, input goes through the objects'
    // PreTranslateMessage and the dialog manager. `done` says when it ends.
    template <class Done, class IsDialogMessageFn>
    static void runModal(HWND h, HWND owner, Done done, IsDialogMessageFn isDialogMessage) {
        // The owner is re-enabled afterwards only if it was enabled before. A modal opened over an
        // already disabled owner thus leaves it disabled for the outer modal.
        const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
        if (ownerWasEnabled) ::EnableWindow(owner, FALSE);
        MSG msg;
        // done() is checked before each wait. An EndDialog made while handling a message is seen
        // after DispatchMessageA returns, and end's WM_NULL makes sure GetMessageA returns.
        while (!done()) {
            const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
            // GetMessageA returns 0 for WM_QUIT and -1 on error; both stop this loop.
            if (got <= 0) {
                if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside
                break;
            }
            // The objects see the message before the dialog manager, which would otherwise take
            // keys such as Tab and Enter for navigation.
            if (preTranslate(&msg, h) || isDialogMessage(&msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // The owner is enabled and activated before the callers destroy the modal window.
        // Activation then falls back to the owner rather than to some other top-level window.
        if (ownerWasEnabled) {
            ::EnableWindow(owner, TRUE);
            SetActiveWindow(owner);
        }
    }

    // Passes the run's command line, program name and resources to the application's private
    // setter.
    static void setAppText(CWinApp* app, const std::string& commandLine, const std::string& exeName,
                           const Resources* resources) {
        app->setRunText(commandLine, exeName, resources);
    }

    static INT_PTR CALLBACK dialogProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK pageProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam);
    static int CALLBACK sheetCallback(HWND h, UINT message, LPARAM lParam);
};

namespace {

// What a dialog procedure returns for a message its object handled.
INT_PTR dialogResult(HWND h, UINT message, LRESULT r) {
    // For these messages the dialog procedure's return value is itself the answer, for example a
    // brush for WM_CTLCOLORSTATIC. For any other message the answer goes in DWLP_MSGRESULT, and
    // TRUE says it was handled.
    switch (message) {
        case WM_INITDIALOG:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORLISTBOX:
        case WM_QUERYDRAGICON: return static_cast<INT_PTR>(r);
        default: SetWindowLongPtrA(h, DWLP_MSGRESULT, r); return TRUE;
    }
}

// The handlers see WM_NCDESTROY before the record is removed. PostNcDestroy runs after, when the
// object no longer holds the handle. The WM_INITDIALOG answer is passed through, so a nonzero one
// lets the dialog manager set the focus.
INT_PTR handleDialogMessage(HWND h, CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    bool defaulted = false;
    const LRESULT r = FrameworkAccess::dispatch(wnd, message, wParam, lParam, &defaulted);
    if (message == WM_NCDESTROY) {
        if (CWnd* object = FrameworkAccess::detach(h)) object->PostNcDestroy();
        return FALSE;
    }
    if (message == WM_INITDIALOG) return static_cast<INT_PTR>(r);
    // A handler chain that reached DefWindowProc gets FALSE, so the dialog manager does its
    // default handling after this procedure returns.
    return defaulted ? FALSE : dialogResult(h, message, r);
}

// ref is the object given to SetWindowSubclass. Other messages go to the object's handlers, whose
// defaults reach DefSubclassProc through CWnd::DefWindowProc.
LRESULT CALLBACK subclassProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR ref) {
    auto* wnd = reinterpret_cast<CWnd*>(ref);
    // On WM_NCDESTROY the subclass is removed first, and the message still goes down the chain.
    // The object is detached and told last, and its own handlers do not see this message.
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(h, subclassProc, kSubclassId);
        const LRESULT r = DefSubclassProc(h, message, wParam, lParam);
        if (CWnd* object = FrameworkAccess::detach(h)) object->PostNcDestroy();
        return r;
    }
    return uiCallWindowProc(wnd, message, wParam, lParam);
}

}  // namespace

// Messages the dialog manager sends before WM_INITDIALOG, such as WM_SETFONT, find no record and
// get FALSE. WM_INITDIALOG's lParam is the object passed as the creation parameter.
INT_PTR CALLBACK FrameworkAccess::dialogProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) attach(h, reinterpret_cast<CWnd*>(lParam), Kind::Dialog);
    CWnd* wnd = objectOf(h);
    return wnd ? handleDialogMessage(h, wnd, message, wParam, lParam) : FALSE;
}

// For a page, WM_INITDIALOG's lParam is the PROPSHEETPAGEA, whose lParam holds the page object
// stored by CPropertySheet::DoModal.
INT_PTR CALLBACK FrameworkAccess::pageProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const auto* psp = reinterpret_cast<const PROPSHEETPAGEA*>(lParam);
        attach(h, reinterpret_cast<CPropertyPage*>(psp->lParam), Kind::Page);
    }
    CWnd* wnd = objectOf(h);
    if (!wnd) return FALSE;
    // Only the sheet notifications that pageNotify knows are answered here through DWLP_MSGRESULT.
    // Other WM_NOTIFY messages, such as those of the page's own controls, go on to the handlers.
    if (message == WM_NOTIFY) {
        LRESULT r = 0;
        if (pageNotify(static_cast<CPropertyPage*>(wnd), reinterpret_cast<const NMHDR*>(lParam), &r)) {
            SetWindowLongPtrA(h, DWLP_MSGRESULT, r);
            return TRUE;
        }
    }
    return handleDialogMessage(h, wnd, message, wParam, lParam);
}

// PSCB_INITIALIZED comes during PropertySheetA on the calling thread, so tCreatingSheet names the
// sheet being made. attach sets its m_hWnd, which DoModal compares with the returned handle.
int CALLBACK FrameworkAccess::sheetCallback(HWND h, UINT message, LPARAM) {
    if (message == PSCB_INITIALIZED && tCreatingSheet) {
        attach(h, tCreatingSheet, Kind::Subclassed);
        SetWindowSubclass(h, subclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(tCreatingSheet));
    }
    return 0;
}

// The registered program's resources when one is running, else whatever setFallbackResources last
// gave, which may be null.
const Resources* currentResources() { return gResources ? gResources : gFallback; }
void setFallbackResources(const Resources* resources) { gFallback = resources; }

// Both arguments are ignored, and registration always reports success.
bool registerModuleResources(const std::string&, const Resources*) {
    // A library on Windows carries its strings as resources of its own image.
    return true;
}

// Every instance handle maps to the same current resources.
const Resources* resourcesOf(HINSTANCE) { return currentResources(); }

namespace {

// One program that can be built into this executable: its name without ".exe", how to make its
// application object, and its resources.
struct Registration {
    std::string exeName;
    std::function<std::unique_ptr<CWinApp>()> factory;
    const Resources* resources;
};

// A function-local static, so that registerApp calls made from static initializers in other files
// find the vector already constructed.
std::vector<Registration>& registrations() {
    static std::vector<Registration> all;
    return all;
}

}  // namespace

// Duplicates are kept. runRegisteredApp uses the last registration whose name matches.
bool registerApp(const std::string& exeName, std::function<std::unique_ptr<CWinApp>()> factory,
                 const Resources* resources) {
    registrations().push_back(Registration{exeName, std::move(factory), resources});
    return true;
}

// The program file's base name picks the registration. "C:\apps\Tool.EXE" becomes "Tool.EXE", then
// "Tool", and that is compared without regard to case.
int runRegisteredApp(LPCSTR commandLine) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string exe = path;
    if (const auto slash = exe.find_last_of("\\/"); slash != std::string::npos) exe.erase(0, slash + 1);
    if (exe.size() > 4 && lstrcmpiA(exe.c_str() + exe.size() - 4, ".exe") == 0) exe.resize(exe.size() - 4);
    const Registration* reg = nullptr;
    for (const Registration& r : registrations())
        if (lstrcmpiA(r.exeName.c_str(), exe.c_str()) == 0) reg = &r;
    if (!reg && registrations().size() == 1) reg = &registrations().front();  // renamed program file
    if (!reg) {
        MessageBoxA(nullptr, ("No program is built into " + exe + ".exe.").c_str(), exe.c_str(), MB_OK | MB_ICONERROR);
        return 1;
    }
    // The common control classes must be registered before any dialog template that names a
    // progress bar, tab control or tooltip is created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_TAB_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    // gResources is set before the factory runs, so the application's constructor can already load
    // its strings.
    gResources = reg->resources;
    std::unique_ptr<CWinApp> app = reg->factory();
    gApp = app.get();
    FrameworkAccess::setAppText(app.get(), commandLine ? commandLine : "", reg->exeName, reg->resources);
    app->m_hInstance = GetModuleHandleA(nullptr);
    // When InitInstance fails, Run is skipped but ExitInstance still runs, and its value becomes
    // the exit code.
    if (app->InitInstance()) app->Run();
    const int code = app->ExitInstance();
    gApp = nullptr;
    return code;
}

}  // namespace ui

using ui::FrameworkAccess;
using ui::Kind;

// ---------------------------------------------------------------------------
// CDC: a device context of the real window manager.

CDC* CDC::FromHandle(HDC hDC) {
    // A per-thread cache keyed by DC handle; its objects live until the thread ends. A handle seen
    // again returns the same object, which keeps the color and mode last set through it.
    thread_local std::map<HDC, std::unique_ptr<CDC>> dcs;
    auto& dc = dcs[hDC];
    if (!dc) dc = std::make_unique<CDC>(hDC);
    return dc.get();
}

// Records the color in the object and returns GDI's previous color.
COLORREF CDC::SetTextColor(COLORREF color) {
    color_ = color;
    return ::SetTextColor(hdc_, color);
}

int CDC::SetBkMode(int mode) {
    bkMode_ = mode;
    return ::SetBkMode(hdc_, mode);
}

int CDC::DrawText(const char* text, int count, LPRECT rect, UINT format) {
    return ::DrawTextA(hdc_, text, count, rect, format);
}

// A negative count means the text ends at its terminating zero, and lstrlenA measures it.
BOOL CDC::TextOut(int x, int y, const char* text, int count) {
    return ::TextOutA(hdc_, x, y, text, count < 0 ? lstrlenA(text) : count);
}

// ExtTextOutA with ETO_OPAQUE and no text fills the rectangle with the background color. The DC's
// previous background color is then put back.
void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
    const COLORREF old = ::SetBkColor(hdc_, color);
    ::ExtTextOutA(hdc_, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
    ::SetBkColor(hdc_, old);
}

// ---------------------------------------------------------------------------
// CWnd

CWnd::~CWnd() {
    // A wrapper does not own its window, and an object without a handle has nothing recorded.
    if (isWrapper_ || !m_hWnd) return;
    // The object goes before its window: the window carries on without it.
    if (FrameworkAccess::kindOf(m_hWnd) == Kind::Subclassed)
        RemoveWindowSubclass(m_hWnd, ui::subclassProc, ui::kSubclassId);
    FrameworkAccess::detach(m_hWnd);
}

// An object recorded for the handle comes first; otherwise a wrapper is made on demand and kept in
// gWrappers. The class name is read before gLock is taken. The pointer stays valid until the entry
// is replaced or erased.
CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd || !::IsWindow(hWnd)) return nullptr;
    if (CWnd* object = FrameworkAccess::objectOf(hWnd)) return object;
    const std::string cls = ui::className(hWnd);
    std::lock_guard g(ui::gLock);
    ui::Wrapper& w = ui::gWrappers[hWnd];
    if (!w.wnd || w.cls != cls) {  // a handle the system gave out again, to a window of another class
        w.cls = cls;
        w.wnd = ui::wrapperFor(cls);
        w.wnd->isWrapper_ = true;
        w.wnd->m_hWnd = hWnd;
    }
    return w.wnd.get();
}

// Space for the terminator is added to the reported length. The text is then cut to the count
// actually copied, which can be shorter than the reported length.
void CWnd::GetWindowText(CString& text) const {
    const int n = ::GetWindowTextLengthA(m_hWnd);
    std::string s(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    const int got = ::GetWindowTextA(m_hWnd, s.data(), static_cast<int>(s.size()));
    s.resize(static_cast<std::size_t>(std::max(got, 0)));
    text = CString(s);
}

// Returns the object or wrapper of the window that had the focus before, or null when there was
// none.
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_STYLE)); }

// For example, old 0x50010000 with remove 0x00010000 and add 0 gives 0x50000000. When nothing
// changes, the style is not written and FALSE comes back.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    if (!m_hWnd) return FALSE;
    const DWORD old = GetStyle();
    const DWORD now = (old & ~remove) | add;
    if (now == old) return FALSE;
    ::SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(now));
    // The SetWindowPos call keeps the window's size, position and Z order; it only applies the
    // caller's flags after the style change.
    if (flags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::Invalidate(BOOL bErase) { ::InvalidateRect(m_hWnd, nullptr, bErase); }

// The window is centered on the alternate owner if given, else on its owner. When that window is
// hidden, minimized or absent, the work area is used instead. For an area 0..1920 wide and a
// window 400 wide, left is (1920-400)/2 = 760. The result is not kept inside the screen.
void CWnd::CenterWindow(CWnd* alternateOwner) {
    HWND around = alternateOwner ? alternateOwner->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
    RECT area{};
    if (around && ::IsWindowVisible(around) && !::IsIconic(around))
        ::GetWindowRect(around, &area);
    else
        ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    RECT self{};
    ::GetWindowRect(m_hWnd, &self);
    const LONG w = self.right - self.left, h = self.bottom - self.top;
    ::SetWindowPos(m_hWnd, nullptr, area.left + (area.right - area.left - w) / 2,
                   area.top + (area.bottom - area.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns the icon previously set for that size.
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        ::SendMessageA(m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

// A window that already has an object, including a framework dialog, is refused. The window's
// wrapper is dropped so that FromHandle now returns this object.
BOOL CWnd::SubclassWindow(HWND hWnd) {
    if (!hWnd || FrameworkAccess::objectOf(hWnd)) return FALSE;
    FrameworkAccess::attach(hWnd, this, Kind::Subclassed);
    {
        std::lock_guard g(ui::gLock);
        ui::gWrappers.erase(hWnd);
    }
    return SetWindowSubclass(hWnd, ui::subclassProc, ui::kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

// Returns the handle after removing the subclass. The window keeps working with its own procedure,
// and this object no longer holds it.
HWND CWnd::UnsubclassWindow() {
    const HWND h = m_hWnd;
    if (!h) return nullptr;
    RemoveWindowSubclass(h, ui::subclassProc, ui::kSubclassId);
    FrameworkAccess::detach(h);
    return h;
}

// The dialog manager's default handling cannot be called directly. Setting tDefaulted makes
// handleDialogMessage return FALSE, so the dialog manager does it; the 0 returned here is not the
// message's answer.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd) return 0;
    switch (FrameworkAccess::kindOf(m_hWnd)) {
        case Kind::Dialog:
        case Kind::Page: ui::tDefaulted = true; return 0;
        case Kind::Subclassed: return DefSubclassProc(m_hWnd, message, wParam, lParam);
        case Kind::Plain: break;
    }
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Controls: their own messages.

namespace {

// An object without a window gets 0 for every message.
LRESULT send(const CWnd* w, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return w->m_hWnd ? ::SendMessageA(w->m_hWnd, message, wParam, lParam) : 0;
}

template <class T>
LPARAM ptr(T* p) {
    return reinterpret_cast<LPARAM>(p);
}

}  // namespace

// A negative count becomes 0, and for EM_LIMITTEXT that means the control's maximum.
void CEdit::LimitText(int nChars) { send(this, EM_LIMITTEXT, static_cast<WPARAM>(std::max(nChars, 0))); }
void CEdit::SetReadOnly(BOOL bReadOnly) { send(this, EM_SETREADONLY, static_cast<WPARAM>(bReadOnly)); }

int CButton::GetCheck() const { return static_cast<int>(send(this, BM_GETCHECK)); }
void CButton::SetCheck(int nCheck) { send(this, BM_SETCHECK, static_cast<WPARAM>(nCheck)); }

int CComboBox::AddString(LPCTSTR text) { return static_cast<int>(send(this, CB_ADDSTRING, 0, ptr(text))); }
int CComboBox::InsertString(int index, LPCTSTR text) {
    return static_cast<int>(send(this, CB_INSERTSTRING, static_cast<WPARAM>(index), ptr(text)));
}
int CComboBox::DeleteString(UINT index) { return static_cast<int>(send(this, CB_DELETESTRING, index)); }
void CComboBox::ResetContent() { send(this, CB_RESETCONTENT); }
int CComboBox::GetCount() const { return static_cast<int>(send(this, CB_GETCOUNT)); }
int CComboBox::GetCurSel() const { return static_cast<int>(send(this, CB_GETCURSEL)); }
int CComboBox::SetCurSel(int index) { return static_cast<int>(send(this, CB_SETCURSEL, static_cast<WPARAM>(index))); }
// The length is asked for first, and the buffer gets room for the terminator. An index the combo
// box rejects gives CB_ERR and leaves text unchanged.
int CComboBox::GetLBText(int index, CString& text) const {
    const LRESULT n = send(this, CB_GETLBTEXTLEN, static_cast<WPARAM>(index));
    if (n == CB_ERR) return CB_ERR;
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    const LRESULT got = send(this, CB_GETLBTEXT, static_cast<WPARAM>(index), ptr(s.data()));
    if (got == CB_ERR) return CB_ERR;
    s.resize(static_cast<std::size_t>(got));
    text = CString(s);
    return static_cast<int>(got);
}
int CComboBox::FindStringExact(int startAfter, LPCTSTR text) const {
    return static_cast<int>(send(this, CB_FINDSTRINGEXACT, static_cast<WPARAM>(startAfter), ptr(text)));
}
int CComboBox::SelectString(int startAfter, LPCTSTR text) {
    return static_cast<int>(send(this, CB_SELECTSTRING, static_cast<WPARAM>(startAfter), ptr(text)));
}

// Each bound is packed into 16 bits of the LPARAM, so -1 travels as 0xFFFF. SetRange32 passes full
// ints.
void CProgressCtrl::SetRange(short lower, short upper) {
    send(this, PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(lower), static_cast<WORD>(upper)));
}
void CProgressCtrl::SetRange32(int lower, int upper) {
    send(this, PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
}
// Both bounds are read from the filled PBRANGE; the message's own return value is not used.
void CProgressCtrl::GetRange(int& lower, int& upper) const {
    PBRANGE range{};
    send(this, PBM_GETRANGE, TRUE, ptr(&range));
    lower = range.iLow;
    upper = range.iHigh;
}
int CProgressCtrl::SetPos(int pos) { return static_cast<int>(send(this, PBM_SETPOS, static_cast<WPARAM>(pos))); }
int CProgressCtrl::GetPos() const { return static_cast<int>(send(this, PBM_GETPOS)); }
// Moves the bar by delta and returns the position before the move.
int CProgressCtrl::OffsetPos(int delta) {
    return static_cast<int>(send(this, PBM_DELTAPOS, static_cast<WPARAM>(delta)));
}
int CProgressCtrl::SetStep(int step) { return static_cast<int>(send(this, PBM_SETSTEP, static_cast<WPARAM>(step))); }
int CProgressCtrl::StepIt() { return static_cast<int>(send(this, PBM_STEPIT)); }

int CTabCtrl::HitTest(TCHITTESTINFO* info) const { return static_cast<int>(send(this, TCM_HITTEST, 0, ptr(info))); }
// Null text inserts an empty tab. Returns the new tab's index, or -1.
LONG CTabCtrl::InsertItem(int index, LPCTSTR text) {
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<LPSTR>(text ? text : "");
    return static_cast<LONG>(send(this, TCM_INSERTITEMA, static_cast<WPARAM>(index), ptr(&item)));
}
BOOL CTabCtrl::DeleteAllItems() { return static_cast<BOOL>(send(this, TCM_DELETEALLITEMS)); }
int CTabCtrl::GetItemCount() const { return static_cast<int>(send(this, TCM_GETITEMCOUNT)); }
int CTabCtrl::GetCurSel() const { return static_cast<int>(send(this, TCM_GETCURSEL)); }
int CTabCtrl::SetCurSel(int index) { return static_cast<int>(send(this, TCM_SETCURSEL, static_cast<WPARAM>(index))); }
// Text longer than 255 characters is cut. item.pszText is read rather than buffer, since the
// control may answer with a pointer of its own.
BOOL CTabCtrl::GetItemText(int index, CString& text) const {
    char buffer[256] = {};
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    if (!send(this, TCM_GETITEMA, static_cast<WPARAM>(index), ptr(&item))) return FALSE;
    text = CString(item.pszText ? item.pszText : "");
    return TRUE;
}
BOOL CTabCtrl::SetItemText(int index, LPCTSTR text) {
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<LPSTR>(text ? text : "");
    return static_cast<BOOL>(send(this, TCM_SETITEMA, static_cast<WPARAM>(index), ptr(&item)));
}
BOOL CTabCtrl::GetItemRect(int index, LPRECT rect) const {
    return static_cast<BOOL>(send(this, TCM_GETITEMRECT, static_cast<WPARAM>(index), ptr(rect)));
}

namespace {

// The tool of a tooltip for a window (a rectangle of it, with its own id).
TTTOOLINFOA toolInfo(HWND target, UINT_PTR id) {
    TTTOOLINFOA ti{};
    ti.cbSize = TTTOOLINFOA_V2_SIZE;  // understood by every comctl32 version
    ti.hwnd = target;
    ti.uId = id;
    return ti;
}

}  // namespace

// The tooltip is a top-level popup owned by the parent. It is recorded as Plain, so FromHandle
// returns this object while its class's own procedure keeps handling its messages.
BOOL CToolTipCtrl::Create(CWnd* pParentWnd, DWORD style) {
    if (!pParentWnd || !pParentWnd->m_hWnd) return FALSE;
    HWND h = ::CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | style, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, pParentWnd->m_hWnd, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    if (!h) return FALSE;
    FrameworkAccess::attach(h, this, Kind::Plain);
    return TRUE;
}
// TTF_SUBCLASS lets the tooltip watch the tool window's mouse input itself. Without a rectangle,
// the tool covers the window's client area as it is at this call. A null window with no rectangle
// leaves the rectangle empty.
BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCTSTR text, LPCRECT rect, UINT_PTR nIDTool) {
    TTTOOLINFOA ti = toolInfo(pWnd ? pWnd->m_hWnd : nullptr, nIDTool);
    ti.uFlags = TTF_SUBCLASS;
    if (rect)
        ti.rect = *rect;
    else if (pWnd)
        ::GetClientRect(pWnd->m_hWnd, &ti.rect);
    ti.lpszText = const_cast<LPSTR>(text ? text : "");
    return static_cast<BOOL>(send(this, TTM_ADDTOOLA, 0, ptr(&ti)));
}
// Loads the text from the string resource nIDText and adds it through the text overload.
BOOL CToolTipCtrl::AddTool(CWnd* pWnd, UINT nIDText, LPCRECT rect, UINT_PTR nIDTool) {
    CString s;
    s.LoadString(nIDText);
    return AddTool(pWnd, s, rect, nIDTool);
}
void CToolTipCtrl::DelTool(CWnd* pWnd, UINT_PTR nIDTool) {
    TTTOOLINFOA ti = toolInfo(pWnd ? pWnd->m_hWnd : nullptr, nIDTool);
    send(this, TTM_DELTOOLA, 0, ptr(&ti));
}
void CToolTipCtrl::UpdateTipText(LPCTSTR text, CWnd* pWnd, UINT_PTR nIDTool) {
    TTTOOLINFOA ti = toolInfo(pWnd ? pWnd->m_hWnd : nullptr, nIDTool);
    ti.lpszText = const_cast<LPSTR>(text ? text : "");
    send(this, TTM_UPDATETIPTEXTA, 0, ptr(&ti));
}
// The delay goes in the low word, so values above 65535 are cut.
void CToolTipCtrl::SetDelayTime(DWORD duration, int time) {
    send(this, TTM_SETDELAYTIME, duration, MAKELPARAM(static_cast<WORD>(time), 0));
}
int CToolTipCtrl::GetDelayTime(DWORD duration) const {
    return static_cast<int>(send(this, TTM_GETDELAYTIME, duration));
}
int CToolTipCtrl::SetMaxTipWidth(int width) { return static_cast<int>(send(this, TTM_SETMAXTIPWIDTH, 0, width)); }
void CToolTipCtrl::Activate(BOOL bActivate) { send(this, TTM_ACTIVATE, static_cast<WPARAM>(bActivate)); }
// Passes a message to the tooltip so it can react to mouse input on tools it does not watch
// itself.
void CToolTipCtrl::RelayEvent(LPMSG lpMsg) {
    if (m_hWnd && lpMsg) send(this, TTM_RELAYEVENT, 0, ptr(lpMsg));
}
int CToolTipCtrl::GetToolCount() const { return static_cast<int>(send(this, TTM_GETTOOLCOUNT)); }

// ---------------------------------------------------------------------------
// Dialogs

BOOL CDialog::CreateFromTemplate(CWnd* parent, bool child) {
    const ui::Resources* res = ui::currentResources();
    const ui::DialogTemplate* tpl = res ? res->dialog(m_lpszTemplateName) : nullptr;
    if (!tpl) return FALSE;
    const std::vector<std::uint16_t> bytes =
        ui::buildDialogTemplate(*tpl, child ? ui::TemplateUse::Page : ui::TemplateUse::Dialog);
    HWND owner = parent ? parent->m_hWnd : nullptr;
    if (!child && owner) owner = ::GetAncestor(owner, GA_ROOT);
    HWND h = ::CreateDialogIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(bytes.data()),
                                          owner, &FrameworkAccess::dialogProc, reinterpret_cast<LPARAM>(this));
    return h != nullptr;
}

// Returns -1 when there is no template or creation fails. It also returns -1 when the loop stops
// without EndDialog, as on WM_QUIT or when the window was destroyed.
INT_PTR CDialog::DoModal() {
    // The owner: the given parent's window, else the application's main window.
    CWnd* parent = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    // A dialog that is itself the main window would otherwise be its own owner.
    if (parent == this) parent = nullptr;
    HWND owner = parent && parent->m_hWnd ? ::GetAncestor(parent->m_hWnd, GA_ROOT) : nullptr;
    const ui::Resources* res = ui::currentResources();
    const ui::DialogTemplate* tpl = res ? res->dialog(m_lpszTemplateName) : nullptr;
    if (!tpl) return -1;
    const std::vector<std::uint16_t> bytes = ui::buildDialogTemplate(*tpl, ui::TemplateUse::Dialog);
    HWND h = ::CreateDialogIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(bytes.data()),
                                          owner, &FrameworkAccess::dialogProc, reinterpret_cast<LPARAM>(this));
    if (!h) return -1;
    ::ShowWindow(h, SW_SHOW);
    ::SetForegroundWindow(h);
    int result = -1;
    FrameworkAccess::runModal(
        h, owner, [&] { return FrameworkAccess::ended(h, &result); },
        [&](MSG* msg) { return ::IsDialogMessageA(h, msg) != FALSE; });
    if (::IsWindow(h)) ::DestroyWindow(h);
    return result;
}

// Only marks the dialog as ended and wakes the loop. DoModal destroys the window; a dialog made by
// CreateFromTemplate keeps its window.
void CDialog::EndDialog(int nResult) {
    if (m_hWnd) FrameworkAccess::end(m_hWnd, nResult);
}

// Converts dialog units to pixels using this dialog's font.
void CDialog::MapDialogRect(LPRECT rect) const { ::MapDialogRect(m_hWnd, rect); }
// With lParam 0, wParam 0 moves the focus to the next control and 1 to the previous.
void CDialog::NextDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 0, 0); }
void CDialog::PrevDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 1, 0); }

// ---------------------------------------------------------------------------
// Property sheets: comctl32's sheet, modeless, under the framework's loop.

BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) return FALSE;
    if (!m_hWnd) {
        initialPage_ = static_cast<UINT>(index);
        return TRUE;
    }
    return static_cast<BOOL>(::SendMessageA(m_hWnd, PSM_SETCURSEL, static_cast<WPARAM>(index), 0));
}

// The templates and titles live until DoModal returns, because the PROPSHEETPAGEA entries point
// into them. The pages are made from those templates while the sheet runs.
INT_PTR CPropertySheet::DoModal() {
    const ui::Resources* res = ui::currentResources();
    const std::size_t n = pages_.size();
    std::vector<std::vector<std::uint16_t>> templates(n);
    std::vector<std::string> titles(n);
    std::vector<PROPSHEETPAGEA> psp(n);
    for (std::size_t i = 0; i < n; ++i) {
        CPropertyPage* p = pages_[i];
        const ui::DialogTemplate* tpl = res ? res->dialog(p->m_lpszTemplateName) : nullptr;
        if (!tpl) return -1;
        templates[i] = ui::buildDialogTemplate(*tpl, ui::TemplateUse::Page);
        CString title;
        // The page's caption string is used if it has an id that loads. Otherwise the template's
        // caption is used, or an empty title.
        if (!p->captionId() || !title.LoadString(p->captionId())) title = tpl->caption ? tpl->caption : "";
        titles[i] = title.str();
        PROPSHEETPAGEA& page = psp[i];
        page.dwSize = sizeof page;
        page.dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
        page.hInstance = GetModuleHandleA(nullptr);
        page.pResource = reinterpret_cast<LPCDLGTEMPLATEA>(templates[i].data());
        page.pszTitle = titles[i].c_str();
        page.pfnDlgProc = &FrameworkAccess::pageProc;
        page.lParam = reinterpret_cast<LPARAM>(p);
    }
    CWnd* parent = m_pParentWnd ? m_pParentWnd : nullptr;
    HWND owner = parent && parent->m_hWnd ? ::GetAncestor(parent->m_hWnd, GA_ROOT) : nullptr;

    PROPSHEETHEADERA header = m_psh;
    header.dwSize = sizeof header;
    // PSH_MODELESS makes PropertySheetA return the sheet's window instead of running comctl32's
    // own loop. The framework loop can then call PreTranslateMessage. PSH_USECALLBACK brings
    // sheetCallback.
    header.dwFlags |= PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_USECALLBACK;
    header.hwndParent = owner;
    header.hInstance = GetModuleHandleA(nullptr);
    header.pszCaption = caption_.c_str();
    header.nPages = static_cast<UINT>(n);
    // A start page set out of range falls back to the first page.
    header.nStartPage = initialPage_ < n ? initialPage_ : 0;
    header.ppsp = psp.data();
    header.pfnCallback = &FrameworkAccess::sheetCallback;

    // -1 means no page is active yet; PSN_SETACTIVE sets the index.
    active_ = -1;
    // Set only for the length of the call, so sheetCallback attaches just this sheet.
    ui::tCreatingSheet = this;
    const INT_PTR made = ::PropertySheetA(&header);
    ui::tCreatingSheet = nullptr;
    HWND h = reinterpret_cast<HWND>(made);
    // A handle that this sheet did not attach is destroyed, and the call fails.
    if (!h || h != m_hWnd) {
        if (h) ::DestroyWindow(h);
        return -1;
    }
    // The sheet's WM_INITDIALOG happened before it was subclassed, so the framework's hook runs
    // here.
    OnInitDialog();
    CenterWindow();  // a modal sheet opens over its owner, or in the middle of the screen
    ::ShowWindow(h, SW_SHOW);
    ::SetForegroundWindow(h);
    // Kept if the sheet closes without EndDialog and without an answer recorded by PSN_APPLY.
    int result = IDCANCEL;
    // The done check also stops the loop once the sheet has closed itself. For example, pressing
    // OK ends the loop without ended being set.
    FrameworkAccess::runModal(
        h, owner,
        [&] {
            // The sheet closes itself after OK or Cancel: it has no page then.
            return FrameworkAccess::ended(h, &result) || !::SendMessageA(h, PSM_GETCURRENTPAGEHWND, 0, 0);
        },
        [&](MSG* msg) { return ::SendMessageA(h, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(msg)) != 0; });
    {
        // Reads the result that PSN_APPLY or PSN_RESET recorded without ending the loop. If the
        // record is already gone, the value from the loop is kept.
        std::lock_guard g(ui::gLock);
        if (ui::Record* r = ui::recordOf(h)) result = r->result;
    }
    if (::IsWindow(h)) ::DestroyWindow(h);
    active_ = -1;
    return result;
}

BOOL CPropertySheet::OnInitDialog() { return TRUE; }

// As with CDialog, this only flags the end; DoModal destroys the sheet window after its loop.
void CPropertySheet::EndDialog(int nEndID) {
    if (m_hWnd) FrameworkAccess::end(m_hWnd, nEndID);
}

// The caption is kept so DoModal uses it for a sheet made later. A live sheet is retitled at once.
void CPropertySheet::SetTitle(LPCTSTR title) {
    caption_ = title ? title : "";
    if (m_hWnd) ::SendMessageA(m_hWnd, PSM_SETTITLEA, 0, reinterpret_cast<LPARAM>(caption_.c_str()));
}

LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return CWnd::WindowProc(message, wParam, lParam);
}

// The sheet's buttons and tabs are the real sheet's work: what a program's
// sheet does not take for itself goes on to it.
BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) { return CWnd::OnCommand(wParam, lParam); }

// A nonzero answer from the tab control's own handling is returned as handled, refusing the
// change. Anything else returns FALSE.
BOOL CPropertySheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT r = 0;
    // The tab control's own answer first: a nonzero one refuses the change.
    if (ReflectChildNotify(WM_NOTIFY, wParam, lParam, &r) && r != 0) {
        *pResult = r;
        return TRUE;
    }
    return FALSE;
}

// The sheet itself takes no messages before translation.
BOOL CPropertySheet::PreTranslateMessage(MSG*) { return FALSE; }

// Closing goes to the default handling.
void CPropertySheet::OnClose() { Default(); }

// The page index wraps around both ways: with 4 pages, current 0 and step -1, ((-1)%4+4)%4 = 3.
// The current tab is read from the tab control itself.
void CPropertySheet::moveTab(int step) {
    const int n = GetPageCount();
    if (n < 2 || !m_hWnd) return;
    const int current = static_cast<int>(::SendMessageA(GetTabControl()->m_hWnd, TCM_GETCURSEL, 0, 0));
    SetActivePage(((current + step) % n + n) % n);
}

// ---------------------------------------------------------------------------
// The application

int CWinApp::Run() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        HWND top = msg.hwnd ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (FrameworkAccess::preTranslate(&msg, top)) continue;
        if (top && ::IsDialogMessageA(top, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // After WM_QUIT, wParam holds the exit code given to PostQuitMessage.
    return static_cast<int>(msg.wParam);
}

// An id with no icon in the program file gives the system's standard application icon.
HICON CWinApp::LoadIcon(UINT nIDResource) const {
    HICON icon = ::LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(nIDResource));
    return icon ? icon : ::LoadIconA(nullptr, IDI_APPLICATION);
}

namespace {

// Counts nested wait-cursor requests, shared by CWinApp and CWaitCursor; guarded by gCursorLock.
std::mutex gCursorLock;
int gWaitCursors = 0;

// The count never drops below 0, so an extra End is harmless. For example, Begin, Begin, End
// leaves 1, and the wait cursor stays until the next End.
void waitCursor(int delta) {
    std::lock_guard g(gCursorLock);
    gWaitCursors = std::max(gWaitCursors + delta, 0);
    ::SetCursor(::LoadCursorA(nullptr, gWaitCursors ? IDC_WAIT : IDC_ARROW));
}

}  // namespace

void CWinApp::BeginWaitCursor() { waitCursor(+1); }
void CWinApp::EndWaitCursor() { waitCursor(-1); }
CWaitCursor::CWaitCursor() { waitCursor(+1); }
CWaitCursor::~CWaitCursor() { waitCursor(-1); }

// Null outside runRegisteredApp's run of the application.
CWinApp* AfxGetApp() { return ui::gApp; }
HINSTANCE AfxGetInstanceHandle() { return GetModuleHandleA(nullptr); }
// Resources come from the program's own image, the same handle as the instance.
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }
// Does nothing here.
void AfxEnableControlContainer() {}
