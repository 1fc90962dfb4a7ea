// The live view of `zq71 run`: the active window drawn in the terminal with
// box characters, and the keys of the person at it.
#include "tools/zq71/ui_terminal.h"

#include "platform/ui/menus.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/machine/process.h"
#include "platform/ui/winuser.h"

namespace zq71 {

namespace {

// Dialog units per terminal row: a window's height becomes cy / 8 + 3 rows, and a y of 20 lands on
// row 1 + (20 + 4) / 8 = 4, so each y is rounded to the nearest row, below the frame's top row.
constexpr int kDuPerRow = 8;
// Marks where pad() cut a text; drawn as "…".
constexpr char kCut = '\x1f';
// Passed to waitIdle on each pass of runLive's loop, so the machine runs up to this long between
// reads of the keyboard and redraws.
constexpr machine::Millis kPollMs = 40;  // machine time between looks at the keyboard

// SGR attribute prefixes kept in Cell::attr; kPlain resets all of them before a new one is set.
const char* const kDim = "\x1b[2m";
const char* const kReverse = "\x1b[7m";
const char* const kBold = "\x1b[1m";
const char* const kPlain = "\x1b[0m";

// One terminal column. ch is a string because the box and bar characters are multi-byte UTF-8;
// attr is the escape prefix drawn before it.
struct Cell {
    std::string ch = " ";
    std::string attr;
};

// A rows × cols grid of cells that is filled in any order and turned into lines at the end; a
// later put on a cell replaces the earlier one.
class Canvas {
public:
    Canvas(int rows, int cols) : rows_(rows), cols_(cols), cells_(static_cast<std::size_t>(rows * cols)) {}
    void put(int row, int col, const std::string& ch, const std::string& attr = "") {
        // Positions outside the grid are dropped, so callers can draw past the edges without
        // checking.
        if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return;
        Cell& c = cells_[static_cast<std::size_t>(row * cols_ + col)];
        c.ch = ch;
        c.attr = attr;
    }
    // ASCII text; anything else shows as '?', so columns stay aligned. Text
    // longer than `width` ends in "…" (as does kCut), so a cut never passes for
    // the whole text.
    void text(int row, int col, const std::string& s, int width, const std::string& attr = "") {
        const int n = static_cast<int>(s.size());
        for (int i = 0; i < width && i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
            // With s = "abcdef" and width 4, this draws "abc…": the last column turns into the
            // mark only when the text is longer than the width.
            if (c == kCut || (n > width && i == width - 1)) {
                put(row, col + i, "…", attr);
                continue;
            }
            put(row, col + i, std::string(1, c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'), attr);
        }
    }
    // The edges are drawn first and the corners over them. The title starts two columns in and is
    // held to right - left - 3 columns, so it never reaches the right corner.
    void frame(int top, int left, int bottom, int right, const std::string& title, const std::string& attr = "") {
        for (int c = left + 1; c < right; ++c) {
            put(top, c, "─", attr);
            put(bottom, c, "─", attr);
        }
        for (int r = top + 1; r < bottom; ++r) {
            put(r, left, "│", attr);
            put(r, right, "│", attr);
        }
        put(top, left, "┌", attr);
        put(top, right, "┐", attr);
        put(bottom, left, "└", attr);
        put(bottom, right, "┘", attr);
        if (!title.empty()) text(top, left + 2, " " + title + " ", right - left - 3, attr);
    }
    // With color, an escape is emitted only where the attribute changes, so a run of cells with
    // the same attribute costs one. A line that ends inside an attribute is closed with kPlain so
    // the next line starts plain.
    std::vector<std::string> lines(bool color) const {
        std::vector<std::string> out;
        for (int r = 0; r < rows_; ++r) {
            std::string line;
            std::string current;
            for (int c = 0; c < cols_; ++c) {
                const Cell& cell = cells_[static_cast<std::size_t>(r * cols_ + c)];
                if (color && cell.attr != current) {
                    line += kPlain + cell.attr;
                    current = cell.attr;
                }
                line += cell.ch;
            }
            if (color && !current.empty()) line += kPlain;
            out.push_back(line);
        }
        return out;
    }
    int cols() const { return cols_; }

private:
    int rows_, cols_;
    std::vector<Cell> cells_;
};

// Cuts s to width and marks its last kept character with kCut, which Canvas::text later draws as
// "…"; then pads with spaces. pad("abcdef", 4) gives "abc" + kCut, and pad("ab", 4) gives "ab  ".
// A negative width gives "".
std::string pad(std::string s, int width) {
    if (static_cast<int>(s.size()) > width) {
        s.resize(static_cast<std::size_t>(std::max(width, 0)));
        if (!s.empty()) s.back() = kCut;
    }
    return s + std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(s.size()))), ' ');
}

// Breaks at each newline and hard at width characters, never at word boundaries. wrap("abcde", 2)
// gives "ab", "cd", "e". Empty text gives one empty line, and text whose length is a multiple of
// width ends in an empty line.
std::vector<std::string> wrap(const std::string& text, int width) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            out.push_back(line);
            line.clear();
            continue;
        }
        line += text[i];
        if (static_cast<int>(line.size()) >= width) {
            out.push_back(line);
            line.clear();
        }
    }
    return out;
}

std::vector<std::string> drawBox(const ui::WindowView& v, int columns, bool color) {
    std::string buttons;
    for (int b : v.buttons) buttons += std::string(buttons.empty() ? "" : "  ") + "[ " + ui::buttonName(b) + " ]";
    int width = static_cast<int>(std::max(v.caption.size() + 6, buttons.size() + 4));
    // A huge width splits only at newlines, so this finds the longest line as written.
    for (const auto& l : wrap(v.text, 1 << 20)) width = std::max(width, static_cast<int>(l.size()) + 4);
    // Capped by the terminal, but never below 20 columns, even on a narrower terminal.
    width = std::min(width, std::max(columns - 2, 20));
    const auto lines = wrap(v.text, width - 4);
    const int rows = static_cast<int>(lines.size()) + 6;
    Canvas c(rows, width + 1);
    c.frame(0, 0, rows - 1, width, v.caption, kBold);
    for (std::size_t i = 0; i < lines.size(); ++i) c.text(static_cast<int>(i) + 2, 2, lines[i], width - 3);
    // Centred on the box, but never to the left of column 2.
    c.text(rows - 3, std::max(2, (width - static_cast<int>(buttons.size())) / 2), buttons, width - 3, kBold);
    if (!v.owner.empty()) c.text(rows - 1, 2, " owner: " + v.owner + " ", width - 3, kDim);
    return c.lines(color);
}

}  // namespace

// Scales a dialog to the terminal: xs dialog units per column, at least 3, chosen so cx fits the
// usable columns. With cx = 300 and 80 columns: usable 77, xs = max(3, 376 / 77) = 4, width 300 /
// 4 + 2 = 77. Group boxes and tabs are drawn first, then the other controls, then any open context
// menu below the window.
std::vector<std::string> drawWindow(const ui::WindowView& v, int columns, bool color) {
    if (v.role == ui::WindowRole::MessageBox) return drawBox(v, columns, color);
    const int usable = std::max(columns - 3, 20);
    const int xs = std::max(3, (v.cx + usable - 1) / usable);  // dialog units per column
    const int width = v.cx / xs + 2;
    const int height = v.cy / kDuPerRow + 3;
    Canvas c(height, width + 1);
    c.frame(0, 0, height - 1, width, v.caption + (v.waitCursor ? "  (busy)" : ""), kBold);
    // Both add 1 for the window's own frame; col truncates, row rounds to the nearest row.
    auto col = [&](int du) { return 1 + du / xs; };
    auto row = [&](int du) { return 1 + (du + kDuPerRow / 2) / kDuPerRow; };
    // Frames first, so that what they hold draws over them.
    for (const auto& k : v.controls) {
        // The first pass draws only the containers.
        if (!k.visible || (k.kind != ui::ControlKind::GroupBox && k.kind != ui::ControlKind::Tab)) continue;
        const int top = row(k.y), left = col(k.x);
        // A frame is kept at least two rows tall and three columns wide, so a small group box
        // still draws as a box.
        const int bottom = std::max(top + 1, row(k.y + k.cy) - 1), right = std::max(left + 2, col(k.x + k.cx) - 1);
        if (k.kind == ui::ControlKind::GroupBox) {
            c.frame(top, left, bottom, right, k.text, k.enabled ? "" : kDim);
            continue;
        }
        // A tab control's box starts one row lower, because its top row holds the tab labels, each
        // followed by "│".
        c.frame(top + 1, left, bottom, right, "", k.enabled ? "" : kDim);
        int x = left + 1;
        for (std::size_t i = 0; i < k.tabs.size(); ++i) {
            const auto& t = k.tabs[i];
            // A tab its owner draws in grey looks disabled.
            bool grey = !k.enabled;
            for (const auto& d : t.drawn)
                if (d.color == GetSysColor(COLOR_GRAYTEXT)) grey = true;
            std::string attr = grey ? kDim : "";
            // The selected tab is drawn reversed while the control has focus, and bold otherwise.
            if (static_cast<int>(i) == k.selection) attr += k.focused ? kReverse : kBold;
            const std::string label = " " + t.text + " ";
            c.text(top, x, label, right - x, attr);
            x += static_cast<int>(label.size());
            c.put(top, x++, "│");
        }
    }
    // A one-line control sits on the row of its middle, so a label and the
    // taller edit box or list beside it share a row.
    auto middleRow = [&](const ui::ControlView& k) {
        // A label at y 10, cy 8 and an edit at y 8, cy 14 both land on row 2: 1 + 14 / 8 and 1 +
        // 15 / 8. Controls of 16 dialog units or more start at their top row instead.
        return k.cy < 2 * kDuPerRow ? 1 + (k.y + k.cy / 2) / kDuPerRow : row(k.y);
    };
    for (const auto& k : v.controls) {
        if (!k.visible || k.kind == ui::ControlKind::GroupBox || k.kind == ui::ControlKind::Tab) continue;
        const int r = middleRow(k), x = col(k.x);
        // At least 3 columns, so the bracketed faces below always have room for their brackets.
        const int w = std::max(3, k.cx / xs);
        std::string attr = k.enabled ? "" : kDim;
        if (k.focused) attr += kReverse;
        switch (k.kind) {
            case ui::ControlKind::Label: c.text(r, x, k.text, w, attr); break;
            case ui::ControlKind::Edit:
                // A read-only edit shows spaces where a writable one shows brackets; pad cuts long
                // text with the "…" mark.
                c.text(r, x, k.readOnly ? " " + pad(k.text, w - 2) + " " : "[" + pad(k.text, w - 2) + "]", w, attr);
                break;
            // The "v]" end stands for the drop-down button and takes one more column than an
            // edit's bracket.
            case ui::ControlKind::ComboBox: c.text(r, x, "[" + pad(k.text, w - 3) + "v]", w, attr); break;
            case ui::ControlKind::Button: {
                // The default button shows <text>, the others [text]; the face is centred within
                // w.
                const std::string face = k.isDefault ? "<" + k.text + ">" : "[" + k.text + "]";
                c.text(r, x + std::max(0, (w - static_cast<int>(face.size())) / 2), face, w, attr);
                break;
            }
            case ui::ControlKind::CheckBox:
                c.text(r, x, std::string(k.check ? "[x] " : "[ ] ") + k.text, w, attr);
                break;
            case ui::ControlKind::Progress: {
                const int inner = w - 2;
                const int span = std::max(1, k.upper - k.lower);
                // span is at least 1, so a range with upper equal to lower does not divide by
                // zero. Range 0–100, pos 50 and w 12 give inner 10 and 50 * 10 / 100 = 5 filled
                // cells.
                const int filled = std::clamp((k.pos - k.lower) * inner / span, 0, inner);
                c.put(r, x, "[", attr);
                for (int i = 0; i < inner; ++i) c.put(r, x + 1 + i, i < filled ? "█" : "░", attr);
                c.put(r, x + w - 1, "]", attr);
                break;
            }
            default: break;
        }
    }
    auto out = c.lines(color);
    // An open context menu, below the window: its items with their command ids.
    if (!v.popupMenu.empty()) {
        int mw = 12;
        for (const auto& m : v.popupMenu)
            mw = std::max(mw, static_cast<int>(ui::menus::withoutAccelerators(m.text).size()) + 10);
        mw = std::min(mw, std::max(columns - 2, 20));
        const int rows = static_cast<int>(v.popupMenu.size()) + 2;
        Canvas menu(rows, mw + 1);
        menu.frame(0, 0, rows - 1, mw, "menu", kBold);
        for (std::size_t i = 0; i < v.popupMenu.size(); ++i) {
            const auto& m = v.popupMenu[i];
            const int r = static_cast<int>(i) + 1;
            if (m.separator) {
                for (int x = 1; x < mw; ++x) menu.put(r, x, "─", kDim);
                continue;
            }
            const std::string id = std::to_string(m.id);
            const std::string label =
                pad(" " + ui::menus::withoutAccelerators(m.text), mw - 2 - static_cast<int>(id.size())) + id + " ";
            menu.text(r, 1, label, mw - 1, static_cast<int>(i) == v.popupHighlight ? kReverse : "");
        }
        for (auto& line : menu.lines(color)) out.push_back(std::move(line));
    }
    return out;
}

namespace {

// The terminal's settings before the run, for whatever ends it: the view's
// own end, exit(), or a signal (a kill, a hang-up, an abort, a crash).
termios gSavedTerminal{};
// It is set only when raw mode took effect and cleared on the first restore. It is a sig_atomic_t
// because the signal handler reads it.
volatile std::sig_atomic_t gTerminalRaw = 0;
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Parallel to kEndingSignals: entry i holds the action signal i had before the run.
struct sigaction gPreviousActions[std::size(kEndingSignals)];

// Async-signal-safe: only tcsetattr and write.
void restoreTerminal() {
    // The destructor, the atexit hook and a signal can each call this; only the first call after
    // raw mode was set does anything.
    if (!gTerminalRaw) return;
    gTerminalRaw = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    // Attributes off, the cursor back, and the screen the person had before the run.
    static const char kShowCursor[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    // sizeof - 1 leaves out the string's terminating NUL.
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
}

// sa_flags is 0, so this signal stays blocked while the handler runs. The raise stays pending
// until the handler returns and then meets the restored earlier action.
extern "C" void restoreTerminalAndResignal(int sig) {
    restoreTerminal();
    // The signal goes on to what handled it before (the default: the process ends).
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        if (kEndingSignals[i] == sig) ::sigaction(sig, &gPreviousActions[i], nullptr);
    ::raise(sig);
}

// The terminal in raw mode for as long as the object lives.
class RawTerminal {
public:
    // If stdin is not a terminal, tcgetattr fails and nothing is changed, with no handlers
    // installed. The handlers go in before raw mode, so a signal arriving after the switch still
    // restores. atexit is registered once per process through the static.
    RawTerminal() {
        if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
        static const bool exitHook = std::atexit(restoreTerminal) == 0;
        (void)exitHook;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndResignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &action, &gPreviousActions[i]);
        termios raw = gSavedTerminal;
        // With ICANON off, bytes arrive without Enter; with ECHO off, they are not shown. With
        // ISIG off, Ctrl+C comes in as byte 0x03 for runLive to handle instead of raising SIGINT.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
        // VMIN and VTIME of 0 make read return at once with whatever is there.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        gTerminalRaw = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        handlers_ = true;
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);  // a screen of its own, given back at the end
    }
    ~RawTerminal() {
        // restoreTerminal writes with write(), around stdio, so buffered output is flushed first
        // or it would land after the screen is switched back.
        std::fflush(stdout);
        if (gTerminalRaw) {
            restoreTerminal();
        } else {
            // When raw mode never took, the same reset sequence goes out through stdio.
            std::fputs("\x1b[0m\x1b[?25h\x1b[?1049l", stdout);
            std::fflush(stdout);
        }
        if (handlers_)
            for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
                ::sigaction(kEndingSignals[i], &gPreviousActions[i], nullptr);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    bool handlers_ = false;
};

int terminalColumns() {
    winsize ws{};
    // When stdout is not a terminal, or reports 20 columns or fewer, 80 is used.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

// Polls with a zero timeout and reads until nothing is pending, so it never blocks; with no input
// it returns "".
std::string readKeys() {
    std::string in;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char buf[64];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

struct KeyMap {
    const char* sequence;
    const char* key;
};
// The person's hand on the player: function keys, each a "player" action of a script.
const KeyMap kPlayerKeys[] = {{"\x1b[15~", "unplug"},
                              {"\x1b[17~", "plug"},
                              {"\x1b[18~", "plug-recovery"},
                              {"\x1b[19~", "battery low"},
                              {"\x1b[20~", "battery ok"}};
const char* const kHelpLine =
    "Tab/arrows move, Enter/Space press, Esc closes, Ctrl+C ends the run\n"
    "Player: F5 unplug, F6 plug, F7 plug with PLAY held, F8/F9 battery low/ok";

// Entries are tried in order and the first one that is a prefix of the input wins.
const KeyMap kKeys[] = {{"\x1b[6;5~", "Ctrl+PageDown"},
                        {"\x1b[5;5~", "Ctrl+PageUp"},
                        {"\x1b[Z", "Shift+Tab"},
                        {"\x1b[A", "Up"},
                        {"\x1b[B", "Down"},
                        {"\x1b[C", "Right"},
                        {"\x1b[D", "Left"},
                        {"\x1bOA", "Up"},
                        {"\x1bOB", "Down"},
                        {"\x1bOC", "Right"},
                        {"\x1bOD", "Left"},
                        {"\t", "Tab"},
                        {"\r", "Enter"},
                        {"\n", "Enter"},
                        {"\x7f", "Backspace"},
                        {"\x08", "Backspace"}};

// Returns the button id for a key, or 0 when no button fits. Enter picks the default button: (type
// & MB_DEFMASK) >> 8 turns MB_DEFBUTTON3 into index 2, and an index past the list falls back to
// the first button. Esc prefers Cancel, then No, then a lone button. Any other key matches the
// first letter of a button's name, ignoring case.
int boxButtonFor(const ui::WindowView& box, const std::string& key, char letter) {
    const auto& b = box.buttons;
    if (key == "Enter") {
        const std::size_t def = (box.type & MB_DEFMASK) >> 8;
        return b[def < b.size() ? def : 0];
    }
    if (key == "Esc") {
        for (int want : {IDCANCEL, IDNO})
            if (std::find(b.begin(), b.end(), want) != b.end()) return want;
        return b.size() == 1 ? b[0] : 0;
    }
    for (int x : b)
        if (letter && std::tolower(static_cast<unsigned char>(ui::buttonName(x)[0])) ==
                          std::tolower(static_cast<unsigned char>(letter)))
            return x;
    return 0;
}

}  // namespace

// Starts the extra commands and then the main one, and only afterwards puts the terminal into raw
// mode. Until the main process finishes, each pass redraws when something has drawn, dispatches
// the keys read, then lets the machine run for kPollMs. The result is the main process's exit
// code, or ok false with an error when Ctrl+C ends the run.
ui::RunOutcome runLive(ui::Driver& user, const ui::RunSpec& plan) {
    ui::RunOutcome out;
    std::atomic<bool> dirty{true};
    // The listener captures the local dirty, so it is removed before each return.
    user.desktop().setFrameListener([&dirty](const std::string&) { dirty = true; });
    for (const auto& cmd : plan.also) user.start(cmd);
    auto main = user.start(plan.commandLine);
    RawTerminal raw;
    std::string status = kHelpLine;
    auto ended = [&] {
        // finished is read under the machine's kernel lock.
        std::unique_lock lk(user.machine().clock().kernelLock());
        return main->done->finished;
    };
    while (!ended()) {
        if (dirty.exchange(false)) {
            // Cursor home and screen cleared before each full redraw.
            std::string screen = "\x1b[H\x1b[2J";
            if (user.hasWindow()) {
                for (const auto& l : drawWindow(user.active(), terminalColumns(), true)) screen += l + "\n";
            } else {
                screen += "(no window)\n";
            }
            // The status lines, each cut to the terminal's width with a sign.
            std::size_t from = 0;
            while (from <= status.size()) {
                const std::size_t to = std::min(status.find('\n', from), status.size());
                std::string line = status.substr(from, to - from);
                const std::size_t columns = static_cast<std::size_t>(terminalColumns());
                // columns - 1 characters plus "…" fill the width exactly.
                if (line.size() > columns) line = line.substr(0, columns - 1) + "…";
                // No newline after the last line: the screen must not scroll its top row away.
                screen += std::string(kDim) + line + kPlain + (to < status.size() ? "\n" : "");
                from = to + 1;
            }
            std::fputs(screen.c_str(), stdout);
            std::fflush(stdout);
        }
        std::string in = readKeys();
        while (!in.empty()) {
            std::string key;
            // A byte that matches nothing is consumed alone.
            std::size_t used = 1;
            bool handled = false;
            for (const KeyMap& k : kPlayerKeys) {
                // rfind(…, 0) == 0 tests for a prefix. Player keys are checked first and go to
                // plan.player: an empty answer means the action was done, and anything else is the
                // reason shown in the status.
                if (in.rfind(k.sequence, 0) != 0) continue;
                in.erase(0, std::string(k.sequence).size());
                const std::string why = plan.player ? plan.player(k.key) : "no player is attached to this run";
                status = why.empty() ? std::string("player: ") + k.key : "player: " + why;
                dirty = true;
                handled = true;
                break;
            }
            if (handled) continue;
            for (const KeyMap& k : kKeys) {
                if (in.rfind(k.sequence, 0) == 0) {
                    key = k.key;
                    used = std::string(k.sequence).size();
                    break;
                }
            }
            // The first byte is kept before the erase for the Ctrl+C, letter and typing checks.
            const char c = in[0];
            if (key.empty() && c == '\x1b') {
                key = "Esc";
                // An escape sequence this view does not know goes whole.
                if (in.size() > 1 && (in[1] == '[' || in[1] == 'O')) {
                    used = 2;
                    while (used < in.size() && !std::isalpha(static_cast<unsigned char>(in[used - 1]))) ++used;
                    key.clear();
                }
            }
            in.erase(0, used);
            // Ctrl+C reaches this point as a byte because ISIG is off.
            if (c == '\x03') {
                out.ok = false;
                out.error = "the run was ended at the terminal";
                user.desktop().setFrameListener(nullptr);
                return out;
            }
            try {
                if (auto box = user.box()) {
                    // The letter is passed only for bytes with no key name, so Enter and Esc go by
                    // their names.
                    if (const int b = boxButtonFor(*box, key, key.empty() ? c : 0)) user.answer(b);
                    continue;
                }
                if (!user.hasWindow()) continue;
                const ui::WindowView v = user.active();
                const ui::ControlView* focus = nullptr;
                for (const auto& k : v.controls)
                    if (k.focused) focus = &k;
                const bool typing = focus && focus->kind == ui::ControlKind::Edit && !focus->readOnly;
                // Printable bytes are typed only into a focused writable edit box; otherwise a
                // space presses Space, and other unnamed bytes are dropped.
                if (key.empty() && typing && c >= 0x20 && c < 0x7F) {
                    user.desktop().character(focus->hwnd, c);
                } else if (key.empty() && c == ' ') {
                    user.key("Space");
                } else if (!key.empty()) {
                    user.key(key);
                }
                status = kHelpLine;
            } catch (const ui::DriverError& e) {
                // A driver error is shown on the status line, and the run goes on.
                status = e.what();
            }
            dirty = true;
        }
        // Passes machine time, up to kPollMs, before the next look at the keyboard.
        user.waitIdle(kPollMs);
    }
    user.desktop().setFrameListener(nullptr);
    out.exitCode = main->done->exitCode;
    return out;
}

}  // namespace zq71
