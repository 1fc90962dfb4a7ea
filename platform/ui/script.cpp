// Runs of programs driven by a script (the scripted user).
#include "platform/ui/script.h"

#include <algorithm>
#include <optional>

#include "platform/ui/desktop.h"
#include "platform/win32/windows.h"

namespace ui {

// ---------------------------------------------------------------------------

namespace {

// How long the scripted user waits before closing a busy program again.
constexpr machine::Millis kBusyRetryMillis = 1000;

// Runner plays one run and is used once. It has four pieces of state. next_ is the index of the
// first step not yet started. main_ is the main program's process, which is null until run()
// starts it. out_ is the result so far. The references to the driver and the plan must outlive it.
class Runner {
public:
    // steps_ refers into plan.script.steps, so it stays valid only while the plan does; runScript
    // keeps the plan alive for the whole call.
    Runner(Driver& user, const RunSpec& plan) : user_(user), plan_(plan), steps_(plan.script.steps) {}

    RunOutcome run() {
        // Each extra program gets at most actionLimit to show a window or finish before the next
        // one starts; the result of the wait is not checked.
        for (const auto& cmd : plan_.also) {
            auto p = user_.start(cmd);
            user_.waitFor([&] { return hasWindow(*p) || p->done->finished; }, plan_.actionLimit);
        }
        main_ = user_.start(plan_.commandLine);
        // The wait stops at the first of three things: a window, the program ending, or a message
        // box. A timeout here is not an error, because each step waits again for what it needs.
        user_.waitFor([&] { return hasWindow(*main_) || ended() || user_.box(); }, plan_.actionLimit);
        while (next_ < steps_.size()) {
            // A box that opened during the previous step is handled first. This may use up an
            // "answer" step, which is why the bounds are checked again on the next line. For
            // example, with [click X, answer Yes], the box from X uses step 1, next_ becomes 2 and
            // the loop stops.
            if (!settleBox()) return out_;
            if (next_ >= steps_.size()) break;
            const Step& s = steps_[next_++];
            try {
                // perform returns false only after out_ already explains the failure. Driver
                // errors thrown inside a step are given that step's line and column instead.
                if (!perform(s)) return out_;
            } catch (const DriverError& e) {
                return fail(s, e.what());
            }
        }
        if (plan_.closeAtEnd) finish();
        // The exit code is kept only for a successful run whose program really ended; otherwise it
        // stays 0.
        if (out_.ok && ended()) out_.exitCode = main_->done->exitCode;
        return out_;
    }

private:
    bool ended() {
        // The finished flag is read while the clock's kernel lock is held, because the machine
        // side updates it.
        std::unique_lock lk(user_.machine().clock().kernelLock());
        return main_->done->finished;
    }

    // A process counts as having a window when any top-level window's view carries its process id;
    // message boxes count as well.
    bool hasWindow(const machine::Process& p) {
        for (HWND h : user_.desktop().topLevelWindows())
            if (auto v = user_.desktop().view(h); v && v->processId == p.id) return true;
        return false;
    }

    RunOutcome& fail(const Step& s, const std::string& what) {
        out_.ok = false;
        out_.error =
            "line " + std::to_string(s.line) + ", column " + std::to_string(s.column) + ": " + s.text + ": " + what;
        return out_;
    }

    // A box that is open now goes to the first step not yet started when that
    // step answers it; otherwise the run ends. False when it ended.
    bool settleBox() {
        auto b = user_.box();
        if (!b) return true;
        // Only the single next unstarted step may answer. It is used up (next_ advances) even when
        // the button check below fails.
        if (next_ < steps_.size() && steps_[next_].kind == Step::Kind::Answer) {
            const Step& s = steps_[next_++];
            // The button must be one the box shows. Otherwise the error lists the buttons it does
            // show, for example "(it has OK, Cancel)".
            if (std::find(b->buttons.begin(), b->buttons.end(), s.number) == b->buttons.end()) {
                std::string has;
                for (int x : b->buttons) has += (has.empty() ? "" : ", ") + std::string(buttonName(x));
                fail(s, "the message box \"" + b->caption + "\" has no " + buttonName(s.number) + " button (it has " +
                            has + ")");
                return false;
            }
            user_.answer(s.number);
            return true;
        }
        // A box that no step answers ends the run, and unansweredBox marks the cause.
        out_.ok = false;
        out_.unansweredBox = true;
        out_.error = "message box \"" + b->caption + "\" that no step answers: " + b->text;
        return false;
    }

    // Waits for `cond`, settling the boxes that open meanwhile. False when the
    // run ended (out_ says why) or the limit passed (`timedOut` set).
    bool waitWithBoxes(const std::function<bool()>& cond, machine::Millis limit, bool* timedOut) {
        *timedOut = false;
        // The deadline is fixed once, so time spent settling boxes counts against the same limit
        // rather than restarting it.
        const machine::Millis deadline = user_.machine().clock().now() + limit;
        for (;;) {
            const machine::Millis left = deadline - user_.machine().clock().now();
            // Once the deadline has passed, left is clamped to 0 so the condition is still checked
            // one last time. The wait also stops for a box, so a step's own dialog can be answered
            // while it waits.
            const bool met =
                user_.waitFor([&] { return cond() || user_.box().has_value(); }, std::max<machine::Millis>(left, 0));
            // A box is settled even when cond is also met, then the wait goes on with the time
            // left. A box that cannot be settled ends the run through settleBox.
            if (user_.box()) {
                if (!settleBox()) return false;
                continue;
            }
            if (met) return true;
            *timedOut = true;
            return false;
        }
    }

    // Sets *why to the reason the control can't be acted on yet. A DriverError, such as no control
    // matching the target, becomes the reason instead of ending the run.
    bool ready(const std::string& target, std::string* why) {
        try {
            const ControlView c = user_.control(target);
            if (!c.visible)
                *why = "\"" + target + "\" is hidden";
            else if (!c.enabled)
                *why = "\"" + target + "\" is disabled";
            else
                return true;
        } catch (const DriverError& e) {
            *why = e.what();
        }
        return false;
    }

    bool perform(const Step& s) {
        using K = Step::Kind;
        bool timedOut = false;
        switch (s.kind) {
            case K::Answer: {
                // A box already open would have been used at the top of the loop, so reaching here
                // means the step has to wait for one to open.
                if (!user_.waitFor([&] { return user_.box().has_value(); }, plan_.waitLimit)) {
                    fail(s, "no message box opened");
                    return false;
                }
                // The box that opened is this step's (it was the first not started).
                --next_;
                // settleBox then runs the same button check and failure message as for a box that
                // opened by itself.
                return settleBox();
            }
            // The step's milliseconds go straight to the driver's waitIdle.
            case K::Sleep: user_.waitIdle(s.number); return true;
            case K::WaitExit:
                if (!waitWithBoxes([&] { return ended(); }, plan_.waitLimit, &timedOut)) {
                    // When timedOut is false, a box ended the run and out_ already says why.
                    if (timedOut) fail(s, "the program is still running");
                    return false;
                }
                return true;
            case K::WaitText:
            case K::WaitState:
            case K::WaitAt: {
                // A control that can't be found yet counts as not met rather than as an error, so
                // the wait keeps polling until the limit. The state word is always one of the six
                // the parser accepts.
                auto cond = [&] {
                    try {
                        const ControlView c = user_.control(s.target);
                        if (s.kind == K::WaitText) return c.text == s.argument;
                        if (s.kind == K::WaitAt) return c.pos == s.number;
                        const std::string& st = s.argument;
                        return (st == "enabled" && c.enabled) || (st == "disabled" && !c.enabled) ||
                               (st == "visible" && c.visible) || (st == "hidden" && !c.visible) ||
                               (st == "checked" && c.check) || (st == "unchecked" && !c.check);
                    } catch (const DriverError&) {
                        return false;
                    }
                };
                if (!waitWithBoxes(cond, plan_.waitLimit, &timedOut)) {
                    // A run ended by a box keeps the message settleBox wrote.
                    if (!timedOut) return false;
                    std::string now;
                    try {
                        const ControlView c = user_.control(s.target);
                        now = s.kind == K::WaitAt ? "it stands at " + std::to_string(c.pos)
                                                  : "it reads \"" + c.text + "\"" + (c.enabled ? "" : ", disabled");
                    } catch (const DriverError& e) {
                        now = e.what();
                    }
                    // The limit is shown in whole seconds by integer division: 600000 gives "600
                    // s" and 1500 gives "1 s".
                    fail(s, "still not so after " + std::to_string(plan_.waitLimit / 1000) + " s: " + now);
                    return false;
                }
                return true;
            }
            case K::Choose: {
                if (!waitWithBoxes([&] { return user_.popupOpen() || ended(); }, plan_.actionLimit, &timedOut)) {
                    if (timedOut) fail(s, "no context menu is open");
                    return false;
                }
                // The wait may have ended because the program ended. This check tells that case
                // apart from an open menu.
                if (!user_.popupOpen()) {
                    fail(s, "the program has ended");
                    return false;
                }
                user_.choose(s.argument);
                return true;
            }
            case K::Player: {
                // The hook returns an empty string on success. Without a hook the step always
                // fails with a fixed reason.
                const std::string why = plan_.player ? plan_.player(s.argument) : "no player is attached to this run";
                if (!why.empty()) {
                    fail(s, why);
                    return false;
                }
                return true;
            }
            case K::Key:
            case K::Close:
            case K::Menu: {
                // Here the driver's own hasWindow is used, not the process check above.
                if (!waitWithBoxes([&] { return user_.hasWindow() || ended(); }, plan_.actionLimit, &timedOut)) {
                    if (timedOut) fail(s, "no window is open");
                    return false;
                }
                // A program that has ended but still shows a window is still acted on.
                if (ended() && !user_.hasWindow()) {
                    fail(s, "the program has ended");
                    return false;
                }
                if (s.kind == K::Key) user_.key(s.argument);
                if (s.kind == K::Close) user_.close();
                if (s.kind == K::Menu) user_.systemMenu(s.argument);
                return true;
            }
            default: break;
        }
        // Actions on a control: it must be there and enabled first.
        std::string why;
        // why is updated on each poll, so after a timeout it holds the last reason the control was
        // not ready.
        if (!waitWithBoxes([&] { return ready(s.target, &why) || ended(); }, plan_.actionLimit, &timedOut)) {
            if (timedOut) fail(s, why);
            return false;
        }
        // Checked again to tell whether the wait ended because the control became ready or because
        // the program ended.
        if (!ready(s.target, &why)) {
            fail(s, ended() ? "the program has ended" : why);
            return false;
        }
        switch (s.kind) {
            case K::Click: user_.click(s.target); break;
            case K::Select: user_.select(s.target, s.argument); break;
            case K::Type: user_.type(s.target, s.argument); break;
            case K::Check: user_.setCheck(s.target, true); break;
            case K::Uncheck: user_.setCheck(s.target, false); break;
            case K::RightClick: user_.rightClick(s.target, s.argument); break;
            // Only control actions reach this switch; the other kinds returned above.
            default: break;
        }
        return true;
    }

    // The script has ended: the program's window is closed as a person would.
    // A program still at work refuses with a box that has only OK ("Wait for the
    // operation to complete."): a person presses OK and closes again later, so
    // the close is tried again each second until the program is idle, within the
    // wait limit.
    void finish() {
        bool timedOut = false;
        // The retries for a busy program share one deadline of waitLimit, counted from the first
        // attempt.
        const machine::Millis busyDeadline = user_.machine().clock().now() + plan_.waitLimit;
        // At most three ordinary close attempts are made, and they stop as soon as the run fails
        // or the program ends.
        for (int attempt = 0; attempt < 3 && out_.ok && !ended(); ++attempt) {
            // All steps have started by now, so any box still open ends the run as unanswered.
            if (!settleBox()) return;
            // The first top-level window of the main process that is not a message box receives
            // the close. If there is none, the code only waits.
            HWND mine = nullptr;
            for (HWND h : user_.desktop().topLevelWindows())
                if (auto v = user_.desktop().view(h);
                    v && v->processId == main_->id && v->role != WindowRole::MessageBox) {
                    mine = h;
                    break;
                }
            if (mine) user_.desktop().command(mine, WM_CLOSE, 0, 0);
            user_.waitFor([&] { return ended() || user_.box().has_value(); }, plan_.actionLimit);
            // A box with only OK, shown while the program still runs and before the busy deadline,
            // is taken as the busy refusal.
            if (auto b = user_.box();
                b && !ended() && b->buttons == std::vector<int>{IDOK} && user_.machine().clock().now() < busyDeadline) {
                user_.answer(IDOK);
                user_.waitFor([&] { return ended(); }, kBusyRetryMillis);
                // The loop's ++ brings attempt back to 0, so busy retries do not use up the three
                // attempts.
                attempt = -1;  // not a failed attempt: the program is busy
                continue;
            }
            // If the program ends within actionLimit the run is done. If a box ended the run
            // instead, timedOut stays false and the function returns.
            if (waitWithBoxes([&] { return ended(); }, plan_.actionLimit, &timedOut)) return;
            if (!timedOut) return;
        }
        // The error is set only when no earlier failure has been recorded.
        if (out_.ok && !ended()) {
            out_.ok = false;
            out_.error = "the script has ended and the program did not close";
        }
    }

    Driver& user_;
    const RunSpec& plan_;
    const std::vector<Step>& steps_;
    std::size_t next_ = 0;
    std::shared_ptr<machine::Process> main_;
    RunOutcome out_;
};

}  // namespace

// The temporary Runner lives until run() returns, so its references to user and plan stay valid
// throughout.
RunOutcome runScript(Driver& user, const RunSpec& plan) { return Runner(user, plan).run(); }

}  // namespace ui
