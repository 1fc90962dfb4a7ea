// COM activation through the registry, the libraries COM holds and frees,
// the slot orders of the interfaces, and the shell's drop lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/shell/com_names.h"
#include "platform/shell/objbase.h"
#include "platform/shell/shlobj.h"
#include "platform/win32/modules.h"

namespace {

// A small in-process server: one class whose objects answer IUnknown and
// IClassFactory-less IDataObject-less "IThing" (IID_IContextMenu stands in).
const CLSID kThing = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// gObjects counts live Thing and Factory objects, and gLocks is the balance of LockServer calls.
// ThingCanUnloadNow allows unloading only when both are zero.
std::atomic<int> gObjects{0};
std::atomic<int> gLocks{0};

// Answers IUnknown alone. The count starts at 0, so whoever creates it must AddRef, and the object
// deletes itself when the count returns to 0.
class Thing final : public IUnknown {
public:
    Thing() { ++gObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            --gObjects;
            delete this;
        }
        return left;
    }

private:
    ULONG refs_ = 0;
};

// Answers IUnknown and IClassFactory, with the same zero-based counting as Thing.
class Factory final : public IClassFactory {
public:
    Factory() { ++gObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            --gObjects;
            delete this;
        }
        return left;
    }
    // The temporary AddRef keeps t alive across QueryInterface. If that fails, the Release deletes
    // the object, so nothing stays behind. If it succeeds, the caller holds the only reference.
    // Any non-null outer is refused.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Thing* t = new Thing;
        t->AddRef();
        const HRESULT hr = t->QueryInterface(riid, ppv);
        t->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        gLocks += lock ? 1 : -1;
        return S_OK;
    }

private:
    ULONG refs_ = 0;
};

// Builds a new factory on each call using the same AddRef, QueryInterface, Release pattern, and
// rejects any CLSID other than kThing.
HRESULT STDAPICALLTYPE ThingGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kThing)) return CLASS_E_CLASSNOTAVAILABLE;
    Factory* f = new Factory;
    f->AddRef();
    const HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}
HRESULT STDAPICALLTYPE ThingCanUnloadNow() { return gObjects == 0 && gLocks == 0 ? S_OK : S_FALSE; }

// Each test gets its own machine. SetUp provides THING.DLL with both entry points and
// NOEXPORTS.DLL with none. The paths the tests register reach these by file name, whatever the
// directory or letter case.
class Com : public ::testing::Test {
protected:
    void SetUp() override {
        win32::Modules::of(m).provide("THING.DLL", [] {
            return std::optional<win32::ModuleExports>(
                win32::ModuleExports{{"DllGetClassObject", reinterpret_cast<FARPROC>(&ThingGetClassObject)},
                                     {"DllCanUnloadNow", reinterpret_cast<FARPROC>(&ThingCanUnloadNow)}});
        });
        win32::Modules::of(m).provide("NOEXPORTS.DLL",
                                      [] { return std::optional<win32::ModuleExports>(win32::ModuleExports{}); });
    }
    // Writes the default value of HKCR\CLSID\{…}\InProcServer32, counting the terminating NUL. A
    // later call replaces the earlier path.
    void registerServer(const std::string& path) {
        HKEY key;
        const std::string name = "CLSID\\" + com::guidString(kThing) + "\\InProcServer32";
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  0);
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>(path.size() + 1));
        RegCloseKey(key);
    }
    machine::Machine m;
};

TEST_F(Com, ActivationThroughTheRegistryAndItsErrors) {
    // p starts non-null so the check below shows that a failed call clears it.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // Two CoInitialize calls and one CoUninitialize leave COM initialised for the rest of the
    // test; the final CoUninitialize balances it.
    CoUninitialize();

    EXPECT_EQ(com::guidString(kThing), "{12345678-1111-2222-0102-030405060708}");
    // Errors step by step: no registration, then a path with no library, then a library without
    // DllGetClassObject.
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              REGDB_E_CLASSNOTREG);
    registerServer("C:\\Program Files\\Nowhere\\missing.dll");
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CO_E_DLLNOTFOUND);
    registerServer("C:\\WINDOWS\\noexports.dll");
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              CO_E_ERRORINDLL);
    EXPECT_EQ(GetModuleHandleA("noexports.dll"), nullptr) << "a library without the entry point is not kept";

    registerServer("C:\\Program Files\\Thing\\thing.dll");
    // Asking only for a local server finds no class, because only the InProcServer32 entry exists.
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
              REGDB_E_CLASSNOTREG)
        << "in-process servers only";
    EXPECT_EQ(CoCreateInstance(kThing, reinterpret_cast<IUnknown*>(8), CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&p)),
              CLASS_E_NOAGGREGATION);
    // Thing refuses IID_IDataObject, so CreateInstance's Release deletes the new object and
    // gObjects stays as it was.
    EXPECT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_INPROC_SERVER, IID_IDataObject, reinterpret_cast<void**>(&p)),
              E_NOINTERFACE);
    ASSERT_EQ(CoCreateInstance(kThing, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
    // One object remains, the Thing; its factory was released once CoCreateInstance had used it.
    EXPECT_EQ(gObjects, 1) << "the factory went once the object was made";
    EXPECT_EQ(com::loadedServers(), (std::vector<std::string>{"C:\\Program Files\\Thing\\thing.dll"}));

    // The library stays while an object lives, and goes at the next sweep after.
    CoFreeUnusedLibraries();
    // Thing is still alive, so ThingCanUnloadNow says S_FALSE and the library stays.
    EXPECT_NE(GetModuleHandleA("thing.dll"), nullptr);
    p->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("thing.dll"), nullptr);
    EXPECT_TRUE(com::loadedServers().empty());
    CoUninitialize();
}

// COM clients written in C reach methods by slot number: the slots must be
// where Windows puts them.
TEST_F(Com, SlotOrdersAreWindows) {
    // The slot order a C client sees: the three IUnknown methods, then CreateInstance, then
    // LockServer. Calling through this struct checks that each method sits where this order puts
    // it.
    struct FactoryVtbl {
        HRESULT (*QueryInterface)(IClassFactory*, REFIID, void**);
        ULONG (*AddRef)(IClassFactory*);
        ULONG (*Release)(IClassFactory*);
        HRESULT (*CreateInstance)(IClassFactory*, IUnknown*, REFIID, void**);
        HRESULT (*LockServer)(IClassFactory*, BOOL);
    };
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    registerServer("thing.dll");
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(kThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f)),
              S_OK);
    // The first pointer-sized word of the object is its vtable pointer.
    const FactoryVtbl* vtbl = *reinterpret_cast<FactoryVtbl* const*>(f);
    EXPECT_EQ(vtbl->LockServer(f, TRUE), S_OK);
    EXPECT_EQ(gLocks, 1);
    // Unlocking brings gLocks back to 0, so the library can go again.
    vtbl->LockServer(f, FALSE);
    IUnknown* thing = nullptr;
    EXPECT_EQ(vtbl->CreateInstance(f, nullptr, IID_IUnknown, reinterpret_cast<void**>(&thing)), S_OK);
    thing->Release();
    // CoGetClassObject handed back one reference, so AddRef gives 2. The two Releases bring it to
    // 0, deleting the factory and leaving gObjects at 0.
    EXPECT_EQ(vtbl->AddRef(f), 2u);
    vtbl->Release(f);
    vtbl->Release(f);
    EXPECT_EQ(gObjects, 0);
    CoUninitialize();
    EXPECT_EQ(GetModuleHandleA("thing.dll"), nullptr) << "the last CoUninitialize unloads COM's libraries";

    // The records the shell hands across keep Windows' layouts.
    EXPECT_EQ(offsetof(DROPFILES, fWide), 16u);
    EXPECT_EQ(sizeof(DROPFILES), 20u);
    // lpVerb follows two DWORDs and a window handle; 64-bit alignment puts the handle at 8, so
    // lpVerb lands at 16 instead of 12.
    EXPECT_EQ(offsetof(CMINVOKECOMMANDINFO, lpVerb), sizeof(void*) == 8 ? 16u : 12u);
}

// Builds a DROPFILES header followed by a NUL-separated name list that ends in an extra NUL. chars
// starts at 1 for that final NUL. For {"E:\\", "C:\\Program Files"} it is 1+4+17 = 22 characters,
// so 42 bytes in ANSI or 64 wide.
HGLOBAL dropList(const std::vector<std::string>& names, bool wide) {
    std::size_t chars = 1;
    for (const auto& n : names) chars += n.size() + 1;
    const std::size_t unit = wide ? 2 : 1;
    HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * unit);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    DROPFILES header{};
    header.pFiles = sizeof header;
    header.fWide = wide;
    std::memcpy(p, &header, sizeof header);
    std::size_t at = sizeof header;
    for (const auto& n : names) {
        // In wide mode only the low byte of each 2-byte unit is written; GHND's zero fill supplies
        // the high byte and every terminator.
        for (char c : n) p[at] = static_cast<unsigned char>(c), at += unit;
        at += unit;
    }
    GlobalUnlock(h);
    return h;
}

// 0xFFFFFFFF asks for the count, and a null buffer asks for a name's length without its NUL. An
// 8-byte buffer holds 7 characters plus the NUL, and an index past the end gives 0.
TEST(DropList, NamesCountsLengthsAndRelease) {
    machine::Machine m;
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "ansi");
        HGLOBAL h = dropList({"E:\\", "C:\\Program Files"}, wide);
        HDROP drop = reinterpret_cast<HDROP>(h);
        EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 2u);
        EXPECT_EQ(DragQueryFileA(drop, 1, nullptr, 0), 16u);
        char name[8];
        EXPECT_EQ(DragQueryFileA(drop, 0, name, sizeof name), 3u);
        EXPECT_STREQ(name, "E:\\");
        EXPECT_EQ(DragQueryFileA(drop, 1, name, sizeof name), 7u);
        EXPECT_STREQ(name, "C:\\Prog");
        EXPECT_EQ(DragQueryFileA(drop, 2, name, sizeof name), 0u);
        STGMEDIUM medium{};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = h;
        ReleaseStgMedium(&medium);  // frees the block (the leak checker would see it otherwise)
        EXPECT_EQ(medium.hGlobal, nullptr);
    }
    // A list cut short inside a name, and one with no room for the header.
    HGLOBAL cut = GlobalAlloc(GPTR, sizeof(DROPFILES) + 2);
    DROPFILES header{};
    header.pFiles = sizeof header;
    std::memcpy(cut, &header, sizeof header);
    std::memcpy(static_cast<char*>(cut) + sizeof header, "E:", 2);
    EXPECT_EQ(DragQueryFileA(reinterpret_cast<HDROP>(cut), 0xFFFFFFFF, nullptr, 0), 1u);
    GlobalFree(cut);
    HGLOBAL tiny = GlobalAlloc(GPTR, 4);
    EXPECT_EQ(DragQueryFileA(reinterpret_cast<HDROP>(tiny), 0xFFFFFFFF, nullptr, 0), 0u);
    GlobalFree(tiny);

    // A medium with a releasing object gives it back instead.
    struct Owner final : IUnknown {
        int releases = 0;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return ++releases, 1; }
    } owner;
    HGLOBAL kept = GlobalAlloc(GPTR, 8);
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = kept;
    medium.pUnkForRelease = &owner;
    ReleaseStgMedium(&medium);
    EXPECT_EQ(owner.releases, 1);
    GlobalFree(kept);
}

}  // namespace
