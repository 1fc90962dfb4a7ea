// The version details dialog: per firmware file of the set (up to five rows),
// its role name with the version on the player and the version in the install
// folder. It shows what the update dialog read; it reads nothing itself.
#pragma once
#include "devlib/HvMp3.h"
#include "updater/strings.h"
#include "updater/view.h"

namespace updater {

constexpr int kIdDetailsCurrentGroup = 1020;
constexpr int kIdDetailsUpgradeGroup = 1030;
constexpr unsigned kDetailRows = 5;

// Controls of one row: labels and edits of both groups.
struct DetailRow {
    int currentLabel, currentEdit, upgradeLabel, upgradeEdit;
};
constexpr DetailRow kDetailRowControls[kDetailRows] = {
    {1024, 1019, 1028, 1029}, {1025, 1023, 1034, 1033}, {1026, 1022, 1035, 1032},
    {1027, 1021, 1036, 1031}, {1037, 1039, 1043, 1042},
};

class CVersionDetailsDlg {
public:
    CVersionDetailsDlg(Build build, const _BinaryFilesInformation& files, DialogView& view)
        : build_(build), files_(files), view_(view) {}
    void OnInitDialog();
    void OnOk() { view_.endDialog(kIdOk); }

private:
    Build build_;
    const _BinaryFilesInformation& files_;
    DialogView& view_;
};

}  // namespace updater
