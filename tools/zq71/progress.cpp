#include "tools/zq71/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "devlib/HvMp3.h"

namespace zq71 {

const char* phaseName(unsigned long phase) {
    switch (phase) {
        case 2: return "Scanning the flash";
        case 3: return "Erasing the medium";
        case 4: return "Marking the system area";
        case 5: return "Writing the firmware";
        case 7: return "Creating the file system";
        case 8: return "Erasing";
        default: return "Working";
    }
}

ProgressMonitor::ProgressMonitor() : tty_(::isatty(STDOUT_FILENO) != 0) {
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
    poll(true);
    if (tty_ && shownPhase_ != 0) std::fputc('\n', stdout);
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
    if (phase == 0 || phase == 1) return;
    const int pct = static_cast<int>(percent + 0.5);
    if (phase != shownPhase_) {
        if (tty_ && shownPhase_ != 0) std::fputc('\n', stdout);
        if (!tty_) std::printf("%s...\n", phaseName(phase));
        shownPhase_ = phase;
        shownPercent_ = -1;
    }
    if (pct == shownPercent_) return;
    shownPercent_ = pct;
    if (tty_) {
        constexpr int kWidth = 40;
        const int filled = pct * kWidth / 100;
        std::printf("\r%-26s [%s%s] %3d%%", phaseName(phase), std::string(filled, '#').c_str(),
                    std::string(kWidth - filled, '.').c_str(), pct);
    } else if (pct == 100 && !final) {
        std::printf("%s: done\n", phaseName(phase));
    }
    std::fflush(stdout);
}

}  // namespace zq71
