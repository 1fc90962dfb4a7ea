// The steps of `zq71 wine --do/--script` on a program's real windows under
// Wine, through zq71_steps.exe (platform/winebridge/steps/): the same step
// language as `zq71 run` (platform/ui/script.h), carried out with Win32
// messages. Controls are found by id, by the program's script names (from its
// resources), by text, or by the text of the label before them.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/script.h"

namespace zq71 {

// The helper program under Wine, spoken to over its standard input and output.
class WineHands {
public:
    // `argv` starts the helper (wine and its path); `env` is its whole environment.
    WineHands(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~WineHands();
    WineHands(const WineHands&) = delete;
    WineHands& operator=(const WineHands&) = delete;

    // One command; its answer lines (the first without "ok "). Throws Failure
    // when the helper answers "error ..." or not within ten seconds.
    std::vector<std::string> ask(const std::string& command);

private:
    std::string readLine();
    int pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

struct WineStepsPlan {
    std::string commandLine;  // the program as Windows starts it
    std::vector<ui::Step> steps;
    std::multimap<std::string, int> scriptNames;  // script name -> control id, from the program's resources
    std::chrono::milliseconds waitLimit{600000};
    std::chrono::milliseconds actionLimit{10000};
    std::string transcript;              // a file for the frames, or empty
    std::function<std::string()> atEnd;  // when the steps end, before the window closes (the screenshot)
    std::function<std::string(const std::string&)> player;  // a "player" step; empty string when done
};

struct WineStepsOutcome {
    bool ok = true;
    bool unansweredBox = false;
    std::string error;
    bool exited = false;
    int exitCode = 0;
};

WineStepsOutcome runWineSteps(WineHands& hands, const WineStepsPlan& plan);

// The script names of a program of the suite (empty for another program).
std::multimap<std::string, int> scriptNamesOf(const std::string& programFile);

}  // namespace zq71
