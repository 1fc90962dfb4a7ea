// A program's resources: its string table and dialog templates, as data the
// program defines once (a constexpr-style table in its own file) and hands
// to registerApp (platform/ui/afxwin.h). Sizes and positions are dialog units.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace ui {

enum class ControlKind {
    Label,     // static text
    Edit,      // ES_READONLY in the style for a read-only box
    ComboBox,  // drop-down list
    Button,    // push button (BS_DEFPUSHBUTTON for the default one)
    CheckBox,  // automatic check box
    GroupBox,
    Progress,  // 0..100 unless the program sets a range
    Tab,       // tab control
};

struct DialogItem {
    ControlKind kind;
    int id;
    const char* text;  // initial text ("" for none)
    short x, y, cx, cy;
    DWORD style = 0;      // WS_DISABLED, ES_READONLY, BS_DEFPUSHBUTTON, PBS_SMOOTH, ...
    bool hidden = false;  // created without WS_VISIBLE
    // A name scripts may use for the control ("phase" for the phase text),
    // besides its id and its text.
    const char* name = nullptr;
};

struct DialogTemplate {
    UINT id;
    const char* caption;
    short cx, cy;
    std::vector<DialogItem> items;
    const char* font = "MS Sans Serif";
    short pointSize = 8;
};

struct StringEntry {
    UINT id;
    const char* text;
};

// A menu resource: items with their command ids, separators (MF_SEPARATOR)
// and pop-ups (MF_POPUP, with their own items); flags as InsertMenuA takes them.
struct MenuTemplateItem {
    UINT id;
    const char* text;
    UINT flags = 0;
    std::vector<MenuTemplateItem> popup;
};
struct MenuTemplate {
    UINT id;
    std::vector<MenuTemplateItem> items;
};

struct Resources {
    std::vector<StringEntry> strings;
    std::vector<DialogTemplate> dialogs;
    std::vector<UINT> icons;  // icon resource numbers the program has
    std::vector<MenuTemplate> menus;

    const char* string(UINT id) const;  // null when absent
    const DialogTemplate* dialog(UINT id) const;
    const MenuTemplate* menu(UINT id) const;
};

// The resources of the calling thread's process; a thread outside any
// program sees the fallback set here (tests that run a dialog directly).
const Resources* currentResources();
void setFallbackResources(const Resources* resources);

// The resources of a library, by its file name ("shell32.dll", compared
// without case or folder), for LoadStringA and LoadMenuA given the library's
// handle. Returns true, for use in a static initialiser.
bool registerModuleResources(const std::string& moduleName, const Resources* resources);
// The resources of `instance`: a loaded library's own, else the calling
// process's (currentResources). Null when the library has none.
const Resources* resourcesOf(HINSTANCE instance);

}  // namespace ui
