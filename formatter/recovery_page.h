// The formatter's Media Recovery side: the recovery download dialog (the shared
// recovery loader with the formatter's own texts) and the Media Recovery page
// (dialog 103), which formats a player that runs the recovery device code
// through the library: block status scan, quick format, erase of the data area.
//
// Three threads meet on the page as on the Media Format page: the user-interface
// thread, the recovery worker and the progress monitor. pageLock keeps the worker
// and the size refresh apart: the worker holds it for a whole run, the selection
// change waits for it at most 100 ms, the refresh takes it only when it is free.
#pragma once
#include <atomic>

#include "devlib/HvMp3.h"
#include "platform/ui/afxwin.h"
#include "updater/recovery_loader.h"

// The formatter's texts and controls of the recovery download dialog (dialog 220).
const updater::LoaderResources& FormatterLoaderResources();

class CHvRecoveryDlg : public CPropertyPage {
public:
    CHvRecoveryDlg(int mode, CPropertySheet* sheet);
    ~CHvRecoveryDlg() override;

    BOOL OnInitDialog() override;
    BOOL OnApply() override;        // Start: begins the recovery format, keeps the sheet open
    BOOL OnQueryCancel() override;  // refused while the worker runs
    void OnReset() override;        // Close: ends the monitor
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    bool busy() const { return workerRunning_.load(); }

private:
    static UINT RecoveryWorker(LPVOID page);
    static UINT ProgressMonitor(LPVOID page);
    bool RunRecovery(bool* keepStartDisabled);
    void MonitorLoop();
    void RefreshWhileIdle();
    void OnMediaSelChange();
    void ShowMessage(UINT stringId);
    void SetControls(BOOL enable, bool startToo);
    CWnd* SheetButton(int id) const;
    int SelectedMedia() const;

    const int mode_;
    CPropertySheet* sheet_;
    _BinaryFilesInformation files_{};
    std::atomic<unsigned long> sizeIndex_{36};
    std::atomic<int> phaseCount_{7};
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopMonitor_{false};
    bool initialised_ = false;
    bool monitorStarted_ = false;
    HANDLE pageLock_ = nullptr;
    HANDLE completeShown_ = nullptr;
    HANDLE monitorEnded_ = nullptr;
    HANDLE phaseAck_ = nullptr;
};
