// droxhook.dll as Windows' COM and shell see it: registered under
// HKEY_CLASSES_ROOT\CLSID, made by CoCreateInstance, given a drive that is no
// player's, asked for its menu items on a real menu, then unloadable.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const CLSID kDroxClass = {0x41BAD023, 0x93C0, 0x43C3, {0xB1, 0x97, 0x81, 0xEA, 0xB1, 0xA0, 0xE5, 0xB0}};
constexpr const char* kClassKey = "CLSID\\{41BAD023-93C0-43C3-B197-81EAB1A0E5B0}";

// Registers the class as the installer does: InProcServer32 names the
// library beside the runner, apartment threaded.
class Registration {
public:
    // Writes the key with the ANSI registry API; ok_ stays false when the key cannot be created,
    // and then no value is written.
    Registration() {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, path, sizeof path);
        std::string dll = path;
        // Keeps the runner's folder up to and including its last backslash, so "C:\t\runner.exe"
        // gives "C:\t\droxhook.dll"; with no backslash, npos + 1 is 0 and only the bare file name
        // remains.
        dll = dll.substr(0, dll.find_last_of('\\') + 1) + "droxhook.dll";
        HKEY key = nullptr;
        const std::string server = std::string(kClassKey) + "\\InProcServer32";
        ok_ = RegCreateKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
              ERROR_SUCCESS;
        if (!ok_) return;
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                       static_cast<DWORD>(dll.size() + 1));
        const char model[] = "Apartment";
        // sizeof counts the NUL too: nine letters plus one, ten bytes.
        RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
        RegCloseKey(key);
    }
    // Runs even when ok_ is false. The subkey goes first because RegDeleteKeyA does not delete a
    // key that still has subkeys.
    ~Registration() {
        const std::string server = std::string(kClassKey) + "\\InProcServer32";
        RegDeleteKeyA(HKEY_CLASSES_ROOT, server.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, kClassKey);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A selection of one drive, as Explorer hands it over: CF_HDROP in an HGLOBAL.
class DriveSelection final : public IDataObject {
public:
    explicit DriveSelection(const char* root) : root_(root) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Only IUnknown and IDataObject are answered; each success adds a reference the caller
        // must release.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDataObject)) return E_NOINTERFACE;
        *ppv = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Never frees: refs_ starts at 1 for the test's own hold, so a count back at 1 shows the
    // extension released every reference it took.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        // Only the CF_HDROP request in global memory is served; any other format gets
        // DV_E_FORMATETC.
        if (format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // Two extra bytes end the name and then the list; GHND zero-fills, so they are zero and
        // fWide stays FALSE, marking ANSI names. For "C:\" that is sizeof(DROPFILES) + 5.
        const SIZE_T bytes = sizeof(DROPFILES) + root_.size() + 2;
        HGLOBAL block = GlobalAlloc(GHND, bytes);
        // GHND memory is movable, so it must be locked to get a pointer.
        auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
        drop->pFiles = sizeof(DROPFILES);
        std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), root_.c_str(), root_.size());
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        // No release object, so the receiver frees the block itself with ReleaseStgMedium.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    ULONG refs() const { return refs_; }

private:
    std::string root_;
    ULONG refs_ = 1;
};

TEST(DroxhookDll, ExportsTheServerEntriesAndCarriesItsStrings) {
    HMODULE dll = LoadLibraryA("droxhook.dll");
    ASSERT_NE(dll, nullptr) << "error " << GetLastError();
    EXPECT_NE(GetProcAddress(dll, "DllGetClassObject"), nullptr);
    EXPECT_NE(GetProcAddress(dll, "DllCanUnloadNow"), nullptr);
    char text[128] = {};
    EXPECT_GT(LoadStringA(dll, 24, text, sizeof text), 0) << "the string table is a resource of the image";
    EXPECT_STREQ(text, "ZQ-71 Media Eject");
    FreeLibrary(dll);
}

TEST(DroxhookDll, ComMakesItAndItLeavesAnotherDrivesMenuAlone) {
    Registration reg;
    ASSERT_TRUE(reg.ok());
    // An apartment-threaded thread, matching the ThreadingModel the registration writes.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        IShellExtInit* init = nullptr;
        ASSERT_EQ(CoCreateInstance(kDroxClass, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                   reinterpret_cast<void**>(&init)),
                  S_OK);
        IContextMenu* menu = nullptr;
        ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
        IDataObject* none = nullptr;
        // The class must refuse IDataObject and clear the out pointer.
        EXPECT_EQ(init->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);

        DriveSelection selection("C:\\");
        EXPECT_EQ(init->Initialize(nullptr, &selection, nullptr), S_OK);
        HMENU popup = CreatePopupMenu();
        ASSERT_NE(popup, nullptr);
        AppendMenuA(popup, MF_STRING, 1, "&Open");
        AppendMenuA(popup, MF_STRING, 2, "F&ormat...");
        // Command ids 100 to 200 are offered at position 0; a success's HRESULT_CODE is the number
        // of ids used.
        const HRESULT added = menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL);
        EXPECT_TRUE(SUCCEEDED(added));
        EXPECT_EQ(HRESULT_CODE(added), 0) << "no command of its own on a drive that is no player's";
        EXPECT_EQ(GetMenuItemCount(popup), 2);
        char item[64] = {};
        // Position 1 is the second item appended.
        GetMenuStringA(popup, 1, item, sizeof item, MF_BYPOSITION);
        EXPECT_STREQ(item, "F&ormat...") << "the system's Format item stays";
        DestroyMenu(popup);

        menu->Release();
        // The count this Release returns must be 0, so no reference to the object is still held.
        EXPECT_EQ(init->Release(), 0u);
        EXPECT_EQ(selection.refs(), 1u) << "the extension let go of the selection";
    }
    // Nothing of the library is alive: it may go.
    HMODULE loaded = GetModuleHandleA("droxhook.dll");
    ASSERT_NE(loaded, nullptr) << "COM loaded the class's server";
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(loaded, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_OK);
    // The library handle above is not used again after this call, since COM may unload its servers
    // here.
    CoUninitialize();
}

TEST(DroxhookDll, AnUnknownClassIsRefused) {
    HMODULE dll = LoadLibraryA("droxhook.dll");
    ASSERT_NE(dll, nullptr);
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    // A non-null start shows that the refused call writes nullptr itself.
    void* factory = reinterpret_cast<void*>(1);
    // IID_IUnknown serves as a class id the library does not serve.
    EXPECT_EQ(get(IID_IUnknown, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(get(kDroxClass, IID_IClassFactory, &factory), S_OK);
    ASSERT_NE(factory, nullptr);
    // Released before FreeLibrary, while the library that holds the factory's code is still
    // loaded.
    static_cast<IClassFactory*>(factory)->Release();
    FreeLibrary(dll);
}

}  // namespace
