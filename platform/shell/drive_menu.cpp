/*
 * Builds a drive's context menu the way Explorer lays it out. It starts with a fixed table of its
 * own items, two of which take their text and help from shell32's resources. It then inserts the
 * Drive context-menu handlers registered in HKEY_CLASSES_ROOT after the first group, and finally
 * reads the finished menu back into a list of entries. The constructor must call addHandlers
 * before describe, because describe credits items to handlers by their id ranges. Each handler
 * receives the drive root as an IDataObject, and its IContextMenu is kept until destruction.
 * invoke forwards ids in a handler's range to that handler and returns own ids to the caller as
 * commands.
 */
#include "platform/shell/drive_menu.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/shell/com_names.h"
#include "platform/shell/shell32_resources.h"
#include "platform/ui/menus.h"

namespace shell {

namespace {

struct OwnItem {
    OwnCommand command;
    UINT id;
    const char* text;  // null: from shell32's drive menu
    const char* help;  // null: from shell32's string table
};
// Id 0 marks a separator row; real ids start at 1, Open, which becomes the menu's default item.
constexpr UINT kSeparator = 0;
// Format and Eject take their text from shell32's drive menu by ids 8 and 10, and their help from
// its string table. An item whose text comes out empty is left out.
constexpr OwnItem kOwnItems[] = {
    {OwnCommand::Open, 1, "&Open", "Opens the selected drive."},
    {OwnCommand::Explore, 2, "E&xplore", "Opens the selected drive in a folder tree."},
    {OwnCommand::Search, 3, "Searc&h...", "Searches the selected drive for files and folders."},
    {OwnCommand::None, kSeparator, nullptr, nullptr},
    {OwnCommand::Format, 8, nullptr, nullptr},
    {OwnCommand::Eject, 10, nullptr, nullptr},
    {OwnCommand::None, kSeparator, nullptr, nullptr},
    {OwnCommand::Copy, 20, "&Copy", "Copies the selected items to the Clipboard."},
    {OwnCommand::None, kSeparator, nullptr, nullptr},
    {OwnCommand::CreateShortcut, 21, "Create &Shortcut", "Creates a shortcut to the selected item."},
    {OwnCommand::None, kSeparator, nullptr, nullptr},
    {OwnCommand::Properties, 22, "P&roperties", "Displays the properties of the selected items."},
};
// Handlers add their items after Explorer's first group.
constexpr UINT kHandlerIndex = 4;

// The selection: the drive's root as a drop list.
class DriveSelection final : public IDataObject {
public:
    // Holds the drive root, for example "C:\\", with its terminating zero.
    explicit DriveSelection(char letter) : root_{letter, ':', '\\', 0} {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The object starts with one reference, owned by its creator, and deletes itself when the
    // count reaches zero.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m) return E_INVALIDARG;
        if (f->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        // For "C:\\" names is 5: three characters, the name's zero and the list's closing zero.
        // GHND zero-fills the block, so copying only the three characters leaves both zeros in
        // place.
        const std::size_t names = std::strlen(root_) + 2;  // the name's zero and the list's
        HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + names);
        if (!h) return E_OUTOFMEMORY;
        auto* p = static_cast<char*>(GlobalLock(h));
        DROPFILES header{};
        // pFiles is the offset of the name list from the block start, right after the header.
        // fWide stays zero, so the names are ANSI.
        header.pFiles = sizeof header;
        std::memcpy(p, &header, sizeof header);
        std::memcpy(p + sizeof header, root_, std::strlen(root_));
        GlobalUnlock(h);
        m->tymed = TYMED_HGLOBAL;
        m->hGlobal = h;
        // A null pUnkForRelease leaves freeing the HGLOBAL to the caller.
        m->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override {
        return f && f->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    ULONG refs_ = 1;
    char root_[4];
};

// Queried fresh on every call; handlerHelp uses it to choose between wide and ANSI help text.
bool isNt() {
    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    return GetVersionExA(&vi) && vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// The registered handlers: key name and class.
std::vector<std::pair<std::string, CLSID>> registeredHandlers() {
    std::vector<std::pair<std::string, CLSID>> out;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers", 0, KEY_READ, &key) != 0) return out;
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
        char value[64] = {};
        // One byte short of the buffer, so the value stays zero-terminated even when the stored
        // string has no zero.
        DWORD bytes = sizeof value - 1, type = REG_NONE;
        HKEY sub;
        std::string text = name;
        if (RegOpenKeyExA(key, name, 0, KEY_QUERY_VALUE, &sub) == 0) {
            if (RegQueryValueExA(sub, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes) == 0 &&
                type == REG_SZ && value[0] == '{')
                text = value;
            RegCloseKey(sub);
        }
        CLSID clsid;
        if (com::parseGuid(text, &clsid)) out.emplace_back(name, clsid);
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

DriveMenu::DriveMenu(char letter, UINT flags) : letter_(letter) {
    menu_ = CreatePopupMenu();
    char root[4] = {letter, ':', '\\', 0};
    const bool removable = GetDriveTypeA(root) == DRIVE_REMOVABLE;
    // Only the low four bits are compared. In default-only mode every row but Open is skipped,
    // separators included.
    const bool defaultOnly = (flags & 0xF) == CMF_DEFAULTONLY;

    HMODULE shell32 = LoadLibraryA("shell32.dll");
    // shell32's menu is loaded only to borrow item texts. Without it, the items that need those
    // texts get none and are dropped.
    HMENU systemItems =
        shell32 ? LoadMenuA(reinterpret_cast<HINSTANCE>(shell32), MAKEINTRESOURCEA(shell32::kDriveMenu)) : nullptr;
    std::vector<std::string> ownTexts;
    UINT position = 0, handlerIndex = 0;
    for (const OwnItem& item : kOwnItems) {
        if (item.command == OwnCommand::Eject && !removable) continue;
        if (defaultOnly && item.command != OwnCommand::Open) continue;
        if (item.id == kSeparator) {
            AppendMenuA(menu_, MF_SEPARATOR, 0, nullptr);
        } else {
            char text[128] = {};
            if (item.text)
                std::snprintf(text, sizeof text, "%s", item.text);
            else if (systemItems)
                GetMenuStringA(systemItems, item.id, text, sizeof text, MF_BYCOMMAND);
            // An item with no text is not appended and does not advance position.
            if (!text[0]) continue;
            AppendMenuA(menu_, MF_STRING, item.id, text);
            ownTexts.push_back(text);
        }
        // position counts only appended rows, separators included; handlerIndex records the row
        // where it reaches four.
        if (++position == kHandlerIndex) handlerIndex = position;
    }
    if (systemItems) DestroyMenu(systemItems);
    if (shell32) FreeLibrary(shell32);
    SetMenuDefaultItem(menu_, 1, FALSE);
    // Clamped to the item count, so the insertion point never passes the end of the menu.
    addHandlers(std::min<UINT>(handlerIndex, static_cast<UINT>(GetMenuItemCount(menu_))), flags);
    describe(ownTexts);
}

DriveMenu::~DriveMenu() {
    // Each handler's IContextMenu reference, obtained in addHandlers, is released before the menu
    // is destroyed.
    for (Handler& h : handlers_) h.menu->Release();
    if (menu_) DestroyMenu(menu_);
}

// Each handler gets a fresh selection and the Drive key, then inserts its items at index with ids
// from first up to kLastHandlerId. A successful QueryContextMenu returns the count of ids used in
// its code, so a handler starting at 100 that uses 3 takes 100 to 102, and the next handler starts
// at 103.
void DriveMenu::addHandlers(UINT index, UINT flags) {
    HKEY progId = nullptr;
    // If the Drive key cannot be opened, progId stays null and is passed as null to Initialize.
    RegOpenKeyExA(HKEY_CLASSES_ROOT, "Drive", 0, KEY_READ, &progId);
    UINT first = kFirstHandlerId;
    for (const auto& [name, clsid] : registeredHandlers()) {
        IShellExtInit* init = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                    reinterpret_cast<void**>(&init))))
            continue;
        auto* selection = new DriveSelection(letter_);
        IContextMenu* cm = nullptr;
        if (SUCCEEDED(init->Initialize(nullptr, selection, progId)))
            init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm));
        // The creator's reference is dropped here, so the selection lives on only if the handler
        // kept a reference of its own.
        selection->Release();
        init->Release();
        if (!cm) continue;
        const HRESULT hr = cm->QueryContextMenu(menu_, index, first, kLastHandlerId, flags);
        // A failed QueryContextMenu is still recorded with a count of 0. It then owns no ids but
        // is released in the destructor.
        const UINT used = SUCCEEDED(hr) ? HRESULT_CODE(hr) : 0;
        handlers_.push_back(Handler{name, cm, first, used});
        first += used;
        index += used;
    }
    if (progId) RegCloseKey(progId);
}

std::string DriveMenu::handlerHelp(const Handler& h, UINT id) {
    // A handler's commands are numbered as offsets from its first id.
    const UINT offset = id - h.first;
    if (isNt()) {
        WCHAR wide[MAX_PATH] = {};
        // Wide help text is fetched on the NT family, with the length given in characters. Each
        // non-ASCII character is then narrowed to '?'.
        h.menu->GetCommandString(offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(wide), MAX_PATH);
        std::string text;
        for (const WCHAR* p = wide; *p && p < wide + MAX_PATH; ++p)
            text += static_cast<unsigned>(*p) < 0x80 ? static_cast<char>(*p) : '?';
        return text;
    }
    char text[MAX_PATH] = {};
    h.menu->GetCommandString(offset, GCS_HELPTEXTA, nullptr, text, MAX_PATH);
    return text;
}

// Reads the finished menu back row by row. Each row records its id and text, the handler that owns
// it if any, and help text from the handler, the own table or shell32.
void DriveMenu::describe(const std::vector<std::string>& ownTexts) {
    HMODULE shell32 = LoadLibraryA("shell32.dll");
    for (const auto& item : ui::menus::items(menu_)) {
        MenuEntry e;
        e.separator = item.separator;
        e.id = static_cast<UINT>(item.id);
        e.text = item.text;
        if (!e.separator) {
            // A row in a handler's id range is credited to that handler along with its help.
            // takenOver marks a handler row whose text equals one of the own items' texts.
            for (const Handler& h : handlers_)
                if (e.id >= h.first && e.id < h.first + h.count) {
                    e.handler = h.name;
                    e.help = handlerHelp(h, e.id);
                    for (const auto& own : ownTexts)
                        if (own == e.text) e.takenOver = true;
                }
            // Own rows get help only when no handler has claimed the id. The help comes from the
            // table's text or, for items without one, from shell32's Format or Eject string.
            for (const OwnItem& own : kOwnItems)
                if (e.handler.empty() && own.id == e.id && own.id != kSeparator) {
                    char help[256] = {};
                    if (own.help)
                        std::snprintf(help, sizeof help, "%s", own.help);
                    else if (shell32)
                        LoadStringA(
                            reinterpret_cast<HINSTANCE>(shell32),
                            own.command == OwnCommand::Format ? shell32::kIdsFormatHelp : shell32::kIdsEjectHelp, help,
                            sizeof help);
                    e.help = help;
                }
        }
        entries_.push_back(std::move(e));
    }
    if (shell32) FreeLibrary(shell32);
}

const MenuEntry* DriveMenu::entry(UINT id) const {
    // Separators all share id 0, so they are skipped; the result is null when no row has the id.
    for (const auto& e : entries_)
        if (!e.separator && e.id == id) return &e;
    return nullptr;
}

// A handler's id is sent to that handler as its offset, wrapped by MAKEINTRESOURCEA, and None is
// returned because the handler acts itself. An own id returns its command for the caller to carry
// out, and any other id gives None.
OwnCommand DriveMenu::invoke(UINT id, HWND owner) {
    for (Handler& h : handlers_)
        if (id >= h.first && id < h.first + h.count) {
            CMINVOKECOMMANDINFO info{};
            info.cbSize = sizeof info;
            info.hwnd = owner;
            info.lpVerb = MAKEINTRESOURCEA(static_cast<WORD>(id - h.first));
            info.nShow = SW_SHOWNORMAL;
            h.menu->InvokeCommand(&info);
            return OwnCommand::None;
        }
    for (const OwnItem& own : kOwnItems)
        if (own.id == id && own.id != kSeparator) return own.command;
    return OwnCommand::None;
}

namespace {
struct FlagName {
    UINT flags;
    const char* name;
};
constexpr FlagName kFlagNames[] = {
    {CMF_NORMAL, "normal"}, {CMF_EXPLORE, "explore"}, {CMF_VERBSONLY, "verbsonly"}, {CMF_DEFAULTONLY, "defaultonly"}};
}  // namespace

// Matches the whole value exactly, so combined flags give "?".
const char* flagsName(UINT flags) {
    for (const auto& f : kFlagNames)
        if (f.flags == flags) return f.name;
    return "?";
}

// Performs the reverse of flagsName; *flags is left untouched when the name is unknown.
bool parseFlags(const std::string& name, UINT* flags) {
    for (const auto& f : kFlagNames)
        if (name == f.name) {
            *flags = f.flags;
            return true;
        }
    return false;
}

}  // namespace shell
