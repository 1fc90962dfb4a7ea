// The framework classes' parts that only use Win32 calls, the same over the
// emulated desktop (afxwin.cpp) and the real window manager (afxwin_win32.cpp).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/ui/afxwin.h"

namespace {

// Each byte goes through unsigned char before std::tolower, so bytes above 127 do not reach it as
// negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Resources

const char* ui::Resources::string(UINT id) const {
    // Linear search; the first entry with the id wins when the table repeats an id, and nullptr
    // means no such string.
    for (const auto& s : strings)
        if (s.id == id) return s.text;
    return nullptr;
}

const ui::DialogTemplate* ui::Resources::dialog(UINT id) const {
    for (const auto& d : dialogs)
        if (d.id == id) return &d;
    return nullptr;
}

const ui::MenuTemplate* ui::Resources::menu(UINT id) const {
    for (const auto& m : menus)
        if (m.id == id) return &m;
    return nullptr;
}

// ---------------------------------------------------------------------------
// CString

BOOL CString::LoadString(UINT nID) {
    // With no resources for the running program, or no such id, the string is left empty and the
    // result is FALSE.
    const ui::Resources* r = ui::currentResources();
    const char* s = r ? r->string(nID) : nullptr;
    s_ = s ? s : "";
    return s != nullptr;
}

void CString::Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    FormatV(fmt, args);
    va_end(args);
}

// Two passes: vsnprintf with a null buffer only measures, then a buffer of n+1 takes the text and
// its terminator, and resize drops the terminator. For example, "%d%%" with 42 measures n=3, fills
// 4 bytes and leaves "42%".
void CString::FormatV(const char* fmt, va_list args) {
    va_list copy;
    // The measuring call consumes a va_list, so it gets a copy and `args` stays unread for the
    // second call.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative count is a formatting failure; the string is emptied rather than left holding old
    // text.
    if (n < 0) {
        s_.clear();
        return;
    }
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
    s_ = std::move(out);
}

int CString::Compare(const char* s) const { return s_.compare(s ? s : ""); }

// Both sides are lowered byte by byte before an ordinary compare, so the sign follows the lowered
// bytes; a null argument compares as the empty string.
int CString::CompareNoCase(const char* s) const { return lower(s_).compare(lower(s ? s : "")); }

// A negative count gives an empty string; a count past the end gives the whole string, since
// substr clamps it.
CString CString::Left(int n) const { return CString(s_.substr(0, static_cast<std::size_t>(std::max(n, 0)))); }

// A negative start counts as 0, and a start at or past the end gives an empty string instead of
// letting substr throw; n < 0 takes the rest. For example, "E:".Mid(1) is ":" and "E:".Mid(5) is
// "".
CString CString::Mid(int first, int n) const {
    if (first < 0) first = 0;
    if (static_cast<std::size_t>(first) >= s_.size()) return CString();
    return CString(s_.substr(static_cast<std::size_t>(first), n < 0 ? std::string::npos : static_cast<std::size_t>(n)));
}

int CString::Find(char c) const {
    const auto i = s_.find(c);
    return i == std::string::npos ? -1 : static_cast<int>(i);
}

// ---------------------------------------------------------------------------
// CWnd: the calls that are the same over any window manager

LRESULT ui::uiCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The previous message is saved and restored, so when a handler sends another message to the
    // same window, Default() in the outer handler still repeats the outer message.
    const CWnd::Current saved = wnd->current_;
    wnd->current_ = {message, wParam, lParam};
    const LRESULT r = wnd->WindowProc(message, wParam, lParam);
    wnd->current_ = saved;
    return r;
}

void CWnd::SetWindowText(LPCTSTR text) { ::SetWindowTextA(m_hWnd, text); }

int CWnd::GetWindowText(LPTSTR buffer, int max) const { return ::GetWindowTextA(m_hWnd, buffer, max); }

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }

BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }

void CWnd::SetDlgItemText(int nID, LPCTSTR text) { ::SetDlgItemTextA(m_hWnd, nID, text); }

// A missing control empties `text` and gives 0; otherwise the result is the length of the text
// read.
int CWnd::GetDlgItemText(int nID, CString& text) const {
    CWnd* c = GetDlgItem(nID);
    if (!c) {
        text.Empty();
        return 0;
    }
    c->GetWindowText(text);
    return text.GetLength();
}

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }

CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

CWnd* CWnd::GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }

BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }

void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }

// One CMenu per handle, kept for the life of the process in a map under a lock, because windows
// may ask from any thread; the same handle always gives back the same object.
CMenu* CWnd::GetSystemMenu(BOOL bRevert) const {
    HMENU h = ::GetSystemMenu(m_hWnd, bRevert);
    if (!h) return nullptr;
    // One menu object per window handle; handles are never reused on a desktop.
    static std::mutex lock;
    static std::map<HMENU, std::unique_ptr<CMenu>> menus;
    std::lock_guard g(lock);
    auto& m = menus[h];
    if (!m) {
        m = std::make_unique<CMenu>();
        m->m_hMenu = h;
    }
    return m.get();
}

BOOL CWnd::DestroyWindow() { return ::DestroyWindow(m_hWnd); }

// FALSE when there is no parent or the parent has no child with this id.
BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    HWND h = pParent ? ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)) : nullptr;
    return h ? SubclassWindow(h) : FALSE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

// Without a caption, the application's name is used, or an empty caption when there is no
// application or name.
int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) {
    if (!caption) {
        CWinApp* app = AfxGetApp();
        caption = app && app->m_pszAppName ? app->m_pszAppName : "";
    }
    return ::MessageBoxA(m_hWnd, text, caption, type);
}

// WM_COMMAND and WM_NOTIFY reach DefWindowProc only when OnCommand or OnNotify returns FALSE; a
// handled WM_NOTIFY returns the handler's result. A reflected WM_DRAWITEM returns TRUE. Timer,
// system command, close and destroy return 0 after their handler, and it is the handler that
// decides whether to call Default().
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (OnCommand(wParam, lParam)) return 0;
            break;
        case WM_NOTIFY: {
            LRESULT r = 0;
            if (OnNotify(wParam, lParam, &r)) return r;
            break;
        }
        case WM_DRAWITEM: {
            LRESULT r = 0;
            if (ReflectChildNotify(message, wParam, lParam, &r)) return TRUE;
            break;
        }
        case WM_TIMER: OnTimer(static_cast<UINT_PTR>(wParam)); return 0;
        case WM_SYSCOMMAND: OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;
        case WM_CLOSE: OnClose(); return 0;
        case WM_DESTROY: OnDestroy(); return 0;
        default: break;
    }
    return DefWindowProc(message, wParam, lParam);
}

// Repeats the message set by uiCallWindowProc; outside any dispatch, current_ holds its zeroed
// start value.
LRESULT CWnd::Default() { return DefWindowProc(current_.message, current_.wParam, current_.lParam); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// The sender is taken from lParam in a different way for each message: the control's handle for
// WM_COMMAND, hwndFrom for WM_NOTIFY, hwndItem for WM_DRAWITEM. A null lParam, a menu or
// accelerator command, or a message from this window itself is not reflected.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    HWND child = nullptr;
    if (message == WM_COMMAND) child = reinterpret_cast<HWND>(lParam);
    if (message == WM_NOTIFY && lParam) child = reinterpret_cast<NMHDR*>(lParam)->hwndFrom;
    if (message == WM_DRAWITEM && lParam) child = reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->hwndItem;
    if (!child || child == m_hWnd) return FALSE;
    CWnd* c = FromHandle(child);
    return c ? c->OnChildNotify(message, wParam, lParam, pResult) : FALSE;
}

// The base handler only offers the command to the control that sent it; CDialog adds OK and Cancel
// on top of this.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    return ReflectChildNotify(WM_COMMAND, wParam, lParam, &r);
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    return ReflectChildNotify(WM_NOTIFY, wParam, lParam, pResult);
}

// The base class takes only WM_DRAWITEM, handing it to DrawItem and reporting TRUE, so an
// owner-drawn control only overrides DrawItem.
BOOL CWnd::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        if (pResult) *pResult = TRUE;
        return TRUE;
    }
    return FALSE;
}

void CWnd::OnTimer(UINT_PTR) { Default(); }

void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }

void CWnd::OnClose() { Default(); }

// PostQuitMessage only for the application's main window, which ends Run's loop; other windows
// going away leave it running.
void CWnd::OnDestroy() {
    // The main window going ends the application's message loop.
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd == this) PostQuitMessage(0);
}

void CWnd::PostNcDestroy() {}

void CWnd::DrawItem(LPDRAWITEMSTRUCT) {}

// ---------------------------------------------------------------------------
// CMenu

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCTSTR lpszNewItem) {
    return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}

UINT CMenu::GetMenuItemCount() const { return static_cast<UINT>(::GetMenuItemCount(m_hMenu)); }

// ---------------------------------------------------------------------------
// Dialogs, property pages and the sheet's page list

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_lpszTemplateName(nIDTemplate), m_pParentWnd(pParentWnd) {}

// WM_INITDIALOG answers with OnInitDialog's result and never reaches the generic dispatch.
LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The control's own OnChildNotify gets the first look; only when it declines are clicks of IDOK
// and IDCANCEL turned into OnOK and OnCancel. Other notifications and ids return FALSE and go on
// to DefWindowProc.
BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CWnd::OnCommand(wParam, lParam)) return TRUE;
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    switch (LOWORD(wParam)) {
        case IDOK: OnOK(); return TRUE;
        case IDCANCEL: OnCancel(); return TRUE;
        default: return FALSE;
    }
}

// Closing is sent as a click of Cancel, so the title bar's close takes the same OnCommand to
// OnCancel path as the button, including any override.
void CDialog::OnClose() { SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate), captionId_(nIDCaption) {}

BOOL CPropertyPage::OnSetActive() { return TRUE; }

BOOL CPropertyPage::OnKillActive() { return TRUE; }

// A page's own OnOK is empty, so by default OnApply only agrees that the sheet may close.
BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}

BOOL CPropertyPage::OnQueryCancel() { return TRUE; }

void CPropertyPage::OnReset() { OnCancel(); }

// Turns the sheet's Apply button on or off; before the sheet has a window, or when the page is on
// no sheet, it does nothing.
void CPropertyPage::SetModified(BOOL bChanged) {
    if (sheet_ && sheet_->m_hWnd) ::EnableWindow(::GetDlgItem(sheet_->m_hWnd, ID_APPLY_NOW), bChanged);
}

CPropertySheet::CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_pParentWnd(pParentWnd), caption_(pszCaption ? pszCaption : ""), initialPage_(iSelectPage) {}

// The caption comes from the string table; an unknown id leaves the caption empty.
CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_pParentWnd(pParentWnd), initialPage_(iSelectPage) {
    CString s;
    s.LoadString(nIDCaption);
    caption_ = s.str();
}

// The sheet keeps only the pointer, and nothing here deletes the page; adding it also makes the
// sheet its parent and owner for GetSheet.
void CPropertySheet::AddPage(CPropertyPage* pPage) {
    pages_.push_back(pPage);
    pPage->sheet_ = this;
    pPage->m_pParentWnd = this;
}

// Out-of-range indices, including active_ = -1 before any page is active, give nullptr.
CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? pages_[static_cast<std::size_t>(index)] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(active_); }

// -1 for a page not on this sheet, which is what SetActivePage(page) then passes on.
int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == page) return static_cast<int>(i);
    return -1;
}

// The cast is sound because FromHandle gives a wrapper of the control's own kind for a control
// without an object.
CTabCtrl* CPropertySheet::GetTabControl() const {
    return static_cast<CTabCtrl*>(FromHandle(::GetDlgItem(m_hWnd, AFX_IDC_TAB_CONTROL)));
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

// ---------------------------------------------------------------------------
// Threads and the application

namespace {

// Handed to the new thread: the object it runs and an event that says the creator has stored the
// thread's handle and id.
struct ThreadStart {
    CWinThread* thread;
    HANDLE go;
};

// Owns `start` and frees it. When m_bAutoDelete is set, the CWinThread is deleted as soon as the
// procedure returns, so no other thread may use that object after the worker ends.
DWORD WINAPI threadTrampoline(LPVOID p) {
    auto* start = static_cast<ThreadStart*>(p);
    WaitForSingleObject(start->go, INFINITE);  // the creator has filled in the thread's handle
    CloseHandle(start->go);
    CWinThread* t = start->thread;
    delete start;
    const UINT code = t->proc()(t->param());
    if (t->m_bAutoDelete) {
        CloseHandle(t->m_hThread);
        delete t;
    }
    return code;
}

// The event is manual-reset and starts unset; it is set only after m_hThread and m_nThreadID are
// stored, so the worker never reads or closes an unset handle.
void startThread(CWinThread* t) {
    auto* start = new ThreadStart{t, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    DWORD id = 0;
    t->m_hThread = CreateThread(nullptr, 0, threadTrampoline, start, 0, &id);
    t->m_nThreadID = id;
    SetEvent(start->go);
}

}  // namespace

// Only the first call starts the thread and returns 1; later calls, or a thread AfxBeginThread
// already started, return 0.
DWORD CWinThread::ResumeThread() {
    if (started_) return 0;
    started_ = true;
    startThread(this);
    return 1;
}

BOOL CWinThread::SetThreadPriority(int) { return TRUE; }

// Priority, stack size and security are accepted and ignored. Without CREATE_SUSPENDED the thread
// starts at once, and with auto-delete the returned pointer may already be gone when the worker is
// quick.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int, UINT, DWORD dwCreateFlags,
                           LPSECURITY_ATTRIBUTES) {
    auto* t = new CWinThread();
    t->proc_ = pfnThreadProc;
    t->param_ = pParam;
    if (!(dwCreateFlags & CREATE_SUSPENDED)) {
        t->started_ = true;
        startThread(t);
    }
    return t;
}

// The application object is kept when its thread ends, since m_bAutoDelete is FALSE. m_pszAppName
// is set only for a given name, so setRunText can fill in a default later.
CWinApp::CWinApp(LPCTSTR lpszAppName) : appName_(lpszAppName ? lpszAppName : "") {
    m_bAutoDelete = FALSE;
    if (lpszAppName) m_pszAppName = appName_.c_str();
}

CWinApp::~CWinApp() = default;

// The public pointers point into the members, so they stay valid while the object lives and until
// the next call. The name comes from the constructor first, then from the title string of the
// resources, then from the executable's name.
void CWinApp::setRunText(const std::string& commandLine, const std::string& exeName, const ui::Resources* resources) {
    constexpr UINT kAppTitleString = 0xE000;  // the framework's string of the application's title
    cmdLine_ = commandLine;
    m_lpCmdLine = cmdLine_.data();
    exeName_ = exeName;
    m_pszExeName = exeName_.c_str();
    if (!m_pszAppName) {
        const char* title = resources ? resources->string(kAppTitleString) : nullptr;
        appName_ = title ? title : exeName;
        m_pszAppName = appName_.c_str();
    }
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

CWnd* AfxGetMainWnd() {
    CWinApp* app = AfxGetApp();
    return app ? app->m_pMainWnd : nullptr;
}

// The owner is the main window's last active pop-up, so the box sits above an open dialog; without
// a main window it has no owner. nIDHelp is ignored.
int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    CWinApp* app = AfxGetApp();
    HWND owner = nullptr;
    if (app && app->m_pMainWnd && app->m_pMainWnd->m_hWnd) owner = ::GetLastActivePopup(app->m_pMainWnd->m_hWnd);
    return ::MessageBoxA(owner, lpszText, app && app->m_pszAppName ? app->m_pszAppName : "", nType);
}

// An id missing from the string table shows an empty message.
int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString s;
    s.LoadString(nIDPrompt);
    return AfxMessageBox(s, nType, nIDHelp);
}
