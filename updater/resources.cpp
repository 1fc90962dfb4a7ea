/*
 * Builds, once per build, the resource set the dialog framework shows: the build's string table
 * copied entry by entry, four dialog templates and the icon. Template texts are looked up from the
 * build's own table by number, so the same layouts serve both builds. ResourcesOf builds both sets
 * on its first call and hands out references that stay valid for the rest of the program.
 */
#include "updater/resources.h"

#include <deque>
#include <string>

#include "updater/recovery_loader.h"
#include "updater/update_dialog.h"
#include "updater/version_details.h"

namespace updater {
namespace {

constexpr UINT kHvMp3LoaderDialog = 132;
constexpr UINT kUsbMscLoaderDialog = 170;

std::vector<ui::DialogTemplate> Dialogs(Build b) {
    using K = ui::ControlKind;
    const BuildStrings& s = StringsOf(b);
    // The texts of the templates; initialisation sets them again from the table.
    static std::deque<std::string> keep;  // stable addresses for the templates' texts
    const auto t = [&](unsigned id) {
        keep.push_back(Text(b, id));
        return keep.back().c_str();
    };
    std::vector<ui::DialogTemplate> d;
    d.push_back({kUpdateDialog,
                 t(s.caption),
                 180,
                 206,
                 {{K::GroupBox, kIdVersionGroup, t(s.versionGroup), 7, 7, 166, 72},
                  {K::Label, kIdCurrentLabel, t(s.currentVersion), 14, 20, 90, 8},
                  {K::Edit, kIdCurrentVersion, "", 106, 18, 60, 12, ES_READONLY | WS_DISABLED, false, "current"},
                  {K::Label, kIdUpgradeLabel, t(s.upgradeVersion), 14, 38, 90, 8},
                  {K::Edit, kIdUpgradeVersion, "", 106, 36, 60, 12, ES_READONLY | WS_DISABLED, false, "upgrade"},
                  {K::Button, kIdShowDetails, t(s.showDetails), 106, 56, 60, 14},
                  {K::GroupBox, kIdOptionsGroup, t(s.downloadOptions), 7, 86, 166, 30},
                  {K::CheckBox, kIdQuickDownload, t(s.quickDownload), 14, 99, 100, 10},
                  {K::Progress, kIdPhaseBar, "", 7, 126, 68, 10},
                  {K::Edit, kIdPhaseName, "", 80, 125, 93, 12, ES_READONLY | WS_DISABLED, false, "phase"},
                  {K::Progress, kIdOverallBar, "", 7, 144, 140, 10, 0, false, "overall"},
                  {K::Button, kIdStart, t(s.start), 30, 182, 50, 14, WS_DISABLED},
                  {K::Button, kIdClose, t(s.close), 100, 182, 50, 14, BS_DEFPUSHBUTTON}}});
    std::vector<ui::DialogItem> details = {
        {K::GroupBox, kIdDetailsCurrentGroup, t(s.detailsCurrent), 7, 7, 213, 100},
        {K::GroupBox, kIdDetailsUpgradeGroup, t(s.detailsUpgrade), 7, 124, 213, 100},
        {K::Button, kIdOk, t(s.detailsOk), 88, 235, 50, 14, BS_DEFPUSHBUTTON}};
    // Rows of the details dialog. Row r puts a label and a read-only edit at upperY[r] in the
    // current-version group and another pair at lowerY[r] in the upgrade group, so row 0 sits at y
    // 25 and y 142. Only the label column moves between builds: x 21 for HvMp3, 25 otherwise.
    const short labelX = b == Build::HvMp3 ? 21 : 25;
    const short upperY[kDetailRows] = {25, 40, 55, 70, 87};
    const short lowerY[kDetailRows] = {142, 157, 172, 187, 203};
    for (unsigned r = 0; r < kDetailRows; ++r) {
        const DetailRow& row = kDetailRowControls[r];
        details.push_back({K::Label, row.currentLabel, "", labelX, upperY[r], 65, 13, 0, true});
        details.push_back({K::Edit, row.currentEdit, "", 95, upperY[r], 110, 12, ES_READONLY | WS_DISABLED, true});
        details.push_back({K::Label, row.upgradeLabel, "", labelX, lowerY[r], 65, 12, 0, true});
        details.push_back({K::Edit, row.upgradeEdit, "", 95, lowerY[r], 110, 12, ES_READONLY | WS_DISABLED, true});
    }
    d.push_back({kDetailsDialog, t(s.detailsCaption), 227, 258, details});
    // The loader dialog's number depends on the build. Its message label and its progress bar
    // named "DccProgress" start empty, and Cancel starts disabled.
    d.push_back({LoaderDialogOf(b),
                 t(s.caption),
                 349,
                 114,
                 {{K::Label, kLoaderMessageId, "", 21, 14, 307, 53},
                  {K::Progress, kLoaderProgressId, "", 21, 75, 307, 10, PBS_SMOOTH, false, "DccProgress"},
                  {K::Button, kIdCancel, "Cancel", 150, 92, 50, 14, WS_DISABLED, true}}});
    d.push_back({kAboutDialog,
                 t(s.aboutItem),
                 235,
                 55,
                 {{K::Label, kIdAboutText, "", 40, 10, 150, 8},
                  {K::Button, kIdOk, "OK", 178, 7, 50, 14, BS_DEFPUSHBUTTON}}});
    return d;
}

ui::Resources Make(Build b) {
    ui::Resources r;
    // Copies the build's table unchanged, so the framework resolves a number to the same text that
    // Text returns for it.
    for (const StringEntry& e : StringsOf(b).table) r.strings.push_back({e.id, e.text});
    r.dialogs = Dialogs(b);
    r.icons = {kIconResource};
    return r;
}

}  // namespace

// HvMp3 gets 132; every other build gets 170.
UINT LoaderDialogOf(Build b) { return b == Build::HvMp3 ? kHvMp3LoaderDialog : kUsbMscLoaderDialog; }

const ui::Resources& ResourcesOf(Build b) {
    // Both sets are built on the first call, whichever build asked. Function-local statics are
    // initialised only once, even when first calls run at the same time.
    static const ui::Resources hv = Make(Build::HvMp3);
    static const ui::Resources msc = Make(Build::UsbMsc);
    return b == Build::HvMp3 ? hv : msc;
}

}  // namespace updater
