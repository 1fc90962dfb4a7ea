// The window manager of the emulated PC under its Win32 names: windows with
// titles, per-thread message queues, timers on the machine's clock, message
// boxes. Declarations are our own and cover what the programs use. A Windows
// build (_WIN32) takes the real user32 and common-controls headers instead.
#pragma once
#include <cstdint>

#include "platform/win32/windows.h"

#ifdef _WIN32
#include <commctrl.h>
#else

struct HWND__;
typedef HWND__* HWND;
struct HICON__;
typedef HICON__* HICON;
struct HMENU__;
typedef HMENU__* HMENU;
struct HDC__;
typedef HDC__* HDC;
struct HFONT__;
typedef HFONT__* HFONT;
typedef HINSTANCE__* HINSTANCE;
typedef DWORD COLORREF;

typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef const char* LPCTSTR;
typedef char* LPTSTR;
typedef char TCHAR;

struct POINT {
    LONG x, y;
};
typedef POINT* LPPOINT;
struct RECT {
    LONG left, top, right, bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
typedef DRAWITEMSTRUCT* LPDRAWITEMSTRUCT;

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return WPARAM(lo) | (WPARAM(hi) << 16); }
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16); }

// Messages.
constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D,
               WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_QUERYDRAGICON = 0x0037, WM_NOTIFY = 0x004E,
               WM_CONTEXTMENU = 0x007B, WM_SETICON = 0x0080, WM_DRAWITEM = 0x002B, WM_KEYDOWN = 0x0100,
               WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112,
               WM_TIMER = 0x0113, WM_LBUTTONDOWN = 0x0201, WM_MOUSEMOVE = 0x0200, WM_USER = 0x0400, WM_APP = 0x8000;

// Command notifications (the high word of WM_COMMAND's WPARAM).
constexpr WORD BN_CLICKED = 0, CBN_SELCHANGE = 1, EN_CHANGE = 0x0300;
// Tab control notifications (NMHDR code) and messages.
constexpr UINT TCN_FIRST = 0u - 550u;
constexpr UINT TCN_KEYDOWN = TCN_FIRST - 0, TCN_SELCHANGE = TCN_FIRST - 1, TCN_SELCHANGING = TCN_FIRST - 2;
constexpr UINT BM_CLICK = 0x00F5;

// Standard command ids and dialog results.
constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7, IDHELP = 9;

// Message box types.
constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
               MB_RETRYCANCEL = 0x5, MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONHAND = 0x10, MB_ICONERROR = 0x10, MB_ICONSTOP = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONEXCLAMATION = 0x30, MB_ICONWARNING = 0x30, MB_ICONASTERISK = 0x40, MB_ICONINFORMATION = 0x40,
               MB_ICONMASK = 0xF0;
constexpr UINT MB_DEFBUTTON1 = 0x000, MB_DEFBUTTON2 = 0x100, MB_DEFBUTTON3 = 0x200, MB_DEFMASK = 0xF00;
constexpr UINT MB_APPLMODAL = 0x0, MB_SYSTEMMODAL = 0x1000, MB_TASKMODAL = 0x2000, MB_SETFOREGROUND = 0x10000,
               MB_TOPMOST = 0x40000;

// ShowWindow commands.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_NORMAL = 1, SW_SHOWMINIMIZED = 2, SW_MAXIMIZE = 3, SW_SHOW = 5,
              SW_MINIMIZE = 6, SW_RESTORE = 9;

// Window styles.
constexpr DWORD WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000, WS_TABSTOP = 0x00010000, WS_GROUP = 0x00020000,
                WS_CHILD = 0x40000000, WS_POPUP = 0x80000000, WS_SYSMENU = 0x00080000, WS_CAPTION = 0x00C00000;
constexpr DWORD ES_READONLY = 0x0800, ES_AUTOHSCROLL = 0x0080, ES_MULTILINE = 0x0004;
constexpr DWORD BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_AUTOCHECKBOX = 0x3, BS_GROUPBOX = 0x7;
constexpr DWORD CBS_DROPDOWNLIST = 0x3;
constexpr DWORD PBS_SMOOTH = 0x01;
constexpr DWORD TCS_TOOLTIPS = 0x4000, TCS_OWNERDRAWFIXED = 0x2000;
constexpr DWORD SS_LEFT = 0x0;

// Check box states; combo box results.
constexpr int BST_UNCHECKED = 0, BST_CHECKED = 1;
constexpr int CB_ERR = -1;

// Menus.
constexpr UINT MF_STRING = 0x0, MF_SEPARATOR = 0x800, MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400;
constexpr UINT SC_CLOSE = 0xF060;

// Owner drawing.
constexpr UINT ODT_TAB = 101;
constexpr UINT ODA_DRAWENTIRE = 0x1;
constexpr UINT ODS_SELECTED = 0x1, ODS_DISABLED = 0x4;
constexpr int COLOR_BTNTEXT = 18, COLOR_GRAYTEXT = 17, COLOR_3DHILIGHT = 20, COLOR_BTNHIGHLIGHT = 20,
              COLOR_BTNFACE = 15, COLOR_WINDOWTEXT = 8;
constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr UINT DT_LEFT = 0x0, DT_CENTER = 0x1, DT_VCENTER = 0x4, DT_SINGLELINE = 0x20;
DWORD GetSysColor(int nIndex);

// Virtual keys; GetKeyState reports the modifiers of the input being handled.
constexpr int VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_ESCAPE = 0x1B,
              VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27,
              VK_DOWN = 0x28;
short GetKeyState(int nVirtKey);  // negative while the key is down

// Windows by title, activation, state.
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
HWND GetLastActivePopup(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL SetForegroundWindow(HWND hWnd);
HWND GetForegroundWindow();
BOOL IsWindowVisible(HWND hWnd);
BOOL IsWindowEnabled(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString);
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);  // truncated to the buffer, always terminated
int GetWindowTextLengthA(HWND hWnd);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
HWND GetParent(HWND hWnd);
BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount);
BOOL DestroyWindow(HWND hWnd);

// Messages: a window belongs to the thread that created it. SendMessage to
// another thread's window waits until that thread has handled it.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
#define SendMessage SendMessageA
#define PostMessage PostMessageA

// Timers on the machine's clock: WM_TIMER arrives through the queue of the
// window's thread when its interval has passed and the queue is otherwise empty.
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Message boxes go to the person at the machine (machine::User), or wait for
// a driver's answer when one drives the desktop (platform/ui/desktop.h).
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// Strings of the calling process's string table (the program's resources).
// Longer strings are cut to the buffer, which always ends with a zero.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

// The mouse: where the person last pointed (the centre of what they clicked),
// in screen coordinates (a top-level window's client area starts at 0,0).
BOOL GetCursorPos(POINT* lpPoint);
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);

// Menus: the system menu of a top-level window, and menus of their own
// (CreatePopupMenu, LoadMenuA) that a program fills and shows.
HMENU GetSystemMenu(HWND hWnd, BOOL bRevert);
BOOL AppendMenuA(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);
int GetMenuItemCount(HMENU hMenu);

constexpr UINT MF_INSERT = 0x0, MF_ENABLED = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2, MF_CHECKED = 0x8, MF_POPUP = 0x10,
               MF_DEFAULT = 0x1000;
constexpr UINT MFT_STRING = MF_STRING, MFT_SEPARATOR = MF_SEPARATOR;
constexpr UINT MFS_ENABLED = 0x0, MFS_GRAYED = 0x3, MFS_DISABLED = 0x3, MFS_CHECKED = 0x8, MFS_DEFAULT = 0x1000;
constexpr UINT MIIM_STATE = 0x1, MIIM_ID = 0x2, MIIM_SUBMENU = 0x4, MIIM_CHECKMARKS = 0x8, MIIM_TYPE = 0x10,
               MIIM_DATA = 0x20, MIIM_STRING = 0x40, MIIM_BITMAP = 0x80, MIIM_FTYPE = 0x100;
struct HBITMAP__;
typedef HBITMAP__* HBITMAP;
struct MENUITEMINFOA {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};
typedef MENUITEMINFOA* LPMENUITEMINFOA;
typedef const MENUITEMINFOA* LPCMENUITEMINFOA;

HMENU CreatePopupMenu();
HMENU CreateMenu();
BOOL DestroyMenu(HMENU hMenu);  // with its pop-ups
// Before the item at uPosition (MF_BYPOSITION; past the end appends) or before
// the item with that command id (MF_BYCOMMAND, pop-ups searched too).
BOOL InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem);
BOOL InsertMenuItemA(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOA lpmi);
BOOL GetMenuItemInfoA(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOA lpmii);
BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags);  // a pop-up stays
BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags);  // a pop-up is destroyed
// Without a buffer: the text's length. Otherwise copies at most cchMax - 1
// characters and a zero; returns the characters copied, 0 for no such item.
int GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags);
UINT GetMenuItemID(HMENU hMenu, int nPos);  // 0xFFFFFFFF for a pop-up or no item
HMENU GetSubMenu(HMENU hMenu, int nPos);
BOOL SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos);
// A menu resource of a module (see ui::registerModuleResources).
HMENU LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName);

// Shows a pop-up menu for its owner window and waits until the person picks
// an item or dismisses it. With TPM_RETURNCMD the command id is returned (0
// when dismissed); otherwise it arrives as WM_COMMAND and the result is TRUE.
// WM_MENUSELECT tells the owner which item is highlighted (LOWORD(wParam) the
// command id, HIWORD the MF_ flags, 0xFFFF with a null menu when it closes).
constexpr UINT TPM_LEFTALIGN = 0x0, TPM_LEFTBUTTON = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_NONOTIFY = 0x80,
               TPM_RETURNCMD = 0x100;
constexpr UINT WM_MENUSELECT = 0x011F, WM_INITMENUPOPUP = 0x0117;
BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT* prcRect);

// Resource names that are numbers.
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }
inline LPSTR MAKEINTRESOURCEA(WORD i) { return reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(i)); }

// Clipboard formats.
constexpr UINT CF_TEXT = 1, CF_HDROP = 15;

#endif  // _WIN32
