// The context menu Explorer builds for a drive: its own items (Open,
// Explore, Search, Format for every drive, Eject for removable media, Copy,
// Create Shortcut, Properties) and the items of every handler registered under
// HKEY_CLASSES_ROOT\Drive\shellex\ContextMenuHandlers. Each handler is created
// through COM, initialised with the selection (the drive's root as a drop
// list) and asked to add its items with the flags given; it is released when
// the menu goes. Explorer and `zq71 pc LAB menu` both use this.
#pragma once
#include <string>
#include <vector>

#include "platform/shell/shlobj.h"

namespace shell {

// Explorer's own commands.
enum class OwnCommand { None, Open, Explore, Search, Format, Eject, Copy, CreateShortcut, Properties };

struct MenuEntry {
    bool separator = false;
    UINT id = 0;
    std::string text;        // as in the menu, with its accelerator ampersand
    std::string help;        // the status bar's text for it
    std::string handler;     // the handler's key name; empty for Explorer's own items
    bool takenOver = false;  // a handler's item in place of one of Explorer's own
};

class DriveMenu {
public:
    // The calling thread must have COM initialised.
    DriveMenu(char letter, UINT flags);
    ~DriveMenu();
    DriveMenu(const DriveMenu&) = delete;
    DriveMenu& operator=(const DriveMenu&) = delete;

    HMENU handle() const { return menu_; }
    const std::vector<MenuEntry>& entries() const { return entries_; }
    const MenuEntry* entry(UINT id) const;
    // Runs a handler's command (InvokeCommand with its offset) and returns
    // None, or returns the Explorer command the id stands for.
    OwnCommand invoke(UINT id, HWND owner);

    static constexpr UINT kFirstHandlerId = 0x1000, kLastHandlerId = 0x7FFF;

private:
    struct Handler {
        std::string name;
        IContextMenu* menu;
        UINT first, count;
    };
    void addHandlers(UINT index, UINT flags);
    std::string handlerHelp(const Handler& h, UINT id);
    void describe(const std::vector<std::string>& ownTexts);

    char letter_;
    HMENU menu_ = nullptr;
    std::vector<Handler> handlers_;
    std::vector<MenuEntry> entries_;
};

const char* flagsName(UINT flags);  // "normal", "explore", "verbsonly", "defaultonly"
bool parseFlags(const std::string& name, UINT* flags);

}  // namespace shell
