/*
 * Simulates a desktop windowing system for programs that run on simulated threads. Windows live in
 * a map keyed by made-up handles, and each thread has a queue of sent messages, posted messages,
 * timers, a paint request and a quit request; `next` and `pump` drain it and hand messages to
 * window objects with the lock released. Test-facing calls such as `click` and `key` post input
 * tagged with a ticket, which stays pending until the handling thread finishes it. Every visible
 * change re-renders the active window into a transcript frame, and message boxes are answered by
 * the machine's user, by `answerBox`, or by `abandon`.
 */
#include "platform/ui/desktop.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/ui/afxwin.h"
#include "platform/ui/desktop_impl.h"
#include "platform/ui/menus.h"

namespace ui {

using machine::Clock;

namespace {

// Only these kinds take focus from Tab and Shift+Tab; statics, pages and tooltips are skipped by
// `tabOrder`.
bool isTabStop(const Window& w) {
    switch (w.kind) {
        case ControlKind::Edit:
        case ControlKind::ComboBox:
        case ControlKind::Button:
        case ControlKind::CheckBox:
        case ControlKind::Tab: return true;
        default: return false;
    }
}

// The answer a box gets when it closes without a choice: an OK-only box gives IDOK,
// abort/retry/ignore gives IDABORT, yes/no gives IDNO, and any other type gives IDCANCEL.
int cancelButton(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OK: return IDOK;
        case MB_ABORTRETRYIGNORE: return IDABORT;
        case MB_YESNO: return IDNO;
        default: return IDCANCEL;
    }
}

// These are the messages treated as user input. `handleInput` pre-translates them, and a message
// box's own loop drops them.
bool isInput(UINT msg) {
    return msg == BM_CLICK || msg == UIM_SELECT || msg == UIM_TABSELECT || msg == UIM_TYPE || msg == WM_KEYDOWN ||
           msg == WM_CHAR;
}

}  // namespace

// Tabs are laid out left to right from x=2, each 6 pixels per character plus 12, in the band y
// 2..22. For tabs "General" and "Advanced", index 1 starts at 2+54=56 with width 60, giving
// {56,2,116,22}. The index must be within `tabs`.
RECT tabRect(const Window& t, int index) {
    LONG x = 2;
    for (int i = 0; i < index; ++i) x += static_cast<LONG>(6 * t.tabs[static_cast<std::size_t>(i)].text.size() + 12);
    const LONG w = static_cast<LONG>(6 * t.tabs[static_cast<std::size_t>(index)].text.size() + 12);
    return RECT{x, 2, x + w, 22};
}

// Returns the first control with the id, or nullptr when none has it.
const ControlView* WindowView::control(int id) const {
    for (const auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Windows

Window* Desktop::Impl::get(HWND h) {
    // A destroyed window stays in the map but counts as gone here, so every lookup through `get`
    // ignores it, just like a handle that was never created.
    auto it = windows.find(h);
    if (it == windows.end() || it->second->destroyed) return nullptr;
    return it->second.get();
}

// The map owns the window through a unique_ptr, so the returned reference stays valid while the
// map grows. The window belongs to the calling thread and process, and it joins its parent's child
// list only if that parent is live.
Window& Desktop::Impl::create(Role role, HWND parent, HWND owner) {
    auto w = std::make_unique<Window>();
    // Handles step by 4 from the last one handed out, so no two windows ever share a handle.
    nextHwnd += 4;
    w->hwnd = reinterpret_cast<HWND>(nextHwnd);
    w->thread = Clock::currentThreadId();
    w->process = machine::currentProcess();
    w->role = role;
    w->parent = parent;
    w->owner = owner;
    Window& ref = *w;
    windows[w->hwnd] = std::move(w);
    if (Window* p = get(parent)) p->children.push_back(ref.hwnd);
    ++generation;
    return ref;
}

// Climbs the parent chain. It stops below a parent that is gone, so the result is the highest live
// ancestor; null in gives null out.
Window* Desktop::Impl::topLevel(Window* w) {
    while (w && w->parent) {
        Window* p = get(w->parent);
        if (!p) break;
        w = p;
    }
    return w;
}

// WM_DESTROY goes to each window before its children, and each call runs with the lock released.
// Only then are the windows marked destroyed, stripped of their timers and detached from their
// objects. `PostNcDestroy` runs last, after the change is published.
void Desktop::Impl::destroy(Lock& lk, HWND h) {
    Window* w = get(h);
    if (!w) return;
    // The subtree, the window first, as WM_DESTROY goes.
    std::vector<HWND> order{h};
    // Breadth-first walk. `order` grows while it is scanned, so every descendant present now is
    // visited once.
    for (std::size_t i = 0; i < order.size(); ++i)
        if (Window* x = get(order[i]))
            for (HWND c : x->children) order.push_back(c);
    for (HWND x : order) {
        Window* win = get(x);
        if (!win || !win->object) continue;
        CWnd* obj = win->object;
        // The window procedure may call back into the desktop, so the lock cannot be held across
        // it.
        lk.unlock();
        uiCallWindowProc(obj, WM_DESTROY, 0, 0);
        lk.lock();
    }
    std::vector<CWnd*> detached;
    for (HWND x : order) {
        auto it = windows.find(x);
        // Skips windows that a WM_DESTROY handler already destroyed, which keeps the object from
        // being detached and post-destroyed twice.
        if (it == windows.end() || it->second->destroyed) continue;
        Window& win = *it->second;
        win.destroyed = true;
        auto& q = queueOf(win.thread);
        std::erase_if(q.timers, [x](const Timer& t) { return t.hwnd == x; });
        if (win.object) {
            // The object forgets its handle before `PostNcDestroy`, so that code sees a detached
            // object.
            win.object->m_hWnd = nullptr;
            detached.push_back(win.object);
            win.object = nullptr;
        }
    }
    // Only the subtree's root needs unlinking; its descendants are destroyed along with it.
    if (Window* p = get(w->parent)) std::erase(p->children, h);
    ++generation;
    changed();
    machine().clock().notifyAll();
    for (CWnd* obj : detached) {
        lk.unlock();
        obj->PostNcDestroy();
        lk.lock();
    }
}

// Each activation takes a fresh, higher stamp, and `active` picks the highest.
void Desktop::Impl::activate(Window& w) {
    w.activation = ++nextActivation;
    changed();
}

// The active window is the last activated of the visible, live, top-level dialogs, sheets and
// message boxes. It is null when there is none.
HWND Desktop::Impl::active() {
    Window* best = nullptr;
    for (auto& [h, w] : windows) {
        if (w->destroyed || w->parent || !w->visible) continue;
        if (w->role != Role::Dialog && w->role != Role::Sheet && w->role != Role::MessageBox) continue;
        if (!best || w->activation > best->activation) best = w.get();
    }
    return best ? best->hwnd : nullptr;
}

// Returns the active window only while it is a message box still waiting for an answer.
Window* Desktop::Impl::activeBox() {
    Window* w = get(active());
    return w && w->role == Role::MessageBox && !w->answered ? w : nullptr;
}

// A window without an attached object gets a wrapper made on first use. The wrapper is stored in
// the window, so later messages reach the same wrapper.
CWnd* Desktop::Impl::objectOf(Window& w) {
    if (w.object) return w.object;
    if (!w.wrapper) {
        w.wrapper = uiMakeWrapper(w.kind, w.role);
        w.wrapper->m_hWnd = w.hwnd;
    }
    return w.wrapper.get();
}

// Only tab controls are ever repainted. The queue's `paint` flag makes that thread's `next` call
// `paint` once no other work is waiting.
void Desktop::Impl::markPaint(Window& w) {
    if (w.kind != ControlKind::Tab || w.role != Role::Control) return;
    w.needsPaint = true;
    queueOf(w.thread).paint = true;
    machine().clock().notifyAll();
}

// Adds up the dialog-unit offsets of the window and each ancestor that has a parent, each
// converted to pixels. The top-level window's own position is never added, so the result is
// relative to its client area.
POINT Desktop::Impl::origin(Window& w) {
    POINT p{0, 0};
    for (Window* x = &w; x && x->parent; x = get(x->parent)) {
        p.x += duToPxX(x->x);
        p.y += duToPxY(x->y);
    }
    return p;
}

// Controls on a property page are stored relative to the page. Adding the page's offset here puts
// them in dialog coordinates, but only one page level deep.
ControlView Desktop::Impl::controlView(Window& top, Window& c) {
    ControlView v;
    v.hwnd = c.hwnd;
    v.id = c.id;
    v.kind = c.kind;
    v.name = c.name;
    v.text = c.text;
    v.enabled = c.enabled;
    v.visible = c.visible;
    v.readOnly = (c.style & ES_READONLY) != 0;
    v.focused = top.focus == c.hwnd;
    v.isDefault = c.kind == ControlKind::Button && (c.style & BS_DEFPUSHBUTTON) != 0;
    v.x = c.x;
    v.y = c.y;
    if (Window* p = get(c.parent); p && p->role == Role::Page) {
        v.x = static_cast<short>(v.x + p->x);
        v.y = static_cast<short>(v.y + p->y);
    }
    v.cx = c.cx;
    v.cy = c.cy;
    v.lower = c.lower;
    v.upper = c.upper;
    v.pos = c.pos;
    v.items = c.items;
    v.selection = c.selection;
    v.check = c.check;
    v.limit = c.limit;
    v.ownerDraw = (c.style & TCS_OWNERDRAWFIXED) != 0;
    for (std::size_t i = 0; i < c.tabs.size(); ++i)
        v.tabs.push_back({c.tabs[i].text, tabRect(c, static_cast<int>(i)), c.tabs[i].drawn});
    return v;
}

// Controls are collected in child order. Only visible pages are entered, and only one level deep,
// since the recursion passes `pagesToo` as false. Hidden controls are still listed, with their
// `visible` flag.
void Desktop::Impl::collectControls(Window& top, Window& parent, std::vector<ControlView>& out, bool pagesToo) {
    for (HWND h : parent.children) {
        Window* c = get(h);
        if (!c) continue;
        if (c->role == Role::Control) out.push_back(controlView(top, *c));
        if (c->role == Role::Page && pagesToo && c->visible) collectControls(top, *c, out, false);
    }
}

// Builds the snapshot that is rendered to the transcript and returned by `view`.
WindowView Desktop::Impl::viewOf(Window& w) {
    WindowView v;
    v.hwnd = w.hwnd;
    // Every role other than message box and sheet is reported as a dialog.
    v.role = w.role == Role::MessageBox ? WindowRole::MessageBox
             : w.role == Role::Sheet    ? WindowRole::Sheet
                                        : WindowRole::Dialog;
    v.caption = w.text;
    v.program = w.process ? w.process->name : "";
    v.processId = w.process ? w.process->id : 0;
    v.enabled = w.enabled;
    v.iconic = w.iconic;
    v.cx = w.cx;
    v.cy = w.cy;
    v.waitCursor = waitCursor > 0;
    v.bigIcon = w.bigIcon;
    v.smallIcon = w.smallIcon;
    v.systemMenu = w.systemMenu;
    // The popup menu is read only while one is open.
    if (w.popup) {
        v.popupMenu = menus::items(w.popup);
        v.popupHighlight = w.popupHighlight;
    }
    // A message box has no controls, so its view ends with its text, buttons and the owner's
    // caption.
    if (w.role == Role::MessageBox) {
        v.text = w.body;
        v.type = w.boxType;
        v.buttons = boxButtons(w.boxType);
        if (Window* o = get(w.owner)) {
            v.owner = o->text;
            v.ownerHwnd = o->hwnd;
        }
        return v;
    }
    collectControls(w, w, v.controls, true);
    for (HWND h : w.children) {
        Window* c = get(h);
        if (!c) continue;
        // If several pages are visible, the caption of the last one in child order is reported.
        if (c->role == Role::Page && c->visible) v.page = c->text;
        if (c->role == Role::ToolTip) {
            v.tipsActive = c->tipsActive;
            for (const auto& t : c->tools) {
                Window* tw = get(t.hwnd);
                // The tool's window id becomes 0 when that window is gone.
                v.tools.push_back({t.id, tw ? tw->id : 0, t.rect, t.text});
            }
        }
    }
    return v;
}

// Renders the active window and records the frame only when it differs from the previous one.
// Repeated calls without a visible change therefore add nothing to `frames` and do not call the
// listener.
void Desktop::Impl::changed() {
    ++generation;
    HWND a = active();
    Window* w = get(a);
    std::string frame = w ? renderTranscript(viewOf(*w)) : std::string("(no window)\n");
    if (frame == lastFrame) return;
    lastFrame = frame;
    frames.push_back(frame);
    // The listener runs inside `changed`, so any desktop operation that publishes a change runs
    // it.
    if (listener) listener(frame);
}

// ---------------------------------------------------------------------------
// Messages

bool Desktop::Impl::post(HWND h, UINT msg, WPARAM w, LPARAM l, std::uint64_t ticket, bool ctrl, bool shift) {
    // The message goes to the queue of the thread that created the window, not the caller's. A
    // ticket is marked pending only when the post succeeds, so `inputHandled` can tell when it is
    // done.
    Window* win = get(h);
    if (!win) return false;
    Queued q;
    q.msg = MSG{h, msg, w, l, static_cast<DWORD>(0), POINT{0, 0}};
    q.ticket = ticket;
    q.ctrl = ctrl;
    q.shift = shift;
    queueOf(win->thread).posted.push_back(q);
    if (ticket) pendingTickets[ticket] = win->thread;
    machine().clock().notifyAll();
    return true;
}

// A message sent to a window on another thread waits, the way a blocking cross-thread send does,
// until that thread handles it or ends.
LRESULT Desktop::Impl::send(Lock& lk, HWND h, UINT msg, WPARAM w, LPARAM l) {
    Window* win = get(h);
    if (!win) return 0;
    const std::uint64_t self = Clock::currentThreadId();
    const std::uint64_t target = win->thread;
    // Thread id 0, and any window on the caller's own thread, are dispatched at once without
    // queueing.
    if (target == self || self == 0) return dispatch(lk, MSG{h, msg, w, l, 0, POINT{0, 0}});
    Sent s;
    s.msg = MSG{h, msg, w, l, 0, POINT{0, 0}};
    queueOf(target).sent.push_back(&s);
    machine().clock().notifyAll();
    ThreadQueue& mine = queueOf(self);
    Clock& clock = machine().clock();
    for (;;) {
        // The wait also wakes on sends to this thread. Two threads that send to each other would
        // otherwise both wait forever.
        const std::function<bool()> ready = [&] { return s.done || !clock.aliveLocked(target) || !mine.sent.empty(); };
        clock.waitUntil(lk, ready, std::nullopt);
        if (s.done) break;
        if (!clock.aliveLocked(target)) {
            // `s` lives on this stack, so when the target thread ends, its pointer must leave that
            // queue before returning. The result is then whatever `s.result` already held.
            std::erase(queueOf(target).sent, &s);
            break;
        }
        // Meanwhile another thread sends to us: handle it, as a waiting sender does.
        while (!mine.sent.empty()) {
            Sent* in = mine.sent.front();
            mine.sent.pop_front();
            in->result = dispatch(lk, in->msg);
            in->done = true;
            clock.notifyAll();
        }
    }
    return s.result;
}

// A WM_TIMER that carries a timer procedure in lParam calls that procedure with the current clock
// time; any other message goes to the window's object. Either call runs with the lock released.
LRESULT Desktop::Impl::dispatch(Lock& lk, const MSG& m) {
    Window* w = get(m.hwnd);
    if (!w) return 0;
    if (m.message == WM_TIMER && m.lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(m.lParam);
        const DWORD now = static_cast<DWORD>(machine().clock().nowLocked(lk));
        lk.unlock();
        proc(m.hwnd, WM_TIMER, m.wParam, now);
        lk.lock();
        return 0;
    }
    // `objectOf` runs before the unlock because it may create the wrapper, which changes shared
    // state.
    CWnd* obj = objectOf(*w);
    lk.unlock();
    const LRESULT r = uiCallWindowProc(obj, m.message, m.wParam, m.lParam);
    lk.lock();
    return r;
}

// Takes work from the calling thread's queue in a fixed priority order. Sent messages come first
// and are handled inline, then posted messages, then a quit request, then the earliest due timer,
// then painting. Returns true with `out` filled for a posted or timer message, and false with
// `quit` set when a quit is pending. Returns false alone when nothing is ready.
bool Desktop::Impl::next(Lock& lk, MSG* out, bool* quit) {
    const std::uint64_t self = Clock::currentThreadId();
    ThreadQueue& q = queueOf(self);
    for (;;) {
        // Sent messages never leave this function; their senders get their results here.
        if (!q.sent.empty()) {
            Sent* s = q.sent.front();
            q.sent.pop_front();
            s->result = dispatch(lk, s->msg);
            s->done = true;
            machine().clock().notifyAll();
            continue;
        }
        // The input's modifier keys and ticket move onto the queue, so `handleInput` and `pump`
        // can read them while the message is handled.
        if (!q.posted.empty()) {
            Queued e = q.posted.front();
            q.posted.pop_front();
            *out = e.msg;
            // These are overwritten by each posted message, so they describe only the message most
            // recently returned.
            q.ctrl = e.ctrl;
            q.shift = e.shift;
            q.handling = e.ticket;
            return true;
        }
        // The quit request is reported once and cleared; `pump` puts it back when a modal loop has
        // to pass it outward.
        if (q.quit) {
            *quit = true;
            q.quit = false;
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(q.quitCode);
            return false;
        }
        const machine::Millis now = machine().clock().nowLocked(lk);
        Timer* due = nullptr;
        // When timers tie, the first in the list wins because the comparison is strict.
        for (auto& t : q.timers)
            if (t.due <= now && (!due || t.due < due->due)) due = &t;
        if (due) {
            // The next due time counts from now, so missed ticks are not caught up. Interval 100,
            // due 1000, now 1250 gives 1350.
            due->due = now + due->interval;
            *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), 0, POINT{0, 0}};
            q.handling = 0;
            return true;
        }
        // Painting may send WM_DRAWITEM, which can queue more work, so the loop starts again
        // afterwards.
        if (q.paint) {
            paint(lk, self);
            continue;
        }
        // Nothing is ready; the caller decides whether to wait.
        return false;
    }
}

// Returns the earliest due time of the thread's timers, or nullopt when it has none. It serves as
// `pump`'s wake-up deadline.
std::optional<machine::Millis> Desktop::Impl::nextTimerDue(std::uint64_t thread) {
    std::optional<machine::Millis> best;
    for (auto& t : queueOf(thread).timers)
        if (!best || t.due < *best) best = t.due;
    return best;
}

// Ticket 0 means untracked input. Bumping `generation` and waking everyone lets waiters polling
// `inputHandled` see the change.
void Desktop::Impl::finishTicket(std::uint64_t ticket) {
    if (!ticket) return;
    pendingTickets.erase(ticket);
    ++generation;
    machine().clock().notifyAll();
}

// Runs a message loop on the calling thread until `done` holds or a quit request arrives. Each
// returned message goes to `handle`. When the queue is empty, it sleeps until new work arrives or
// the next timer is due.
void Desktop::Impl::pump(Lock& lk, const std::function<bool()>& done, const std::function<void(Lock&, MSG&)>& handle) {
    const std::uint64_t self = Clock::currentThreadId();
    // A modal loop that starts while an input is handled (a button that opens
    // a dialog) has taken that input: the person goes on in the new window
    // while the handler waits for it to close.
    if (const std::uint64_t taken = std::exchange(queueOf(self).inHandler, 0)) finishTicket(taken);
    for (;;) {
        if (done()) return;
        MSG m{};
        bool quit = false;
        if (next(lk, &m, &quit)) {
            // `handling` is cleared now, so a nested loop or the next message cannot finish this
            // ticket by mistake.
            const std::uint64_t ticket = queueOf(self).handling;
            queueOf(self).handling = 0;
            // While the handler runs, `inHandler` holds its ticket, so a modal loop started inside
            // the handler can finish it early.
            queueOf(self).inHandler = ticket;
            handle(lk, m);
            queueOf(self).inHandler = 0;
            // Finishing a ticket a nested loop already finished only erases a missing entry again.
            finishTicket(ticket);
            continue;
        }
        if (quit) {
            // Modal loops end on WM_QUIT and leave it for the loop outside.
            queueOf(self).quit = true;
            // A quit request ends this loop with the request still pending on the queue.
            return;
        }
        // Checks the same sources that `next` drains, so the wait never sleeps through work that
        // `next` would find.
        const std::function<bool()> ready = [&] {
            if (done()) return true;
            ThreadQueue& q = queues[self];
            if (!q.sent.empty() || !q.posted.empty() || q.quit || q.paint) return true;
            return false;
        };
        machine().clock().waitUntil(lk, ready, nextTimerDue(self));
    }
}

// Handles one posted message for a modal loop whose window is `modal`. With `modal` null,
// pre-translation runs all the way to the top-level window.
void Desktop::Impl::handleInput(Lock& lk, MSG& m, HWND modal) {
    // Timers, commands and other non-input messages skip pre-translation and keyboard handling.
    if (!isInput(m.message)) {
        dispatch(lk, m);
        return;
    }
    // Pre-translation from the target up to the modal window.
    for (HWND h = m.hwnd; h;) {
        // Input aimed at a window that is gone, or that passes through one, is dropped.
        Window* w = get(h);
        if (!w) return;
        const HWND parent = w->parent;
        if (w->object) {
            CWnd* obj = w->object;
            lk.unlock();
            // Any window from the target up to the modal window can swallow the input by returning
            // nonzero.
            const BOOL swallowed = obj->PreTranslateMessage(&m);
            lk.lock();
            if (swallowed) return;
        }
        if (h == modal) break;
        h = parent;
    }
    // `get` runs again because PreTranslateMessage ran with the lock released and may have
    // destroyed the target.
    Window* target = get(m.hwnd);
    Window* top = topLevel(target);
    if (!target || !top) return;
    // Keyboard navigation belongs to the dialog, so these keys never reach the control's own
    // handling.
    if (m.message == WM_KEYDOWN) {
        const ThreadQueue& q = queueOf(Clock::currentThreadId());
        // Ctrl+Tab is not navigation here. It goes to the target like any other key.
        if (m.wParam == WPARAM(VK_TAB) && !q.ctrl) {
            moveFocus(*top, q.shift ? -1 : 1);
            return;
        }
        if (m.wParam == WPARAM(VK_ESCAPE)) {
            // Escape sends IDCANCEL to the dialog even when no such button exists; lParam then is
            // null, otherwise it is the last control with id IDCANCEL.
            HWND cancel = nullptr;
            for (const auto& c : viewOf(*top).controls)
                if (c.id == IDCANCEL) cancel = c.hwnd;
            send(lk, top->hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return;
        }
        // Enter on a push button is left to that button, which clicks itself in `defaultProc`.
        if (m.wParam == WPARAM(VK_RETURN) && !(target->kind == ControlKind::Button && target->role == Role::Control)) {
            // Enter presses the default button.
            HWND def = nullptr;
            // The last visible default push button wins. Failing that, the last visible IDOK
            // control is used.
            for (const auto& c : viewOf(*top).controls)
                if (c.isDefault && c.visible) def = c.hwnd;
            if (!def)
                for (const auto& c : viewOf(*top).controls)
                    if (c.id == IDOK && c.visible) def = c.hwnd;
            // The click is dispatched at once, inside this input's handling, rather than queued.
            if (def) dispatch(lk, MSG{def, BM_CLICK, 0, 0, 0, POINT{0, 0}});
            return;
        }
    }
    // Every other input, including keys that navigation does not use, goes to the target's window
    // procedure.
    dispatch(lk, m);
}

// Draws owner-drawn tab controls on the given thread by sending WM_DRAWITEM for each tab to the
// tab control's parent.
void Desktop::Impl::paint(Lock& lk, std::uint64_t thread) {
    // The flag is cleared first, so a repaint requested during drawing schedules another pass.
    queueOf(thread).paint = false;
    std::vector<HWND> todo;
    for (auto& [h, w] : windows)
        if (!w->destroyed && w->thread == thread && w->needsPaint) todo.push_back(h);
    for (HWND h : todo) {
        Window* t = get(h);
        if (!t) continue;
        t->needsPaint = false;
        // Tabs that are not owner-drawn, or are hidden, only lose their flag and add no frame.
        if (!(t->style & TCS_OWNERDRAWFIXED) || !t->visible) continue;
        for (std::size_t i = 0;; ++i) {
            // Each WM_DRAWITEM releases the lock, so the window is fetched again and the tab count
            // rechecked before every item.
            t = get(h);
            if (!t || i >= t->tabs.size()) break;
            t->tabs[i].drawn.clear();
            // Each item gets a fresh DC handle. Its entry in `dcs` ties drawing done through that
            // DC to this tab control and item.
            nextDc += 4;
            HDC hdc = reinterpret_cast<HDC>(nextDc);
            // The DC handle and its entry exist only for the duration of this one WM_DRAWITEM.
            dcs[hdc] = Dc{h, static_cast<int>(i), std::make_unique<CDC>(hdc)};
            DRAWITEMSTRUCT dis{};
            dis.CtlType = ODT_TAB;
            dis.CtlID = static_cast<UINT>(t->id);
            dis.itemID = static_cast<UINT>(i);
            dis.itemAction = ODA_DRAWENTIRE;
            dis.itemState = static_cast<int>(i) == t->selection ? ODS_SELECTED : 0;
            dis.hwndItem = h;
            dis.hDC = hdc;
            dis.rcItem = tabRect(*t, static_cast<int>(i));
            send(lk, t->parent, WM_DRAWITEM, static_cast<WPARAM>(t->id), reinterpret_cast<LPARAM>(&dis));
            dcs.erase(hdc);
        }
        // Records a frame for each repainted control so the transcript shows what was drawn.
        changed();
    }
}

// ---------------------------------------------------------------------------
// Default behaviour of the window kinds

std::vector<HWND> Desktop::Impl::tabOrder(Window& top) {
    // The focus order follows `collectControls`: child order, with each visible page's controls in
    // place. Only enabled, visible controls of tab-stop kinds are included.
    std::vector<HWND> out;
    std::vector<ControlView> controls;
    collectControls(top, top, controls, true);
    for (const auto& c : controls) {
        Window* w = get(c.hwnd);
        if (w && w->enabled && w->visible && isTabStop(*w)) out.push_back(c.hwnd);
    }
    return out;
}

// Moves focus through the tab order with wrap-around. With 3 stops and focus on the first, step -1
// lands on the third.
void Desktop::Impl::moveFocus(Window& top, int step) {
    auto order = tabOrder(top);
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), top.focus);
    std::size_t i;
    // Focus outside the order starts from the first stop going forward, or the last going
    // backward.
    if (it == order.end())
        i = step > 0 ? 0 : order.size() - 1;
    else
        i = (static_cast<std::size_t>(it - order.begin()) + order.size() + static_cast<std::size_t>(step)) %
            order.size();
    // Only the recorded focus changes; the control gets no message.
    top.focus = order[i];
    changed();
}

// Changes a tab control's selection as a person would: the parent is asked first and then told.
void Desktop::Impl::userSelectTab(Lock& lk, HWND tab, int index) {
    Window* t = get(tab);
    // Disabled controls, out-of-range indexes and the current tab are ignored, and no notification
    // is sent.
    if (!t || !t->enabled || index < 0 || index >= static_cast<int>(t->tabs.size()) || index == t->selection) return;
    const HWND parent = t->parent;
    const int id = t->id;
    NMHDR nm{tab, static_cast<UINT_PTR>(id), TCN_SELCHANGING};
    // A nonzero reply to TCN_SELCHANGING vetoes the change.
    if (send(lk, parent, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&nm)) != 0) return;
    // `get` runs again because the notification ran with the lock released and may have destroyed
    // the tab control.
    t = get(tab);
    if (!t) return;
    t->selection = index;
    markPaint(*t);
    changed();
    // The same header is reused with the parent captured before the first send, even if the
    // control has since been moved.
    nm.code = TCN_SELCHANGE;
    send(lk, parent, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&nm));
}

// The built-in behaviour of each window kind, for messages the program's own code leaves to the
// default.
LRESULT Desktop::Impl::defaultProc(Lock& lk, HWND h, UINT msg, WPARAM w, LPARAM l) {
    Window* win = get(h);
    if (!win) return 0;
    switch (msg) {
        // A null text pointer clears the text.
        case WM_SETTEXT:
            win->text = l ? reinterpret_cast<const char*>(l) : "";
            changed();
            return TRUE;
        case WM_CLOSE:
            // Closing a control or page does nothing. Any other window is destroyed together with
            // its subtree.
            if (win->role == Role::Control || win->role == Role::Page) return 0;
            destroy(lk, h);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits of a system command are masked off before comparing, so SC_CLOSE
            // with flags set still closes the window.
            if ((w & 0xFFF0) == SC_CLOSE) send(lk, h, WM_CLOSE, 0, 0);
            return 0;
        case BM_CLICK: {
            // Only enabled, visible buttons and checkboxes respond to a click.
            if ((win->kind != ControlKind::Button && win->kind != ControlKind::CheckBox) || !win->enabled ||
                !win->visible)
                return 0;
            if (win->kind == ControlKind::CheckBox) {
                // A checkbox toggles between checked and unchecked, so any nonzero state, not only
                // checked, becomes unchecked.
                win->check = win->check ? BST_UNCHECKED : BST_CHECKED;
                changed();
            }
            // Clicking also moves the dialog's focus to the control, as a mouse click would.
            if (Window* top = topLevel(win)) top->focus = h;
            const HWND parent = win->parent;
            send(lk, parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(win->id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(h));
            return 0;
        }
        case UIM_SELECT: {
            // The combo box's text becomes the chosen item. A negative or too-large index is
            // ignored.
            const int index = static_cast<int>(w);
            if (win->kind != ControlKind::ComboBox || !win->enabled || !win->visible || index < 0 ||
                index >= static_cast<int>(win->items.size()))
                return 0;
            win->selection = index;
            win->text = win->items[static_cast<std::size_t>(index)];
            if (Window* top = topLevel(win)) top->focus = h;
            changed();
            send(lk, win->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(win->id), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(h));
            return 0;
        }
        case UIM_TABSELECT: userSelectTab(lk, h, static_cast<int>(w)); return 0;
        case UIM_TYPE: {
            if (win->kind != ControlKind::Edit || !win->enabled || !win->visible || (win->style & ES_READONLY))
                return 0;
            // The whole new text arrives through `typed`, whether it comes from `typeText`,
            // WM_CHAR or Backspace.
            std::string text = win->typed;
            // A limit of 0 means no limit.
            if (win->limit > 0 && text.size() > static_cast<std::size_t>(win->limit))
                text.resize(static_cast<std::size_t>(win->limit));  // the box takes no more than its limit
            win->text = text;
            if (Window* top = topLevel(win)) top->focus = h;
            changed();
            send(lk, win->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(win->id), EN_CHANGE),
                 reinterpret_cast<LPARAM>(h));
            return 0;
        }
        // Keys that reach a control after dialog navigation in `handleInput` passed them by.
        case WM_KEYDOWN:
            if (!win->enabled) return 0;
            if (win->kind == ControlKind::Tab) {
                // The arrow keys stop at the first and last tab and never wrap.
                if (w == WPARAM(VK_LEFT) && win->selection > 0) userSelectTab(lk, h, win->selection - 1);
                if (w == WPARAM(VK_RIGHT) && win->selection + 1 < static_cast<int>(win->tabs.size()))
                    userSelectTab(lk, h, win->selection + 1);
                return 0;
            }
            // Up and Down step through the items by way of UIM_SELECT, so focus and notifications
            // match a selection by mouse. The first and last items are the limits.
            if (win->kind == ControlKind::ComboBox && (w == WPARAM(VK_UP) || w == WPARAM(VK_DOWN))) {
                const int to = win->selection + (w == WPARAM(VK_UP) ? -1 : 1);
                if (to >= 0 && to < static_cast<int>(win->items.size()))
                    return defaultProc(lk, h, UIM_SELECT, WPARAM(to), 0);
                return 0;
            }
            // Space and Enter click a focused button or checkbox.
            if ((win->kind == ControlKind::Button || win->kind == ControlKind::CheckBox) &&
                (w == WPARAM(VK_SPACE) || w == WPARAM(VK_RETURN)))
                return defaultProc(lk, h, BM_CLICK, 0, 0);
            if (win->kind == ControlKind::Edit && w == WPARAM(VK_BACK) && !(win->style & ES_READONLY) &&
                !win->text.empty()) {
                // Backspace also goes through UIM_TYPE, so the read-only check and EN_CHANGE apply
                // to it the same way.
                win->typed = win->text.substr(0, win->text.size() - 1);
                return defaultProc(lk, h, UIM_TYPE, 0, 0);
            }
            return 0;
        case WM_CHAR:
            // Only printable ASCII is typed; control characters and bytes from 0x7F up are
            // ignored.
            if (win->kind == ControlKind::Edit && w >= 0x20 && w < 0x7F) {
                win->typed = win->text + static_cast<char>(w);
                return defaultProc(lk, h, UIM_TYPE, 0, 0);
            }
            return 0;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Message boxes

int Desktop::Impl::messageBox(Lock& lk, HWND ownerHwnd, const std::string& text, const std::string& caption,
                              UINT type) {
    // The box is owned by the top-level window above the given owner. It is itself a parentless
    // window, so it can become the active window.
    Window* owner = topLevel(get(ownerHwnd));
    const HWND ownerTop = owner ? owner->hwnd : nullptr;
    Window& b = create(Role::MessageBox, nullptr, ownerTop);
    const HWND box = b.hwnd;
    b.text = caption;
    b.body = text;
    b.boxType = type;
    // An index is kept rather than a pointer, because the vector can grow while the box waits for
    // its answer.
    const std::size_t record = boxes.size();
    boxes.push_back(
        BoxRecord{caption, text, owner ? owner->text : "", ownerTop, type, 0, b.process ? b.process->name : ""});
    activate(b);
    int answer;
    // Once the desktop is abandoned, each new box gets its cancel answer without waiting.
    if (abandoned) {
        answer = cancelButton(type);
    } else if (!boxesWait) {
        lk.unlock();
        answer = machine().user().messageBox(text, caption, type);
        lk.lock();
    } else {
        // The box's own loop: the thread's other windows keep their timers and
        // messages, but take no input while the box is up.
        Window* self = get(box);
        // `done` is checked again after every message, so an `answerBox` or `abandon` call ends
        // the loop at the next wake-up.
        pump(
            lk, [&] { return self->answered || abandoned; },
            [&](Lock& l, MSG& m) {
                // Input is consumed and thrown away, and its ticket is finished; it is not kept
                // for after the box closes.
                if (!isInput(m.message)) dispatch(l, m);
            });
        // An abandoned box that was never answered falls back to the cancel answer.
        answer = self->answered ? self->answer : cancelButton(type);
    }
    boxes[record].answer = answer;
    destroy(lk, box);
    // The owner comes back to the front if it still exists.
    if (Window* o = get(ownerTop)) activate(*o);
    changed();
    return answer;
}

// ---------------------------------------------------------------------------
// Desktop

Desktop::Desktop(machine::Machine& m) : machine_(m), impl_(std::make_unique<Impl>(*this)) {}
// `Impl` is complete in this file, so the unique_ptr can be destroyed here.
Desktop::~Desktop() = default;

// The desktop is a part of the machine, one for each machine.
Desktop& Desktop::of(machine::Machine& m) { return m.part<Desktop>(); }
Desktop& Desktop::current() { return of(machine::Machine::current()); }

// Public calls take the desktop lock for their whole duration.
HWND Desktop::activeWindow() {
    Lock lk = impl_->lock();
    return impl_->active();
}

// Returns nullopt for unknown or destroyed windows.
std::optional<WindowView> Desktop::view(HWND hwnd) {
    Lock lk = impl_->lock();
    Window* w = impl_->get(hwnd);
    if (!w) return std::nullopt;
    return impl_->viewOf(*w);
}

// Every live top-level window is listed, most recently activated first, including hidden ones and
// every role. Unlike `active`, no role or visibility filter applies.
std::vector<HWND> Desktop::topLevelWindows() {
    Lock lk = impl_->lock();
    std::vector<Window*> tops;
    for (auto& [h, w] : impl_->windows)
        if (!w->destroyed && !w->parent) tops.push_back(w.get());
    // std::sort is not stable, so windows with equal stamps have no set order.
    std::sort(tops.begin(), tops.end(), [](Window* a, Window* b) { return a->activation > b->activation; });
    std::vector<HWND> out;
    for (Window* w : tops) out.push_back(w->hwnd);
    return out;
}

// Each frame is followed by a newline.
std::string Desktop::transcript() {
    Lock lk = impl_->lock();
    std::string out;
    for (const auto& f : impl_->frames) out += f + "\n";
    return out;
}

std::vector<std::string> Desktop::frames() {
    Lock lk = impl_->lock();
    return impl_->frames;
}

// A new listener replaces the old one and hears only frames recorded after it is set.
void Desktop::setFrameListener(std::function<void(const std::string&)> listener) {
    Lock lk = impl_->lock();
    impl_->listener = std::move(listener);
}

// Returns a copy of the record of every box shown so far, with the answer each one got.
std::vector<BoxRecord> Desktop::messageBoxes() {
    Lock lk = impl_->lock();
    return impl_->boxes;
}

// Nothing changes except `generation`, so any thread waiting on the clock wakes and re-checks its
// condition.
void Desktop::poke() {
    Lock lk = impl_->lock();
    ++impl_->generation;
    machine_.clock().notifyAll();
}

// Applies only to boxes opened after the call.
void Desktop::setBoxesWait(bool wait) {
    Lock lk = impl_->lock();
    impl_->boxesWait = wait;
}

// Answers a waiting message box. It fails for windows that are not message boxes, boxes already
// answered, and buttons that the box type does not have.
bool Desktop::answerBox(HWND box, int button) {
    Lock lk = impl_->lock();
    Window* b = impl_->get(box);
    if (!b || b->role != Role::MessageBox || b->answered) return false;
    const auto buttons = boxButtons(b->boxType);
    // The answer must be one of the buttons that `boxButtons` gives for the box's type.
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) return false;
    b->answered = true;
    b->answer = button;
    ++impl_->generation;
    machine_.clock().notifyAll();
    return true;
}

namespace {
// Each input gets a new ticket. Zero is returned when the target window is gone, and that ticket
// is never marked pending.
std::uint64_t postInput(Desktop::Impl& d, HWND h, UINT msg, WPARAM w, LPARAM l, bool ctrl = false, bool shift = false) {
    const std::uint64_t ticket = ++d.nextTicket;
    return d.post(h, msg, w, l, ticket, ctrl, shift) ? ticket : 0;
}
}  // namespace

std::uint64_t Desktop::click(HWND control) {
    Lock lk = impl_->lock();
    if (Window* w = impl_->get(control)) {
        const POINT o = impl_->origin(*w);
        // Before the click, the cursor moves to the centre of the control in pixels, so code that
        // asks where the pointer is sees the control.
        impl_->cursor = POINT{o.x + duToPxX(w->cx) / 2, o.y + duToPxY(w->cy) / 2};
    }
    return postInput(*impl_, control, BM_CLICK, 0, 0);
}

std::uint64_t Desktop::selectItem(HWND combo, int index) {
    Lock lk = impl_->lock();
    return postInput(*impl_, combo, UIM_SELECT, static_cast<WPARAM>(index), 0);
}

// Out-of-range indexes are still posted; `userSelectTab` ignores them when they are handled.
std::uint64_t Desktop::selectTab(HWND tab, int index) {
    Lock lk = impl_->lock();
    // The person points at the item: the control can tell which by hit testing.
    if (Window* t = impl_->get(tab); t && index >= 0 && index < static_cast<int>(t->tabs.size())) {
        const RECT r = tabRect(*t, index);
        const POINT o = impl_->origin(*t);
        // Tab rect {56,2,116,22} puts the cursor at (86,12) plus the control's origin.
        impl_->cursor = POINT{o.x + (r.left + r.right) / 2, o.y + (r.top + r.bottom) / 2};
    }
    return postInput(*impl_, tab, UIM_TABSELECT, static_cast<WPARAM>(index), 0);
}

std::uint64_t Desktop::typeText(HWND edit, const std::string& text) {
    Lock lk = impl_->lock();
    Window* w = impl_->get(edit);
    if (!w) return 0;
    // The text waits on the window until the queued UIM_TYPE applies it. A later `typeText` on the
    // same edit replaces it before then.
    w->typed = text;
    return postInput(*impl_, edit, UIM_TYPE, 0, 0);
}

// Ctrl and Shift travel with the message. `next` puts them on the queue, where `handleInput` reads
// them.
std::uint64_t Desktop::key(HWND target, int vk, bool ctrl, bool shift) {
    Lock lk = impl_->lock();
    return postInput(*impl_, target, WM_KEYDOWN, static_cast<WPARAM>(vk), 0, ctrl, shift);
}

std::uint64_t Desktop::character(HWND target, char c) {
    Lock lk = impl_->lock();
    // Casting through unsigned char keeps bytes above 0x7F from turning into huge negative values.
    return postInput(*impl_, target, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 0);
}

// Posts any message with a ticket. It gets input handling only if `isInput` accepts it.
std::uint64_t Desktop::command(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Lock lk = impl_->lock();
    return postInput(*impl_, window, message, wParam, lParam);
}

// Returns true when the ticket is not pending, which covers finished tickets, unknown tickets and
// 0. It is also true when the thread that owns the ticket is no longer alive.
bool Desktop::inputHandled(std::uint64_t ticket) {
    auto it = impl_->pendingTickets.find(ticket);
    if (it == impl_->pendingTickets.end()) return true;
    return !machine_.clock().aliveLocked(it->second);
}

// Ends the session. Waiting top-level boxes get their cancel answer, and top-level dialogs and
// sheets are asked to close. Because `abandoned` is set, every later box is answered at once.
void Desktop::abandon() {
    Lock lk = impl_->lock();
    impl_->abandoned = true;
    for (auto& [h, w] : impl_->windows) {
        if (w->destroyed || w->parent) continue;
        // Setting the answer wakes the box's own loop, and `messageBox` then returns that answer.
        if (w->role == Role::MessageBox && !w->answered) {
            w->answered = true;
            w->answer = cancelButton(w->boxType);
        } else if (w->role == Role::Dialog || w->role == Role::Sheet) {
            impl_->post(h, WM_CLOSE, 0, 0);
        }
    }
    machine_.clock().notifyAll();
}

// Reports whether `abandon` has been called.
bool Desktop::abandoned() {
    Lock lk = impl_->lock();
    return impl_->abandoned;
}

}  // namespace ui
