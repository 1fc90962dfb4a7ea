// The live view of `zq71 run` on a terminal: the active window drawn with box
// characters, redrawn on every change, and keys turned into a person's input.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/desktop.h"
#include "platform/ui/script.h"

namespace zq71 {

// Starts the programs of `plan` and lets the person at the terminal drive
// them until the program ends or Ctrl+C.
ui::RunOutcome runLive(ui::Driver& user, const ui::RunSpec& plan);

// The window as lines of text (UTF-8 box characters, ANSI attributes when
// `color`), at most `columns` wide.
std::vector<std::string> drawWindow(const ui::WindowView& view, int columns, bool color);

}  // namespace zq71
