// zq71 wine: a program of the Windows build under Wine against the lab's player (cmd_wine.cpp).
#pragma once
#include <CLI/CLI.hpp>

#include "tools/zq71/commands.h"

namespace zq71 {

// Adds "wine" to the command line; its status goes to `result`.
void addWineCommand(CLI::App& app, Common& common, int& result);

}  // namespace zq71
