/*
 * Drives a Windows program running under Wine through a helper child process that answers one-line
 * text commands over pipes. WineHands spawns that helper and turns each command into its reply
 * lines, raising Failure on an error reply, a timeout or a closed pipe. Runner starts the program
 * and then, for each planned step, takes a snapshot of the top window and deals with any message
 * box. It then performs the step by resolving its target to a control and polling until a
 * condition holds or a limit passes. Snapshots that differ from the previous one are appended to
 * an optional transcript file, and after the last step the window is closed and the exit code
 * collected.
 */
#include "tools/zq71/cmd_wine_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "formatter/resources.h"
#include "tools/zq71/lab.h"
#include "updater/resources.h"

namespace zq71 {

namespace {

// Limit for each helper reply in readLine and for a message box to go after its answer is clicked;
// the readLine error text spells out 10 s.
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// Pause between snapshots in every polling loop below.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Used only by closeAtEnd, whose failure message states 30 s.
constexpr auto kCloseLimit = std::chrono::seconds(30);

using SteadyClock = std::chrono::steady_clock;

// One line of the helper's "controls" reply as parsed by fill; text is the remainder of that line,
// so it may contain spaces.
struct Control {
    std::string hwnd;
    int id = 0;
    std::string klass;
    bool enabled = false, visible = false;
    int check = 0, pos = 0;
    std::string text;
};

// box is set from the helper's flag on the "active" line, and caption is the rest of that line.
struct Top {
    std::string hwnd;  // empty: no window
    bool box = false;
    std::string caption;
    std::vector<Control> controls;
};

// Drops each '&' followed by a character other than '&'. For "A&&B", the '&' at index 1 is kept
// because another '&' follows, and the one at index 2 is dropped before 'B', giving "A&B". A
// trailing '&' is kept.
std::string withoutAccelerators(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&') continue;
        out += text[i];
    }
    return out;
}

// Splits "a b c rest of line" into `count` words and the rest.
std::vector<std::string> words(const std::string& line, std::size_t count) {
    // The result always holds count+1 entries, so callers may index up to count. Missing words
    // become empty strings. For example, words("h 1 Save as", 2) gives {"h", "1", "Save as"}.
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto space = line.find(' ', at);
        out.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        at = space == std::string::npos ? line.size() : space + 1;
    }
    out.push_back(at < line.size() ? line.substr(at) : "");
    return out;
}

// Declared ahead so snapshot can use it.
void fill(Top& top, const std::vector<std::string>& lines);

// The program's top window and its controls. A window that goes between the
// two questions (a message box closing) is asked about again.
Top snapshot(WineHands& hands) {
    // Up to six rounds. Attempts 0 to 4 retry on Failure, and a failure on attempt 5 is rethrown.
    // An empty or "0" reply to "active" yields a Top with an empty hwnd, meaning no window.
    for (int attempt = 0;; ++attempt) {
        Top top;
        const auto active = hands.ask("active");
        if (active.empty() || active[0] == "0") return top;
        // active[0] reads "<hwnd> <box flag> <caption>". For example, "h 1 Error" gives hwnd "h",
        // box true and caption "Error".
        const auto w = words(active[0], 2);
        top.hwnd = w[0];
        top.box = w[1] == "1";
        top.caption = w[2];
        std::vector<std::string> lines;
        // If the window goes away between the two questions, the helper answers with an error, ask
        // throws, and the loop starts over from "active".
        try {
            lines = hands.ask("controls " + top.hwnd);
        } catch (const Failure&) {
            if (attempt < 5) continue;
            throw;
        }
        fill(top, lines);
        return top;
    }
}

void fill(Top& top, const std::vector<std::string>& lines) {
    // Starts at 1 because lines[0] is the control count from the ok line, which ask used to read
    // this many extra lines.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = words(lines[i], 7);
        Control c;
        c.hwnd = f[0];
        c.id = std::atoi(f[1].c_str());
        c.klass = f[2];
        c.enabled = f[3] == "1";
        c.visible = f[4] == "1";
        c.check = std::atoi(f[5].c_str());
        c.pos = std::atoi(f[6].c_str());
        c.text = f[7];
        top.controls.push_back(c);
    }
}

// Returns a pointer into top.controls, so it is valid only while top lives. An all-digit target
// matches by id only. Otherwise the order is: ids listed for the target in names, in multimap
// order; then a non-Static control whose text matches; then the control that follows a matching
// Static label in the list; then any control with matching text. Texts are compared with
// accelerators removed. An empty target is never numeric.
const Control* resolve(const Top& top, const std::string& target, const std::multimap<std::string, int>& names) {
    const auto& cs = top.controls;
    const bool numeric = !target.empty() && std::all_of(target.begin(), target.end(), ::isdigit);
    if (numeric) {
        const int id = std::atoi(target.c_str());
        for (const auto& c : cs)
            if (c.id == id) return &c;
        return nullptr;
    }
    auto [from, to] = names.equal_range(target);
    for (auto it = from; it != to; ++it)
        for (const auto& c : cs)
            if (c.id == it->second) return &c;
    for (const auto& c : cs)
        if (c.klass != "Static" && withoutAccelerators(c.text) == target) return &c;
    for (std::size_t i = 0; i + 1 < cs.size(); ++i)
        if (cs[i].klass == "Static" && withoutAccelerators(cs[i].text) == target) return &cs[i + 1];
    for (const auto& c : cs)
        if (withoutAccelerators(c.text) == target) return &c;
    return nullptr;
}

// Gives the text used in unanswered-box and answer-failure messages.
std::string boxText(const Top& top) {
    for (const auto& c : top.controls)
        if (c.id == 0xFFFF) return c.text;
    return top.caption;
}

// Lists only visible controls. A frame is appended, followed by a blank line, only when it differs
// from the previous one, so a 50 ms wait writes once per change rather than once per poll.
void writeFrame(const std::string& file, const Top& top, std::string& last) {
    if (file.empty()) return;
    std::ostringstream s;
    if (top.hwnd.empty()) {
        s << "== (no window)\n";
    } else {
        s << "== " << top.caption << (top.box ? " (message box)" : "") << "\n";
        for (const auto& c : top.controls) {
            if (!c.visible) continue;
            s << "  " << c.id << " " << c.klass << (c.enabled ? "" : " [disabled]");
            if (c.klass == "Button" && c.check) s << " [checked]";
            if (c.klass == "msctls_progress32") s << " at " << c.pos;
            s << " " << c.text << "\n";
        }
    }
    if (s.str() == last) return;
    last = s.str();
    std::ofstream out(file, std::ios::app);
    out << last << "\n";
}

// next_ is shared by run's loop and answerOrEnd. When answerOrEnd consumes the following Answer
// step, the loop does not perform that step again.
class Runner {
public:
    Runner(WineHands& hands, const WineStepsPlan& plan) : hands_(hands), plan_(plan) {}

    WineStepsOutcome run() {
        WineStepsOutcome outcome;
        // Outside the try, so a failure to start propagates out of run instead of landing in the
        // outcome.
        hands_.ask("start " + plan_.commandLine);
        try {
            for (next_ = 0; next_ < plan_.steps.size();) {
                const ui::Step& step = plan_.steps[next_++];
                // Answer steps skip this check because they wait for the box themselves. Any other
                // step ends the run at a box unless the step right after it is an Answer.
                if (step.kind != ui::Step::Kind::Answer) checkBox(step);
                perform(step);
            }
            // atEnd runs once on every path. Only on success is its problem printed, and even then
            // it does not change the outcome.
            if (plan_.atEnd) {
                const std::string problem = plan_.atEnd();
                if (!problem.empty()) std::fprintf(stderr, "zq71 wine: %s\n", problem.c_str());
            }
            closeAtEnd();
        } catch (const UnansweredBox& box) {
            if (plan_.atEnd) plan_.atEnd();
            outcome.ok = false;
            outcome.unansweredBox = true;
            outcome.error = "the program shows a message box no step answered: " + box.text;
        } catch (const Failure& e) {
            if (plan_.atEnd) plan_.atEnd();
            outcome.ok = false;
            outcome.error = e.what();
        }
        // Asked even after a failure. A reply such as "1 3" gives exitCode 3, while any reply not
        // starting with "1 " leaves exited unset.
        const auto exited = hands_.ask("exited");
        if (!exited.empty() && exited[0].rfind("1 ", 0) == 0) {
            outcome.exited = true;
            outcome.exitCode = std::atoi(exited[0].c_str() + 2);
        }
        return outcome;
    }

private:
    struct UnansweredBox {
        std::string text;
    };

    Top look() {
        Top top = snapshot(hands_);
        writeFrame(plan_.transcript, top, lastFrame_);
        return top;
    }

    // The message names the step by its line:column and text.
    [[noreturn]] void fail(const ui::Step& step, const std::string& what) {
        throw Failure("step " + std::to_string(step.line) + ":" + std::to_string(step.column) + " '" + step.text +
                      "': " + what);
    }

    // A message box that is up when a step other than its answer comes ends
    // the run; during a wait, the next step answers it when it is an answer.
    void checkBox(const ui::Step&) {
        // look also feeds the transcript, so every checked step records a frame when the window
        // has changed.
        const Top top = look();
        if (top.box) answerOrEnd(top);
    }

    // Example: with steps [Click, Answer], a box seen while the Click waits for its control is
    // answered by the Answer step. next_ becomes 2, and the loop ends without performing the
    // Answer again.
    void answerOrEnd(const Top& top) {
        if (next_ < plan_.steps.size() && plan_.steps[next_].kind == ui::Step::Kind::Answer) {
            const ui::Step& answer = plan_.steps[next_++];
            clickAnswer(answer, top);
            return;
        }
        throw UnansweredBox{boxText(top)};
    }

    // step.number is the button id to click; if several Buttons match, the last one wins. Success
    // means the top window handle differs from the box's, which includes there being no window at
    // all.
    void clickAnswer(const ui::Step& step, const Top& box) {
        const Control* button = nullptr;
        for (const auto& c : box.controls)
            if (c.id == step.number && c.klass == "Button") button = &c;
        if (!button) fail(step, "the message box \"" + boxText(box) + "\" has no " + step.argument + " button");
        hands_.ask("click " + button->hwnd);
        // The box goes before the next step looks.
        const auto until = SteadyClock::now() + kAnswerLimit;
        while (SteadyClock::now() < until) {
            if (look().hwnd != box.hwnd) return;
            std::this_thread::sleep_for(kPoll);
        }
        fail(step, "the message box stayed after the answer");
    }

    // Waits for `ready` on the top window, answering boxes as they come.
    // An answer step waits for its box itself (interceptBoxes false).
    template <typename Ready>
    void waitFor(const ui::Step& step, std::chrono::milliseconds limit, const std::string& what, Ready ready,
                 bool interceptBoxes = true) {
        // The deadline is fixed before any boxes are answered, so time spent answering counts
        // against limit. The seconds in the message truncate: 1500 ms reads "1 s".
        const auto until = SteadyClock::now() + limit;
        for (;;) {
            const Top top = look();
            if (interceptBoxes && top.box) {
                answerOrEnd(top);
                continue;
            }
            if (ready(top)) return;
            if (SteadyClock::now() >= until)
                fail(step, what + " within " + std::to_string(limit.count() / 1000) + " s");
            std::this_thread::sleep_for(kPoll);
        }
    }

    // The step's control, present and enabled.
    Control actionControl(const ui::Step& step) {
        // Copies the control, because resolve's pointer refers to a Top that is gone once the
        // lambda returns.
        Control found;
        waitFor(step, plan_.actionLimit, "no enabled control '" + step.target + "'", [&](const Top& top) {
            const Control* c = resolve(top, step.target, plan_.scriptNames);
            if (!c || !c->enabled) return false;
            found = *c;
            return true;
        });
        return found;
    }

    // True when the reply starts with "1".
    bool exited() {
        const auto e = hands_.ask("exited");
        return !e.empty() && e[0].rfind("1", 0) == 0;
    }

    void perform(const ui::Step& step) {
        using K = ui::Step::Kind;
        switch (step.kind) {
            case K::Click: hands_.ask("click " + actionControl(step).hwnd); return;
            case K::Check:
            case K::Uncheck: {
                const Control c = actionControl(step);
                // Clicks only when the current state differs. Check on a control with check 0
                // clicks; on check 1 it does nothing. The state is not read back afterwards.
                if ((c.check != 0) != (step.kind == K::Check)) hands_.ask("click " + c.hwnd);
                return;
            }
            // The argument is passed as the rest of the helper line, so it may contain spaces.
            case K::Select: hands_.ask("select " + actionControl(step).hwnd + " " + step.argument); return;
            case K::Type: hands_.ask("settext " + actionControl(step).hwnd + " " + step.argument); return;
            case K::Answer:
                // With interception off, the box reaches ready, which clicks the answer. A missing
                // button makes clickAnswer throw out of the wait.
                waitFor(
                    step, plan_.waitLimit, "no message box to answer",
                    [&](const Top& top) {
                        if (!top.box) return false;
                        clickAnswer(step, top);
                        return true;
                    },
                    false);
                return;
            // Sends close without waiting; a later step or closeAtEnd observes the result.
            case K::Close: {
                const Top top = look();
                if (!top.hwnd.empty()) hands_.ask("close " + top.hwnd);
                return;
            }
            // step.number is taken as milliseconds.
            case K::Sleep: std::this_thread::sleep_for(std::chrono::milliseconds(step.number)); return;
            case K::WaitText:
                waitFor(step, plan_.waitLimit, "'" + step.target + "' did not read '" + step.argument + "'",
                        [&](const Top& top) {
                            const Control* c = resolve(top, step.target, plan_.scriptNames);
                            return c && withoutAccelerators(c->text) == step.argument;
                        });
                return;
            case K::WaitState:
                waitFor(step, plan_.waitLimit, "'" + step.target + "' did not become " + step.argument,
                        [&](const Top& top) {
                            const Control* c = resolve(top, step.target, plan_.scriptNames);
                            // A control that cannot be resolved counts as hidden and fails every
                            // other state.
                            if (!c) return step.argument == "hidden";
                            const std::string& s = step.argument;
                            return (s == "enabled" && c->enabled) || (s == "disabled" && !c->enabled) ||
                                   (s == "visible" && c->visible) || (s == "hidden" && !c->visible) ||
                                   (s == "checked" && c->check != 0) || (s == "unchecked" && c->check == 0);
                        });
                return;
            case K::WaitAt:
                waitFor(step, plan_.waitLimit, "'" + step.target + "' did not stand at " + std::to_string(step.number),
                        [&](const Top& top) {
                            const Control* c = resolve(top, step.target, plan_.scriptNames);
                            return c && c->pos == step.number;
                        });
                return;
            case K::WaitExit:
                // The snapshot is ignored, but waitFor still answers or rejects boxes on each
                // round.
                waitFor(step, plan_.waitLimit, "the program did not end", [&](const Top&) { return exited(); });
                return;
            case K::Player: {
                // The player callback returns an empty string on success and a problem text
                // otherwise.
                if (!plan_.player) fail(step, "no player to act on");
                const std::string problem = plan_.player(step.argument);
                if (!problem.empty()) fail(step, problem);
                return;
            }
            // These kinds always fail under Wine.
            case K::Key:
            case K::Menu:
            case K::RightClick:
            case K::Choose:
                fail(step, "this step is not available under Wine (click, select, type, answer and wait are)");
        }
    }

    // A box still up at the end ends the run as unanswered, both before the close and during the
    // wait for exit.
    void closeAtEnd() {
        if (exited()) return;
        const Top top = look();
        if (top.box) throw UnansweredBox{boxText(top)};
        if (!top.hwnd.empty()) hands_.ask("close " + top.hwnd);
        const auto until = SteadyClock::now() + kCloseLimit;
        while (SteadyClock::now() < until) {
            if (exited()) return;
            const Top now = look();
            if (now.box) throw UnansweredBox{boxText(now)};
            std::this_thread::sleep_for(kPoll);
        }
        throw Failure("the program did not end within 30 s after its window was closed");
    }

    WineHands& hands_;
    const WineStepsPlan& plan_;
    std::size_t next_ = 0;
    std::string lastFrame_;
};

}  // namespace

// The child gets the read end of toChild as stdin and the write end of fromChild as stdout;
// O_CLOEXEC keeps the other pipe ends out of it. Setting process group 0 puts the helper in its
// own group, so the destructor can kill the group.
WineHands::WineHands(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw Failure("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // Copies the strings because posix_spawn needs mutable char pointers. args[0] is used as a
    // path, since posix_spawn does not search PATH.
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> args, envp;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The parent's ends are stored even when spawning fails.
    const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (rc != 0) {
        pid_ = -1;
        throw Failure("cannot start the step helper under Wine: " + std::string(std::strerror(rc)));
    }
}

// Asks the helper to quit and closes both pipes. It then polls for up to about 2 s (100 × 20 ms)
// before killing the process group and the process and reaping it.
WineHands::~WineHands() {
    if (in_ >= 0) {
        const char quit[] = "quit\n";
        [[maybe_unused]] const ssize_t n = ::write(in_, quit, sizeof quit - 1);
        ::close(in_);
    }
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
}

// buffered_ keeps bytes past the newline for the next call, and a trailing '\r' is removed. The 10
// s limit covers each line, not a whole ask. A poll timeout or error loops back so the deadline
// check decides.
std::string WineHands::readLine() {
    const auto until = SteadyClock::now() + kAnswerLimit;
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
        if (left <= 0) throw Failure("the step helper under Wine did not answer within 10 s");
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) throw Failure("the step helper under Wine ended");
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

// The reply's first line is "ok <payload>" or "error <message>", and the payload is what follows
// "ok ". For "controls", the payload is a count: "ok 2" yields {"2", line1, line2}. Other commands
// return a single entry.
std::vector<std::string> WineHands::ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw Failure("the step helper under Wine ended");
    std::string first = readLine();
    if (first.rfind("error ", 0) == 0) throw Failure("under Wine, '" + command + "': " + first.substr(6));
    if (first.rfind("ok", 0) != 0) throw Failure("the step helper under Wine answered '" + first + "'");
    first = first.size() > 3 ? first.substr(3) : "";
    std::vector<std::string> out{first};
    if (command.rfind("controls ", 0) == 0) {
        const int n = std::atoi(first.c_str());
        for (int i = 0; i < n; ++i) out.push_back(readLine());
    }
    return out;
}

// Each call gets a fresh Runner, so next_ and the last transcript frame start empty.
WineStepsOutcome runWineSteps(WineHands& hands, const WineStepsPlan& plan) { return Runner(hands, plan).run(); }

// The file's stem is lowercased before comparing, so "Tool.EXE" is compared as "tool". An unknown
// stem gives an empty map, which leaves resolve with ids and texts. A name may map to several ids
// across dialogs, and items without a name are skipped.
std::multimap<std::string, int> scriptNamesOf(const std::string& programFile) {
    std::string name = fs::path(programFile).stem().string();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    const ui::Resources* r = nullptr;
    if (name == "hvmp3upgrade") r = &updater::ResourcesOf(updater::Build::HvMp3);
    if (name == "hvusbmscupgrade") r = &updater::ResourcesOf(updater::Build::UsbMsc);
    if (name == "hvusbmscformat") r = &fmtres::kResources;
    std::multimap<std::string, int> names;
    if (!r) return names;
    for (const auto& d : r->dialogs)
        for (const auto& item : d.items)
            if (item.name) names.emplace(item.name, item.id);
    return names;
}

}  // namespace zq71
