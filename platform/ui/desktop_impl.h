// The desktop's inner state, shared by the window manager (user32.cpp), the
// framework classes (afxwin.cpp) and the desktop itself. Not for programs.
// Everything here is guarded by the machine clock's kernel lock; functions
// taking a Lock expect it held and may let go of it while they call a
// program's code (never with state references kept across).
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"

namespace ui {

using Lock = std::unique_lock<std::mutex>;

enum class Role { Dialog, Sheet, Page, Control, MessageBox, ToolTip };  // declared in afxwin.h too

// Messages of the desktop's own, for input a person gives.
constexpr UINT UIM_SELECT = 0xC101;     // wParam: item index (drop-down list)
constexpr UINT UIM_TABSELECT = 0xC102;  // wParam: tab index
constexpr UINT UIM_TYPE = 0xC103;       // the text waits in Window::typed

struct Window {
    HWND hwnd = nullptr;
    std::uint64_t thread = 0;  // clock thread id of the owner thread
    machine::Process* process = nullptr;
    Role role = Role::Control;
    ControlKind kind = ControlKind::Label;
    int id = 0;
    std::string name;
    std::string text;
    DWORD style = 0;
    bool enabled = true, visible = true, iconic = false, destroyed = false;
    HWND parent = nullptr, owner = nullptr;
    std::vector<HWND> children;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::uint64_t activation = 0;  // top-level: when it was last brought to the front
    HWND focus = nullptr;          // top-level: the focused control

    int lower = 0, upper = 100, pos = 0, step = 10;
    std::vector<std::string> items;
    int selection = -1;
    int check = 0;
    int limit = 0;
    std::string typed;

    struct Tab {
        std::string text;
        std::vector<DrawnText> drawn;
    };
    std::vector<Tab> tabs;
    bool needsPaint = false;

    struct Tool {
        UINT_PTR id;
        HWND hwnd;
        RECT rect;
        std::string text;
    };
    std::vector<Tool> tools;
    bool tipsActive = false;
    int delays[4] = {500, 100, 5000, 500};
    int maxTipWidth = -1;
    HWND tooltipOf = nullptr;  // a tooltip control: the window it was made for

    bool hasSystemMenu = false;
    // TrackPopupMenu: the menu open for this window, its highlighted item,
    // the highlight the window was told of, and the person's choice.
    HMENU popup = nullptr;
    int popupHighlight = -1, popupNotified = -1;
    bool popupDone = false;
    UINT popupChoice = 0;
    std::vector<MenuItemView> systemMenu;
    int bigIcon = 0, smallIcon = 0;

    // Modal loops (dialogs, sheets) and message boxes.
    bool modalEnded = false;
    int modalResult = 0;
    UINT boxType = 0;
    std::string body;  // a message box's text (its caption is `text`)
    bool answered = false;
    int answer = 0;

    CWnd* object = nullptr;         // the program's object for the window, if any
    std::unique_ptr<CWnd> wrapper;  // otherwise a wrapper of the control's kind
};

struct Queued {
    MSG msg;
    std::uint64_t ticket = 0;  // user input: reported handled through this
    bool ctrl = false, shift = false;
};

struct Sent {
    MSG msg;
    LRESULT result = 0;
    bool done = false;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    machine::Millis due;
    TIMERPROC proc;
};

struct ThreadQueue {
    std::deque<Queued> posted;
    std::deque<Sent*> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool ctrl = false, shift = false;  // modifiers of the input being handled
    std::uint64_t handling = 0;        // the input ticket being handled
    std::uint64_t inHandler = 0;       // the input whose handler runs now, until a modal loop takes it
    bool paint = false;                // an owner-drawn control of the thread needs drawing
};

struct Desktop::Impl {
    explicit Impl(Desktop& d) : desktop(d) {}
    Desktop& desktop;
    machine::Machine& machine() { return desktop.machine(); }
    Lock lock() { return Lock(machine().clock().kernelLock()); }

    std::map<HWND, std::unique_ptr<Window>> windows;
    std::uintptr_t nextHwnd = 0x10010;
    std::map<std::uint64_t, ThreadQueue> queues;
    std::uint64_t nextActivation = 0;
    std::uint64_t nextTicket = 0;
    std::map<std::uint64_t, std::uint64_t> pendingTickets;  // ticket -> the thread that is to handle it
    std::uint64_t generation = 0;                           // counts changes, for waits on any condition
    int waitCursor = 0;
    POINT cursor{0, 0};  // screen pixels
    bool boxesWait = false;
    bool abandoned = false;
    std::vector<std::string> frames;
    std::string lastFrame;
    std::function<void(const std::string&)> listener;
    std::vector<BoxRecord> boxes;
    struct Dc {
        HWND tab;
        int item;
        std::unique_ptr<CDC> dc;
    };
    std::map<HDC, Dc> dcs;
    std::uintptr_t nextDc = 0x20010;

    // Windows.
    Window* get(HWND h);  // null for unknown or destroyed
    Window& create(Role role, HWND parent, HWND owner);
    Window* topLevel(Window* w);
    void destroy(Lock& lk, HWND h);  // calls OnDestroy/PostNcDestroy outside the lock
    void activate(Window& w);
    void changed();  // records a frame when what the active window shows changed
    HWND active();
    WindowView viewOf(Window& w);
    ControlView controlView(Window& top, Window& c);
    void collectControls(Window& top, Window& parent, std::vector<ControlView>& out, bool pagesToo);
    CWnd* objectOf(Window& w);
    void markPaint(Window& w);
    POINT origin(Window& w);  // a window's top-left corner on the screen, pixels

    // Messages.
    ThreadQueue& queueOf(std::uint64_t thread) { return queues[thread]; }
    bool post(HWND h, UINT msg, WPARAM w, LPARAM l, std::uint64_t ticket = 0, bool ctrl = false, bool shift = false);
    LRESULT send(Lock& lk, HWND h, UINT msg, WPARAM w, LPARAM l);
    LRESULT dispatch(Lock& lk, const MSG& m);  // calls the window's object outside the lock
    // Takes the calling thread's next message: handles sent messages and
    // paints on the way; false when none is waiting (or WM_QUIT, in `quit`).
    bool next(Lock& lk, MSG* out, bool* quit);
    std::optional<machine::Millis> nextTimerDue(std::uint64_t thread);
    // Runs the calling thread's messages until `done` holds; `handle` gets
    // each posted message (default: modal input handling).
    void pump(Lock& lk, const std::function<bool()>& done, const std::function<void(Lock&, MSG&)>& handle);
    void handleInput(Lock& lk, MSG& m, HWND modal);  // pre-translation, dialog keys, dispatch
    void finishTicket(std::uint64_t ticket);
    void paint(Lock& lk, std::uint64_t thread);

    // A control of the active window by id, script name, text or label.
    struct Target {
        Window* window = nullptr;
        int tabIndex = -1;  // a tab item named by its text
    };
    std::optional<Target> resolve(const std::string& target);
    Window* activeBox();  // the active window when it is a message box not yet answered

    // Defaults of the window kinds.
    LRESULT defaultProc(Lock& lk, HWND h, UINT msg, WPARAM w, LPARAM l);
    void userSelectTab(Lock& lk, HWND tab, int index);
    void moveFocus(Window& top, int step);
    std::vector<HWND> tabOrder(Window& top);

    // Message boxes.
    int messageBox(Lock& lk, HWND owner, const std::string& text, const std::string& caption, UINT type);
};

// The rectangle of a tab item, pixels in the tab control.
RECT tabRect(const Window& tab, int index);

// The framework's entry into a window object (afxwin.cpp).
LRESULT uiCallWindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam);
// A wrapper object of the kind of control (afxwin.cpp).
std::unique_ptr<CWnd> uiMakeWrapper(ControlKind kind, Role role);

// Pixels of dialog units for the framework's font.
constexpr int kBaseX = 6, kBaseY = 13;
inline LONG duToPxX(int du) { return du * kBaseX / 4; }
inline LONG duToPxY(int du) { return du * kBaseY / 8; }

}  // namespace ui
