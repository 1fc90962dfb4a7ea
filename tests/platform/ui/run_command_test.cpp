// `zq71 run` end to end, with the sample programs built into a copy of zq71:
// the transcript file, the exit status of a box nobody answers, programs
// started with --also, and the errors a person sees.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/fattools.h"

namespace {

// Every run uses the zq71 copy at ZQ71_SAMPLE_PATH with ZQ71_CLOCK=emulated in its environment and
// returns its exit status and output.
fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_SAMPLE_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

// Read as bytes so the line ends compare exactly; a file that cannot be opened reads as an empty
// string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RunCommand : public ::testing::Test {
protected:
    // Each test gets a new lab in its own temporary directory; a failed init stops the test before
    // its body runs.
    void SetUp() override {
        auto r = zq71({"lab", "init", lab, "--size-index", "3"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // dir is declared before lab because lab's initializer calls dir.file.
    fat::ScopedTempDir dir;
    std::string lab = dir.file("lab");
};

TEST_F(RunCommand, ScriptDrivesTheProgramAndTheTranscriptShowsEveryFrame) {
    const std::string transcript = dir.file("t.txt");
    // Selecting F: gives "32 MB"; Close opens the "Really close?" question, and Yes ends the
    // dialog.
    auto r =
        zq71({"run", lab, "SampleDialog", "--do",
              "select 1004 F:; click Start; wait phase Complete; click Close; answer Yes", "--transcript", transcript});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string t = slurp(transcript);
    EXPECT_NE(t.find("== dialog \"Sample\" [SampleDialog]\n"), std::string::npos) << t.substr(0, 500);
    EXPECT_NE(t.find("  1000 edit readonly \"32 MB\"\n"), std::string::npos);
    // A frame from the middle of the work, when two of the four reports (25, 50, 75, 100) have
    // arrived.
    EXPECT_NE(t.find("  1011 bar 50\n"), std::string::npos);
    EXPECT_NE(t.find("  1013 edit readonly \"Complete\"\n"), std::string::npos);
    EXPECT_NE(t.find("== message box \"Sample\" question, owner \"Sample\""), std::string::npos);
    // 13 is the length of "(no window)\n\n", 11 characters and two line ends: the last frame is
    // written after the program has gone.
    EXPECT_EQ(t.substr(t.size() - 13), "(no window)\n\n");
}

TEST_F(RunCommand, UnansweredBoxEndsTheRunWithItsTextAndStatus3) {
    const std::string script = dir.file("steps.txt");
    // The first line is a comment; FAIL makes the worker open "The media is busy", and no step
    // answers it, so the run ends with status 3.
    std::ofstream(script)
        << "# the worker will complain\ntype \"Volume label:\" FAIL\nclick Start\nwait phase Complete\n";
    const std::string transcript = dir.file("t.txt");
    auto r = zq71({"run", lab, "SampleDialog", "--script", script, "--transcript", transcript});
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("zq71: message box \"Sample\" that no step answers: The media is busy"), std::string::npos)
        << r.output;
    EXPECT_NE(slurp(transcript).find("\"The media is busy\""), std::string::npos) << "the transcript is written too";
}

TEST_F(RunCommand, AlsoStartsAProgramFirstThatTheMainOneTalksTo) {
    const std::string transcript = dir.file("t.txt");
    // SampleDialog starts first, then SampleHandOver hands it F:; "wait exit" waits for the main
    // program, and the dialog's drive list then shows F:.
    auto r = zq71({"run", lab, "SampleHandOver", "F:", "--also", "SampleDialog", "--do", "wait exit", "--transcript",
                   transcript});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(slurp(transcript).find("  1004 list \"F:\""), std::string::npos);
}

TEST_F(RunCommand, MistakesAreNamed) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Each case follows "run <lab>"; status 2 is the missing terminal, as the test's output is
    // none, and 1 every other mistake.
    const Case cases[] = {
        // zq71 also knows the system's own programs, so only the sample programs' part
        // of the list is certain.
        {{"Formatter"}, 1, "unknown program 'Formatter'; known programs: "},
        {{"Formatter"}, 1, "SampleDialog, SampleHandOver, SampleSheet"},
        {{"SampleDialog", "--also", "Nope"}, 1, "unknown program 'Nope'"},
        {{"SampleDialog", "--do", "click Start;\nwait phase"}, 1, "--do: line 2, column 6: 'wait' needs a control"},
        {{"SampleDialog", "--do", "click Start", "--script", "x"}, 1, "with --do or with --script, not both"},
        {{"SampleDialog", "--do", "click Nothing"}, 1, "line 1, column 1: click Nothing: no control \"Nothing\""},
        {{"SampleDialog", "--wait-limit", "3", "--do", "wait phase Done"}, 1, "still not so after 3 s"},
        {{"SampleDialog"}, 2, "no terminal to drive SampleDialog live; give its steps with --do"},
        {{"SampleDialog", "--do", "player unplug"}, 1, "player unplug: the player is not plugged in"},
        {{"SampleDialog", "--do", "player jump"}, 1, "'player' takes unplug, plug, plug-recovery, battery low"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"run", lab};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = zq71(args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

}  // namespace
