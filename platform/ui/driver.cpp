// The person at the machine for tests and scripts: finds controls the way a
// person names them and gives input through the windows' own queues.
#include <algorithm>
#include <cctype>

#include "platform/ui/desktop_impl.h"
#include "platform/win32/windows.h"

namespace ui {

namespace {

// Folds ASCII case only; unlike plainLower it keeps '&'.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Drops each accelerator marker and lowercases the rest: "&Start" gives "start", and "Save &&
// Exit" gives "save & exit" because the second '&' of a pair is kept. A trailing lone '&' is kept.
std::string plainLower(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    }
    return out;
}

bool allDigits(const std::string& s) {
    // The limit of nine digits keeps std::stoi within int (999999999 fits), so an id target never
    // throws.
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string describe(const std::string& target) { return "\"" + target + "\""; }

// Under the kernel lock.
std::size_t endedProcesses(machine::Processes& processes) {
    // waitFor compares this count before and after a wait, so a process ending counts as a change
    // even when no window changed.
    std::size_t n = 0;
    for (const auto& p : processes.all())
        if (p->done->finished) ++n;
    return n;
}

}  // namespace

// Matches in a fixed order of precedence: numeric id, script name, the text of buttons and other
// non-input controls, a tab item's text, a label naming the next control, and finally a label or
// group box itself. Within each step the first control in creation order wins. Returns nothing
// when no window is open or the front window is a message box.
std::optional<Desktop::Impl::Target> Desktop::Impl::resolve(const std::string& target) {
    Window* top = get(active());
    if (!top || top->role == Role::MessageBox) return std::nullopt;
    std::vector<ControlView> cs;
    collectControls(*top, *top, cs, true);
    auto found = [&](const ControlView& c, int tab = -1) { return Target{get(c.hwnd), tab}; };
    // An all-digit target that matches no id falls through to the text matches, so a button
    // captioned "1" is still found.
    if (allDigits(target)) {
        const int id = std::stoi(target);
        for (const auto& c : cs)
            if (c.id == id) return found(c);
    }
    const std::string want = plainLower(target);
    for (const auto& c : cs)
        if (!c.name.empty() && lower(c.name) == want) return found(c);
    for (const auto& c : cs)
        if (c.kind != ControlKind::Label && c.kind != ControlKind::GroupBox && c.kind != ControlKind::Edit &&
            c.kind != ControlKind::ComboBox && plainLower(c.text) == want)
            return found(c);
    for (const auto& c : cs)
        if (c.kind == ControlKind::Tab)
            for (std::size_t i = 0; i < c.tabs.size(); ++i)
                if (plainLower(c.tabs[i].text) == want) return found(c, static_cast<int>(i));
    // A label's text names the control that follows it.
    for (std::size_t i = 0; i < cs.size(); ++i) {
        if (cs[i].kind != ControlKind::Label) continue;
        const std::string label = plainLower(cs[i].text);
        // Both "Drive" and "Drive:" reach the control after a label "Drive:". A label followed
        // only by labels or group boxes matches nothing and the search goes on.
        if (label != want && label != want + ":") continue;
        for (std::size_t j = i + 1; j < cs.size(); ++j)
            if (cs[j].kind != ControlKind::Label && cs[j].kind != ControlKind::GroupBox) return found(cs[j]);
    }
    for (const auto& c : cs)
        if ((c.kind == ControlKind::Label || c.kind == ControlKind::GroupBox) && plainLower(c.text) == want)
            return found(c);
    return std::nullopt;
}

// From here on, message boxes wait for answer() instead of being answered at once; the destructor
// turns this off again.
Driver::Driver(machine::Machine& m) : machine_(m), desktop_(Desktop::of(m)) { desktop_.setBoxesWait(true); }

Driver::~Driver() {
    // Programs still running lose their user: their boxes are cancelled and
    // their windows closed until they end.
    auto running = [&] {
        for (const auto& p : machine::Processes::of(machine_).all()) {
            Lock lk = desktop_.impl().lock();
            if (!p->done->finished) return true;
        }
        return false;
    };
    // At most 3600 rounds, one second apart, each cancelling open boxes and sending WM_CLOSE. A
    // process's finished flag is read under the lock.
    for (int round = 0; round < 3600 && running(); ++round) {
        desktop_.abandon();
        Sleep(1000);
    }
    desktop_.setBoxesWait(false);
}

std::shared_ptr<machine::Process> Driver::start(const std::string& commandLine) {
    std::string program, arguments;
    machine::splitCommandLine(commandLine, &program, &arguments);
    auto p = machine::Processes::of(machine_).start(program, arguments);
    // An unknown program throws, listing the registered names or "none".
    if (!p) {
        std::string known;
        for (const auto& n : machine::programNames()) known += (known.empty() ? "" : ", ") + n;
        throw DriverError("no program \"" + program + "\" (known: " + (known.empty() ? "none" : known) + ")");
    }
    return p;
}

WindowView Driver::active() {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    Window* w = d.get(d.active());
    if (!w) throw DriverError("no window is open");
    return d.viewOf(*w);
}

bool Driver::hasWindow() {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    return d.active() != nullptr;
}

ControlView Driver::control(const std::string& target) {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    auto t = d.resolve(target);
    Window* top = d.get(d.active());
    if (!t || !t->window || !top)
        throw DriverError("no control " + describe(target) + (top ? " in \"" + top->text + "\"" : ""));
    return d.controlView(*top, *t->window);
}

HWND Driver::find(const std::string& target) { return control(target).hwnd; }

// A zero ticket means the input could not be queued. The wait also ends when a message box becomes
// active, because a handler that opens a box does not return until the box is answered.
void Driver::deliver(std::uint64_t ticket) {
    if (!ticket) throw DriverError("the window has gone");
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    const machine::Millis deadline = machine_.clock().nowLocked(lk) + kDefaultLimit;
    const std::function<bool()> ready = [&] { return desktop_.inputHandled(ticket) || d.activeBox(); };
    if (!machine_.clock().waitUntil(lk, ready, deadline))
        throw DriverError("the program did not take the input within " + std::to_string(kDefaultLimit / 1000) + " s");
}

void Driver::click(const std::string& target) {
    std::uint64_t ticket = 0;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        auto t = d.resolve(target);
        if (!t) throw DriverError("no control " + describe(target));
        Window& w = *t->window;
        if (!w.enabled || !w.visible)
            throw DriverError(describe(target) + " is " + (w.visible ? "disabled" : "hidden"));
        if (t->tabIndex >= 0) {
            lk.unlock();
            ticket = desktop_.selectTab(w.hwnd, t->tabIndex);
        } else if (w.kind == ControlKind::Button || w.kind == ControlKind::CheckBox) {
            // The handle is copied out first so that the window's state is not touched once the
            // lock is let go.
            const HWND h = w.hwnd;
            lk.unlock();
            ticket = desktop_.click(h);
        } else {
            throw DriverError(describe(target) + " is not a button, a check box or a tab");
        }
    }
    deliver(ticket);
}

void Driver::select(const std::string& target, const std::string& item) {
    HWND h = nullptr;
    int index = -1;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        auto t = d.resolve(target);
        if (!t) throw DriverError("no control " + describe(target));
        Window& w = *t->window;
        if (w.kind != ControlKind::ComboBox) throw DriverError(describe(target) + " is not a list");
        if (!w.enabled || !w.visible) throw DriverError(describe(target) + " is disabled");
        // Case-insensitive, with no break: among duplicates the last one wins. With items "C:" and
        // "E:", "e:" gives index 1.
        for (std::size_t i = 0; i < w.items.size(); ++i)
            if (lower(w.items[i]) == lower(item)) index = static_cast<int>(i);
        if (index < 0) {
            std::string items;
            for (const auto& i : w.items) items += (items.empty() ? "" : ", ") + i;
            throw DriverError("no item \"" + item + "\" in " + describe(target) +
                              " (items: " + (items.empty() ? "none" : items) + ")");
        }
        h = w.hwnd;
    }
    deliver(desktop_.selectItem(h, index));
}

void Driver::type(const std::string& target, const std::string& text) {
    HWND h = nullptr;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        auto t = d.resolve(target);
        if (!t) throw DriverError("no control " + describe(target));
        Window& w = *t->window;
        // Read-only edits are refused by their ES_READONLY style, whatever their enabled state.
        if (w.kind != ControlKind::Edit || (w.style & ES_READONLY))
            throw DriverError(describe(target) + " is not an edit box one can type into");
        if (!w.enabled || !w.visible) throw DriverError(describe(target) + " is disabled");
        h = w.hwnd;
    }
    deliver(desktop_.typeText(h, text));
}

void Driver::setCheck(const std::string& target, bool checked) {
    const ControlView c = control(target);
    if (c.kind != ControlKind::CheckBox) throw DriverError(describe(target) + " is not a check box");
    // Any nonzero check state counts as checked, so setCheck(true) on a box in state 2 does not
    // click it.
    if ((c.check != 0) != checked) click(target);
}

void Driver::key(const std::string& name) {
    int vk = 0;
    bool ctrl = false, shift = false;
    if (!parseKey(name, &vk, &ctrl, &shift)) throw DriverError("no key \"" + name + "\"");
    if (auto b = box()) {
        // A message box takes Enter for its first button and Esc for its cancelling one.
        if (vk == VK_RETURN) return answer(b->buttons.front());
        if (vk == VK_ESCAPE) return answer(b->buttons.size() == 1 ? b->buttons.front() : b->buttons.back());
        return;
    }
    HWND target = nullptr;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        Window* top = d.get(d.active());
        if (!top) throw DriverError("no window is open");
        // Input goes to the focused control while it still exists, otherwise to the top-level
        // window.
        target = top->focus && d.get(top->focus) ? top->focus : top->hwnd;
    }
    deliver(desktop_.key(target, vk, ctrl, shift));
}

void Driver::systemMenu(const std::string& item) {
    const WindowView v = active();
    for (const auto& m : v.systemMenu) {
        if (m.separator) continue;
        // The id form is tried only for all-digit items; separators are skipped, and text
        // comparison ignores accelerators on both sides.
        const bool byId = allDigits(item) && static_cast<UINT_PTR>(std::stoul(item)) == m.id;
        if (byId || plainLower(m.text) == plainLower(item)) {
            deliver(desktop_.command(v.hwnd, WM_SYSCOMMAND, m.id, 0));
            return;
        }
    }
    throw DriverError("no system menu item \"" + item + "\" in \"" + v.caption + "\"");
}

void Driver::close() {
    const WindowView v = active();
    deliver(desktop_.command(v.hwnd, WM_CLOSE, 0, 0));
}

std::optional<WindowView> Driver::box() {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    Window* b = d.activeBox();
    if (!b) return std::nullopt;
    return d.viewOf(*b);
}

void Driver::answer(int button) {
    HWND h = nullptr;
    {
        auto& d = desktop_.impl();
        Lock lk = d.lock();
        Window* b = d.activeBox();
        if (!b) throw DriverError("no message box is open");
        h = b->hwnd;
    }
    // The lock is not held here; the wait below ends once the box's window is destroyed, so the
    // next action sees the window behind it.
    if (!desktop_.answerBox(h, button))
        throw DriverError(std::string("the message box has no ") + buttonName(button) + " button");
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    const std::function<bool()> gone = [&] { return d.get(h) == nullptr; };
    machine_.clock().waitUntil(lk, gone, machine_.clock().nowLocked(lk) + kDefaultLimit);
}

bool Driver::waitFor(const std::function<bool()>& condition, machine::Millis limit) {
    auto& d = desktop_.impl();
    machine::Processes& processes = machine::Processes::of(machine_);
    const machine::Millis deadline = machine_.clock().now() + limit;
    for (;;) {
        // The condition runs without the lock because it may call Driver methods that take the
        // lock themselves.
        if (condition()) return true;
        Lock lk = d.lock();
        if (machine_.clock().nowLocked(lk) >= deadline) return false;
        const std::uint64_t seen = d.generation;
        const std::size_t ended = endedProcesses(processes);
        const std::function<bool()> moved = [&] { return d.generation != seen || endedProcesses(processes) != ended; };
        // The wait wakes on any window change, input handled or process ended, or at the deadline;
        // the loop then looks at the condition again.
        machine_.clock().waitUntil(lk, moved, deadline);
    }
}

bool Driver::waitText(const std::string& target, const std::string& text, machine::Millis limit) {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    // Re-resolved on each look, so a control that appears later or sits in a newer active window
    // still matches; the comparison is exact and case-sensitive.
    const std::function<bool()> ready = [&] {
        auto t = d.resolve(target);
        return t && t->window && t->window->text == text;
    };
    return machine_.clock().waitUntil(lk, ready, machine_.clock().nowLocked(lk) + limit);
}

bool Driver::waitBox(machine::Millis limit) {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    const std::function<bool()> ready = [&] { return d.activeBox() != nullptr; };
    return machine_.clock().waitUntil(lk, ready, machine_.clock().nowLocked(lk) + limit);
}

bool Driver::waitExit(const machine::Process& p, machine::Millis limit) {
    auto& d = desktop_.impl();
    Lock lk = d.lock();
    // Read under the lock that waitUntil holds while it checks.
    const std::function<bool()> ready = [&] { return p.done->finished; };
    return machine_.clock().waitUntil(lk, ready, machine_.clock().nowLocked(lk) + limit);
}

bool Driver::waitIdle(machine::Millis ms) {
    // Always true; only the passing of time is wanted.
    Sleep(static_cast<DWORD>(ms));
    return true;
}

}  // namespace ui
