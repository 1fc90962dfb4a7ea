/*
 * Connects the dialog's messages to CRecoveryLoadDlg: its timer drives logic_.OnTimer, and OK,
 * Cancel and Close all go through Stop.
 */
#include "updater/loader_dialog.h"

namespace updater {

BOOL CRecoveryLoadDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    logic_.OnInitDialog();
    SetTimer(CRecoveryLoadDlg::kTimerId, kLoaderTimerMs);
    return TRUE;
}

void CRecoveryLoadDialog::OnTimer(UINT_PTR id) {
    if (id != CRecoveryLoadDlg::kTimerId) return CDialog::OnTimer(id);
    logic_.OnTimer();
    if (!logic_.timerRunning()) KillTimer(CRecoveryLoadDlg::kTimerId);
}

void CRecoveryLoadDialog::Stop() {
    KillTimer(CRecoveryLoadDlg::kTimerId);
    // Cancel reaches the logic only while it has not ended, so an ended run is not ended twice.
    if (!logic_.ended()) logic_.OnCancel();
}

}  // namespace updater
