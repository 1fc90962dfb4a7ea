// The application framework of the emulated PC: the application object,
// dialogs, property sheets and pages, controls addressed by id, worker
// threads, string loading and message boxes, under the framework's names.
// Declarations are our own; handlers are virtual functions instead of message
// maps. Two window managers carry the same classes: the emulated PC's desktop
// (afxwin.cpp) and, in a Windows build, the real user32 and comctl32
// (afxwin_win32.cpp: dialogs from templates built of the resource data below,
// comctl32's property sheet). What only makes Win32 calls is shared
// (afxwin_common.cpp).
//
// How a program is written
//   1. Resources: a ui::Resources value with its string table and dialog
//      templates (platform/ui/resources.h), e.g.
//        const ui::Resources kRes{{{111, "ZQ-71 Format"}, ...},
//                                 {{102, "Media Format", 250, 150,
//                                   {{ui::ControlKind::Label, 1010, "Drive:", 7, 10, 40, 8},
//                                    {ui::ControlKind::ComboBox, 1004, "", 50, 8, 60, 60},
//                                    {ui::ControlKind::Progress, 1011, "", 7, 90, 200, 10}}}}};
//   2. Classes: derive from CWinApp (override InitInstance: it runs the whole
//      program and returns FALSE for a dialog-based one), CDialog (template id
//      in the constructor; OnInitDialog, OnOK, OnCancel, OnCommand for button
//      clicks and CBN_SELCHANGE, OnTimer, WindowProc for WM_APP and other
//      messages), CPropertySheet/CPropertyPage.
//   3. Registration, in one of the program's files:
//        static const bool kRegistered =
//            ui::registerApp("HvUsbMscFormat", [] { return std::make_unique<CFormatApp>(); }, &kRes);
//      (the file must be linked into the executable that runs it: a static
//      initialiser in an unused archive member is dropped by the linker, so
//      link the program as an object library or add the file to the target).
//   CreateProcessA("HvUsbMscFormat.exe E:") or `zq71 run LAB HvUsbMscFormat E:`
//   then runs it: the application object is made on the process's own thread,
//   m_lpCmdLine holds "E:", InitInstance runs, and the process ends with it.
//
// Threads: a window belongs to the thread that made it; its handlers run on
// that thread, from its message loop (the modal loop of DoModal or of a
// message box). Controls may be read and changed from any thread (their state
// is kept by the desktop under one lock), which is what the programs' worker
// and monitor threads do. Every wait goes through the machine's clock.
//
// How a test drives a program: see platform/ui/desktop.h (ui::Driver).
#pragma once
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/resources.h"
#include "platform/ui/winuser.h"

// A string with the framework's face over std::string.
class CString {
public:
    CString() = default;
    CString(const char* s) : s_(s ? s : "") {}
    CString(const std::string& s) : s_(s) {}
    BOOL LoadString(UINT nID);  // FALSE (and empty) when the table has no such string
    void Format(const char* fmt, ...);
    void FormatV(const char* fmt, va_list args);
    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    operator const char*() const { return s_.c_str(); }
    const std::string& str() const { return s_; }
    char operator[](int i) const { return s_[static_cast<std::size_t>(i)]; }
    char GetAt(int i) const { return s_[static_cast<std::size_t>(i)]; }
    CString& operator=(const char* s) {
        s_ = s ? s : "";
        return *this;
    }
    CString& operator+=(const char* s) {
        s_ += s ? s : "";
        return *this;
    }
    CString& operator+=(char c) {
        s_ += c;
        return *this;
    }
    int Compare(const char* s) const;
    int CompareNoCase(const char* s) const;
    CString Left(int n) const;
    CString Mid(int first, int n = -1) const;
    int Find(char c) const;
    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend bool operator==(const CString& a, const char* b) { return a.s_ == (b ? b : ""); }
    friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }

private:
    std::string s_;
};

class CWnd;
class CMenu;
namespace ui {
enum class Role;
struct FrameworkAccess;  // the window manager's side of the framework
LRESULT uiCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam);
std::unique_ptr<CWnd> uiMakeWrapper(ControlKind kind, Role role);
}  // namespace ui

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
};

// A device context that records what is drawn (owner-drawn tabs draw into it;
// the renderers read the record).
class CDC {
public:
    static CDC* FromHandle(HDC hDC);
    HDC GetSafeHdc() const { return hdc_; }
    COLORREF SetTextColor(COLORREF color);
    COLORREF GetTextColor() const { return color_; }
    int SetBkMode(int mode);
    int DrawText(const char* text, int count, LPRECT rect, UINT format);
    int DrawText(const CString& text, LPRECT rect, UINT format) { return DrawText(text, -1, rect, format); }
    BOOL TextOut(int x, int y, const char* text, int count);
    void FillSolidRect(LPCRECT rect, COLORREF color);

    explicit CDC(HDC h) : hdc_(h) {}

private:
    HDC hdc_;
    COLORREF color_ = 0;
    int bkMode_ = OPAQUE;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    // The object of a window: its own object when it has one (made by the
    // program, or subclassed), else a wrapper of the control's kind that lives
    // as long as the desktop, so a CProgressCtrl* cast of GetDlgItem is sound.
    static CWnd* FromHandle(HWND hWnd);

    void SetWindowText(LPCTSTR text);
    int GetWindowText(LPTSTR buffer, int max) const;
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, LPCTSTR text);
    int GetDlgItemText(int nID, CString& text) const;
    int GetDlgCtrlID() const;
    CWnd* GetParent() const;
    CWnd* GetLastActivePopup() const;
    BOOL SetForegroundWindow();
    CWnd* SetFocus();
    static CWnd* GetFocus();
    DWORD GetStyle() const;
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    void GetWindowRect(LPRECT rect) const;  // pixels
    void GetClientRect(LPRECT rect) const;  // pixels, from 0,0
    void ScreenToClient(LPPOINT point) const;
    void Invalidate(BOOL bErase = TRUE);
    void CenterWindow(CWnd* alternateOwner = nullptr);
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    CMenu* GetSystemMenu(BOOL bRevert) const;
    BOOL DestroyWindow();
    BOOL SubclassWindow(HWND hWnd);  // this object handles the window's messages from now on
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
    HWND UnsubclassWindow();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr);
    BOOL KillTimer(UINT_PTR nIDEvent);
    int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

    // Message handling: WindowProc dispatches to the handlers below and ends in
    // DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Called for input (keys, clicks) aimed at this window or its children
    // before it is handled; TRUE swallows the message.
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);  // LOWORD(wParam) id, HIWORD notification
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // A control's own look at the notification it sends its parent (WM_COMMAND,
    // WM_NOTIFY, WM_DRAWITEM); TRUE when it handled it (result in *pResult).
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual void OnTimer(UINT_PTR nIDEvent);
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual void OnClose();
    virtual void OnDestroy();
    virtual void PostNcDestroy();
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);

protected:
    LRESULT Default();  // DefWindowProc with the message being handled
    BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

private:
    struct Current {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } current_{};
    bool isWrapper_ = false;  // made by the desktop for a window without an object of its own
    friend LRESULT ui::uiCallWindowProc(CWnd*, UINT, WPARAM, LPARAM);
    friend std::unique_ptr<CWnd> ui::uiMakeWrapper(ui::ControlKind, ui::Role);
    friend struct ui::FrameworkAccess;
};

class CMenu {
public:
    HMENU m_hMenu = nullptr;
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCTSTR lpszNewItem = nullptr);
    UINT GetMenuItemCount() const;
};

class CStatic : public CWnd {};
class CEdit : public CWnd {
public:
    void LimitText(int nChars);  // the user types no more than this; 0 lifts the limit
    void SetReadOnly(BOOL bReadOnly = TRUE);
};
class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int nCheck);
};
class CComboBox : public CWnd {
public:
    int AddString(LPCTSTR text);
    int InsertString(int index, LPCTSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);  // CB_ERR for an index beyond the list (and -1 clears)
    int GetLBText(int index, CString& text) const;
    int FindStringExact(int startAfter, LPCTSTR text) const;  // without case, as the list box does
    int SelectString(int startAfter, LPCTSTR text);           // by prefix, without case
};
class CProgressCtrl : public CWnd {
public:
    void SetRange(short lower, short upper);
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);  // clamped to the range; returns the previous position
    int GetPos() const;
    int OffsetPos(int delta);
    int SetStep(int step);
    int StepIt();
};
#ifndef _WIN32
struct TCHITTESTINFO {
    POINT pt;
    UINT flags;
};
constexpr UINT TCHT_NOWHERE = 0x1, TCHT_ONITEMICON = 0x2, TCHT_ONITEMLABEL = 0x4, TCHT_ONITEM = 0x6;
#endif

class CTabCtrl : public CWnd {
public:
    int HitTest(TCHITTESTINFO* info) const;  // the item under a point of the control, -1 for none
    LONG InsertItem(int index, LPCTSTR text);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);  // no notifications, as the control does
    BOOL GetItemText(int index, CString& text) const;
    BOOL SetItemText(int index, LPCTSTR text);
    BOOL GetItemRect(int index, LPRECT rect) const;
    int GetCurFocus() const { return GetCurSel(); }
};
class CToolTipCtrl : public CWnd {
public:
    BOOL Create(CWnd* pParentWnd, DWORD style = 0);
    BOOL AddTool(CWnd* pWnd, LPCTSTR text, LPCRECT rect = nullptr, UINT_PTR nIDTool = 0);
    BOOL AddTool(CWnd* pWnd, UINT nIDText, LPCRECT rect = nullptr, UINT_PTR nIDTool = 0);
    void DelTool(CWnd* pWnd, UINT_PTR nIDTool = 0);
    void UpdateTipText(LPCTSTR text, CWnd* pWnd, UINT_PTR nIDTool = 0);
    void SetDelayTime(DWORD duration, int time);
    int GetDelayTime(DWORD duration) const;
    int SetMaxTipWidth(int width);
    void Activate(BOOL bActivate);
    void RelayEvent(LPMSG lpMsg);
    int GetToolCount() const;
};
#ifndef _WIN32
constexpr DWORD TTDT_AUTOMATIC = 0, TTDT_RESHOW = 1, TTDT_AUTOPOP = 2, TTDT_INITIAL = 3;
#endif

class CDialog : public CWnd {
public:
    CDialog() = default;
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    // Makes the window from the template, runs OnInitDialog and the modal loop
    // until EndDialog; returns EndDialog's result (-1 without a template).
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK();      // default: EndDialog(IDOK)
    virtual void OnCancel();  // default: EndDialog(IDCANCEL)
    void EndDialog(int nResult);
    void MapDialogRect(LPRECT rect) const;
    void NextDlgCtrl() const;
    void PrevDlgCtrl() const;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;
    UINT m_nIDHelp = 0;
    UINT m_lpszTemplateName = 0;
    CWnd* m_pParentWnd = nullptr;

protected:
    friend class CPropertySheet;
    // Creates the window of a template as a top-level window or a child.
    BOOL CreateFromTemplate(CWnd* parent, bool child);
};

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);
    virtual BOOL OnSetActive();    // TRUE: the page may become active
    virtual BOOL OnKillActive();   // TRUE: the page may be left
    virtual BOOL OnApply();        // default: OnOK, then TRUE (the sheet may close)
    virtual BOOL OnQueryCancel();  // FALSE refuses the cancel
    virtual void OnReset();        // default: OnCancel of the page
    void OnOK() override {}
    void OnCancel() override {}
    void SetModified(BOOL bChanged = TRUE);
    CPropertySheet* GetSheet() const { return sheet_; }
    UINT captionId() const { return captionId_; }

private:
    friend class CPropertySheet;
    friend struct ui::FrameworkAccess;
    CPropertySheet* sheet_ = nullptr;
    UINT captionId_;
};

#ifndef _WIN32
constexpr DWORD PSH_NOAPPLYNOW = 0x00000080, PSH_HASHELP = 0x00000200, PSH_USEHICON = 0x00000002;
struct PROPSHEETHEADER {
    DWORD dwFlags = 0;
    HICON hIcon = nullptr;
};
#endif
// The sheet's own controls.
constexpr int AFX_IDC_TAB_CONTROL = 0x3020, ID_APPLY_NOW = 0x3021;

// A sheet of pages with a tab control (AFX_IDC_TAB_CONTROL) and the buttons
// OK, Cancel, Apply (unless PSH_NOAPPLYNOW) and Help (with PSH_HASHELP).
// DoModal makes the sheet, creates and activates the selected page (its
// OnInitDialog, OnSetActive), then runs the sheet's OnInitDialog and the modal
// loop. OK asks the active page's OnApply and ends the sheet when it agrees;
// Cancel (and WM_CLOSE) asks OnQueryCancel, then OnReset, and ends it. A tab
// changed by the user (click, Ctrl+Tab, Ctrl+PageDown/PageUp) goes through
// TCN_SELCHANGING/TCN_SELCHANGE to the sheet, which switches pages.
class CPropertySheet : public CWnd {
public:
    explicit CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    void AddPage(CPropertyPage* pPage);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return active_; }
    int GetPageIndex(CPropertyPage* page) const;
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);
    CTabCtrl* GetTabControl() const;
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nEndID);
    void SetTitle(LPCTSTR title);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnClose() override;
    PROPSHEETHEADER m_psh{};
    CWnd* m_pParentWnd = nullptr;

protected:
    // Moves to the next (+1) or previous (-1) tab with wrapping, through the
    // selection notifications; the sheet's Ctrl+Tab.
    void moveTab(int step);

private:
    friend struct ui::FrameworkAccess;
    BOOL switchTo(int index, bool askOld);
    std::string caption_;
    std::vector<CPropertyPage*> pages_;
    int active_ = -1;
    UINT initialPage_ = 0;
};

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
public:
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    BOOL m_bAutoDelete = TRUE;  // the object (and its handle) goes when the thread ends
    CWnd* m_pMainWnd = nullptr;
    DWORD ResumeThread();  // starts a thread begun with CREATE_SUSPENDED
    BOOL SetThreadPriority(int nPriority);
    AFX_THREADPROC proc() const { return proc_; }
    LPVOID param() const { return param_; }

private:
    friend CWinThread* AfxBeginThread(AFX_THREADPROC, LPVOID, int, UINT, DWORD, LPSECURITY_ATTRIBUTES);
    AFX_THREADPROC proc_ = nullptr;
    LPVOID param_ = nullptr;
    bool started_ = false;
};
#ifndef _WIN32
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr DWORD CREATE_SUSPENDED = 0x4;
#endif
// Starts a worker on a thread registered with the machine's clock, belonging
// to the calling process.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);

class CWinApp;
std::uint32_t uiRunApp(CWinApp* app, const std::string& commandLine, const std::string& exeName,
                       const ui::Resources* resources);

class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();  // the main window's message loop, after InitInstance returned TRUE
    HICON LoadIcon(UINT nIDResource) const;
    void BeginWaitCursor();
    void EndWaitCursor();
    void Enable3dControls() {}
    LPTSTR m_lpCmdLine = nullptr;
    LPCTSTR m_pszAppName = nullptr;
    LPCTSTR m_pszExeName = nullptr;
    HINSTANCE m_hInstance = nullptr;

private:
    // The command line and executable name the program runs with; the title
    // of the resources (or the executable's name) when the object has none.
    void setRunText(const std::string& commandLine, const std::string& exeName, const ui::Resources* resources);
    std::string cmdLine_, appName_, exeName_;
    friend struct ui::FrameworkAccess;
    friend std::uint32_t uiRunApp(CWinApp*, const std::string&, const std::string&, const ui::Resources*);
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
void AfxEnableControlContainer();
// Owner: the application's main window's active pop-up; caption: the
// application's name.
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = (UINT)-1);

// Shows the wait cursor for its lifetime.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    void Restore() {}
};

namespace ui {
// Registers a program built on this framework under its executable name:
// each process of it makes its application object with `factory` on its
// main thread and runs it. Returns true, for use in a static initialiser.
bool registerApp(const std::string& exeName, std::function<std::unique_ptr<CWinApp>()> factory,
                 const Resources* resources);
#ifdef _WIN32
// A Windows program's WinMain: runs the program registered under the name of
// the executable file, with the command line WinMain was given.
int runRegisteredApp(LPCSTR commandLine);
#endif
}  // namespace ui
