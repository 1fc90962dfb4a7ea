// The updaters' resources as the dialog framework shows them: each build's
// string table and its dialog templates (the update dialog, the version
// details, the recovery loader and the About box).
#pragma once
#include "platform/ui/resources.h"
#include "updater/strings.h"

namespace updater {

constexpr UINT kAboutDialog = 100;
constexpr UINT kUpdateDialog = 102;
constexpr UINT kDetailsDialog = 129;
constexpr UINT kIconResource = 128;
constexpr UINT kAboutCommand = 16;      // the system menu's About item
constexpr UINT kLastAboutCommand = 31;  // commands 16 to 31 open the About box
constexpr int kIdAboutText = 1016;
constexpr int kLoaderProgressId = 1044;
UINT LoaderDialogOf(Build b);  // 132, or 170 in the mass-storage build

const ui::Resources& ResourcesOf(Build b);

}  // namespace updater
