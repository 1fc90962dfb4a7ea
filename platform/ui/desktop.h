// The desktop of the emulated PC: every window, its controls' state, the
// per-thread message queues and timers, message boxes, and what the person at
// the machine sees (the active window) as plain data and as a transcript.
//
// All state lives under the machine clock's kernel lock, so any thread may
// read or change a control; waits (message loops, message boxes, a driver
// waiting for a text) go through the clock, so virtual time moves when every
// thread waits and a loop that can never wake is reported as a deadlock.
//
// How a test drives a program (ui::Driver below):
//   machine::Machine m;                        // virtual clock
//   ui::Driver user(m);                        // message boxes now wait for user.answer()
//   auto p = user.start("HvUsbMscFormat E:");  // a program registered with ui::registerApp
//   user.waitFor([&] { return user.active().caption == "ZQ-71 Format"; });
//   user.select("1004", "E:");
//   user.click("Start");                       // by id or by text
//   ASSERT_TRUE(user.waitText("phase", "Complete"));
//   EXPECT_EQ(user.control("1014").pos, 100);
//   user.click("Close");
//   ASSERT_TRUE(user.waitExit(*p));
//   EXPECT_THAT(user.desktop().transcript(), ...);
// A script does the same in text (platform/ui/script.h).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "platform/ui/resources.h"
#include "platform/ui/winuser.h"

class CWnd;

namespace ui {

// ---------------------------------------------------------------------------
// What a window shows, as data (renderers and tests read this).

struct DrawnText {  // one text an owner-drawn item drew
    std::string text;
    COLORREF color;
    RECT rect;
};
struct TabItemView {
    std::string text;
    RECT rect;                     // pixels, in the tab control
    std::vector<DrawnText> drawn;  // what the owner drawing drew last (empty unless owner-drawn)
};
struct ToolView {
    UINT_PTR id;
    int controlId;  // the window the tool belongs to
    RECT rect;
    std::string text;
};
struct ControlView {
    HWND hwnd = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::Label;
    std::string name;  // the template's script name, if any
    std::string text;
    bool enabled = true, visible = true, readOnly = false, focused = false, isDefault = false;
    short x = 0, y = 0, cx = 0, cy = 0;   // dialog units, in the top-level window
    int lower = 0, upper = 100, pos = 0;  // progress bars
    std::vector<std::string> items;       // drop-down lists
    int selection = -1;                   // drop-down lists and tab controls
    int check = 0;                        // check boxes
    int limit = 0;                        // edits: 0 for none
    bool ownerDraw = false;               // tab controls
    std::vector<TabItemView> tabs;
};
struct MenuItemView {
    bool separator;
    UINT_PTR id;
    std::string text;
};
enum class WindowRole { Dialog, Sheet, MessageBox };
struct WindowView {
    HWND hwnd = nullptr;
    WindowRole role = WindowRole::Dialog;
    std::string caption;
    std::string program;  // the process's program name
    std::uint32_t processId = 0;
    bool enabled = true, iconic = false;
    short cx = 0, cy = 0;               // dialog units
    std::string page;                   // a sheet's active page caption
    std::vector<ControlView> controls;  // a sheet: its own controls and its active page's, in creation order
    std::vector<ToolView> tools;
    bool tipsActive = false;
    std::vector<MenuItemView> systemMenu;  // items the program appended
    // A pop-up menu open for the window (TrackPopupMenu): its items and the
    // highlighted one (-1 for none).
    std::vector<MenuItemView> popupMenu;
    int popupHighlight = -1;
    int bigIcon = 0, smallIcon = 0;  // icon resource numbers, 0 for none
    bool waitCursor = false;
    // Message boxes.
    std::string text;
    UINT type = 0;
    std::string owner;  // the owner's caption, empty without owner
    HWND ownerHwnd = nullptr;
    std::vector<int> buttons;  // IDOK, IDCANCEL, IDYES, ...

    const ControlView* control(int id) const;
};

// Every message box shown, in order, with its answer.
struct BoxRecord {
    std::string caption, text, owner;
    HWND ownerHwnd;
    UINT type;
    int answer;
    std::string program;
};

// The transcript form of a window: one header line, then one line per
// control; texts in double quotes with \n, \" and \\ escaped.
std::string renderTranscript(const WindowView& view);
const char* buttonName(int id);  // "OK", "Cancel", "Yes", ...
std::vector<int> boxButtons(UINT type);

// ---------------------------------------------------------------------------

class Desktop {
public:
    explicit Desktop(machine::Machine& m);
    ~Desktop();
    static Desktop& of(machine::Machine& m);
    static Desktop& current();
    machine::Machine& machine() { return machine_; }

    // -- What the person sees ------------------------------------------------
    HWND activeWindow();  // the front-most top-level window (a message box when one is up)
    std::optional<WindowView> view(HWND hwnd);
    std::vector<HWND> topLevelWindows();  // front-most first
    // The transcript: a frame for every change of what the active window shows.
    std::string transcript();
    std::vector<std::string> frames();
    // Called under the desktop's lock with every new frame: must not block.
    void setFrameListener(std::function<void(const std::string&)> listener);
    std::vector<BoxRecord> messageBoxes();
    // Wakes whoever waits through the clock to look again (terminal input).
    void poke();

    // -- The user's side -------------------------------------------------------
    // When set, message boxes wait for answerBox (a driver or a person at the
    // terminal answers them); otherwise the machine's User answers at once.
    void setBoxesWait(bool wait);
    bool answerBox(HWND box, int button);
    // Input as a person gives it: delivered through the window's thread's
    // queue; returns a ticket that inputHandled reports on.
    std::uint64_t click(HWND control);
    std::uint64_t selectItem(HWND combo, int index);
    std::uint64_t selectTab(HWND tab, int index);
    std::uint64_t typeText(HWND edit, const std::string& text);
    std::uint64_t key(HWND target, int vk, bool ctrl, bool shift);
    std::uint64_t character(HWND target, char c);
    std::uint64_t command(HWND window, UINT message, WPARAM wParam, LPARAM lParam);  // WM_SYSCOMMAND, WM_CLOSE
    bool inputHandled(std::uint64_t ticket);                                         // under the lock
    // The person picks item `index` of the pop-up menu open for `owner`: it is
    // highlighted first (the owner hears WM_MENUSELECT), then chosen.
    bool choosePopupItem(HWND owner, int index);
    // Every box open now and every later one is answered at once with its
    // cancelling button, and top-level windows are sent WM_CLOSE: for ending a
    // run whose user has gone.
    void abandon();
    bool abandoned();

    // -- Framework internals (user32 and the framework classes) ---------------
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    machine::Machine& machine_;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------

struct DriverError : std::runtime_error {
    explicit DriverError(const std::string& what) : std::runtime_error(what) {}
};

// The person at the machine, for tests and scripts. Acts on the active window
// (controls found by id, script name, text, or the text of the label before
// them); each action returns once the window's thread has handled it or a
// message box opened. Waits are in machine time and end false at their limit.
class Driver {
public:
    static constexpr machine::Millis kDefaultLimit = 600000;

    explicit Driver(machine::Machine& m);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    Desktop& desktop() { return desktop_; }
    machine::Machine& machine() { return machine_; }

    // Starts a registered program with a command line ("HvUsbMscFormat E:").
    std::shared_ptr<machine::Process> start(const std::string& commandLine);

    WindowView active();  // throws when no window is open
    bool hasWindow();
    // A control of the active window (or of a sheet's active page).
    ControlView control(const std::string& target);
    HWND find(const std::string& target);

    void click(const std::string& target);  // buttons, check boxes, tab items by their text
    void select(const std::string& target, const std::string& item);
    void type(const std::string& target, const std::string& text);
    void setCheck(const std::string& target, bool checked);
    // Keys: "Tab", "Shift+Tab", "Left", "Right", "Up", "Down", "Enter", "Space",
    // "Esc", "Ctrl+Tab", "Ctrl+Shift+Tab", "Ctrl+PageDown", "Ctrl+PageUp".
    void key(const std::string& name);
    void systemMenu(const std::string& item);  // by command id or text
    // Opens the context menu of an item of a list (the item whose text starts
    // with `item`, accelerators ignored); returns once the menu is open or the
    // input was handled.
    void rightClick(const std::string& target, const std::string& item);
    // Picks an item of the open pop-up menu by its text, accelerators ignored.
    void choose(const std::string& text);
    bool popupOpen();
    void close();  // WM_CLOSE to the active window

    std::optional<WindowView> box();  // the open message box the user faces, if any
    void answer(int button);          // throws when no box is open or it has no such button

    // `condition` is looked at again whenever a window changes, input is
    // handled or a process ends.
    bool waitFor(const std::function<bool()>& condition, machine::Millis limit = kDefaultLimit);
    bool waitText(const std::string& target, const std::string& text, machine::Millis limit = kDefaultLimit);
    bool waitBox(machine::Millis limit = kDefaultLimit);
    bool waitExit(const machine::Process& p, machine::Millis limit = kDefaultLimit);
    bool waitIdle(machine::Millis ms);  // lets machine time pass

private:
    void deliver(std::uint64_t ticket);
    machine::Machine& machine_;
    Desktop& desktop_;
};

// Parses a key name of Driver::key; false when unknown.
bool parseKey(const std::string& name, int* vk, bool* ctrl, bool* shift);

}  // namespace ui
