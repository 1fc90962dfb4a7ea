// The question a person gets before a command erases the player or a folder
// tree. Asked only when standard input is a terminal: scripts and pipes get
// the command done, as they expect; --yes skips the question.
#pragma once
#include <string>

namespace zq71 {

// Exit status of a command the person declined at the question.
constexpr int kDeclinedStatus = 1;

// `what` names what will be lost, e.g. "erases everything on the player of lab
// 'x': its firmware is written anew, its music and files are lost". True when
// the command may go on: `yes`, no terminal, or an answer starting with y.
// On any other answer it says that nothing was changed.
bool confirmErase(const std::string& what, bool yes);
// True once the person declined: the command failed by their choice, with nothing to advise.
bool declinedAtQuestion();

}  // namespace zq71
