/*
 * Shows a device library operation's progress from a background thread. The constructor makes two
 * manual-reset events and starts run, which polls HvMp3GetProgress every 100 ms and then sets the
 * event handed to the library, until stop signals stop_. stop joins the thread, polls once more
 * with final set, and ends the bar's line. poll keeps shownPhase_, shownPercent_ and steps_ so
 * that it prints only changes: a redrawn bar on a terminal, plain lines otherwise.
 */
#include "tools/zq71/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "devlib/HvMp3.h"

namespace zq71 {

// Several library phase numbers share one label, so two numbered steps in a row can print the same
// name. Numbers outside 1 to 9, 0 included, read "Complete".
const char* phaseName(unsigned long phase) {
    switch (phase) {
        case 1: return "Initializing";
        case 2: return "Scanning blocks";
        case 3:
        case 4:
        case 8: return "Erasing blocks";
        case 5:
        case 6: return "Copying boot files";
        case 7: return "Creating FAT";
        case 9: return "Closing Device";
        default: return "Complete";
    }
}

ProgressMonitor::ProgressMonitor(bool show) : show_(show), tty_(::isatty(STDOUT_FILENO) != 0) {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &ProgressMonitor::run, this, 0, nullptr);
}

ProgressMonitor::~ProgressMonitor() {
    stop();
    CloseHandle(event_);
    CloseHandle(stop_);
}

void ProgressMonitor::stop() {
    if (!thread_) return;
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    // The final poll runs only after the thread has been joined, so the two never touch the
    // shown-state fields at once.
    poll(true);
    if (show_ && tty_ && shownPhase_ != 0) std::fputc('\n', stdout);
    std::fflush(stdout);
}

DWORD ProgressMonitor::run(LPVOID p) {
    auto* self = static_cast<ProgressMonitor*>(p);
    while (WaitForSingleObject(self->stop_, 100) == WAIT_TIMEOUT) {
        self->poll(false);
        SetEvent(self->event_);
    }
    return 0;
}

void ProgressMonitor::poll(bool final) {
    double percent = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    // Phases 0 and 1 are never shown and never counted in steps_. Each poll still reads the
    // library's progress.
    if (!show_ || phase == 0 || phase == 1) return;
    // Rounds to the nearest whole percent: 36.5 becomes 37, and the bar then fills 37*40/100 = 14
    // of its 40 cells.
    const int pct = static_cast<int>(percent + 0.5);
    if (phase != shownPhase_) {
        if (tty_ && shownPhase_ != 0) std::fputc('\n', stdout);
        shownPhase_ = phase;
        ++steps_;
        if (!tty_) std::printf("phase %u: %s...\n", steps_, phaseName(phase));
        shownPercent_ = -1;
    }
    if (pct == shownPercent_) return;
    shownPercent_ = pct;
    if (tty_) {
        constexpr int kWidth = 40;
        const int filled = pct * kWidth / 100;
        std::printf("\rphase %u %-20s [%s%s] %3d%%", steps_, phaseName(phase), std::string(filled, '#').c_str(),
                    std::string(kWidth - filled, '.').c_str(), pct);
    } else if (pct == 100 && !final) {
        std::printf("phase %u: %s: done\n", steps_, phaseName(phase));
    }
    std::fflush(stdout);
}

}  // namespace zq71
