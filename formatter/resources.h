// The formatter's resources: string numbers, dialog and control ids, and the
// string table and dialog templates the framework shows (resources.cpp).
#pragma once
#include "platform/ui/resources.h"

namespace fmtres {

// Dialogs.
inline constexpr UINT kAboutDialog = 100;
inline constexpr UINT kMediaFormatDialog = 102;
inline constexpr UINT kMediaRecoveryDialog = 103;
inline constexpr UINT kRecoveryDownloadDialog = 220;
inline constexpr UINT kAppIcon = 128;

// Media Format page (dialog 102).
inline constexpr int kIdcCapacity = 1000;
inline constexpr int kIdcCapacityLabel = 1001;
inline constexpr int kIdcFileSystem = 1002;
inline constexpr int kIdcFileSystemLabel = 1003;
inline constexpr int kIdcDrive = 1004;
inline constexpr int kIdcVolumeLabelLabel = 1005;
inline constexpr int kIdcVolumeLabel = 1006;
inline constexpr int kIdcDriveLabel = 1010;
inline constexpr int kIdcPhaseProgress = 1011;
inline constexpr int kIdcPhaseText = 1013;
inline constexpr int kIdcOverallProgress = 1014;
// About box (dialog 100): the version line.
inline constexpr int kIdcAboutVersion = 1012;
// Media Recovery page (dialog 103).
inline constexpr int kIdcMediaLabel = 1016, kIdcMedia = 1017, kIdcRecCapacityLabel = 1018, kIdcRecCapacity = 1019,
                     kIdcRecFileSystemLabel = 1020, kIdcRecFileSystem = 1021, kIdcRecVolumeLabelLabel = 1022,
                     kIdcRecVolumeLabel = 1023, kIdcRecPhaseProgress = 1024, kIdcRecPhaseText = 1025,
                     kIdcRecOverallProgress = 1026;
// Recovery download dialog (dialog 220).
inline constexpr int kIdcDownloadText = 1027, kIdcDownloadProgress = 1028;

// The sheet's system menu item.
inline constexpr UINT kIdmAbout = 0x10;

// Strings.
enum : UINT {
    kStrAbout = 101,
    kStrClose = 102,
    kStrStart = 103,
    kStrCapacity = 104,
    kStrFileSystem = 105,
    kStrFat12 = 106,
    kStrVolumeLabel = 107,
    kStrCaption = 111,
    kStrNoCommunication = 112,
    kStrNoMedia = 118,
    kStrFormatFailedShort = 119,
    kStrWait = 120,
    kStrDrive = 121,
    kStrInitializing = 122,
    kStrErasingBlocks = 123,
    kStrCreatingFat = 124,
    kStrComplete = 126,
    kStrQuickFormatFailed = 131,
    kStrScanningBlocks = 132,
    kStrMediaBusy = 134,
    kStrNeedAdministrator = 135,
    kStrTooDamaged = 136,
    kStrOnlyOne = 139,
    kStrVersion = 140,
    kStrBatteryLow = 141,
    kStrUpdateCaption = 142,
    kStrClosingDevice = 143,
    kStrFat16 = 144,
    kStrRecoveryTip = 145,
    kStrMediaFormatTab = 146,
    kStrMediaRecoveryTab = 147,
    kStrQuickFormatTip = 148,
    kStrFormatFailed = 150,
    kStrInternal = 151,
    kStrExternal = 152,
    kStrMedia = 153,
    kStrSelectMedia = 154,
    kStrFirstCapacity = 161,  // 161 + capacity index: " 8 MB" ... "512 MB"
    kStrRecoveryLoading = 200,
    kStrDriversLoading = 201,
    kStrDownloadFailed = 203,
    kStrDriversDidNotLoad = 204,
    kStrPlaceInRecovery = 206,
};

// The program's version, shown by the About box as 1.82.0.139.
inline constexpr int kVersionMajor = 82, kVersionMinor = 0, kVersionBuild = 139;

extern const ui::Resources kResources;

}  // namespace fmtres
