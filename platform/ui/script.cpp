#include "platform/ui/script.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/ui/desktop.h"
#include "platform/win32/windows.h"

namespace ui {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Token {
    std::string text;
    bool quoted = false;
    std::size_t begin = 0, end = 0;  // offsets in the script
    int line = 1, column = 1;
};

struct RawStep {
    std::vector<Token> tokens;
    std::size_t begin = 0, end = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits the text into steps of tokens, tracking lines and columns.
std::vector<RawStep> lex(std::string_view text, const std::string& source) {
    std::vector<RawStep> steps;
    RawStep current;
    int line = 1, column = 1;
    std::size_t i = 0;
    auto advance = [&] {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        ++i;
    };
    auto endStep = [&] {
        if (!current.tokens.empty()) steps.push_back(current);
        current = RawStep{};
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ';' || c == '\n') {
            endStep();
            advance();
            continue;
        }
        if (isBlank(c)) {
            advance();
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') advance();
            continue;
        }
        Token t;
        t.begin = i;
        t.line = line;
        t.column = column;
        if (c == '"') {
            t.quoted = true;
            advance();
            for (;;) {
                if (i >= text.size() || text[i] == '\n')
                    throw ScriptError(source, t.line, t.column, "the quoted string has no closing quote");
                if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    advance();
                    t.text += text[i];
                    advance();
                    continue;
                }
                if (text[i] == '"') {
                    advance();
                    break;
                }
                t.text += text[i];
                advance();
            }
            if (i < text.size() && !isBlank(text[i]) && text[i] != ';' && text[i] != '\n')
                throw ScriptError(source, line, column, "a blank must follow the quoted string");
        } else {
            while (i < text.size() && !isBlank(text[i]) && text[i] != ';' && text[i] != '\n') {
                t.text += text[i];
                advance();
            }
        }
        t.end = i;
        if (current.tokens.empty()) current.begin = t.begin;
        current.end = t.end;
        current.tokens.push_back(t);
    }
    endStep();
    return steps;
}

std::optional<int> parseButton(const std::string& name) {
    static const int buttons[] = {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO};
    for (int b : buttons)
        if (lower(name) == lower(buttonName(b))) return b;
    return std::nullopt;
}

std::optional<int> parseNumber(const std::string& s) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(s);
}

}  // namespace

ScriptError::ScriptError(const std::string& source, int l, int c, const std::string& what)
    : std::runtime_error(source + ": line " + std::to_string(l) + ", column " + std::to_string(c) + ": " + what),
      line(l),
      column(c) {}

Script parseScript(std::string_view text, const std::string& source) {
    if (text.size() > kMaxScriptBytes)
        throw ScriptError(source, 1, 1, "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes");
    Script script;
    for (const RawStep& raw : lex(text, source)) {
        const auto& tk = raw.tokens;
        Step s{};
        s.line = tk[0].line;
        s.column = tk[0].column;
        s.text = std::string(text.substr(raw.begin, raw.end - raw.begin));
        const std::string verb = lower(tk[0].text);
        auto fail = [&](const Token& at, const std::string& what) { return ScriptError(source, at.line, at.column, what); };
        auto need = [&](std::size_t n, const std::string& what) {
            if (tk.size() < n + 1) throw fail(tk.back(), "'" + verb + "' needs " + what);
        };
        // The rest of the step from token k: one quoted string, or the words as written.
        auto rest = [&](std::size_t k) -> std::string {
            if (k + 1 == tk.size()) return tk[k].text;
            if (tk[k].quoted) throw fail(tk[k + 1], "unexpected text after the quoted string");
            return std::string(text.substr(tk[k].begin, tk.back().end - tk[k].begin));
        };
        auto none = [&] {
            if (tk.size() > 1) throw fail(tk[1], "'" + verb + "' takes no argument");
        };
        if (verb == "click" || verb == "check" || verb == "uncheck") {
            need(1, "a control");
            s.kind = verb == "click" ? Step::Kind::Click : verb == "check" ? Step::Kind::Check : Step::Kind::Uncheck;
            s.target = rest(1);
        } else if (verb == "select" || verb == "type") {
            need(2, verb == "select" ? "a control and an item" : "a control and a text");
            s.kind = verb == "select" ? Step::Kind::Select : Step::Kind::Type;
            s.target = tk[1].text;
            s.argument = rest(2);
        } else if (verb == "key") {
            need(1, "a key");
            s.kind = Step::Kind::Key;
            s.argument = rest(1);
            int vk;
            bool ctrl, shift;
            if (!parseKey(s.argument, &vk, &ctrl, &shift)) throw fail(tk[1], "no key '" + s.argument + "'");
        } else if (verb == "menu") {
            need(1, "a menu item");
            s.kind = Step::Kind::Menu;
            s.argument = rest(1);
        } else if (verb == "answer") {
            need(1, "a button");
            s.kind = Step::Kind::Answer;
            s.argument = rest(1);
            auto b = parseButton(s.argument);
            if (!b) throw fail(tk[1], "'answer' takes OK, Cancel, Yes, No, Abort, Retry or Ignore");
            s.number = *b;
        } else if (verb == "close") {
            none();
            s.kind = Step::Kind::Close;
        } else if (verb == "sleep") {
            need(1, "a number of milliseconds");
            auto n = parseNumber(rest(1));
            if (!n) throw fail(tk[1], "'sleep' takes a number of milliseconds");
            s.kind = Step::Kind::Sleep;
            s.number = *n;
        } else if (verb == "wait") {
            need(1, "a control and a text, or 'exit'");
            if (tk.size() == 2 && lower(tk[1].text) == "exit" && !tk[1].quoted) {
                s.kind = Step::Kind::WaitExit;
            } else {
                need(2, "a control and what to wait for");
                s.target = tk[1].text;
                const std::string word = lower(tk[2].text);
                if (tk.size() == 4 && !tk[2].quoted && word == "is") {
                    static const char* states[] = {"enabled", "disabled", "visible", "hidden", "checked", "unchecked"};
                    s.kind = Step::Kind::WaitState;
                    s.argument = lower(tk[3].text);
                    if (std::find(std::begin(states), std::end(states), s.argument) == std::end(states))
                        throw fail(tk[3], "a control is enabled, disabled, visible, hidden, checked or unchecked");
                } else if (tk.size() == 4 && !tk[2].quoted && word == "at") {
                    auto n = parseNumber(tk[3].text);
                    if (!n) throw fail(tk[3], "'wait ... at' takes a bar position");
                    s.kind = Step::Kind::WaitAt;
                    s.number = *n;
                } else {
                    s.kind = Step::Kind::WaitText;
                    s.argument = rest(2);
                }
            }
        } else {
            throw fail(tk[0], "unknown step '" + tk[0].text +
                                  "' (steps: click, select, type, check, uncheck, key, menu, answer, close, sleep, wait)");
        }
        script.steps.push_back(std::move(s));
    }
    return script;
}

// ---------------------------------------------------------------------------

namespace {

class Runner {
public:
    Runner(Driver& user, const RunSpec& spec) : user_(user), spec_(spec), steps_(spec.script.steps) {}

    RunOutcome run() {
        for (const auto& cmd : spec_.also) {
            auto p = user_.start(cmd);
            user_.waitFor([&] { return hasWindow(*p) || p->done->finished; }, spec_.actionLimit);
        }
        main_ = user_.start(spec_.commandLine);
        user_.waitFor([&] { return hasWindow(*main_) || ended() || user_.box(); }, spec_.actionLimit);
        while (next_ < steps_.size()) {
            if (!settleBox()) return out_;
            if (next_ >= steps_.size()) break;
            const Step& s = steps_[next_++];
            try {
                if (!perform(s)) return out_;
            } catch (const DriverError& e) {
                return fail(s, e.what());
            }
        }
        if (spec_.closeAtEnd) finish();
        if (out_.ok && ended()) out_.exitCode = main_->done->exitCode;
        return out_;
    }

private:
    bool ended() {
        std::unique_lock lk(user_.machine().clock().kernelLock());
        return main_->done->finished;
    }

    bool hasWindow(const machine::Process& p) {
        for (HWND h : user_.desktop().topLevelWindows())
            if (auto v = user_.desktop().view(h); v && v->processId == p.id) return true;
        return false;
    }

    RunOutcome& fail(const Step& s, const std::string& what) {
        out_.ok = false;
        out_.error = "line " + std::to_string(s.line) + ", column " + std::to_string(s.column) + ": " + s.text +
                     ": " + what;
        return out_;
    }

    // A box that is open now goes to the first step not yet started when that
    // step answers it; otherwise the run ends. False when it ended.
    bool settleBox() {
        auto b = user_.box();
        if (!b) return true;
        if (next_ < steps_.size() && steps_[next_].kind == Step::Kind::Answer) {
            const Step& s = steps_[next_++];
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
        out_.ok = false;
        out_.unansweredBox = true;
        out_.error = "message box \"" + b->caption + "\" that no step answers: " + b->text;
        return false;
    }

    // Waits for `cond`, settling the boxes that open meanwhile. False when the
    // run ended (out_ says why) or the limit passed (`timedOut` set).
    bool waitWithBoxes(const std::function<bool()>& cond, machine::Millis limit, bool* timedOut) {
        *timedOut = false;
        const machine::Millis deadline = user_.machine().clock().now() + limit;
        for (;;) {
            const machine::Millis left = deadline - user_.machine().clock().now();
            const bool met = user_.waitFor([&] { return cond() || user_.box().has_value(); }, std::max<machine::Millis>(left, 0));
            if (user_.box()) {
                if (!settleBox()) return false;
                continue;
            }
            if (met) return true;
            *timedOut = true;
            return false;
        }
    }

    bool ready(const std::string& target, std::string* why) {
        try {
            const ControlView c = user_.control(target);
            if (!c.visible) *why = "\"" + target + "\" is hidden";
            else if (!c.enabled) *why = "\"" + target + "\" is disabled";
            else return true;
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
                if (!user_.waitFor([&] { return user_.box().has_value(); }, spec_.waitLimit)) {
                    fail(s, "no message box opened");
                    return false;
                }
                // The box that opened is this step's (it was the first not started).
                --next_;
                return settleBox();
            }
            case K::Sleep: user_.waitIdle(s.number); return true;
            case K::WaitExit:
                if (!waitWithBoxes([&] { return ended(); }, spec_.waitLimit, &timedOut)) {
                    if (timedOut) fail(s, "the program is still running");
                    return false;
                }
                return true;
            case K::WaitText:
            case K::WaitState:
            case K::WaitAt: {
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
                if (!waitWithBoxes(cond, spec_.waitLimit, &timedOut)) {
                    if (!timedOut) return false;
                    std::string now;
                    try {
                        const ControlView c = user_.control(s.target);
                        now = s.kind == K::WaitAt ? "it stands at " + std::to_string(c.pos)
                                                  : "it reads \"" + c.text + "\"" + (c.enabled ? "" : ", disabled");
                    } catch (const DriverError& e) {
                        now = e.what();
                    }
                    fail(s, "still not so after " + std::to_string(spec_.waitLimit / 1000) + " s: " + now);
                    return false;
                }
                return true;
            }
            case K::Key:
            case K::Close:
            case K::Menu: {
                if (!waitWithBoxes([&] { return user_.hasWindow() || ended(); }, spec_.actionLimit, &timedOut)) {
                    if (timedOut) fail(s, "no window is open");
                    return false;
                }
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
        if (!waitWithBoxes([&] { return ready(s.target, &why) || ended(); }, spec_.actionLimit, &timedOut)) {
            if (timedOut) fail(s, why);
            return false;
        }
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
            default: break;
        }
        return true;
    }

    // The script has ended: the program's window is closed as a person would.
    void finish() {
        bool timedOut = false;
        for (int attempt = 0; attempt < 3 && out_.ok && !ended(); ++attempt) {
            if (!settleBox()) return;
            HWND mine = nullptr;
            for (HWND h : user_.desktop().topLevelWindows())
                if (auto v = user_.desktop().view(h); v && v->processId == main_->id && v->role != WindowRole::MessageBox) {
                    mine = h;
                    break;
                }
            if (mine) user_.desktop().command(mine, WM_CLOSE, 0, 0);
            if (waitWithBoxes([&] { return ended(); }, spec_.actionLimit, &timedOut)) return;
            if (!timedOut) return;
        }
        if (out_.ok && !ended()) {
            out_.ok = false;
            out_.error = "the script has ended and the program did not close";
        }
    }

    Driver& user_;
    const RunSpec& spec_;
    const std::vector<Step>& steps_;
    std::size_t next_ = 0;
    std::shared_ptr<machine::Process> main_;
    RunOutcome out_;
};

}  // namespace

RunOutcome runScript(Driver& user, const RunSpec& spec) { return Runner(user, spec).run(); }

}  // namespace ui
