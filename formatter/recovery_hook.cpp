// Stand-ins until the recovery download dialog and the Media Recovery page exist:
// a player in recovery mode ends the formatter as a download whose drivers did not
// load does, and the recovery tab shows its controls disabled.
#include "formatter/recovery_hook.h"

#include "formatter/resources.h"

bool RunRecoveryDownloadDialog() { return false; }

namespace {

class CRecoveryPagePlaceholder : public CPropertyPage {
public:
    CRecoveryPagePlaceholder() : CPropertyPage(fmtres::kMediaRecoveryDialog) {}
    BOOL OnInitDialog() override {
        CPropertyPage::OnInitDialog();
        using namespace fmtres;
        for (int id : {kIdcMediaLabel, kIdcMedia, kIdcRecCapacityLabel, kIdcRecCapacity, kIdcRecFileSystemLabel,
                       kIdcRecFileSystem, kIdcRecVolumeLabelLabel, kIdcRecVolumeLabel, kIdcRecPhaseProgress,
                       kIdcRecPhaseText, kIdcRecOverallProgress})
            if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
        return TRUE;
    }
    BOOL OnApply() override { return FALSE; }
};

}  // namespace

std::unique_ptr<CPropertyPage> CreateMediaRecoveryPage(int, CPropertySheet*) {
    return std::make_unique<CRecoveryPagePlaceholder>();
}
