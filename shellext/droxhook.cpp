// The extension's COM objects and its exported entry points.
#include "shellext/droxhook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "drivelocate/drive_locator.h"
#include "drivelocate/drive_slots.h"
#include "drivelocate/volume_release.h"
#include "formatter/fileset.h"
#include "platform/shell/shell32_resources.h"
#include "platform/win32/processes.h"
#include "shellext/strings.h"

const CLSID CLSID_DroxShellExt = {0x41BAD023, 0x93C0, 0x43C3, {0xB1, 0x97, 0x81, 0xEA, 0xB1, 0xA0, 0xE5, 0xB0}};

// Each class factory and each extension adds one in its constructor and takes one off in its
// destructor, so the count is the number of those objects now alive.
std::atomic<long> g_cRefThisDll{0};
HINSTANCE g_hInstance = nullptr;

namespace {

constexpr int kTextChars = 256;

// The low four bits of QueryContextMenu's flags say what kind of menu Explorer builds.
constexpr UINT kMenuKindMask = 0x0000000F;

// Whether to replace the system's format and eject items, from the menu kind in the low four bits:
// a normal menu (0), or one with the verbs-only or explore bit set. For example, flags 0x14 give
// kind 4 and return true, while a default-only request (kind 1) returns false.
bool TakesItemsOver(UINT flags) {
    const UINT kind = flags & kMenuKindMask;
    return kind == CMF_NORMAL || (kind & CMF_VERBSONLY) || (kind & CMF_EXPLORE);
}

// The system's own texts of the format and eject items, from shell32's
// drive menu; both empty when the library or its menu is missing.
void LoadSystemItemTexts(char* formatText, char* ejectText, int size) {
    // Both outputs are emptied first, so a missing shell32 or menu leaves texts that can match no
    // nonempty item.
    formatText[0] = ejectText[0] = 0;
    HMODULE shell = LoadLibraryA("shell32.dll");
    if (!shell) return;
    if (HMENU menu = LoadMenuA(reinterpret_cast<HINSTANCE>(shell), MAKEINTRESOURCEA(shell32::kDriveMenu))) {
        GetMenuStringA(menu, shell32::kFormatCommand, formatText, size, MF_BYCOMMAND);
        GetMenuStringA(menu, shell32::kEjectCommand, ejectText, size, MF_BYCOMMAND);
        DestroyMenu(menu);
    }
    FreeLibrary(shell);
}

void Trace(const char* text) { OutputDebugStringA(text); }

}  // namespace

// ---------------------------------------------------------------------------
// Exports

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
    if (fdwReason == DLL_PROCESS_ATTACH) g_hInstance = hinstDLL;
    if (fdwReason == DLL_PROCESS_DETACH) g_hInstance = nullptr;
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    Trace("DllGetClassObject()\r\n");
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_DroxShellExt)) return CLASS_E_CLASSNOTAVAILABLE;
    // The extra reference keeps the factory alive across QueryInterface; the Release below then
    // deletes it when QueryInterface refused the interface, or leaves the caller's reference as
    // the only one.
    auto* factory = new (std::nothrow) CShellExtClassFactory;
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    Trace("DllCanUnloadNow()\r\n");
    // S_OK only when no factory or extension object is still alive.
    return g_cRefThisDll.load() == 0 ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// CShellExtClassFactory

CShellExtClassFactory::CShellExtClassFactory() { ++g_cRefThisDll; }
CShellExtClassFactory::~CShellExtClassFactory() { --g_cRefThisDll; }

HRESULT STDMETHODCALLTYPE CShellExtClassFactory::QueryInterface(REFIID riid, void** ppv) {
    Trace("CShellExtClassFactory::QueryInterface()\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CShellExtClassFactory::AddRef() { return ++m_cRef; }

ULONG STDMETHODCALLTYPE CShellExtClassFactory::Release() {
    // The count is read from the decrement itself, so the object is not touched after it may have
    // been deleted.
    const ULONG left = --m_cRef;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE CShellExtClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
    Trace("CShellExtClassFactory::CreateInstance()\r\n");
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    auto* ext = new (std::nothrow) CShellExt;
    if (!ext) return E_OUTOFMEMORY;
    ext->AddRef();
    // Drive-name slots are allocated before any interface is handed out; if they fail, Release
    // deletes the half-built object and the caller gets E_OUTOFMEMORY.
    HRESULT hr = ext->AllocateDriveSlots() ? ext->QueryInterface(riid, ppvObject) : E_OUTOFMEMORY;
    ext->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CShellExtClassFactory::LockServer(BOOL) { return S_OK; }

// ---------------------------------------------------------------------------
// CShellExt

CShellExt::CShellExt() { ++g_cRefThisDll; }

CShellExt::~CShellExt() {
    // The slots go before the data object is released and the DLL count drops, so DllCanUnloadNow
    // cannot report zero while this teardown is running.
    FreeDriveSlots();
    if (m_pDataObj) m_pDataObj->Release();
    --g_cRefThisDll;
}

bool CShellExt::AllocateDriveSlots() {
    // Each slot is first filled with the empty drive name, so a slot the locator never fills still
    // reads as empty.
    for (char*& slot : m_driveNames) {
        slot = new (std::nothrow) char[kDriveSlotBytes];
        if (!slot) return false;
        std::memcpy(slot, kEmptyDriveName, kDriveSlotBytes);
    }
    return true;
}

void CShellExt::FreeDriveSlots() {
    for (char*& slot : m_driveNames) {
        delete[] slot;
        slot = nullptr;
    }
}

HRESULT STDMETHODCALLTYPE CShellExt::QueryInterface(REFIID riid, void** ppv) {
    Trace("CShellExt::QueryInterface()\r\n");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IShellExtInit) || IsEqualIID(riid, IID_IUnknown))
        *ppv = static_cast<IShellExtInit*>(this);
    else if (IsEqualIID(riid, IID_IContextMenu))
        *ppv = static_cast<IContextMenu*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CShellExt::AddRef() { return ++m_cRef; }

ULONG STDMETHODCALLTYPE CShellExt::Release() {
    const ULONG left = --m_cRef;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE CShellExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    Trace("CShellExt::Initialize()\r\n");
    // A repeated Initialize releases the data object held from the previous call, so only the
    // newest one is kept.
    if (m_pDataObj) {
        m_pDataObj->Release();
        m_pDataObj = nullptr;
    }
    if (!pdtobj) return S_OK;
    m_pDataObj = pdtobj;
    m_pDataObj->AddRef();

    FORMATETC format{static_cast<CLIPFORMAT>(CF_HDROP), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(m_pDataObj->GetData(&format, &medium))) return S_OK;
    HDROP drop = reinterpret_cast<HDROP>(medium.hGlobal);
    // With index 0xFFFFFFFF, DragQueryFileA returns the number of dropped paths; the drive letter
    // is the first character of the first path, for example 'E' from "E:\".
    if (DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
        char name[MAX_PATH];
        if (DragQueryFileA(drop, 0, name, MAX_PATH) > 0) m_driveLetter = name[0];
    }
    ReleaseStgMedium(&medium);
    ReadInstallFolder(m_installFolder, sizeof m_installFolder);
    return S_OK;
}

bool CShellExt::IsPlayerDrive() {
    if (IsWin95Or98()) {
        // On Windows 95/98 the SetupAPI scan fills the slots, and a match is any slot whose first
        // character is the drive letter.
        LocateDrivesBySetupApi(m_driveNames, m_targetIds, m_unitNumbers, kDriveSlots);
        for (const char* slot : m_driveNames)
            if (slot && slot[0] == m_driveLetter) return true;
        return false;
    }
    DriveLocator* locator = nullptr;
    // Otherwise the locator is SPTI on NT and ASPI on any other system; it lives only for this one
    // question.
    if (IsWindowsNT())
        locator = new (std::nothrow) SptiDriveLocator;
    else
        locator = new (std::nothrow) AspiDriveLocator;
    if (!locator) return false;
    locator->Scan();
    const char letter[2] = {m_driveLetter, 0};
    const bool yes = locator->IsPlayerDrive(letter);
    delete locator;
    return yes;
}

HRESULT STDMETHODCALLTYPE CShellExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                                      UINT uFlags) {
    Trace("CShellExt::QueryContextMenu()\r\n");
    // This is set on every call, whatever the drive, and Eject refuses to run without it; the
    // count is reset so that commands from an earlier menu cannot be invoked.
    m_takenOver = true;
    m_commandCount = 0;
    // For a drive that is not the player's, this adds no items and reports zero command IDs used.
    if (!IsPlayerDrive()) return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, 0);
    Trace("Drox drive invoked\n");
    const bool takeOver = TakesItemsOver(uFlags);

    char formatText[kTextChars], ejectText[kTextChars];
    LoadSystemItemTexts(formatText, ejectText, kTextChars);

    if (takeOver) {
        const bool win9x = IsWin95Or98();
        // Each position is examined from indexMenu on, at most one per free command ID and up to
        // kMaxCommands. An item matches when its text occurs inside the system's item text; eject
        // is replaced only on Windows 95/98.
        for (UINT k = 0; idCmdFirst + k < idCmdLast && m_commandCount < kMaxCommands; ++k) {
            const UINT position = indexMenu + k;
            char text[kTextChars];
            if (GetMenuStringA(hmenu, position, text, kTextChars, MF_BYPOSITION) <= 0) continue;
            int kind;
            if (win9x && std::strstr(ejectText, text))
                kind = kEject;
            else if (std::strstr(formatText, text))
                kind = kFormat;
            else
                continue;
            // The item is removed and reinserted at the same position with the same text, but it
            // now carries this extension's command ID, so Explorer sends the click here.
            if (!RemoveMenu(hmenu, position, MF_BYPOSITION)) continue;
            InsertMenuA(hmenu, position, MF_BYPOSITION | MF_STRING, idCmdFirst + m_commandCount, text);
            m_commandKinds[m_commandCount++] = kind;
        }
    }
    // The code part of the result is the number of IDs used, idCmdFirst up to idCmdFirst plus the
    // count minus one, and the offset of each ID indexes m_commandKinds.
    return MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_NULL, m_commandCount);
}

void CShellExt::StartFormatter() {
    // The program's path is quoted: the install folder has blanks, and an
    // unquoted path would let a program named by its first word start instead.
    const char* format = IsWin95Or98() ? "\"%s\\hvmp3format.exe\" %c:" : "\"%s\\hvusbmscformat.exe\" %c:";
    char commandLine[MAX_PATH + 32];
    // With folder "C:\Program Files\X" and drive E, the command line is "C:\Program
    // Files\X\hvmp3format.exe" E: in quotes; snprintf cuts longer paths at the buffer's end.
    std::snprintf(commandLine, sizeof commandLine, format, m_installFolder, m_driveLetter);
    Trace("CShellExt::InvokeCommand() starts ");
    Trace(commandLine);
    Trace("\r\n");
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    PROCESS_INFORMATION process{};
    // The formatter is not waited on; both handles are closed at once, so nothing here keeps track
    // of the process.
    if (CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

void CShellExt::Eject(HWND owner) {
    char caption[kTextChars], text[kTextChars];
    const char* title = DroxString(IDS_EJECT_CAPTION, caption, kTextChars);
    if (!m_takenOver) {
        MessageBoxA(owner, DroxString(IDS_EJECT_NEEDS_ADMIN, text, kTextChars), title, MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // Each system has its own volume release; its result picks the safe-to-eject message or the
    // media-busy message.
    const bool released = IsWindowsNT() ? ReleaseVolumeNT(m_driveLetter) : ReleaseVolume9x(m_driveLetter);
    if (released)
        MessageBoxA(owner, DroxString(IDS_SAFE_TO_EJECT, text, kTextChars), title, MB_OK | MB_ICONINFORMATION);
    else
        MessageBoxA(owner, DroxString(IDS_MEDIA_BUSY, text, kTextChars), title, MB_OK | MB_ICONEXCLAMATION);
}

HRESULT STDMETHODCALLTYPE CShellExt::InvokeCommand(CMINVOKECOMMANDINFO* pici) {
    Trace("CShellExt::InvokeCommand()\r\n");
    // Only numeric verbs are accepted, with the offset in the low word; a verb given as a string
    // has a nonzero high word and is refused.
    if (!pici || HIWORD(reinterpret_cast<std::uintptr_t>(pici->lpVerb)) != 0) return E_INVALIDARG;
    const UINT offset = LOWORD(reinterpret_cast<std::uintptr_t>(pici->lpVerb));
    // The offset must name a command that the last QueryContextMenu inserted.
    if (offset >= m_commandCount) return E_INVALIDARG;
    if (m_commandKinds[offset] == kFormat)
        StartFormatter();
    else
        Eject(pici->hwnd);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CShellExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT*, CHAR* pszName, UINT cchMax) {
    Trace("CShellExt::GetCommandString()\r\n");
    // An unknown command or an unusable buffer is answered with S_OK and leaves the buffer
    // untouched.
    if (idCmd >= m_commandCount || !pszName || cchMax == 0) return S_OK;
    char buffer[kTextChars];
    const char* help =
        DroxString(m_commandKinds[idCmd] == kFormat ? IDS_FORMAT_HELP : IDS_EJECT_HELP, buffer, kTextChars);
    const std::size_t length = std::strlen(help);
    if (IsWindowsNT()) {
        // Wide text whatever was asked for. A host that asked for ANSI text
        // gave a buffer of cchMax bytes: the wide text stops where it ends.
        const std::size_t room = (uType & GCS_UNICODE) ? cchMax : cchMax / sizeof(WCHAR);
        if (room == 0) return S_OK;
        const std::size_t n = std::min<std::size_t>(length, room - 1);
        for (std::size_t i = 0; i <= n; ++i) {
            // Each byte of the help text widens to one WCHAR without sign extension, so bytes from
            // 0x80 upward map to U+0080 and above.
            const WCHAR c = i < n ? static_cast<WCHAR>(static_cast<unsigned char>(help[i])) : 0;
            std::memcpy(pszName + i * sizeof(WCHAR), &c, sizeof c);
        }
        return S_OK;
    }
    // In the ANSI case the text is cut to cchMax - 1 bytes and always ends with a zero.
    const std::size_t n = std::min<std::size_t>(length, cchMax - 1);
    std::memcpy(pszName, help, n);
    pszName[n] = 0;
    return S_OK;
}
