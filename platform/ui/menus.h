// The menu table's face for the rest of the framework (the window manager,
// views and renderers); programs use the Win32 menu calls of winuser.h.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/desktop.h"

namespace ui::menus {

// True when `h` is a menu of the table (not a window's system menu).
bool isMenu(HMENU h);
// The items of a menu as shown: pop-ups carry the id 0xFFFFFFFF.
std::vector<MenuItemView> items(HMENU h);
// A menu text as read: "F&ormat..." gives "Format..." ("&&" stays one "&");
// a shortcut after a tab is left off.
std::string withoutAccelerators(const std::string& text);

}  // namespace ui::menus
