// The dialog framework with a sample program: controls, timers, workers,
// message boxes and their owners, windows by title, sheets with owner-drawn
// tabs, the transcript, and the clock's view of a stuck message loop.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "platform/win32/processes.h"
#include "tests/platform/ui/sample_program.h"

namespace {

// Each test builds a fresh machine, registers the sample programs and waits for the dialog to
// appear; the driver is declared after the machine because it is built from it.
class SampleDialog : public ::testing::Test {
protected:
    void SetUp() override {
        sample::registerPrograms();
        process = user.start("SampleDialog");
        ASSERT_TRUE(user.waitFor([&] { return user.hasWindow(); }));
    }
    machine::Machine m;
    ui::Driver user{m};
    std::shared_ptr<machine::Process> process;
};

// Choosing F: updates the read-only capacity to 32 MB, and Start stays disabled until the worker's
// last report.
TEST_F(SampleDialog, WorkerReportsThroughTheQueueAndTheCloseQuestionIsOwnedByTheDialog) {
    EXPECT_EQ(user.active().caption, "Sample");
    EXPECT_EQ(user.control("Capacity:").text, "16 MB") << "a label names the control after it";
    user.select("1004", "F:");
    EXPECT_EQ(user.control("1000").text, "32 MB");
    user.click("Start");
    EXPECT_FALSE(user.control("Start").enabled);
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    EXPECT_EQ(user.control("bar").pos, 100);
    EXPECT_TRUE(user.control("Start").enabled);
    EXPECT_EQ(m.clock().now(), 1000) << "four steps of 250 ms, on the emulated clock";
    user.click("Close");
    ASSERT_TRUE(user.box());
    EXPECT_EQ(user.box()->text, "Really close?");
    EXPECT_EQ(user.box()->owner, "Sample");
    EXPECT_EQ(user.box()->buttons, (std::vector<int>{IDYES, IDNO}));
    user.answer(IDNO);
    EXPECT_EQ(user.active().caption, "Sample") << "No keeps the dialog";
    user.click("Close");
    user.answer(IDYES);
    ASSERT_TRUE(user.waitExit(*process));
    EXPECT_FALSE(user.hasWindow());
}

// Ticks arrive every 100 ms of emulated time: 1050 ms gives 10, and 500 more with the question up
// gives 15.
TEST_F(SampleDialog, TimerTicksOnTheEmulatedClockAndKeepsTickingUnderAMessageBox) {
    user.waitIdle(1050);
    EXPECT_EQ(user.control("ticks").text, "10");
    user.click("Close");  // the question's own loop still delivers the dialog's timer
    user.waitIdle(500);
    ASSERT_TRUE(user.box());
    // The box is now the active window, so the dialog is reached through its view, found by title.
    const auto dialog = user.desktop().view(FindWindowA(nullptr, "Sample"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->control(sample::kTicks)->text, "15");
    user.answer(IDNO);
}

TEST_F(SampleDialog, ControlsRefuseWhatAPersonCannotDo) {
    // Typing past the limit keeps only the first 11 characters.
    user.type("Volume label:", "A LONG LABEL TEXT");
    EXPECT_EQ(user.control("1006").text, "A LONG LABE") << "the edit's limit of 11 characters";
    // The driver throws for what a person could not do: typing into a read-only edit, choosing an
    // absent entry, or clicking a control that does not exist.
    EXPECT_THROW(user.type("1000", "x"), ui::DriverError) << "read-only";
    EXPECT_THROW(user.select("1004", "Z:"), ui::DriverError);
    EXPECT_THROW(user.click("Nothing"), ui::DriverError);
    user.setCheck("Quick download", true);
    EXPECT_EQ(user.control("1008").check, BST_CHECKED);
    user.click("Start");
    EXPECT_THROW(user.click("Start"), ui::DriverError) << "disabled while the worker runs";
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    EXPECT_EQ(m.clock().now(), 400) << "the quick box shortens each step to 100 ms";
}

TEST_F(SampleDialog, KeyboardMovesFocusAndPressesButtons) {
    // Tab order: list, capacity (read-only), label, check box, Hang, Start, Close.
    EXPECT_TRUE(user.control("1004").focused);
    // Down moves the selection from E: to F:, which updates the capacity as well.
    user.key("Down");
    EXPECT_EQ(user.control("1000").text, "32 MB") << "arrows change the list's selection";
    // Three tabs pass the capacity edit and the label to reach the check box, which shows that
    // read-only edits stay in the tab order.
    user.key("Tab");
    user.key("Tab");
    user.key("Tab");
    EXPECT_TRUE(user.control("Quick download").focused);
    user.key("Space");
    EXPECT_EQ(user.control("Quick download").check, BST_CHECKED);
    user.key("Shift+Tab");
    EXPECT_TRUE(user.control("1006").focused);
    user.key("Enter");  // the default button
    EXPECT_FALSE(user.control("Start").enabled);
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    user.key("Esc");
    ASSERT_TRUE(user.waitExit(*process)) << "Esc cancels the dialog without the close question";
}

TEST_F(SampleDialog, SystemMenuItemRunsTheProgramsCommand) {
    // The menu holds a separator and then the program's item; choosing that item shows a box
    // captioned with the item's text.
    const auto menu = user.active().systemMenu;
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_TRUE(menu[0].separator);
    EXPECT_EQ(menu[1].text, "About Sample");
    user.systemMenu("About Sample");
    ASSERT_TRUE(user.box());
    EXPECT_EQ(user.box()->caption, "About Sample");
    user.answer(IDOK);
}

TEST_F(SampleDialog, BoxFromAWorkerThreadIsOwnedByTheDialogAndHoldsTheWorker) {
    // The label FAIL makes the worker raise a warning box and wait for its answer.
    user.type("1006", "FAIL");
    user.click("Start");
    ASSERT_TRUE(user.waitBox());
    EXPECT_EQ(user.box()->text, "The media is busy");
    EXPECT_EQ(user.box()->owner, "Sample");
    // 5000 ms of idle time pass with the box up, yet the phase stays Working, because the worker
    // does not go on until the box is answered.
    user.waitIdle(5000);
    const auto dialog = user.desktop().view(FindWindowA(nullptr, "Sample"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->control(sample::kPhase)->text, "Working");
    EXPECT_FALSE(dialog->control(sample::kStart)->enabled) << "the worker waits for the answer";
    EXPECT_EQ(user.active().role, ui::WindowRole::MessageBox);
    user.answer(IDOK);
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    // The desktop records each box with its answer and type, and this was the only one shown.
    const auto boxes = user.desktop().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].answer, IDOK);
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONWARNING);
}

// A second program finds the first by its title, brings its active pop-up to
// the front and hands it a drive through SendMessage across processes.
TEST_F(SampleDialog, WindowsByTitleAndTheHandOverOfAnotherProcess) {
    // Lookup by title ignores case but needs the whole title.
    HWND dlg = FindWindowA(nullptr, "sample");
    ASSERT_NE(dlg, nullptr) << "titles compare without case";
    EXPECT_EQ(FindWindowA(nullptr, "Sampl"), nullptr);
    // With no pop-up open, the dialog is its own last active pop-up.
    EXPECT_EQ(GetLastActivePopup(dlg), dlg);
    ShowWindow(dlg, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(dlg));

    // The hand-over restores the minimized dialog and selects F:, which changes the capacity just
    // as a user's choice would.
    auto other = user.start("SampleHandOver F:");
    ASSERT_TRUE(user.waitExit(*other));
    EXPECT_FALSE(IsIconic(dlg)) << "restored by the other program";
    EXPECT_EQ(user.control("1004").text, "F:");
    EXPECT_EQ(user.control("1000").text, "32 MB");

    // With the close question up, the last active pop-up is the question.
    user.click("Close");
    ASSERT_TRUE(user.box());
    HWND box = GetLastActivePopup(dlg);
    EXPECT_NE(box, dlg);
    EXPECT_EQ(box, user.box()->hwnd);
    // The second hand-over brings the question, not the dialog, to the foreground, and its drive
    // change shows once the box is gone.
    other = user.start("SampleHandOver E:");
    ASSERT_TRUE(user.waitExit(*other));
    EXPECT_EQ(GetForegroundWindow(), box);
    user.answer(IDNO);
    EXPECT_EQ(user.control("1004").text, "E:") << "handed over while the question was up";
}

TEST_F(SampleDialog, TranscriptShowsEveryChangeOfTheActiveWindow) {
    user.click("Start");
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    user.click("Close");
    user.answer(IDYES);
    ASSERT_TRUE(user.waitExit(*process));
    const auto frames = user.desktop().frames();
    std::vector<int> bars;
    // Each frame is a text snapshot; the bar's position starts right after the 11 characters of "
    // 1011 bar ", and std::stoi stops at the first non-digit.
    for (const auto& f : frames) {
        const auto at = f.find("  1011 bar ");
        if (at == std::string::npos) continue;
        const int pos = std::stoi(f.substr(at + 11));
        // Frames repeat the bar's position while other controls change, so only changes are kept:
        // 0, 25, 50, 75 and 100 over four steps.
        if (bars.empty() || bars.back() != pos) bars.push_back(pos);
    }
    EXPECT_EQ(bars, (std::vector<int>{0, 25, 50, 75, 100}));
    const std::string all = user.desktop().transcript();
    // On failure, the start of the transcript is printed for context.
    EXPECT_NE(all.find("== dialog \"Sample\" [SampleDialog]\n"), std::string::npos) << all.substr(0, 400);
    EXPECT_NE(all.find("  system menu: --- \"About Sample\"=16\n"), std::string::npos);
    EXPECT_NE(all.find("  1004 list \"E:\" of {\"E:\", \"F:\"} focus\n"), std::string::npos);
    EXPECT_NE(all.find("  1000 edit readonly \"16 MB\"\n"), std::string::npos);
    EXPECT_NE(all.find("  1020 edit readonly \"\" hidden\n"), std::string::npos);
    EXPECT_NE(all.find("  1012 button \"Start\" disabled default focus\n"), std::string::npos);
    EXPECT_NE(all.find("  1013 edit readonly \"Working\"\n"), std::string::npos);
    EXPECT_NE(all.find("== message box \"Sample\" question, owner \"Sample\" [SampleDialog]\n  \"Really close?\"\n  "
                       "buttons Yes No\n"),
              std::string::npos);
    // After the process exits, the last frame records that no window is left.
    EXPECT_EQ(frames.back(), "(no window)\n");
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i], frames[i - 1]) << "a frame per change";
}

// The user-interface thread blocks for good while the test waits for the
// program without a time-out: the clock names the threads instead of hanging.
TEST(UiDeadlock, StuckMessageLoopIsReportedAsADeadlock) {
    // The threadsafe style runs the death statement in a fresh run of the test binary, which is
    // why the block registers its programs and builds its own machine.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement dies only if the emulated clock reports the deadlock; the pattern spans lines
    // with (.|\n)* and expects the stuck program to be named with its process.
    EXPECT_DEATH(
        {
            sample::registerPrograms();
            machine::Machine m;
            ui::Driver user(m);
            auto p = user.start("SampleDialog");
            user.waitFor([&] { return user.hasWindow(); });
            user.click("Hang");
            PROCESS_INFORMATION info{};
            char cmd[] = "SampleDialog";
            CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info);
            WaitForSingleObject(info.hProcess, INFINITE);
        },
        "deadlock(.|\n)*SampleDialog \\(process");
}

// Programs are found by executable name: a quoted path, an upper-case extension and a trailing
// argument still start SampleHandOver, while an unregistered name fails with ERROR_FILE_NOT_FOUND.
TEST(UiProcesses, CreateProcessStartsRegisteredProgramsByExecutableName) {
    sample::registerPrograms();
    machine::Machine m;
    ui::Driver user(m);
    PROCESS_INFORMATION info{};
    char unknown[] = "NoSuchProgram.exe";
    EXPECT_FALSE(CreateProcessA(nullptr, unknown, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Nothing to hand over to: the program says so without an owner, and ends.
    char cmd[] = "\"C:\\Program Files\\Sample\\SampleHandOver.EXE\" F:";
    ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
    ASSERT_TRUE(user.waitBox());
    EXPECT_EQ(user.box()->text, "No sample is running");
    EXPECT_EQ(user.box()->ownerHwnd, nullptr);
    EXPECT_EQ(user.box()->caption, "SampleHandOver") << "the application's name";
    user.answer(IDOK);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 1000), WAIT_OBJECT_0);
    // code starts at 1 so that a call which leaves it unwritten cannot pass as exit code 0.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // user.start throws for an unregistered name rather than returning a process.
    EXPECT_THROW(user.start("Nope"), ui::DriverError);
}

// ---------------------------------------------------------------------------

class SampleSheet : public ::testing::Test {
protected:
    // A helper rather than SetUp because each test passes its own command line; an ASSERT here
    // ends only this helper, not the calling test.
    void start(const char* cmd) {
        sample::registerPrograms();
        process = user.start(cmd);
        ASSERT_TRUE(user.waitFor([&] { return user.hasWindow(); }));
    }
    machine::Machine m;
    ui::Driver user{m};
    std::shared_ptr<machine::Process> process;
};

TEST_F(SampleSheet, DisabledTabIsDrawnEngravedAndRefusesClicksAndArrows) {
    start("SampleSheet");
    // The sheet's window exists before its initialisation has subclassed and
    // drawn the tab control and added the tooltip: wait for that to settle.
    ASSERT_TRUE(user.waitFor([&] {
        // The tab control is found by its id written as text; the first tab is drawn once and the
        // disabled second tab twice, and the tooltip comes last.
        const ui::ControlView t = user.control(std::to_string(AFX_IDC_TAB_CONTROL));
        return t.tabs.size() == 2 && t.tabs[0].drawn.size() == 1 && t.tabs[1].drawn.size() == 2 &&
               user.active().tools.size() == 1;
    }));
    const ui::WindowView v = user.active();
    EXPECT_EQ(v.role, ui::WindowRole::Sheet);
    EXPECT_EQ(v.caption, "Sample Sheet");
    EXPECT_EQ(v.page, "First");
    const ui::ControlView tabs = user.control(std::to_string(AFX_IDC_TAB_CONTROL));
    ASSERT_EQ(tabs.tabs.size(), 2u);
    ASSERT_EQ(tabs.tabs[0].drawn.size(), 1u);
    EXPECT_EQ(tabs.tabs[0].drawn[0].color, GetSysColor(COLOR_BTNTEXT));
    ASSERT_EQ(tabs.tabs[1].drawn.size(), 2u);
    // An engraved tab is drawn first in the highlight colour one pixel right and down, then in
    // gray text on top.
    EXPECT_EQ(tabs.tabs[1].drawn[0].color, GetSysColor(COLOR_3DHILIGHT));
    EXPECT_EQ(tabs.tabs[1].drawn[1].color, GetSysColor(COLOR_GRAYTEXT));
    EXPECT_EQ(tabs.tabs[1].drawn[0].rect.left - tabs.tabs[1].drawn[1].rect.left, 1);
    EXPECT_EQ(tabs.tabs[1].drawn[0].rect.top - tabs.tabs[1].drawn[1].rect.top, 1);
    EXPECT_NE(user.desktop().transcript().find("\"Second\" {3dhilight +1+4, graytext +0+3}"), std::string::npos);
    ASSERT_EQ(v.tools.size(), 1u);
    EXPECT_EQ(v.tools[0].text, "Second page tip");
    // The tooltip covers the disabled second tab and starts at its left edge.
    EXPECT_EQ(v.tools[0].rect.left, tabs.tabs[1].rect.left);

    user.click("Second");
    EXPECT_EQ(user.active().page, "First") << "a click on the disabled tab is refused";
    user.key("Right");
    EXPECT_EQ(user.active().page, "First") << "no enabled tab to the right";
    EXPECT_TRUE(user.control("Page one").visible);
    EXPECT_THROW(user.control("Press"), ui::DriverError) << "the other page's controls are not shown";
}

TEST_F(SampleSheet, TabsSwitchPagesByClickArrowsAndCtrlTabWithWrapping) {
    // With the argument both, the second tab is enabled and can be chosen.
    start("SampleSheet both");
    user.click("Second");
    EXPECT_EQ(user.active().page, "Second");
    EXPECT_TRUE(user.control("Press").visible);
    // The arrows stop at the ends, while Ctrl+Tab and Ctrl+Shift+Tab wrap around; Ctrl+PageUp
    // steps back one page.
    user.key("Left");
    EXPECT_EQ(user.active().page, "First");
    user.key("Left");
    EXPECT_EQ(user.active().page, "First") << "the arrows do not wrap";
    user.key("Ctrl+Tab");
    EXPECT_EQ(user.active().page, "Second");
    user.key("Ctrl+Tab");
    EXPECT_EQ(user.active().page, "First") << "Ctrl+Tab wraps";
    user.key("Ctrl+Shift+Tab");
    EXPECT_EQ(user.active().page, "Second");
    user.key("Ctrl+PageUp");
    EXPECT_EQ(user.active().page, "First");
    // An immediately invoked lambda collects the ids of the active sheet's controls in order.
    const auto ids = [&] {
        std::vector<int> out;
        for (const auto& c : user.active().controls) out.push_back(c.id);
        return out;
    }();
    EXPECT_EQ(ids, (std::vector<int>{AFX_IDC_TAB_CONTROL, IDOK, IDCANCEL, 2001})) << "no Apply, no Help";
    // Cancel closes the sheet and ends the process.
    user.click("Cancel");
    ASSERT_TRUE(user.waitExit(*process));
}

}  // namespace
