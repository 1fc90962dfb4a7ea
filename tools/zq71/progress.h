// Shows the library's phase and progress while a device command runs: a bar
// on a terminal, one line per phase otherwise. Polls the progress channel and
// acknowledges each poll through the phase event, as the programs' user
// interfaces do.
#pragma once
#include "platform/win32/windows.h"

namespace zq71 {

class ProgressMonitor {
public:
    // `show` false: acknowledge the library's phases without printing (for --json).
    explicit ProgressMonitor(bool show = true);
    ~ProgressMonitor();
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;

    // The event to pass to the library's medium operations.
    HANDLE event() const { return event_; }
    void stop();

private:
    static DWORD run(LPVOID self);
    void poll(bool final);

    HANDLE event_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    bool show_ = true;
    bool tty_ = false;
    unsigned long shownPhase_ = 0;
    unsigned steps_ = 0;  // phases shown so far: they are numbered in the order they run
    int shownPercent_ = -1;
};

const char* phaseName(unsigned long phase);

}  // namespace zq71
