// Menus of their own (CreatePopupMenu, LoadMenuA): a table of the machine,
// apart from the system menus that windows carry. Menu handles are odd
// numbers, window handles even, so one HMENU never names both.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ui/menus.h"
#include "platform/ui/resources.h"
#include "platform/ui/winuser.h"
#include "platform/win32/windows.h"

namespace {

// One entry of a menu; an item with a non-null popup is a pop-up, and its id stays 0.
struct Item {
    UINT type = MFT_STRING;  // MFT_SEPARATOR or MFT_STRING
    UINT state = 0;          // MFS_ flags
    UINT id = 0;
    HMENU popup = nullptr;
    std::string text;
    // Set only through InsertMenuItemA with MIIM_DATA, and read back by GetMenuItemInfoA.
    ULONG_PTR data = 0;
};

struct Menu {
    std::vector<Item> items;
};

// One table per machine; all menus and pop-ups of every program on that machine share it.
class MenuTable {
public:
    explicit MenuTable(machine::Machine&) {}
    static MenuTable& of() { return machine::Machine::current().part<MenuTable>(); }

    // The exported calls and the `ui::menus` functions take this before touching `menus`; create,
    // get, destroy, find, insertAt and build expect it to be held already.
    std::mutex lock;
    // A handle is a menu exactly while it is a key here, and a sub-menu is just another key that
    // an item's `popup` refers to.
    std::map<HMENU, Menu> menus;
    // Starts odd and grows by 2, so every handle handed out is odd and none is handed out twice.
    std::uintptr_t next = 0x30001;

    HMENU create() {
        const HMENU h = reinterpret_cast<HMENU>(next);
        next += 2;
        // Default-constructs an empty menu under the new key.
        menus[h];
        return h;
    }
    Menu* get(HMENU h) {
        auto it = menus.find(h);
        return it == menus.end() ? nullptr : &it->second;
    }
    // Destroys a menu and, depth first, every pop-up it holds; a handle already gone is ignored by
    // the early return.
    void destroy(HMENU h) {
        auto it = menus.find(h);
        if (it == menus.end()) return;
        // The pop-up handles are copied out first, because the erase below removes the items that
        // hold them.
        std::vector<HMENU> popups;
        for (const Item& i : it->second.items)
            if (i.popup) popups.push_back(i.popup);
        menus.erase(it);
        for (HMENU p : popups) destroy(p);
    }
    // The item at a position, or with a command id in the menu or its pop-ups.
    std::pair<Menu*, std::size_t> find(HMENU h, UINT where, bool byPosition) {
        Menu* m = get(h);
        if (!m) return {nullptr, 0};
        // By position only the menu's own items count, e.g. position 5 of a three-item menu gives
        // no item.
        if (byPosition) return where < m->items.size() ? std::pair{m, std::size_t(where)} : std::pair{nullptr, 0};
        // By command the search is depth first, in item order, through pop-ups too: for
        // [File→{Open id 10}, Exit id 20], id 10 gives the File pop-up's menu and index 0, not `h`
        // itself.
        for (std::size_t i = 0; i < m->items.size(); ++i) {
            const Item& it = m->items[i];
            if (it.popup) {
                auto inner = find(it.popup, where, false);
                if (inner.first) return inner;
            } else if (it.type != MFT_SEPARATOR && it.id == where) {
                return {m, i};
            }
        }
        return {nullptr, 0};
    }
};

// Turns InsertMenuA-style flags into an item; of the flags only the separator bit, the four state
// bits and MF_POPUP are kept.
Item itemOf(UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
    Item it;
    it.type = (flags & MF_SEPARATOR) ? MFT_SEPARATOR : MFT_STRING;
    it.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    if (flags & MF_POPUP)
        it.popup = reinterpret_cast<HMENU>(idOrPopup);
    else
        it.id = static_cast<UINT>(idOrPopup);
    // A separator never gets text, even when some is passed.
    if (text && it.type != MFT_SEPARATOR) it.text = text;
    return it;
}

// Fails when the menu is not in the table or the item names a pop-up that is not.
bool insertAt(MenuTable& t, HMENU h, UINT where, bool byPosition, Item item) {
    Menu* m = t.get(h);
    if (!m || (item.popup && !t.get(item.popup))) return false;
    if (byPosition) {
        // By position, a place past the end appends, e.g. 0xFFFFFFFF on a menu of three items
        // inserts at index 3.
        const std::size_t at = std::min<std::size_t>(where, m->items.size());
        m->items.insert(m->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
        return true;
    }
    // By command, the new item goes just before the item with that id, inside whichever menu holds
    // it, which may be a sub-menu.
    auto [owner, index] = t.find(h, where, false);
    if (!owner) return false;
    owner->items.insert(owner->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return true;
}

// Shared by RemoveMenu and DeleteMenu; only DeleteMenu passes `destroyPopup`, so after RemoveMenu
// a detached pop-up stays a valid menu.
bool removeItem(HMENU h, UINT where, UINT flags, bool destroyPopup) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    auto [owner, index] = t.find(h, where, (flags & MF_BYPOSITION) != 0);
    if (!owner) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Read before the erase, which drops the item.
    const HMENU popup = owner->items[index].popup;
    owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
    if (destroyPopup && popup) t.destroy(popup);
    return true;
}

// Builds the menu of a template; each pop-up is built first, depth first, so its handle can go
// into the item as its `popup`.
HMENU build(MenuTable& t, const std::vector<ui::MenuTemplateItem>& items) {
    const HMENU h = t.create();
    for (const auto& i : items) {
        UINT_PTR id = i.id;
        if (i.flags & MF_POPUP) id = reinterpret_cast<UINT_PTR>(build(t, i.popup));
        t.get(h)->items.push_back(itemOf(i.flags, id, i.text));
    }
    return h;
}

}  // namespace

namespace ui::menus {

bool isMenu(HMENU h) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    return t.get(h) != nullptr;
}

// Empty for an unknown handle; a pop-up's id becomes 0xFFFFFFFF, so it can't be taken for a
// command id.
std::vector<MenuItemView> items(HMENU h) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    std::vector<MenuItemView> out;
    if (Menu* m = t.get(h))
        for (const Item& i : m->items)
            out.push_back(MenuItemView{i.type == MFT_SEPARATOR, i.popup ? UINT_PTR(~0u) : UINT_PTR(i.id), i.text});
    return out;
}

// E.g. "E&xit\tAlt+F4" gives "Exit"; a lone '&' at the end is dropped.
std::string withoutAccelerators(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            // "&&" yields one literal '&' and skips the second character.
            if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
            continue;
        }
        if (text[i] == '\t') break;  // a shortcut's text follows
        out += text[i];
    }
    return out;
}

}  // namespace ui::menus

HMENU CreatePopupMenu() {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    return t.create();
}

// A menu bar and a pop-up menu are the same kind of entry in this table.
HMENU CreateMenu() { return CreatePopupMenu(); }

BOOL DestroyMenu(HMENU hMenu) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    if (!t.get(hMenu)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Destroys every pop-up reachable from the menu as well.
    t.destroy(hMenu);
    return TRUE;
}

BOOL InsertMenuA(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    if (!insertAt(t, hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0, itemOf(uFlags, uIDNewItem, lpNewItem))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL InsertMenuItemA(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOA lpmi) {
    // Any structure that reaches up to hbmpItem is accepted, so the shorter layout without that
    // field is accepted too.
    if (!lpmi || lpmi->cbSize < offsetof(MENUITEMINFOA, hbmpItem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Item it;
    // Only the separator bit of fType is kept; any other type bits are dropped.
    if (lpmi->fMask & (MIIM_TYPE | MIIM_FTYPE)) it.type = lpmi->fType & MFT_SEPARATOR;
    if (lpmi->fMask & MIIM_STATE) it.state = lpmi->fState;
    if (lpmi->fMask & MIIM_ID) it.id = lpmi->wID;
    if (lpmi->fMask & MIIM_SUBMENU) it.popup = lpmi->hSubMenu;
    if (lpmi->fMask & MIIM_DATA) it.data = lpmi->dwItemData;
    if ((lpmi->fMask & (MIIM_STRING | MIIM_TYPE)) && it.type != MFT_SEPARATOR && lpmi->dwTypeData)
        it.text = lpmi->dwTypeData;
    // The caller's structure is read before the table lock is taken.
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    if (!insertAt(t, hmenu, item, fByPosition != FALSE, std::move(it))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL GetMenuItemInfoA(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOA lpmii) {
    if (!lpmii || lpmii->cbSize < offsetof(MENUITEMINFOA, hbmpItem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    auto [owner, index] = t.find(hmenu, item, fByPosition != FALSE);
    if (!owner) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Item& it = owner->items[index];
    if (lpmii->fMask & (MIIM_TYPE | MIIM_FTYPE)) lpmii->fType = it.type;
    if (lpmii->fMask & MIIM_STATE) lpmii->fState = it.state;
    if (lpmii->fMask & MIIM_ID) lpmii->wID = it.id;
    if (lpmii->fMask & MIIM_SUBMENU) lpmii->hSubMenu = it.popup;
    if (lpmii->fMask & MIIM_DATA) lpmii->dwItemData = it.data;
    if (lpmii->fMask & (MIIM_STRING | MIIM_TYPE)) {
        // The text is cut to fit with its terminator, and cch becomes the count copied: "Open"
        // with cch 3 gives "Op" and cch 2; with no buffer or cch 0, cch gets the full length.
        if (lpmii->dwTypeData && lpmii->cch > 0) {
            const std::size_t n = std::min<std::size_t>(it.text.size(), lpmii->cch - 1);
            std::memcpy(lpmii->dwTypeData, it.text.data(), n);
            lpmii->dwTypeData[n] = 0;
            lpmii->cch = static_cast<UINT>(n);
        } else {
            lpmii->cch = static_cast<UINT>(it.text.size());
        }
    }
    return TRUE;
}

BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) { return removeItem(hMenu, uPosition, uFlags, false); }
BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) { return removeItem(hMenu, uPosition, uFlags, true); }

int GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    auto [owner, index] = t.find(hMenu, uIDItem, (flags & MF_BYPOSITION) != 0);
    if (!owner) {
        // For an unknown item a usable buffer is emptied and 0 is returned.
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    const std::string& text = owner->items[index].text;
    // With no buffer the full length is returned, so the caller can size one.
    if (!lpString) return static_cast<int>(text.size());
    if (cchMax <= 0) return 0;
    // "Exit" with cchMax 3 gives "Ex" and returns 2.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(cchMax - 1));
    std::memcpy(lpString, text.data(), n);
    lpString[n] = 0;
    return static_cast<int>(n);
}

UINT GetMenuItemID(HMENU hMenu, int nPos) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    Menu* m = t.get(hMenu);
    // Only the menu's own items count, by position; a pop-up or a position out of range gives
    // 0xFFFFFFFF.
    if (!m || nPos < 0 || static_cast<std::size_t>(nPos) >= m->items.size() || m->items[nPos].popup) return 0xFFFFFFFF;
    return m->items[nPos].id;
}

HMENU GetSubMenu(HMENU hMenu, int nPos) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    Menu* m = t.get(hMenu);
    if (!m || nPos < 0 || static_cast<std::size_t>(nPos) >= m->items.size()) return nullptr;
    // Null for an item that is not a pop-up.
    return m->items[nPos].popup;
}

BOOL SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos) {
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    Menu* m = t.get(hMenu);
    if (!m) return FALSE;
    // The default mark is cleared from all of the menu's own items before the lookup, so even a
    // failed lookup leaves none; 0xFFFFFFFF asks for none.
    for (Item& i : m->items) i.state &= ~MFS_DEFAULT;
    if (uItem == 0xFFFFFFFF) return TRUE;
    auto [owner, index] = t.find(hMenu, uItem, fByPos != 0);
    // The item has to be one of this menu's own; an id found only inside a pop-up fails.
    if (owner != m) return FALSE;
    m->items[index].state |= MFS_DEFAULT;
    return TRUE;
}

HMENU LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName) {
    const ui::Resources* r = ui::resourcesOf(hInstance);
    // Only integer resource ids are looked up; a menu named by a string is reported as not found.
    const ui::MenuTemplate* tpl = r && IS_INTRESOURCE(lpMenuName)
                                      ? r->menu(static_cast<UINT>(reinterpret_cast<std::uintptr_t>(lpMenuName)))
                                      : nullptr;
    if (!tpl) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto& t = MenuTable::of();
    std::lock_guard g(t.lock);
    return build(t, tpl->items);
}

// ---------------------------------------------------------------------------
// Module resources

namespace {
// Guards the module table only; it is separate from the per-machine menu lock.
std::mutex gModuleLock;
std::map<std::string, const ui::Resources*>& moduleTable() {
    static std::map<std::string, const ui::Resources*> table;
    return table;
}
// Keeps what follows the last '\\', '/' or ':', upper-cased, adding ".DLL" when there is no dot:
// "C:\\x\\shell32" gives "SHELL32.DLL".
std::string baseName(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.find('.') == std::string::npos) name += ".DLL";
    return name;
}
}  // namespace

bool ui::registerModuleResources(const std::string& moduleName, const Resources* resources) {
    std::lock_guard g(gModuleLock);
    // A second registration under the same base name replaces the first.
    moduleTable()[baseName(moduleName)] = resources;
    return true;
}

const ui::Resources* ui::resourcesOf(HINSTANCE instance) {
    char name[MAX_PATH];
    // When there is no instance or its file name can't be read, the error code from before the
    // call is put back before falling back to the process's own resources.
    const DWORD saved = GetLastError();
    if (instance && GetModuleFileNameA(reinterpret_cast<HMODULE>(instance), name, sizeof name) > 0) {
        std::lock_guard g(gModuleLock);
        auto it = moduleTable().find(baseName(name));
        // A known module without registered resources gives null; the process's resources are not
        // tried in that case.
        return it == moduleTable().end() ? nullptr : it->second;
    }
    SetLastError(saved);
    return currentResources();
}
