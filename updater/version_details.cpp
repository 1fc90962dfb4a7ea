/*
 * Fills the version details dialog from the file set. The build's strings label the captions, then
 * each binary file gets one row: its description on both labels and the device and file versions
 * in the two edits.
 */
#include "updater/version_details.h"

#include <cstring>

#include "updater/messages.h"

namespace updater {

void CVersionDetailsDlg::OnInitDialog() {
    const BuildStrings& s = StringsOf(build_);
    view_.setCaption(Text(build_, s.detailsCaption));
    view_.setText(kIdDetailsCurrentGroup, Text(build_, s.detailsCurrent));
    view_.setText(kIdDetailsUpgradeGroup, Text(build_, s.detailsUpgrade));
    view_.setText(kIdOk, Text(build_, s.detailsOk));
    // Rows beyond the file count, or beyond kDetailRows, are left untouched.
    const unsigned files = files_.NumberOfBinaryFiles < kDetailRows ? files_.NumberOfBinaryFiles : kDetailRows;
    for (unsigned i = 0; i < files; ++i) {
        const DetailRow& row = kDetailRowControls[i];
        // The description is read up to kFileNameChars bytes, even without a terminator.
        const std::string name(files_.FileDescription[i], strnlen(files_.FileDescription[i], kFileNameChars));
        const _VERSION_PAIR dev = files_.DeviceVersion[i];
        const _VERSION_PAIR file = files_.FileVersion[i];
        for (int id : {row.currentLabel, row.upgradeLabel}) {
            view_.setText(id, name);
            view_.show(id, true);
        }
        view_.setText(row.currentEdit, DetailsVersionText(build_, dev.First, dev.Second));
        view_.setText(row.upgradeEdit, DetailsVersionText(build_, file.First, file.Second));
        view_.show(row.currentEdit, true);
        view_.show(row.upgradeEdit, true);
    }
}

}  // namespace updater
