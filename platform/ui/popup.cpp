// Pop-up menus shown with TrackPopupMenu: the window's thread waits in the
// menu's own loop (the window's timers and sent messages go on, input waits)
// until the person picks an item or the run is abandoned. The open menu is
// part of the window's view, so transcripts and renderers show it.
#include <cctype>

#include "platform/ui/desktop_impl.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

using ui::Desktop;
using ui::Lock;
using ui::Window;

namespace {

// Messages a person would cause; while a pop-up menu is open the loop below does not dispatch
// them.
bool isPersonInput(UINT msg) {
    return msg == BM_CLICK || msg == ui::UIM_SELECT || msg == ui::UIM_TABSELECT || msg == ui::UIM_TYPE ||
           msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_CONTEXTMENU;
}

// The form in which menu and list texts are compared: accelerator marks and any shortcut removed,
// then lower-cased, so "&Open\tCtrl+O" gives "open".
std::string plain(const std::string& s) {
    std::string out;
    for (char c : ui::menus::withoutAccelerators(s))
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int, int, int, HWND hWnd, const RECT*) {
    if (!ui::menus::isMenu(hMenu)) return FALSE;
    auto& d = Desktop::current().impl();
    Lock lk = d.lock();
    Window* owner = d.get(hWnd);
    // Each window can have one pop-up open at a time; a second call while one is open fails at
    // once.
    if (!owner || owner->popup) return FALSE;
    owner->popup = hMenu;
    // -1 for both means no item is highlighted and no highlight has been reported.
    owner->popupHighlight = owner->popupNotified = -1;
    owner->popupDone = false;
    owner->popupChoice = 0;
    // The generation bump and changed() let views redraw with the menu open; notifyAll wakes any
    // waiters, such as Driver::rightClick, that wait for the menu to appear.
    ++d.generation;
    d.changed();
    d.machine().clock().notifyAll();
    for (;;) {
        d.pump(
            lk,
            [&] {
                Window* w = d.get(hWnd);
                // Wakes when the window is gone, an item has been chosen, the run is abandoned, or
                // a new highlight has not yet been reported to the owner.
                return !w || w->popupDone || w->popupHighlight != w->popupNotified || d.abandoned;
            },
            [&](Lock& l, MSG& m) {
                if (!isPersonInput(m.message)) d.dispatch(l, m);
            });
        Window* w = d.get(hWnd);
        // The loop ends in every case except a highlight that still has to be reported.
        if (!w || d.abandoned || w->popupHighlight == w->popupNotified) break;
        // Tell the owner which item is highlighted, as the menu's loop does.
        const int highlight = w->popupHighlight;
        const auto items = ui::menus::items(hMenu);
        const auto& item = items[static_cast<std::size_t>(highlight)];
        d.send(lk, hWnd, WM_MENUSELECT, MAKEWPARAM(static_cast<WORD>(item.id), MF_STRING),
               reinterpret_cast<LPARAM>(hMenu));
        // The window is looked up again after the send, so one destroyed during it is not touched;
        // recording the index releases choosePopupItem's wait.
        if (Window* again = d.get(hWnd)) again->popupNotified = highlight;
        d.machine().clock().notifyAll();
    }
    UINT choice = 0;
    if (Window* w = d.get(hWnd)) {
        // The choice counts only when an item was actually chosen; a closed window or abandoned
        // run gives 0.
        choice = w->popupDone ? w->popupChoice : 0;
        w->popup = nullptr;
        w->popupHighlight = w->popupNotified = -1;
        ++d.generation;
        d.changed();
        // An HIWORD of 0xFFFF with a null menu tells the owner the menu has closed.
        d.send(lk, hWnd, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
        // Without TPM_RETURNCMD the choice reaches the owner as a posted WM_COMMAND, and the call
        // itself returns TRUE.
        if (choice && !(uFlags & TPM_RETURNCMD)) d.post(hWnd, WM_COMMAND, choice, 0);
    }
    d.machine().clock().notifyAll();
    if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(choice);
    return TRUE;
}

namespace ui {

// Works in two steps with TrackPopupMenu: it sets the highlight and waits until the owner has been
// told of it, then marks the choice done.
bool Desktop::choosePopupItem(HWND owner, int index) {
    Lock lk = impl_->lock();
    Window* w = impl_->get(owner);
    if (!w || !w->popup || w->popupDone) return false;
    const auto items = menus::items(w->popup);
    // Separators and positions out of range can't be chosen.
    if (index < 0 || static_cast<std::size_t>(index) >= items.size() || items[index].separator) return false;
    w->popupHighlight = index;
    w->popupChoice = static_cast<UINT>(items[index].id);
    ++impl_->generation;
    impl_->machine().clock().notifyAll();
    // The owner hears of the highlight first; then the menu closes with the choice.
    const machine::Millis deadline = machine_.clock().nowLocked(lk) + Driver::kDefaultLimit;
    machine_.clock().waitUntil(
        lk,
        [&] {
            Window* o = impl_->get(owner);
            // Also stops waiting once the window or its menu is gone; after the deadline it goes
            // on regardless.
            return !o || !o->popup || o->popupNotified == index;
        },
        deadline);
    // The choice is marked done only if the menu is still open; true is returned either way.
    if (Window* o = impl_->get(owner); o && o->popup) {
        o->popupDone = true;
        ++impl_->generation;
        impl_->machine().clock().notifyAll();
    }
    return true;
}

bool Driver::popupOpen() {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    Window* w = d.get(d.active());
    return w && w->popup;
}

// Picks the first list entry whose plain text starts with `item`, e.g. "re" matches "&Remove",
// selects it, then asks the list's top-level window for its context menu.
void Driver::rightClick(const std::string& target, const std::string& item) {
    HWND list = nullptr, top = nullptr;
    int index = -1;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        auto t = d.resolve(target);
        if (!t) throw DriverError("no control \"" + target + "\"");
        Window& w = *t->window;
        if (w.kind != ControlKind::ComboBox) throw DriverError("\"" + target + "\" is not a list");
        const std::string want = plain(item);
        for (std::size_t i = 0; i < w.items.size() && index < 0; ++i)
            if (plain(w.items[i]).rfind(want, 0) == 0) index = static_cast<int>(i);
        if (index < 0) throw DriverError("no item \"" + item + "\" in \"" + target + "\"");
        list = w.hwnd;
        Window* tw = d.topLevel(&w);
        top = tw ? tw->hwnd : nullptr;
    }
    deliver(desktop_.selectItem(list, index));
    // An lParam of -1 is the position the keyboard form of WM_CONTEXTMENU carries.
    const std::uint64_t ticket = desktop_.command(top, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), -1);
    if (!ticket) throw DriverError("the window has gone");
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    const machine::Millis deadline = machine_.clock().nowLocked(lk) + kDefaultLimit;
    const std::function<bool()> ready = [&] {
        Window* w = d.get(top);
        // Ready once the program has handled the input, opened a message box, or opened a pop-up
        // menu on the top-level window.
        return desktop_.inputHandled(ticket) || d.activeBox() || (w && w->popup);
    };
    if (!machine_.clock().waitUntil(lk, ready, deadline))
        throw DriverError("the program did not open a menu within " + std::to_string(kDefaultLimit / 1000) + " s");
}

// Matches the whole plain text of an item (not a prefix, unlike rightClick), and on failure lists
// the offered items, e.g. "Open, Delete".
void Driver::choose(const std::string& text) {
    HWND owner = nullptr;
    int index = -1;
    std::string offered;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        Window* w = d.get(d.active());
        if (!w || !w->popup) throw DriverError("no context menu is open");
        owner = w->hwnd;
        const auto items = menus::items(w->popup);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].separator) continue;
            if (index < 0 && plain(items[i].text) == plain(text)) index = static_cast<int>(i);
            offered += (offered.empty() ? "" : ", ") + menus::withoutAccelerators(items[i].text);
        }
    }
    if (index < 0) throw DriverError("no item \"" + text + "\" in the context menu (items: " + offered + ")");
    if (!desktop_.choosePopupItem(owner, index)) throw DriverError("the context menu closed");
}

}  // namespace ui
