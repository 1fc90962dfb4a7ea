// zq71 run: a program of the system on the lab's PC (cmd_run.cpp).
#pragma once
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/zq71/commands.h"

namespace zq71 {

struct RunCommand {
    std::string lab;
    std::vector<std::string> program;  // the program's name, then its arguments
    std::string doText, scriptFile, transcript;
    std::vector<std::vector<std::string>> also;
    unsigned waitLimitSeconds = 600;  // a wait step's limit
};

int cmdRun(const RunCommand& r, const Common& c);
// Adds "run" to the command line; its status goes to `result`.
void addRunCommand(CLI::App& app, Common& common, int& result);

}  // namespace zq71
