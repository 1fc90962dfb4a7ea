// The live view's drawing of windows and message boxes, and `zq71 run` on a
// terminal (a pseudo-terminal) driven by keys.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstring>

#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "tests/platform/ui/sample_program.h"
#include "tests/support/fattools.h"
#include "tools/zq71/ui_terminal.h"

namespace {

// Each line gets its line end, so searches run over the whole screen and failures print it as
// seen.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(TerminalView, DrawsControlsWithTheirStateAndBoxesWithButtonsAndOwner) {
    sample::registerPrograms();
    machine::Machine m;
    ui::Driver user(m);
    user.start("SampleDialog");
    ASSERT_TRUE(user.waitFor([&] { return user.hasWindow(); }));
    // Quick makes each step 100 ms; the wait ends at 50, after two of the four reports.
    user.setCheck("Quick download", true);
    user.click("Start");
    ASSERT_TRUE(user.waitFor([&] { return user.control("bar").pos == 50; }));
    // 80 is the width in columns; the dim check below draws again with the last argument true.
    const auto lines = zq71::drawWindow(user.active(), 80, false);
    const std::string screen = joined(lines);
    EXPECT_EQ(lines[0].rfind("┌─ Sample ", 0), 0u) << screen;
    EXPECT_NE(screen.find("Drive:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[E:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[x] Quick download"), std::string::npos) << screen;
    EXPECT_NE(screen.find("<Start>"), std::string::npos) << screen;
    EXPECT_NE(screen.find("─ Options "), std::string::npos) << "the group box's frame: " << screen;
    const auto bar = screen.find("[█");
    ASSERT_NE(bar, std::string::npos) << screen;
    // The bar's first full cell is followed, further on, by the boundary between full and empty
    // cells.
    EXPECT_NE(screen.find("█░", bar), std::string::npos) << "half full: " << screen;
    for (const auto& l : lines) EXPECT_LE(l.size(), 80u * 3) << "each cell at most one 3-byte character";
    // Start is disabled by the click and holds the focus, so it is both dim and reversed.
    EXPECT_NE(joined(zq71::drawWindow(user.active(), 80, true)).find("\x1b[2m\x1b[7m<Start>"), std::string::npos)
        << "disabled controls are dim (and this one has the focus)";

    // Close only after the worker is done; it opens "Really close?" with Yes and No, and Yes ends
    // the dialog.
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    user.click("Close");
    ASSERT_TRUE(user.box());
    const std::string box = joined(zq71::drawWindow(*user.box(), 80, false));
    EXPECT_NE(box.find("┌─ Sample "), std::string::npos) << box;
    EXPECT_NE(box.find("Really close?"), std::string::npos) << box;
    EXPECT_NE(box.find("[ Yes ]  [ No ]"), std::string::npos) << box;
    EXPECT_NE(box.find("owner: Sample"), std::string::npos) << box;
    user.answer(IDYES);
}

TEST(TerminalView, DisabledTabIsDim) {
    sample::registerPrograms();
    machine::Machine m;
    ui::Driver user(m);
    user.start("SampleSheet");
    // Wait until the sheet has drawn its tabs (the disabled one engraved).
    ASSERT_TRUE(user.waitFor([&] {
        if (!user.hasWindow()) return false;
        const ui::ControlView t = user.control(std::to_string(AFX_IDC_TAB_CONTROL));
        return t.tabs.size() == 2 && t.tabs[1].drawn.size() == 2;
    }));
    const std::string screen = joined(zq71::drawWindow(user.active(), 80, true));
    // Without "both" the Second tab is disabled and dim, while First is not.
    EXPECT_NE(screen.find("\x1b[2m Second "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\x1b[2m First "), std::string::npos) << screen;
}

// A person at a terminal: Down picks F:, Enter presses the default Start,
// Esc later closes the dialog.
TEST(TerminalView, KeysAtATerminalDriveTheProgram) {
    fat::ScopedTempDir dir;
    const std::string lab = dir.file("lab");
    auto init = fat::runTool(ZQ71_SAMPLE_PATH, {"lab", "init", lab, "--size-index", "3"}, {"ZQ71_CLOCK=emulated"});
    ASSERT_EQ(init.status, 0) << init.output;
    int master = -1;
    // forkpty makes the pseudo-terminal the child's controlling terminal and standard streams, so
    // `run` without --do draws live instead of exiting with status 2.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("ZQ71_CLOCK", "emulated", 1);
        execl(ZQ71_SAMPLE_PATH, ZQ71_SAMPLE_PATH, "run", lab.c_str(), "SampleDialog", static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit skips the parent's exit handlers in the child.
        _exit(127);
    }
    std::string seen;
    // Blocking reads until the text shows or the terminal closes; a program
    // that hangs is ended by the test runner's own time limit.
    auto readUntil = [&](const std::string& text) {
        while (seen.find(text) == std::string::npos) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    };
    auto send = [&](const char* keys) {
        ASSERT_EQ(write(master, keys, std::strlen(keys)), ssize_t(std::strlen(keys)));
    };
    // The drive list starts at E:, so "16 MB" marks the first frame; Down selects F: and "32 MB".
    ASSERT_TRUE(readUntil("16 MB")) << seen;
    send("\x1b[B");  // Down
    ASSERT_TRUE(readUntil("32 MB")) << seen;
    send("\r");  // Enter: the default button
    ASSERT_TRUE(readUntil("Complete")) << seen;
    send("\x1b");  // Esc
    int status = 0;
    // Drains output until the cursor-show sequence or the terminal closes, so the child is not
    // left writing to a full terminal while waitpid waits.
    readUntil("\x1b[?25h");
    waitpid(child, &status, 0);
    close(master);
    // Only the last 2000 bytes are printed on failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
}

TEST(TerminalView, ARunEndedByASignalGivesTheTerminalBack) {
    fat::ScopedTempDir dir;
    const std::string lab = dir.file("lab");
    auto init = fat::runTool(ZQ71_SAMPLE_PATH, {"lab", "init", lab, "--size-index", "3"}, {"ZQ71_CLOCK=emulated"});
    ASSERT_EQ(init.status, 0) << init.output;
    int master = -1, terminal = -1;
    // openpty keeps the terminal's descriptor in the parent, so tcgetattr can read its modes
    // before and after the child ends.
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(master);
        // Makes terminal the child's controlling terminal and its standard input, output and
        // error.
        login_tty(terminal);
        setenv("ZQ71_CLOCK", "emulated", 1);
        execl(ZQ71_SAMPLE_PATH, ZQ71_SAMPLE_PATH, "run", lab.c_str(), "SampleDialog", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    while (seen.find("16 MB") == std::string::npos) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(seen.find("16 MB"), std::string::npos) << seen;
    termios t{};
    ASSERT_EQ(tcgetattr(terminal, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw while the view runs";
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(tcgetattr(terminal, &t), 0);
    // Canonical input, echo and signal keys must all be back on, while the process still dies of
    // SIGTERM rather than exiting normally.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG)) << "the terminal is given back";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the signal still ends the run";
    close(master);
    close(terminal);
}

}  // namespace
