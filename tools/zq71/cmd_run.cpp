// zq71 run LAB PROGRAM [ARGS]...: runs a program of the system on the lab's
// PC. On a terminal, with no steps given, a person drives it (ui_terminal.cpp);
// otherwise the scripted user of --do or --script does, and a message box that
// no step answers ends the run with the box's text (exit status 3).
//
// Programs are those registered with ui::registerApp by the libraries linked
// into zq71. A program's registration is a static initialiser, which the
// linker keeps only when zq71 links the program's code whole:
//   target_link_libraries(zq71 PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,your_program_lib>")
// (or an OBJECT library, or a source file added to zq71 itself).
#include "tools/zq71/cmd_run.h"

#include <unistd.h>

#include <cstdio>

#include "platform/machine/process.h"
#include "platform/ui/desktop.h"
#include "platform/ui/script.h"
#include "tools/zq71/cmd_pc.h"
#include "tools/zq71/ui_terminal.h"

namespace zq71 {

namespace {

constexpr int kUnansweredBoxStatus = 3;
constexpr int kUsageStatus = 2;

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        // A word with blanks keeps them: the program sees it quoted, as Windows passes it.
        out += w.find(' ') == std::string::npos ? w : "\"" + w + "\"";
    }
    return out;
}

void requireProgram(const std::string& name) {
    if (machine::findProgram(name)) return;
    std::string known;
    for (const auto& n : machine::programNames()) known += (known.empty() ? "" : ", ") + n;
    throw Failure("unknown program '" + name + "'; " +
                  (known.empty() ? std::string("this zq71 has no programs built in") : "known programs: " + known));
}

ui::Script loadScript(const RunCommand& r) {
    if (!r.doText.empty() && !r.scriptFile.empty())
        throw Failure("give the steps with --do or with --script, not both");
    try {
        if (!r.scriptFile.empty()) {
            const auto bytes = readFile(r.scriptFile, ui::kMaxScriptBytes);
            return ui::parseScript(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   r.scriptFile);
        }
        return ui::parseScript(r.doText, "--do");
    } catch (const ui::ScriptError& e) {
        throw Failure(e.what());
    }
}

}  // namespace

int cmdRun(const RunCommand& r, const Common& c) {
    if (r.program.empty()) throw Failure("name the program to run");
    const ui::Script script = loadScript(r);
    requireProgram(r.program[0]);
    for (const auto& also : r.also) {
        if (also.empty()) throw Failure("--also needs a program");
        requireProgram(also[0]);
    }
    const bool steps = !r.doText.empty() || !r.scriptFile.empty();
    const bool live = !steps && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    if (!steps && !live) {
        // Without a terminal nobody can drive the program: say so rather than open and close it.
        std::fprintf(stderr,
                     "zq71: run: no terminal to drive %s live; give its steps with --do \"STEPS\" or --script FILE "
                     "('zq71 run --help' lists the steps)\n",
                     r.program[0].c_str());
        return kUsageStatus;
    }

    PcSession pc(r.lab, c);
    ui::RunSpec plan;
    plan.commandLine = joinWords(r.program);
    for (const auto& also : r.also) plan.also.push_back(joinWords(also));
    plan.script = script;
    plan.waitLimit = static_cast<machine::Millis>(r.waitLimitSeconds) * 1000;
    plan.player = [&pc](const std::string& action) -> std::string {
        try {
            pc.hand(action);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    ui::RunOutcome outcome;
    std::string transcript;
    {
        ui::Driver user(pc.machine());
        try {
            outcome = live ? runLive(user, plan) : ui::runScript(user, plan);
        } catch (const ui::DriverError& e) {
            outcome.ok = false;
            outcome.error = e.what();
        }
        // The driver goes first: programs still running are closed with it.
    }
    transcript = ui::Desktop::of(pc.machine()).transcript();
    if (!r.transcript.empty()) writeFileAtomic(r.transcript, transcript.data(), transcript.size());
    pc.shutdown();
    if (!outcome.ok) {
        std::fprintf(stderr, "zq71: %s\n", outcome.error.c_str());
        return outcome.unansweredBox ? kUnansweredBoxStatus : 1;
    }
    return 0;
}

void addRunCommand(CLI::App& app, Common& common, int& result) {
    auto* run = app.add_subcommand(
        "run",
        "run a program of the system on the lab's PC: a person drives it on a terminal, the steps of --do or "
        "--script drive it otherwise");
    auto r = std::make_shared<RunCommand>();
    run->add_option("LAB", r->lab, "the lab folder")->required();
    run->add_option("PROGRAM", r->program, "the program and its arguments, e.g. HvUsbMscFormat E:")->required();
    run->add_option("--do", r->doText,
                    "steps separated by ';', e.g. \"select 1004 E:; click Start; wait phase Complete; click Close\"");
    run->add_option("--script", r->scriptFile, "a file of steps, one per line ('#' starts a comment)");
    run->add_option("--transcript", r->transcript,
                    "write what the active window showed, a frame for every change, to this file");
    run->add_option("--wait-limit", r->waitLimitSeconds, "how long a 'wait' step waits before the run fails, seconds")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    run->add_option("--also", r->also, "start this program (with its arguments) first and leave it idle; repeatable")
        ->allow_extra_args()
        ->expected(1, 64);
    run->footer(
        "Steps: click T | select T ITEM | type T TEXT | check T | uncheck T | key KEY | menu ITEM | answer "
        "OK|Cancel|Yes|No|Abort|Retry|Ignore | close | sleep MS | wait T TEXT | wait T is "
        "enabled|disabled|visible|hidden|checked|unchecked | wait T at N | wait exit. A control T is named by its id, "
        "its script name, its text, or the text of the label before it. A message box is answered by the next step "
        "not yet started when that is an 'answer'; otherwise the run ends with the box's text and exit status 3. "
        "When the steps end, the program's window is closed. Keys on a terminal: Tab/Shift+Tab and the arrows "
        "move, Enter/Space press, Esc closes, Ctrl+PageDown/PageUp change tabs, Ctrl+C ends the run; in a message "
        "box Enter, Esc or the button's first letter.");
    run->callback([r, &common, &result] { result = cmdRun(*r, common); });
}

}  // namespace zq71
