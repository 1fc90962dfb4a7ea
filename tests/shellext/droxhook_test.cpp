// droxhook driven as Explorer drives it, through COM: the player's drive's
// menu on the NT family (mass-storage player, Format taken over) and on
// Windows 98 (the driver's disk, Format and Eject taken over), other drives,
// the commands, their help texts, and the library's lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devlib/params.h"
#include "platform/machine/process.h"
#include "platform/shell/com_names.h"
#include "platform/shell/drive_menu.h"
#include "platform/shell/shell32_resources.h"
#include "platform/ui/desktop.h"
#include "platform/ui/menus.h"
#include "platform/win32/processes.h"
#include "shellext/droxhook.h"
#include "shellext/module.h"
#include "tests/drivelocate/locate_fixture.h"

namespace {

using machine::Os;

// SetUp writes this folder into the registry, and the extension builds the formatter's path from
// it.
constexpr const char* kInstallFolder = "C:\\Program Files\\Varneth\\ZQ-71";
// The command id range passed to QueryContextMenu; the first item the extension takes over gets
// kFirst, which is 256.
constexpr UINT kFirst = 0x100, kLast = 0x7FFF;
// The ids Explorer's own items carry in the hand-built menu; 40 and 41 are Format and Eject.
constexpr UINT kOpen = 1, kExplore = 2, kProperties = 3, kExplorerFormat = 40, kExplorerEject = 41;

// A selection of one file name, as Explorer's data object hands it over.
class Selection final : public IDataObject {
public:
    explicit Selection(std::string name) : name_(std::move(name)) {}
    // Starts at 1 for the test's own reference. Release never deletes, so the test can read the
    // count after the extension lets go and check it is balanced.
    int refs = 1;
    // When set, GetData refuses every format, like a selection with no file list.
    bool fail = false;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Only a CF_HDROP list in global memory is offered.
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (fail || f->cfFormat != CF_HDROP || !(f->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // GHND zero-fills, which supplies the name's NUL and the extra NUL that ends the list;
        // hence the +2.
        HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + name_.size() + 2);
        DROPFILES header{};
        // pFiles is the offset of the list from the start of the block, right after the header;
        // fWide stays zero, so the names are ANSI.
        header.pFiles = sizeof header;
        std::memcpy(h, &header, sizeof header);
        std::memcpy(static_cast<char*>(h) + sizeof header, name_.c_str(), name_.size());
        m->tymed = TYMED_HGLOBAL;
        m->hGlobal = h;
        // No release object, so the receiver frees the memory itself.
        m->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    std::string name_;
};

// The formatter stands in for itself: each start is recorded.
std::vector<std::string> gFormatterStarts;

class DroxhookTest : public testsupport::LocateTest {
protected:
    void SetUp() override {
        // The formatter is a program on the simulated machine that records each command line and
        // exits with 0.
        machine::registerProgram({"HvUsbMscFormat", [](machine::Process& p) {
                                      gFormatterStarts.push_back(p.commandLine);
                                      return 0u;
                                  }});
        // The list is global and outlives each test, so it is emptied before every test.
        gFormatterStarts.clear();
        ProvideDroxhookModule(machine_);
        // Registers the server path under the CLSID, so CoCreateInstance can find the module that
        // ProvideDroxhookModule supplied.
        setValue(HKEY_CLASSES_ROOT, "CLSID\\" + com::guidString(CLSID_DroxShellExt) + "\\InProcServer32", "",
                 std::string(kInstallFolder) + "\\droxhook.dll");
        setValue(HKEY_LOCAL_MACHINE, hvmp3::kParamsKey, "Install Folder", kInstallFolder);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        // Unloads modules whose DllCanUnloadNow says S_OK, so a handle still loaded means some
        // object was never released.
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleA("droxhook.dll"), nullptr) << "every object was released";
        CoUninitialize();
    }
    static void setValue(HKEY root, const std::string& key, const char* name, const std::string& text) {
        HKEY h;
        ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), 0);
        // The size counts the closing NUL, as a REG_SZ value stores it.
        RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        RegCloseKey(h);
    }

    // Explorer's menu of a drive, before the handlers: Format and Eject in
    // the system's wording, in the order given.
    static HMENU explorerMenu(bool ejectFirst = false) {
        HMENU m = CreatePopupMenu();
        AppendMenuA(m, MF_STRING, kOpen, "&Open");
        AppendMenuA(m, MF_STRING, kExplore, "E&xplore");
        AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
        // ejectFirst swaps the two items at positions 3 and 4; each id stays tied to its own text.
        AppendMenuA(m, MF_STRING, ejectFirst ? kExplorerEject : kExplorerFormat, ejectFirst ? "E&ject" : "F&ormat...");
        AppendMenuA(m, MF_STRING, ejectFirst ? kExplorerFormat : kExplorerEject, ejectFirst ? "F&ormat..." : "E&ject");
        AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(m, MF_STRING, kProperties, "P&roperties");
        return m;
    }
    static std::vector<std::string> items(HMENU m) {
        std::vector<std::string> out;
        for (const auto& i : ui::menus::items(m))
            out.push_back(i.separator ? "-" : ui::menus::withoutAccelerators(i.text) + " " + std::to_string(i.id));
        return out;
    }

    // One extension as Explorer makes it for a menu, initialised with `drive`.
    IContextMenu* create(const std::string& drive) {
        IShellExtInit* init = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_DroxShellExt, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                   reinterpret_cast<void**>(&init)),
                  S_OK);
        // With no object, nullptr comes back, and the caller's ASSERT_NE stops the test.
        if (!init) return nullptr;
        // The fixture keeps the selection alive while the extension may hold it; each call
        // replaces and destroys the previous one.
        selection_ = std::make_unique<Selection>(drive);
        EXPECT_EQ(init->Initialize(nullptr, selection_.get(), nullptr), S_OK);
        IContextMenu* menu = nullptr;
        EXPECT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
        // The IContextMenu reference keeps the object alive after the init reference is dropped.
        init->Release();
        return menu;
    }
    static HRESULT invoke(IContextMenu* cm, UINT offset) {
        CMINVOKECOMMANDINFO info{};
        info.cbSize = sizeof info;
        // An integer verb made with MAKEINTRESOURCEA asks for a command by its offset from
        // idCmdFirst, not by name.
        info.lpVerb = MAKEINTRESOURCEA(static_cast<WORD>(offset));
        info.nShow = SW_SHOWNORMAL;
        return cm->InvokeCommand(&info);
    }
    std::vector<ui::BoxRecord> boxes() { return ui::Desktop::of(machine_).messageBoxes(); }
    // Waits until every started program has ended; true when the formatter started n times.
    bool waitFormatterStarts(std::size_t n) {
        // Waits, with no time limit, under the kernel lock until every started program has
        // finished; only then is the count of formatter starts final.
        for (auto& p : machine::Processes::of(machine_).all()) {
            std::unique_lock lk(machine_.clock().kernelLock());
            machine_.clock().waitUntil(
                lk, [&] { return p->done->finished; }, std::nullopt);
        }
        return gFormatterStarts.size() == n;
    }

    std::unique_ptr<Selection> selection_;
};

TEST_F(DroxhookTest, XpPlayerDriveHasFormatTakenOverAndEjectLeftAsItWas) {
    // The mass-storage player is drive E; drive F is used later as the other drive.
    plugMsc(0, 'E');
    plugPlayer(1, 'F', "OTHER DISK");
    IContextMenu* cm = create("E:\\");
    ASSERT_NE(cm, nullptr);
    HMENU menu = explorerMenu();
    machine_.clearDebugLines();
    // The result 1 is the number of ids used. Format keeps its place but takes id kFirst (256),
    // while Eject keeps Explorer's 41.
    EXPECT_EQ(cm->QueryContextMenu(menu, 0, kFirst, kLast, CMF_NORMAL), 1);
    // Debug lines were cleared just before, so only this call's output is checked.
    EXPECT_TRUE(debugSaid("Drox drive invoked\n"));
    EXPECT_EQ(items(menu),
              (std::vector<std::string>{"Open 1", "Explore 2", "-", "Format... 256", "Eject 41", "-", "Properties 3"}));

    // Help text: wide on the NT family, even when asked for ANSI text; an
    // ANSI request's buffer is never overrun.
    WCHAR wide[64];
    // Filling with '#' shows how far the call wrote.
    std::fill(std::begin(wide), std::end(wide), L'#');
    EXPECT_EQ(cm->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(wide), 64), S_OK);
    EXPECT_EQ(std::wstring(wide), L"Formats the selected drive.");
    char ansi[12 * sizeof(WCHAR) + 4];
    std::memset(ansi, '#', sizeof ansi);
    // cchMax is 24, and the wide text is cut to 11 characters plus a NUL, 24 bytes, so the limit
    // is taken as bytes; byte 24, the first guard byte, must stay '#'.
    EXPECT_EQ(cm->GetCommandString(0, GCS_HELPTEXTA, nullptr, ansi, 12 * sizeof(WCHAR)), S_OK);
    WCHAR first[12];
    std::memcpy(first, ansi, sizeof first);
    EXPECT_EQ(std::wstring(first), L"Formats the");
    EXPECT_EQ(ansi[12 * sizeof(WCHAR)], '#');
    std::memset(ansi, '#', sizeof ansi);
    // Offset 1 is not taken over, so the call returns S_OK but writes nothing.
    EXPECT_EQ(cm->GetCommandString(1, GCS_HELPTEXTA, nullptr, ansi, sizeof ansi), S_OK);
    EXPECT_EQ(ansi[0], '#') << "an offset not taken over leaves the buffer alone";

    // Commands: a string verb and an unknown offset are refused; Format
    // starts the system's formatter with the drive.
    CMINVOKECOMMANDINFO byVerb{};
    byVerb.cbSize = sizeof byVerb;
    byVerb.lpVerb = "format";
    EXPECT_EQ(cm->InvokeCommand(&byVerb), E_INVALIDARG);
    EXPECT_EQ(invoke(cm, 1), E_INVALIDARG);
    // Offset 0 is Format; it starts the formatter with the drive letter and colon, without a
    // backslash.
    EXPECT_EQ(invoke(cm, 0), S_OK);
    EXPECT_TRUE(waitFormatterStarts(1));
    EXPECT_EQ(gFormatterStarts, (std::vector<std::string>{"E:"}));
    // The debug line shows the quoted formatter path built from the install folder, then the
    // drive.
    EXPECT_TRUE(debugSaid("\"C:\\Program Files\\Varneth\\ZQ-71\\hvusbmscformat.exe\" E:"));

    // Flags: only menus Explorer builds for the user are changed.
    for (auto [flags, used] :
         {std::pair{CMF_EXPLORE, 1}, {CMF_VERBSONLY, 1}, {CMF_DEFAULTONLY, 0}, {CMF_NORMAL | CMF_CANRENAME, 1}}) {
        SCOPED_TRACE(flags);
        HMENU m = explorerMenu();
        // CMF_DEFAULTONLY leaves the menu unchanged (0 ids used); the other flag sets each take
        // over Format (1 id).
        EXPECT_EQ(cm->QueryContextMenu(m, 0, kFirst, kLast, flags), used);
        DestroyMenu(m);
    }
    // 0 means this was the last reference, which also hands the selection back.
    EXPECT_EQ(cm->Release(), 0u);
    DestroyMenu(menu);
    EXPECT_EQ(selection_->refs, 1) << "the selection was given back";

    // Another drive's menu stays as Explorer made it.
    IContextMenu* other = create("F:\\");
    HMENU plain = explorerMenu();
    // Drive F is not the player's drive, so no id is used and the menu must equal a fresh one.
    EXPECT_EQ(other->QueryContextMenu(plain, 0, kFirst, kLast, CMF_NORMAL), 0);
    HMENU untouched = explorerMenu();
    EXPECT_EQ(items(plain), items(untouched));
    // The module must stay loaded while `other` exists and may unload once it is released.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    other->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    DestroyMenu(plain);
    DestroyMenu(untouched);
}

TEST_F(DroxhookTest, Win98DriverDiskHasBothItemsTakenOverInEitherOrder) {
    // On Windows 98 the driver's disk gets both Format and Eject taken over.
    machine_.setOs(Os::Win98);
    plugMiniport(0, 0, 'E');
    for (bool ejectFirst : {false, true}) {
        SCOPED_TRACE(ejectFirst ? "Eject listed first" : "Format listed first");
        IContextMenu* cm = create("E:\\");
        HMENU menu = explorerMenu(ejectFirst);
        EXPECT_EQ(cm->QueryContextMenu(menu, 0, kFirst, kLast, CMF_NORMAL), 2);
        // Ids follow menu order from kFirst: with Eject first, Eject gets 256 and Format 257;
        // otherwise the reverse.
        const UINT eject = ejectFirst ? kFirst : kFirst + 1, format = ejectFirst ? kFirst + 1 : kFirst;
        const auto ids = items(menu);
        // Positions 3 and 4 come after Open, Explore and the separator.
        EXPECT_EQ(ids[ejectFirst ? 3 : 4], "Eject " + std::to_string(eject));
        EXPECT_EQ(ids[ejectFirst ? 4 : 3], "Format... " + std::to_string(format));

        char help[64];
        // On this system the help text is ANSI, unlike the NT family's wide text.
        ASSERT_EQ(cm->GetCommandString(eject - kFirst, GCS_HELPTEXTA, nullptr, help, sizeof help), S_OK);
        EXPECT_STREQ(help, "Makes sure the drive can be safely removed.");
        // With cchMax 8, the text is cut to "Formats", 7 characters plus the NUL.
        ASSERT_EQ(cm->GetCommandString(format - kFirst, GCS_HELPTEXTA, nullptr, help, 8), S_OK);
        EXPECT_STREQ(help, "Formats");

        // Eject with the volume free, then with a file open on it.
        const std::size_t before = boxes().size();
        EXPECT_EQ(invoke(cm, eject - kFirst), S_OK);
        // Share mode 0 keeps the file open with exclusive access, which makes the second Eject
        // find the volume busy.
        HANDLE file = CreateFileA("E:\\SONG.MP3", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(invoke(cm, eject - kFirst), S_OK);
        CloseHandle(file);
        // Deleting the file leaves the volume free for the next pass.
        DeleteFileA("E:\\SONG.MP3");
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), before + 2);
        EXPECT_EQ(shown[before].caption, "ZQ-71 Media Eject");
        EXPECT_EQ(shown[before].text, "It is safe to eject the media.");
        EXPECT_EQ(shown[before].type, MB_OK | MB_ICONINFORMATION);
        EXPECT_EQ(shown[before + 1].text,
                  "The media is busy, close all windows that use the media\nor wait for the transfer to complete.");
        EXPECT_EQ(shown[before + 1].type, MB_OK | MB_ICONEXCLAMATION);

        // Format names a formatter this system does not deliver: nothing starts.
        EXPECT_EQ(invoke(cm, format - kFirst), S_OK);
        EXPECT_TRUE(debugSaid("\"C:\\Program Files\\Varneth\\ZQ-71\\hvmp3format.exe\" E:"));
        EXPECT_TRUE(waitFormatterStarts(0));
        cm->Release();
        DestroyMenu(menu);
    }
}

TEST_F(DroxhookTest, WithoutInstallFolderOrShellMenuNothingBreaks) {
    plugMsc(0, 'E');
    // No install folder: the formatter's path has no folder.
    ASSERT_TRUE(machine_.registry().deleteValue(hvmp3::kParamsPath, "Install Folder"));
    IContextMenu* cm = create("E:\\");
    HMENU menu = explorerMenu();
    ASSERT_EQ(cm->QueryContextMenu(menu, 0, kFirst, kLast, CMF_NORMAL), 1);
    EXPECT_EQ(invoke(cm, 0), S_OK);
    // With the value gone, the folder is empty and the path begins with the backslash.
    EXPECT_TRUE(debugSaid("\"\\hvusbmscformat.exe\" E:"));
    cm->Release();
    DestroyMenu(menu);

    // A selection without a drop list: no drive, no change.
    IShellExtInit* init = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DroxShellExt, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                               reinterpret_cast<void**>(&init)),
              S_OK);
    Selection empty("E:\\");
    empty.fail = true;
    // Both a selection that refuses GetData and a null data object are accepted with S_OK; the
    // extension just knows no drive.
    EXPECT_EQ(init->Initialize(nullptr, &empty, nullptr), S_OK);
    EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(empty.refs, 1) << "the earlier selection was released";
    IContextMenu* cm2 = nullptr;
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm2)), S_OK);
    HMENU menu2 = explorerMenu();
    // No drive is known, so no id is used.
    EXPECT_EQ(cm2->QueryContextMenu(menu2, 0, kFirst, kLast, CMF_NORMAL), 0);
    cm2->Release();
    init->Release();
    DestroyMenu(menu2);
}

TEST_F(DroxhookTest, ComFaceAndSlotOrder) {
    plugMsc(0, 'E');
    void* p = nullptr;
    // A CLSID this module does not serve. DllGetClassObject refuses it, and CoCreateInstance fails
    // earlier because no registry entry names it.
    const CLSID other = {0x41BAD023, 0x93C0, 0x43C3, {0xB1, 0x97, 0x81, 0xEA, 0xB1, 0xA0, 0xE5, 0xB1}};
    EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_DroxShellExt, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    // The object has no IDataObject face.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDataObject, &p), E_NOINTERFACE);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    factory->Release();

    // IUnknown is the IShellExtInit face; IContextMenu its own. A C client
    // reaches the methods by slot.
    IShellExtInit* init = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    // Both pointers are the same, so IShellExtInit sits at the start of the object.
    EXPECT_EQ(static_cast<IUnknown*>(init), unknown);
    struct InitVtbl {
        // The three IUnknown slots come first, so Initialize is slot 3.
        void* unknown[3];
        HRESULT (*Initialize)(IShellExtInit*, PCIDLIST_ABSOLUTE, IDataObject*, HKEY);
    };
    struct MenuVtbl {
        HRESULT (*QueryInterface)(IContextMenu*, REFIID, void**);
        ULONG (*AddRef)(IContextMenu*);
        ULONG (*Release)(IContextMenu*);
        HRESULT (*QueryContextMenu)(IContextMenu*, HMENU, UINT, UINT, UINT, UINT);
        HRESULT (*InvokeCommand)(IContextMenu*, CMINVOKECOMMANDINFO*);
        HRESULT (*GetCommandString)(IContextMenu*, UINT_PTR, UINT, UINT*, CHAR*, UINT);
    };
    Selection drive("E:\\");
    // Calling through the table's slot, as a C client would, must reach the same Initialize.
    EXPECT_EQ((*reinterpret_cast<InitVtbl* const*>(init))->Initialize(init, nullptr, &drive, nullptr), S_OK);
    IContextMenu* cm = nullptr;
    ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm)), S_OK);
    const MenuVtbl* v = *reinterpret_cast<MenuVtbl* const*>(cm);
    HMENU menu = explorerMenu();
    EXPECT_EQ(v->QueryContextMenu(cm, menu, 0, kFirst, kLast, CMF_NORMAL), 1);
    WCHAR help[40];
    EXPECT_EQ(v->GetCommandString(cm, 0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 40), S_OK);
    EXPECT_EQ(std::wstring(help), L"Formats the selected drive.");
    CMINVOKECOMMANDINFO info{};
    // A string verb is refused even when cbSize is left at 0.
    info.lpVerb = "open";
    EXPECT_EQ(v->InvokeCommand(cm, &info), E_INVALIDARG);
    v->Release(cm);
    init->Release();
    // The IUnknown reference is the last one; once it goes, the selection is back at its own
    // single reference.
    EXPECT_EQ(unknown->Release(), 0u);
    DestroyMenu(menu);
    EXPECT_EQ(drive.refs, 1);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// The menus Explorer builds: the player's drive with the extension's Format
// in place of Explorer's; any other drive exactly as without the extension.
TEST_F(DroxhookTest, ExplorerDriveMenusWithTheExtensionRegistered) {
    plugMsc(0, 'E');
    // Registers the extension as a context menu handler for every drive, so the shell menu below
    // calls it.
    setValue(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\droxhook", "",
             com::guidString(CLSID_DroxShellExt));
    // Each entry shows its text with accelerators, its id, the handler in brackets when taken
    // over, and its help text.
    auto describe = [](const shell::DriveMenu& menu) {
        std::vector<std::string> out;
        for (const auto& e : menu.entries())
            out.push_back(e.separator ? "-"
                                      : e.text + " " + std::to_string(e.id) +
                                            (e.takenOver ? " [" + e.handler + "]" : "") + " " + e.help);
        return out;
    };
    {
        // On the player's drive, Format carries id 4096 (0x1000) from the handler range, while
        // Eject keeps the shell's own 10.
        shell::DriveMenu e('E', CMF_NORMAL);
        EXPECT_EQ(describe(e), (std::vector<std::string>{
                                   "&Open 1 Opens the selected drive.",
                                   "E&xplore 2 Opens the selected drive in a folder tree.",
                                   "Searc&h... 3 Searches the selected drive for files and folders.",
                                   "-",
                                   "F&ormat... 4096 [droxhook] Formats the selected drive.",
                                   "E&ject 10 Ejects the media from the selected drive.",
                                   "-",
                                   "&Copy 20 Copies the selected items to the Clipboard.",
                                   "-",
                                   "Create &Shortcut 21 Creates a shortcut to the selected item.",
                                   "-",
                                   "P&roperties 22 Displays the properties of the selected items.",
                               }));
        // The shell runs Eject itself; 0x1000 goes to the extension, so the shell reports no
        // command of its own and the formatter starts.
        EXPECT_EQ(e.invoke(10, nullptr), shell::OwnCommand::Eject);
        EXPECT_EQ(e.invoke(0x1000, nullptr), shell::OwnCommand::None);
        EXPECT_TRUE(waitFormatterStarts(1));
        EXPECT_EQ(gFormatterStarts, (std::vector<std::string>{"E:"}));
    }
    std::vector<std::string> withExtension;
    {
        shell::DriveMenu c('C', CMF_NORMAL);
        withExtension = describe(c);
        // On fixed disk C, Format keeps the shell's id 8 and its own help text, and no Eject comes
        // before the separator.
        EXPECT_EQ(withExtension[4], "F&ormat... 8 Formats the disk in the selected drive.");
        EXPECT_EQ(withExtension[5], "-") << "no Eject for a fixed disk";
    }
    // With the handler's key removed, drive C's menu must equal the one built while the extension
    // was registered.
    ASSERT_TRUE(machine_.registry().deleteKey("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\droxhook"));
    shell::DriveMenu plain('C', CMF_NORMAL);
    EXPECT_EQ(describe(plain), withExtension);
}

}  // namespace
