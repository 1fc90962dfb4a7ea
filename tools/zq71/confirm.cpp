/*
 * Asks a person on the terminal before an erase, and remembers a refusal for the rest of the
 * process so that declinedAtQuestion can tell callers the failure was the person's own choice.
 */
#include "tools/zq71/confirm.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace zq71 {

namespace {
bool g_declined = false;
}

bool declinedAtQuestion() { return g_declined; }

bool confirmErase(const std::string& what, bool yes) {
    if (yes || !::isatty(STDIN_FILENO)) return true;
    std::fprintf(stderr, "zq71: this %s. Go on? [y/N] ", what.c_str());
    std::fflush(stderr);
    std::string answer;
    // End of input counts as a refusal; the newline keeps the next message off the prompt's line.
    if (!std::getline(std::cin, answer)) std::fputc('\n', stderr);
    const auto first = answer.find_first_not_of(" \t");
    if (first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y')) return true;
    std::fprintf(stderr, "zq71: nothing was changed\n");
    g_declined = true;
    return false;
}

}  // namespace zq71
