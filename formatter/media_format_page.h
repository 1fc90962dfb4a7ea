// The Media Format page (dialog 102): lists the player's drives, shows each one's
// capacity, file system and label, keeps them fresh while idle, and formats the
// selected drive on a worker thread while a monitor thread draws the progress.
//
// Three threads meet here: the user-interface thread (initialisation, selection,
// Start, Close, hand-over), the format worker and the progress monitor. pageLock
// keeps the worker and the drive refreshes apart: the worker holds it for a whole
// format, the selection change waits for it at most 100 ms, and the monitor's
// refresh takes it only when it is free at once. The worker and the monitor
// otherwise meet only through the library's phase channel and two events.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "drivelocate/drive_locator.h"
#include "formatter/drive_parameters.h"
#include "platform/ui/afxwin.h"

// Sheet modes (which page is usable).
inline constexpr int kSheetModeNothing = 0;
inline constexpr int kSheetModeRecovery = 1;
inline constexpr int kSheetModeNormal = 2;

class CMediaFormatPage : public CPropertyPage {
public:
    CMediaFormatPage(int mode, CPropertySheet* sheet);
    ~CMediaFormatPage() override;

    BOOL OnInitDialog() override;
    BOOL OnApply() override;        // Start: begins the format, keeps the sheet open
    BOOL OnQueryCancel() override;  // refused while a format runs
    void OnReset() override;        // Close: ends the monitor and lets go of the drives
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The format worker, started by Start; true while it runs.
    bool busy() const { return workerRunning_.load(); }
    void StartFormat();

private:
    static UINT FormatWorker(LPVOID page);
    static UINT ProgressMonitor(LPVOID page);
    bool RunFormat();
    void MonitorLoop();
    void RefreshSelectedDrive();
    void OnDriveSelChange();
    void OnHandOver(WPARAM wParam);
    void SetFormatControls(BOOL enable);
    int SelectedIndex() const;  // position of the selected text in the drive list; -1 when none
    void ShowMessage(UINT stringId);
    CWnd* SheetButton(int id) const;

    const int mode_;
    CPropertySheet* sheet_;
    CString commandLine_;
    char installFolder_[MAX_PATH] = {};
    std::unique_ptr<DriveLocator> locator_;
    std::vector<char> letters_;
    std::vector<CString> driveStrings_;
    // The parameters of the drive at position i of the list (one per listed drive).
    std::vector<DriveParameters> drives_;
    bool administrator_ = true;
    bool initialised_ = false;

    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopMonitor_{false};
    std::atomic<int> phaseCount_{4};
    bool monitorStarted_ = false;
    HANDLE pageLock_ = nullptr;
    HANDLE completeShown_ = nullptr;
    HANDLE monitorEnded_ = nullptr;
    // Set by the monitor after each poll; the worker and the engine hand it to
    // HvMp3SetPhase so that every phase reaches the screen.
    HANDLE phaseAck_ = nullptr;
};
