// The scripted user: a small language of steps a person would take, and the
// run of programs that follows it.
//
//   script := step { (";" | newline) step }      "#" starts a comment to the end of the line
//   step   := "click" TARGET                     a button, a check box, or a tab by its text
//           | "select" TARGET ITEM               an item of a drop-down list
//           | "type" TARGET TEXT                 replaces the text of an edit box
//           | "check" TARGET | "uncheck" TARGET
//           | "key" KEY                          Tab, Shift+Tab, Left, Right, Up, Down, Enter, Space,
//                                                Esc, Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown, Ctrl+PageUp
//           | "menu" ITEM                        a system menu command, by id or text
//           | "rightclick" TARGET ITEM           opens the context menu of an item of a list
//           | "choose" TEXT                      picks an item of the open context menu by its text
//           | "answer" BUTTON                    OK, Cancel, Yes, No, Abort, Retry, Ignore
//           | "close"                            closes the active window (as its close box)
//           | "sleep" MILLISECONDS               lets machine time pass
//           | "wait" TARGET TEXT                 until the control reads TEXT
//           | "wait" TARGET "is" STATE           enabled, disabled, visible, hidden, checked, unchecked
//           | "wait" TARGET "at" NUMBER          until a progress bar stands at NUMBER
//           | "wait" "exit"                      until the program has ended
//           | "player" ACTION                    the person's hand on the player while the PC runs:
//                                                unplug, plug, plug-recovery (plugged in with PLAY
//                                                held), battery low, battery ok
// A TARGET names a control of the active window: its id ("1008"), its script
// name ("phase"), its text ("Quick download"), or the text of the label
// before it ("Volume label:"). Arguments are words or "quoted strings" (with
// \" and \\); the last argument of a step is the rest of the step, so
// "click Quick download" needs no quotes.
//
// A run: steps start in order. A message box that opens is answered by the
// first step not yet started when that step is an "answer"; otherwise the run
// ends with the box's text. A step that is still running when a box opens (a
// wait, a click whose handler shows the box) carries on after the answer.
// Actions wait (briefly) for their control to be there and enabled. When the
// script ends, the program's window is closed as a person would close it.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/clock.h"

namespace ui {

class Driver;

struct ScriptError : std::runtime_error {
    ScriptError(const std::string& source, int line, int column, const std::string& what);
    int line, column;
};

struct Step {
    enum class Kind {
        Click,
        Select,
        Type,
        Check,
        Uncheck,
        Key,
        Menu,
        Answer,
        Close,
        Sleep,
        WaitText,
        WaitState,
        WaitAt,
        WaitExit,
        RightClick,
        Choose,
        Player
    };
    Kind kind;
    std::string target, argument;  // argument: item, text, key, state, button name
    int number = 0;                // button id, milliseconds, position
    int line = 1, column = 1;      // where the step starts
    std::string text;              // the step as written, for messages
};

struct Script {
    std::vector<Step> steps;
};

// The actions of a "player" step, as the hook of RunSpec receives them.
inline constexpr const char* kPlayerActions[] = {"unplug", "plug", "plug-recovery", "battery low", "battery ok"};

// Largest script accepted (a longer one is refused, not cut).
constexpr std::size_t kMaxScriptBytes = 1u << 20;

// Throws ScriptError naming `source` ("--do", a file name), line and column.
Script parseScript(std::string_view text, const std::string& source);

struct RunSpec {
    std::string commandLine;        // the program and its arguments
    std::vector<std::string> also;  // started first and left idle
    Script script;
    machine::Millis waitLimit = 600000;   // a wait step, machine time
    machine::Millis actionLimit = 10000;  // an action's control to appear, machine time
    bool closeAtEnd = true;
    // Carries out a "player" step's action (see kPlayerActions) on the running
    // PC's player; returns why it could not, or an empty string. Without it a
    // "player" step fails.
    std::function<std::string(const std::string& action)> player;
};

struct RunOutcome {
    bool ok = true;
    std::string error;           // what went wrong, with the step's line and column
    bool unansweredBox = false;  // the run ended on a message box no step answered
    std::uint32_t exitCode = 0;  // the program's, when it ended
};

// Starts the programs and plays the script on `user`. Unknown programs throw
// a DriverError listing the known ones.
RunOutcome runScript(Driver& user, const RunSpec& plan);

}  // namespace ui
