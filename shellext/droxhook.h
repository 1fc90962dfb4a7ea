// droxhook: the Explorer extension that takes over the Format item (and on
// Windows 95/98 the Eject item) of the player's drive's context menu. An
// in-process COM server: Explorer creates one CShellExt per context menu,
// initialises it with the selection, lets it change the menu and invokes
// the command the user chose. Every other drive's menu stays as it was.
#pragma once
#include <array>
#include <atomic>

#include "platform/shell/objbase.h"
#include "platform/shell/shlobj.h"

// The extension's class.
extern const CLSID CLSID_DroxShellExt;  // {41BAD023-93C0-43C3-B197-81EAB1A0E5B0}

extern "C" {
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT STDAPICALLTYPE DllCanUnloadNow();
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
}

// Factories and extension objects alive in the module: the library may go
// when there are none.
extern std::atomic<long> g_cRefThisDll;

class CShellExtClassFactory final : public IClassFactory {
public:
    CShellExtClassFactory();
    ~CShellExtClassFactory();
    CShellExtClassFactory(const CShellExtClassFactory&) = delete;
    CShellExtClassFactory& operator=(const CShellExtClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    std::atomic<ULONG> m_cRef{0};
};

class CShellExt final : public IContextMenu, public IShellExtInit {
public:
    static constexpr unsigned kDriveSlots = 10;
    static constexpr unsigned kDriveSlotBytes = 3;
    // Explorer's menus carry one Format and one Eject item; a menu with more
    // matching items has the first ones taken over, up to this many.
    static constexpr unsigned kMaxCommands = 8;
    enum CommandKind : int { kFormat = 0, kEject = 1 };

    CShellExt();
    ~CShellExt();
    CShellExt(const CShellExt&) = delete;
    CShellExt& operator=(const CShellExt&) = delete;
    // Takes the drive slots; false when memory ran out.
    bool AllocateDriveSlots();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                               UINT uFlags) override;
    HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* pici) override;
    HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                               UINT cchMax) override;

    HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) override;

private:
    bool IsPlayerDrive();
    void FreeDriveSlots();
    void StartFormatter();
    void Eject(HWND owner);

    std::atomic<ULONG> m_cRef{0};
    char* m_driveNames[kDriveSlots] = {};
    BYTE m_targetIds[kDriveSlots] = {};
    BYTE m_unitNumbers[kDriveSlots] = {};
    bool m_takenOver = false;
    IDataObject* m_pDataObj = nullptr;
    char m_installFolder[MAX_PATH] = {};
    char m_driveLetter = 0;
    std::array<int, kMaxCommands> m_commandKinds{};
    UINT m_commandCount = 0;
};
