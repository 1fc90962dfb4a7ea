// The updater programs HvMp3Upgrade and HvUsbMscUpgrade on the dialog framework:
// the application object (single instance, recovery check, the run of the
// update dialog) and the framework dialogs over the update, version details and
// loader logic.
#pragma once
#include <memory>

#include "platform/ui/afxwin.h"
#include "updater/loader_dialog.h"
#include "updater/strings.h"
#include "updater/update_dialog.h"
#include "updater/version_details.h"
#include "updater/window_view.h"

namespace updater {

class CUpdateDialog : public CDialog {
public:
    CUpdateDialog(Build build, DriveWays ways);
    bool AllocateDriveNames() { return logic_.AllocateDriveNames(); }
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override { logic_.OnClose(false); }
    void OnCancel() override { logic_.OnClose(true); }
    void OnClose() override { logic_.OnClose(true); }
    void OnSysCommand(UINT nID, LPARAM lParam) override;

private:
    Build build_;
    WindowView view_;
    CUpdateDlg logic_;
};

class CUpdateApp : public CWinApp {
public:
    explicit CUpdateApp(Build build) : build_(build) {}
    BOOL InitInstance() override;

private:
    Build build_;
};

// The drive locator and volume release the HvMp3Upgrade build links.
DriveWays PlayerVolumeWays();

// Registers both programs with the dialog framework under their executable names.
bool RegisterUpdaters();

}  // namespace updater
