// The recovery loader's dialog on the dialog framework, shared by both
// updaters and the formatter; each gives its own template and texts.
#pragma once
#include "platform/ui/afxwin.h"
#include "updater/recovery_loader.h"
#include "updater/window_view.h"

namespace updater {

// The loader dialog of any program: `templateId` and `resources` choose its texts.
class CRecoveryLoadDialog : public CDialog {
public:
    CRecoveryLoadDialog(UINT templateId, const LoaderResources& resources, CWnd* parent = nullptr)
        : CDialog(templateId, parent), view_(*this), logic_(resources, view_) {}
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;
    void OnOK() override { Stop(); }
    void OnCancel() override { Stop(); }
    void OnClose() override { Stop(); }
    bool firmwareLoaded() const { return logic_.firmwareLoaded(); }
    bool driversLoaded() const { return logic_.driversLoaded(); }

private:
    void Stop();
    WindowView view_;
    CRecoveryLoadDlg logic_;
};

}  // namespace updater
