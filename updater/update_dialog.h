// The update dialog: device detection, the two versions, and the update
// worker with its progress monitor. One class serves both builds; the build
// decides the strings, the phase counts, the locator and volume release, and
// whether the update works on a located volume or on unit 0.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "devlib/HvMp3.h"
#include "platform/win32/windows.h"
#include "updater/file_read.h"
#include "updater/strings.h"
#include "updater/view.h"

namespace updater {

// Controls of the update dialog.
enum UpdateControl : int {
    kIdCurrentLabel = 1010,
    kIdUpgradeLabel = 1001,
    kIdCurrentVersion = 1015,
    kIdUpgradeVersion = 1016,
    kIdShowDetails = 1017,
    kIdVersionGroup = 1018,
    kIdOptionsGroup = 1007,
    kIdQuickDownload = 1008,
    kIdPhaseBar = 1011,
    kIdPhaseName = 1013,
    kIdOverallBar = 1014,
    kIdStart = 1012,
    kIdClose = kIdOk,
};

constexpr unsigned kSlotCount = 10;
constexpr std::uint8_t kNoUnit = 0xFF;
constexpr unsigned kMaxUnits = 100;  // units tried when counting players
constexpr const char* kEmptyDrive = "?:";

// The drive locator's ways and the volume release, as the HvMp3Upgrade build
// links them; the mass-storage build has none.
struct DriveWays {
    using Locate = std::function<bool(char** names, std::uint8_t* targets, std::uint8_t* units, unsigned count)>;
    Locate byProductId, byRegistry, bySetupApi;
    std::function<bool(char letter)> releaseNT, release9x;
};

class CUpdateDlg {
public:
    static constexpr unsigned kMonitorPollMs = 250;
    static constexpr unsigned kSlowPollMs = 500;  // mass-storage build: before and after an update
    static constexpr unsigned kFastPollMs = 100;  // mass-storage build: after a phase change
    static constexpr unsigned kAfterCloseMs = 500;
    static constexpr unsigned kEjectTries = 30;
    static constexpr unsigned kEjectTryMs = 1000;
    static constexpr unsigned kCloseWaitMs = 500;
    static constexpr unsigned kWmCloseWaitMs = 10000;
    static constexpr int kQuickPhases = 6;

    CUpdateDlg(Build build, DialogView& view, DriveWays ways = {});
    ~CUpdateDlg();  // stops the monitor and waits for the threads
    CUpdateDlg(const CUpdateDlg&) = delete;
    CUpdateDlg& operator=(const CUpdateDlg&) = delete;

    // The application allocates the ten drive name buffers before the dialog opens.
    bool AllocateDriveNames();

    void OnInitDialog();
    void OnStart();
    void OnQuickDownloadClicked();
    void OnShowDetails();
    // "Close" (wmClose false) or closing the window: refused while an update runs.
    void OnClose(bool wmClose);
    // The version details dialog, run modally on the file set.
    std::function<void(const _BinaryFilesInformation&)> runDetails;

    // Detection state, for the program and for tests.
    void DetectDevice();
    bool updating() const { return workerRunning_.load(); }
    int selectedSlot() const { return selectedSlot_; }
    std::string driveName(unsigned slot) const;
    std::uint8_t unitNumber(unsigned slot) const { return units_[slot]; }
    std::uint8_t targetId(unsigned slot) const { return targets_[slot]; }
    unsigned long chipId() const { return chipId_; }
    bool versionsEqual() const { return versionsEqual_; }
    const _BinaryFilesInformation& fileSet() const { return fileSet_; }
    int phaseCount() const { return phaseCount_.load(); }
    // Waits for a running update to end (tests and the command line).
    void WaitForWorker();

private:
    static DWORD WINAPI WorkerEntry(LPVOID self);
    static DWORD WINAPI MonitorEntry(LPVOID self);
    void Worker();
    void Monitor();
    void ShowErrorMessage(int code);
    void ReadDeviceVersions();
    void ReadFileVersions();
    void ShowVersions();
    std::string PhaseName(unsigned long phase) const;
    bool slotFilled(unsigned slot) const;
    bool ReleaseVolumes(unsigned char unit, double step, bool* deviceLost);
    void DeleteSettingsFile();
    void DetectHvMp3();
    void DetectUsbMsc();
    std::string S(unsigned id) const { return Text(build_, id); }

    Build build_;
    DialogView& view_;
    DriveWays ways_;
    std::array<PageBuffer, kSlotCount> nameBuffers_;
    std::array<char*, kSlotCount> names_{};
    std::array<std::uint8_t, kSlotCount> targets_{};
    std::array<std::uint8_t, kSlotCount> units_{};
    std::array<unsigned long, kSlotCount> mediaSizes_{};
    int selectedSlot_ = 0;
    unsigned long chipId_ = 0;
    _BinaryFilesInformation fileSet_{};
    std::string installFolder_;
    bool versionsEqual_ = false;
    bool onePlayer_ = false;

    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopMonitor_{false};
    std::atomic<int> phaseCount_{8};
    void* completeShown_ = nullptr;
    void* monitorEnded_ = nullptr;
    void* phaseAck_ = nullptr;
    void* worker_ = nullptr;
    void* monitor_ = nullptr;
};

// "ZQ-71 Update Version 1.82.0.139".
std::string AboutText(Build b);

}  // namespace updater
