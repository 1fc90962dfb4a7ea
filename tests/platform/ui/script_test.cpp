// The scripted user: the language's errors name where they are, and a run
// follows the steps, answers boxes in order and ends on a box nobody answers.
#include <gtest/gtest.h>

#include "platform/ui/desktop.h"
#include "platform/ui/script.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/sample_program.h"

namespace {

using ui::Step;

// One text mixing ';' and line ends, a quoted argument with escaped quotes, a '#' comment that
// hides a ';', and an empty step ";;".
TEST(ScriptParse, StepsAndTheirArguments) {
    const ui::Script s = ui::parseScript(
        "select 1004 E:; click Quick download\n"
        "  type \"Volume label:\" \"MY \\\"DISK\\\"\" # a comment; not a step\n"
        "wait phase Complete;wait 1012 is disabled; wait bar at 100; wait exit\n"
        "key Ctrl+Shift+Tab; answer yes; menu About Sample; sleep 250; close;;",
        "--do");
    ASSERT_EQ(s.steps.size(), 12u);
    EXPECT_EQ(s.steps[0].kind, Step::Kind::Select);
    EXPECT_EQ(s.steps[0].target, "1004");
    EXPECT_EQ(s.steps[0].argument, "E:");
    EXPECT_EQ(s.steps[1].kind, Step::Kind::Click);
    EXPECT_EQ(s.steps[1].target, "Quick download") << "the last argument is the rest of the step";
    EXPECT_EQ(s.steps[2].kind, Step::Kind::Type);
    EXPECT_EQ(s.steps[2].target, "Volume label:");
    EXPECT_EQ(s.steps[2].argument, "MY \"DISK\"");
    // Columns count from 1, and the two leading blanks put "type" at column 3.
    EXPECT_EQ(s.steps[2].line, 2);
    EXPECT_EQ(s.steps[2].column, 3);
    EXPECT_EQ(s.steps[3].kind, Step::Kind::WaitText);
    EXPECT_EQ(s.steps[3].target, "phase");
    EXPECT_EQ(s.steps[3].argument, "Complete");
    EXPECT_EQ(s.steps[4].kind, Step::Kind::WaitState);
    EXPECT_EQ(s.steps[4].argument, "disabled");
    EXPECT_EQ(s.steps[5].kind, Step::Kind::WaitAt);
    EXPECT_EQ(s.steps[5].number, 100);
    EXPECT_EQ(s.steps[6].kind, Step::Kind::WaitExit);
    EXPECT_EQ(s.steps[7].argument, "Ctrl+Shift+Tab");
    // The lowercase "yes" is accepted and stored as the button id in number.
    EXPECT_EQ(s.steps[8].number, IDYES);
    EXPECT_EQ(s.steps[9].argument, "About Sample");
    EXPECT_EQ(s.steps[10].number, 250);
    EXPECT_EQ(s.steps[11].kind, Step::Kind::Close);
    EXPECT_TRUE(ui::parseScript("  # nothing\n;;\n", "f").steps.empty());
}

TEST(ScriptParse, ErrorsNameTheLineAndColumn) {
    struct Case {
        const char* text;
        int line, column;
        const char* says;
    };
    // Columns point at the offending text: in type 1006 "a"b the quote opens at 11 and closes at
    // 13, so the b where a blank belongs is at 14.
    const Case cases[] = {
        {"clik Start", 1, 1, "unknown step 'clik'"},
        {"click Start;\n  select 1004", 2, 10, "'select' needs a control and an item"},
        {"answer Maybe", 1, 8, "'answer' takes OK"},
        {"type 1006 \"open", 1, 11, "no closing quote"},
        {"type 1006 \"a\"b", 1, 14, "a blank must follow"},
        {"wait 1012 is pink", 1, 14, "enabled, disabled"},
        {"wait bar at most", 1, 13, "bar position"},
        {"sleep soon", 1, 7, "milliseconds"},
        {"key Hyper+Q", 1, 5, "no key 'Hyper+Q'"},
        {"close now", 1, 7, "takes no argument"},
        {"click \"Start\" now", 1, 15, "unexpected text after the quoted string"},
        {"wait", 1, 1, "needs a control"},
    };
    for (const Case& c : cases) {
        try {
            ui::parseScript(c.text, "steps.txt");
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const ui::ScriptError& e) {
            EXPECT_EQ(e.line, c.line) << c.text;
            EXPECT_EQ(e.column, c.column) << c.text;
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // rfind at position 0 is a starts-with test: every message begins with the source
            // name, line and column.
            EXPECT_EQ(what.rfind("steps.txt: line " + std::to_string(c.line) + ", column ", 0), 0u) << what;
        }
    }
    // One byte over kMaxScriptBytes is refused though ';' alone would parse to no steps, so size
    // is checked regardless of content.
    EXPECT_THROW(ui::parseScript(std::string(ui::kMaxScriptBytes + 1, ';'), "big"), ui::ScriptError);
}

class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override { sample::registerPrograms(); }
    // The program and its arguments share commandLine, as in "SampleHandOver F:"; a parse error
    // throws here, before anything starts.
    ui::RunOutcome run(const std::string& program, const std::string& steps, std::vector<std::string> also = {}) {
        ui::RunSpec plan;
        plan.commandLine = program;
        plan.also = std::move(also);
        plan.script = ui::parseScript(steps, "--do");
        return ui::runScript(user, plan);
    }
    // user is built from m, so m is declared first.
    machine::Machine m;
    ui::Driver user{m};
};

TEST_F(ScriptRun, StepsDriveTheProgramAndAnswersGoToTheBoxesInOrder) {
    // The first Close is answered No, which keeps the dialog open, so a second Close and Yes are
    // needed; the boxes are listed in the order they opened.
    const auto out = run("SampleDialog",
                         "select 1004 F:; check Quick download; click Start; wait phase Complete; wait bar at 100;"
                         "click Close; answer No; click Close; answer Yes; wait exit");
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.exitCode, 0u);
    const auto boxes = user.desktop().messageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].answer, IDNO);
    EXPECT_EQ(boxes[1].answer, IDYES);
}

TEST_F(ScriptRun, AnswerWrittenAfterAWaitTakesTheBoxThatOpensDuringIt) {
    // The worker's box opens while the script waits; the answer that follows
    // the wait is the first step not started, and the wait carries on.
    const auto out = run("SampleDialog", "type 1006 FAIL; click Start; wait phase Complete; answer OK");
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(user.desktop().messageBoxes().size(), 1u);
}

TEST_F(ScriptRun, BoxThatNoStepAnswersEndsTheRunWithItsText) {
    // Unlike the test above, the step after the wait is a click, so the box that opens during the
    // wait has no answer and ends the run.
    const auto out = run("SampleDialog", "type 1006 FAIL; click Start; wait phase Complete; click Close; answer Yes");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.unansweredBox);
    EXPECT_EQ(out.error, "message box \"Sample\" that no step answers: The media is busy");
}

TEST_F(ScriptRun, EndOfTheScriptClosesTheProgramAsAPersonWould) {
    // The close box cancels the dialog (only its Close button asks).
    const auto out = run("SampleDialog", "click Start; wait phase Complete");
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_TRUE(user.desktop().messageBoxes().empty());
    // "both" enables the Second tab so the click can choose it; the run then closes the sheet and
    // no window is left.
    const auto sheet = run("SampleSheet both", "click Second");
    EXPECT_TRUE(sheet.ok) << sheet.error;
    EXPECT_FALSE(user.hasWindow());
}

TEST_F(ScriptRun, StepErrorsNameTheStep) {
    struct Case {
        const char* steps;
        const char* says;
    };
    const Case cases[] = {
        {"select 1004 Z:", "line 1, column 1: select 1004 Z:: no item \"Z:\" in \"1004\" (items: E:, F:)"},
        {"click Start;\n type 1000 x", "line 2, column 2: type 1000 x: \"1000\" is not an edit box one can type into"},
        {"click Nothing", "click Nothing: no control \"Nothing\" in \"Sample\""},
        {"click Close; answer OK", "answer OK: the message box \"Sample\" has no OK button (it has Yes, No)"},
        {"answer OK", "answer OK: no message box opened"},
        {"wait phase Done", "wait phase Done: still not so after 5 s: it reads \"\""},
    };
    for (const Case& c : cases) {
        machine::Machine mm;
        ui::Driver u(mm);
        ui::RunSpec plan;
        plan.commandLine = "SampleDialog";
        // 5000 ms is what the last case reports as "5 s"; each case gets its own machine and
        // driver, so no window or box carries over.
        plan.waitLimit = 5000;
        plan.script = ui::parseScript(c.steps, "--do");
        const auto out = ui::runScript(u, plan);
        EXPECT_FALSE(out.ok) << c.steps;
        EXPECT_NE(out.error.find(c.says), std::string::npos) << c.steps << ": " << out.error;
    }
}

TEST_F(ScriptRun, AlsoStartsOtherProgramsFirstAndLeavesThemIdle) {
    // No steps: SampleHandOver sends F: to the dialog started by also and exits, ending the run
    // while the dialog keeps running.
    const auto out = run("SampleHandOver F:", "", {"SampleDialog"});
    EXPECT_TRUE(out.ok) << out.error;
    HWND dlg = FindWindowA(nullptr, "Sample");
    ASSERT_NE(dlg, nullptr) << "the other program still runs";
    EXPECT_EQ(user.desktop().view(dlg)->control(sample::kDrive)->text, "F:");
}

TEST_F(ScriptRun, UnknownProgramListsTheKnownOnes) {
    // An unknown program is thrown as DriverError rather than reported in the outcome.
    try {
        run("Formatter", "");
        ADD_FAILURE() << "ran";
    } catch (const ui::DriverError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("no program \"Formatter\""), std::string::npos) << what;
        EXPECT_NE(what.find("SampleDialog, SampleHandOver, SampleSheet"), std::string::npos) << what;
    }
}

}  // namespace
