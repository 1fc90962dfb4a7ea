// The formatter program HvUsbMscFormat: its application object, whose start-up
// decides in which mode the sheet opens, keeps formatters and updaters from
// running side by side, and hands a drive argument over to a formatter that
// already runs.
#pragma once
#include "platform/ui/afxwin.h"

// Mutex names: only their existence matters.
inline constexpr char kUpdaterMutexName[] = "HvUsbMscUpgradeAppZQ71u";
inline constexpr char kFormatterMutexName[] = "HvUsbMscFormatAppZQ71u";

class CFormatApp : public CWinApp {
public:
    CFormatApp() : CWinApp("HvUsbMscFormat") {}
    // Runs the whole program; always FALSE, so the process ends with the sheet.
    BOOL InitInstance() override;

private:
    // Another program holds one of the mutexes: bring its window to the front and
    // tell the user (updater) or hand the drive over (formatter).
    void MeetRunningProgram(bool updaterRuns);
};

// Registers HvUsbMscFormat with the framework (for CreateProcessA and `zq71 run`).
bool RegisterHvUsbMscFormat();
