// The shell's extension interfaces: IShellExtInit and IContextMenu with the
// slot orders Windows gives them, the context menu flags and the command
// invocation record. Includes the shell's change notification.
// A Windows build (_WIN32) takes the real headers instead.
#pragma once

#ifdef _WIN32
#include <shlobj.h>
#include <shellapi.h>
#else
#include "platform/shell/objidl.h"
#include "platform/shell/shellapi.h"
#include "platform/ui/winuser.h"
#include "platform/win32/shlobj.h"

struct ITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* LPCITEMIDLIST;

struct IShellExtInit : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj,
                                                 HKEY hkeyProgID) = 0;
};
typedef IShellExtInit* LPSHELLEXTINIT;

// QueryContextMenu flags: the low four bits say what kind of menu is built.
constexpr UINT CMF_NORMAL = 0x00000000, CMF_DEFAULTONLY = 0x00000001, CMF_VERBSONLY = 0x00000002,
               CMF_EXPLORE = 0x00000004, CMF_NOVERBS = 0x00000008, CMF_CANRENAME = 0x00000010,
               CMF_NODEFAULT = 0x00000020, CMF_INCLUDESTATIC = 0x00000040, CMF_EXTENDEDVERBS = 0x00000100,
               CMF_RESERVED = 0xFFFF0000;
// GetCommandString types.
constexpr UINT GCS_VERBA = 0x00000000, GCS_HELPTEXTA = 0x00000001, GCS_VALIDATEA = 0x00000002, GCS_VERBW = 0x00000004,
               GCS_HELPTEXTW = 0x00000005, GCS_VALIDATEW = 0x00000006, GCS_UNICODE = 0x00000004;
constexpr DWORD CMIC_MASK_HOTKEY = 0x00000020, CMIC_MASK_ICON = 0x00000010, CMIC_MASK_FLAG_NO_UI = 0x00000400,
                CMIC_MASK_UNICODE = 0x00004000, CMIC_MASK_NO_CONSOLE = 0x00008000, CMIC_MASK_ASYNCOK = 0x00100000;

// The result of QueryContextMenu: the number of command identifiers used.
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
    return static_cast<HRESULT>((std::uint32_t(sev) << 31) | (std::uint32_t(fac) << 16) | std::uint32_t(code));
}
constexpr unsigned SEVERITY_SUCCESS = 0, SEVERITY_ERROR = 1, FACILITY_NULL = 0;
constexpr WORD HRESULT_CODE(HRESULT hr) { return static_cast<WORD>(static_cast<std::uint32_t>(hr) & 0xFFFF); }

struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb;  // a command offset in the low word when the high word is 0, else a verb
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};
typedef CMINVOKECOMMANDINFO* LPCMINVOKECOMMANDINFO;
typedef const CMINVOKECOMMANDINFO* PCMINVOKECOMMANDINFO;

struct IContextMenu : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                                       UINT uFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* pici) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                                       UINT cchMax) = 0;
};
typedef IContextMenu* LPCONTEXTMENU;

extern const IID IID_IShellExtInit;  // {000214E8-0000-0000-C000-000000000046}
extern const IID IID_IContextMenu;   // {000214E4-0000-0000-C000-000000000046}

#endif  // _WIN32
