// The step language of the scripted user: bounded, and every error says where.
#include "platform/ui/script.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/ui/desktop.h"
#include "platform/win32/windows.h"

namespace ui {

namespace {

// Each byte goes through unsigned char because std::tolower needs values that fit unsigned char;
// bytes outside ASCII are left as they are.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// For a quoted token, text holds the content with escapes removed, while begin..end spans the
// quotes as written. Both offsets are bytes in the script and end is one past the last.
struct Token {
    std::string text;
    bool quoted = false;
    std::size_t begin = 0, end = 0;  // offsets in the script
    int line = 1, column = 1;
};

// begin and end run from the first token's start to the last token's end, and parseScript cuts the
// step's written text with them.
struct RawStep {
    std::vector<Token> tokens;
    std::size_t begin = 0, end = 0;
};

// '\r' counts as a blank so that CRLF line ends work. '\n' is kept out because it ends a step.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits the text into steps of tokens, tracking lines and columns.
std::vector<RawStep> lex(std::string_view text, const std::string& source) {
    std::vector<RawStep> steps;
    RawStep current;
    int line = 1, column = 1;
    std::size_t i = 0;
    // The column counts bytes, so a multi-byte character moves it by more than one.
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
        // Empty steps from blank lines, comment-only lines or ";;" are dropped, so every RawStep
        // has at least one token.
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
                // A quoted string cannot span lines. The error points at the opening quote.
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
            // Text glued to a closing quote, as in "ab"cd, is refused. The error is at the first
            // byte after the quote.
            if (i < text.size() && !isBlank(text[i]) && text[i] != ';' && text[i] != '\n')
                throw ScriptError(source, line, column, "a blank must follow the quoted string");
        } else {
            // A bare word runs up to a blank, ';' or newline. A '#' or '"' inside the word is
            // kept, because only a token that starts with '#' begins a comment.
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
    // Names match case-insensitively against buttonName, so "yes", "YES" and "Yes" all give IDYES.
    static const int buttons[] = {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO};
    for (int b : buttons)
        if (lower(name) == lower(buttonName(b))) return b;
    return std::nullopt;
}

std::optional<int> parseNumber(const std::string& s) {
    // At most nine digits and no sign, so std::stoi never overflows: 999999999 is below 2^31. An
    // empty string, "-5" or "1e3" all give nullopt.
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
    // The size is checked before lexing. A script of exactly kMaxScriptBytes is still accepted.
    if (text.size() > kMaxScriptBytes)
        throw ScriptError(source, 1, 1, "the script is longer than " + std::to_string(kMaxScriptBytes) + " bytes");
    Script script;
    for (const RawStep& raw : lex(text, source)) {
        const auto& tk = raw.tokens;
        Step s{};
        s.line = tk[0].line;
        s.column = tk[0].column;
        // The step's text is the written slice of the source, with quotes and escapes as typed,
        // for use in run-time messages.
        s.text = std::string(text.substr(raw.begin, raw.end - raw.begin));
        const std::string verb = lower(tk[0].text);
        auto fail = [&](const Token& at, const std::string& what) {
            return ScriptError(source, at.line, at.column, what);
        };
        // n counts the arguments after the verb. The error points at the last token present.
        auto need = [&](std::size_t n, const std::string& what) {
            if (tk.size() < n + 1) throw fail(tk.back(), "'" + verb + "' needs " + what);
        };
        // The rest of the step from token k: one quoted string, or the words as written.
        auto rest = [&](std::size_t k) -> std::string {
            if (k + 1 == tk.size()) return tk[k].text;
            if (tk[k].quoted) throw fail(tk[k + 1], "unexpected text after the quoted string");
            // Several words are cut straight from the source, so inner spacing and any quotes
            // inside stay as written. For example, "click Quick   download" gives the target
            // "Quick   download".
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
            // Here the target is just the second token, so a target of several words has to be
            // quoted, while the item or text after it takes the rest.
            s.target = tk[1].text;
            s.argument = rest(2);
        } else if (verb == "key") {
            need(1, "a key");
            s.kind = Step::Kind::Key;
            s.argument = rest(1);
            int vk;
            bool ctrl, shift;
            // parseKey is used only to check the key name. The step keeps the text, and vk, ctrl
            // and shift are dropped.
            if (!parseKey(s.argument, &vk, &ctrl, &shift)) throw fail(tk[1], "no key '" + s.argument + "'");
        } else if (verb == "rightclick") {
            need(2, "a control and an item");
            s.kind = Step::Kind::RightClick;
            s.target = tk[1].text;
            s.argument = rest(2);
        } else if (verb == "choose") {
            need(1, "a menu item");
            s.kind = Step::Kind::Choose;
            s.argument = rest(1);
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
            // "wait exit" needs exactly two tokens with exit unquoted. Writing wait "exit" instead
            // reaches need(2) and fails.
            if (tk.size() == 2 && lower(tk[1].text) == "exit" && !tk[1].quoted) {
                s.kind = Step::Kind::WaitExit;
            } else {
                need(2, "a control and what to wait for");
                s.target = tk[1].text;
                const std::string word = lower(tk[2].text);
                // The "is" and "at" forms need exactly four tokens and an unquoted keyword.
                // Anything else becomes a text wait, so "wait status is done now" waits for the
                // text "is done now".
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
        } else if (verb == "player") {
            need(1, "an action: unplug, plug, plug-recovery, battery low or battery ok");
            s.kind = Step::Kind::Player;
            // Lower-casing lets "Battery Low" match, but the rest keeps spacing as written, so
            // "battery  low" with two spaces is refused.
            s.argument = lower(rest(1));
            if (std::find_if(std::begin(kPlayerActions), std::end(kPlayerActions),
                             [&](const char* a) { return s.argument == a; }) == std::end(kPlayerActions))
                throw fail(tk[1], "'player' takes unplug, plug, plug-recovery, battery low or battery ok");
        } else {
            throw fail(tk[0], "unknown step '" + tk[0].text +
                                  "' (steps: click, select, type, check, uncheck, key, menu, answer, close, sleep, "
                                  "wait, player)");
        }
        script.steps.push_back(std::move(s));
    }
    return script;
}

}  // namespace ui
