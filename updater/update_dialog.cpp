/*
 * Detects the player, shows its firmware version next to the version of the update files, and runs
 * the update on a worker thread while a monitor thread polls the library's progress. OnInitDialog
 * must run first: it detects the device, fills fileSet_, and creates the three events and the
 * monitor that OnStart's worker relies on. The worker and the monitor share the phase count and
 * the events. The monitor signals phaseAck_ after each poll, and signals completeShown_ once it
 * sees the final phase; the worker waits for that before it gives the controls back. OnClose and
 * the destructor stop the monitor and release the handles.
 */
#include "updater/update_dialog.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "devlib/params.h"
#include "formatter/fileset.h"
#include "platform/win32/windows.h"
#include "updater/messages.h"

namespace updater {
namespace {

// Each drive name buffer holds a letter, a colon and a terminator, the same three bytes as
// kEmptyDrive.
constexpr std::size_t kDriveNameBytes = 3;
constexpr unsigned kSizeEntries = kSlotCount;  // a size array indexed by target id
constexpr unsigned kPercent = 100;
// Registry value under the library's parameters key whose four-byte content selects the quick
// update by default.
constexpr const char* kQuickUpdateValue = "DefaultQuickUpdate";
constexpr const char* kSettingsFile = "\\settings.dat";

// Closes the driver on every path out of a block that opened it.
struct OpenDevice {
    bool open;
    explicit OpenDevice(int result) : open(result != 0) {}
    ~OpenDevice() {
        if (open) HvMp3CloseDriver();
    }
    // close() clears open, so the destructor does not close the driver a second time.
    void close() {
        if (open) HvMp3CloseDriver();
        open = false;
    }
};

// Treats success in opening the raw C: volume for reading and writing as having administrator
// rights; the handle is closed at once.
bool AdministratorProbe() {
    HANDLE h = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

DWORD ReadQuickUpdateDefault() {
    HKEY key = nullptr;
    // A missing key, or a value that is not exactly four bytes, yields 0, which selects the full
    // update.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, hvmp3::kParamsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    BYTE raw[4] = {};
    DWORD size = sizeof raw;
    DWORD value = 0;
    // The bytes are assembled least significant first, so bytes 01 00 00 00 give 1.
    if (RegQueryValueExA(key, kQuickUpdateValue, nullptr, nullptr, raw, &size) == ERROR_SUCCESS && size == 4)
        value = DWORD(raw[0]) | DWORD(raw[1]) << 8 | DWORD(raw[2]) << 16 | DWORD(raw[3]) << 24;
    RegCloseKey(key);
    return value;
}

}  // namespace

std::string AboutText(Build b) {
    char version[32];
    std::snprintf(version, sizeof version, "1.%d.%d.%d", 82, 0, 139);
    return Text(b, StringsOf(b).aboutText) + version;
}

// Every slot starts with kNoUnit, so an unlocated slot has no unit. The phase count starts at the
// build's full count until OnInitDialog reads the quick default.
CUpdateDlg::CUpdateDlg(Build build, DialogView& view, DriveWays ways)
    : build_(build), view_(view), ways_(std::move(ways)) {
    units_.fill(kNoUnit);
    phaseCount_.store(TraitsOf(build).fullUpdatePhases);
}

CUpdateDlg::~CUpdateDlg() {
    // The worker is joined before the monitor is told to stop. monitorEnded_ is null here if
    // OnClose already closed it, so no handle is closed twice.
    WaitForWorker();
    stopMonitor_.store(true);
    if (monitor_) {
        WaitForSingleObject(monitor_, INFINITE);
        CloseHandle(monitor_);
    }
    for (void* h : {completeShown_, monitorEnded_, phaseAck_})
        if (h) CloseHandle(h);
}

// Stops at the first buffer that cannot be allocated, leaving later slots with null names;
// driveName and slotFilled treat those as empty.
bool CUpdateDlg::AllocateDriveNames() {
    for (unsigned k = 0; k < kSlotCount; ++k) {
        if (!nameBuffers_[k].allocate(kDriveNameBytes)) return false;
        names_[k] = reinterpret_cast<char*>(nameBuffers_[k].data());
        // Copies "?:" with its terminator, so every slot reads as empty until a locator writes a
        // letter.
        std::memcpy(names_[k], kEmptyDrive, kDriveNameBytes);
    }
    return true;
}

std::string CUpdateDlg::driveName(unsigned slot) const {
    if (slot >= kSlotCount || !names_[slot]) return kEmptyDrive;
    // strnlen bounds the read to the three buffer bytes even when no terminator is present.
    return std::string(names_[slot], strnlen(names_[slot], kDriveNameBytes));
}

bool CUpdateDlg::slotFilled(unsigned slot) const {
    // A slot counts as filled only when its buffer exists and holds something other than "?:".
    // After OnClose frees the buffers, every slot reads as empty.
    return names_[slot] && std::memcmp(names_[slot], kEmptyDrive, kDriveNameBytes) != 0;
}

void CUpdateDlg::ShowErrorMessage(int code) {
    // The message text depends on the quick download box, so one code can read differently for a
    // quick and a full update.
    view_.messageBox(ErrorMessageText(build_, code, view_.checked(kIdQuickDownload)), S(StringsOf(build_).caption),
                     kMbOk | kMbIconWarning);
}

void CUpdateDlg::DetectDevice() {
    if (build_ == Build::HvMp3)
        DetectHvMp3();
    else
        DetectUsbMsc();
}

// Fills the ten slots through a locator and records each located volume's flash size. It then
// counts the units that answer, to pick the one player the update will use. Finally it reads that
// player's chip id and loads the matching file set.
void CUpdateDlg::DetectHvMp3() {
    bool found = false;
    if (names_[0]) {
        DriveWays::Locate way;
        // On NT, an administrator uses byProductId; anyone else gets a warning and byRegistry.
        // Other systems use bySetupApi. A missing way leaves found false.
        if (IsWindowsNT()) {
            if (AdministratorProbe()) {
                way = ways_.byProductId;
            } else {
                ShowErrorMessage(kErrNotAdmin);
                way = ways_.byRegistry;
            }
        } else {
            way = ways_.bySetupApi;
        }
        if (way) found = way(names_.data(), targets_.data(), units_.data(), kSlotCount);
    }
    if (found) {
        OutputDebugStringA("Drives Found\n");
        for (unsigned slot = 0; slot < kSlotCount; ++slot) {
            if (!slotFilled(slot)) continue;
            // OpenDevice closes the driver when the iteration ends, including on continue and
            // break.
            OpenDevice dev(HvMp3OpenDriverNoBlock(char(units_[slot]), DEVICE_STATUS_NORMAL));
            if (!dev.open) {
                ShowErrorMessage(kErrNoCommunication);
                break;
            }
            unsigned long sizes[kSizeEntries] = {};
            unsigned long failed = 0;
            HvMp3GetFlashSizes(sizes, &failed);
            // A target id outside the size array falls back to entry 0; for example, target 12
            // with ten entries reads sizes[0].
            const unsigned target = targets_[slot] < kSizeEntries ? targets_[slot] : 0;
            mediaSizes_[slot] = sizes[target];
            if (failed) continue;
            unsigned long version = 0;
            if (!HvMp3GetDeviceVersion(&version)) {
                dev.close();
                ShowErrorMessage(kErrNoCommunication);
                break;
            }
        }
    }
    unsigned players = 0;
    std::uint8_t answered = kNoUnit;  // the unit of the first player that answered
    // Tries units 0 to 99 and keeps the first that opens: players on units 3 and 7 give players 2
    // and answered 3.
    for (unsigned unit = 0; unit < kMaxUnits; ++unit)
        if (HvMp3OpenDriverNoBlock(char(unit), DEVICE_STATUS_NORMAL)) {
            if (players++ == 0) answered = std::uint8_t(unit);
            HvMp3CloseDriver();
        }
    onePlayer_ = players == 1;
    if (players == 1) {
        view_.enable(kIdStart, true);
        // Prefers the first located volume with target 0; if none qualifies, selectedSlot_ keeps
        // its earlier value, which is 0 on first detection.
        for (unsigned slot = 0; slot < kSlotCount; ++slot)
            if (slotFilled(slot) && targets_[slot] == 0) {
                selectedSlot_ = int(slot);
                break;
            }
        // A player whose volume was not located (none, or a broken one) is
        // still the one that answered: the update works on its unit and the
        // internal flash, and learns the chip and the flash size from it.
        if (!slotFilled(unsigned(selectedSlot_))) {
            units_[unsigned(selectedSlot_)] = answered;
            targets_[unsigned(selectedSlot_)] = 0;
        }
        OutputDebugStringA((driveName(unsigned(selectedSlot_)) + "\n").c_str());
    } else if (players > 1) {
        HvMp3CloseDriver();
        ShowErrorMessage(kErrTwoDevices);
    } else if (!found) {
        HvMp3CloseDriver();
        ShowErrorMessage(kErrNoDevice);
    }
    const unsigned selected = unsigned(selectedSlot_);
    // chipId_ changes only when the selected unit opens here.
    if (HvMp3OpenDriverNoBlock(char(units_[selected]), DEVICE_STATUS_NORMAL)) {
        const unsigned long chip = HvMp3GetChipId(1);
        LoadBinaryFilesInformation(chip, &fileSet_);
        if (!slotFilled(selected)) {
            unsigned long sizes[kSizeEntries] = {};
            unsigned long failed = 0;
            HvMp3GetFlashSizes(sizes, &failed);
            if (!failed) mediaSizes_[selected] = sizes[0];
        }
        HvMp3CloseDriver();
        chipId_ = chip;
    }
    // Loads the file set again from chipId_, so a failed open above still loads the set for the
    // last known chip, which is 0 on first detection.
    LoadBinaryFilesInformation(chipId_, &fileSet_);
}

// The mass-storage build always uses unit 0, target 0 and slot 0, with no locator or volume names.
void CUpdateDlg::DetectUsbMsc() {
    units_[0] = 0;
    targets_[0] = 0;
    selectedSlot_ = 0;
    if (HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        unsigned long sizes[kSizeEntries] = {};
        unsigned long failed = 0;
        HvMp3GetFlashSizes(sizes, &failed);
        mediaSizes_[0] = sizes[0];
        chipId_ = HvMp3GetChipId(1);
        LoadBinaryFilesInformation(chipId_, &fileSet_);
        unsigned long version = 0;
        // A failed size read is reported as lost communication; a version failure gets its own
        // message only when the sizes were read.
        if (failed)
            ShowErrorMessage(kErrNoCommunication);
        else if (!HvMp3GetDeviceVersion(&version))
            ShowErrorMessage(kErrNoVersion);
        HvMp3CloseDriver();
    } else {
        ShowErrorMessage(kErrNoCommunication);
        // Start stays disabled unless exactly one player is counted below; with no player counted,
        // this state remains.
        view_.enable(kIdStart, false);
    }
    unsigned players = 0;
    for (unsigned unit = 0; unit < kMaxUnits; ++unit)
        if (HvMp3OpenDriverNoBlock(char(unit), DEVICE_STATUS_NORMAL)) {
            ++players;
            HvMp3CloseDriver();
        }
    LoadBinaryFilesInformation(chipId_, &fileSet_);
    onePlayer_ = players == 1;
    if (players == 1) {
        view_.enable(kIdStart, true);
    } else if (players > 1) {
        HvMp3CloseDriver();
        ShowErrorMessage(kErrTwoDevices);
        view_.enable(kIdStart, false);
    }
}

void CUpdateDlg::ReadDeviceVersions() {
    const unsigned slot = unsigned(selectedSlot_);
    OpenDevice dev(HvMp3OpenDriverNoBlock(char(units_[slot]), DEVICE_STATUS_NORMAL));
    if (!dev.open) return ShowErrorMessage(kErrNoCommunication);
    unsigned long sizes[kSizeEntries] = {};
    // Places slot 0's flash size as entry 0 for the version read.
    sizes[0] = mediaSizes_[0];
    if (HvMp3GetFirmwareVersion(sizes, 0, &fileSet_) != PROGRAM_MEDIA_OK) {
        dev.close();
        // The HvMp3 build reports lost communication, while the mass-storage build reports a
        // missing version.
        ShowErrorMessage(build_ == Build::HvMp3 ? kErrNoCommunication : kErrNoVersion);
    }
}

void CUpdateDlg::ReadFileVersions() {
    // A file count above kMaxBinaryFiles is treated as no files, so nothing is read and the
    // library gets empty arrays.
    const unsigned n = fileSet_.NumberOfBinaryFiles <= kMaxBinaryFiles ? fileSet_.NumberOfBinaryFiles : 0;
    std::array<PageBuffer, kMaxBinaryFiles> contents;
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long lengths[kMaxBinaryFiles] = {};
    for (unsigned k = 0; k < n; ++k) {
        const int r = ReadWholeFile(installFolder_ + "\\" + fileSet_.FileName[k], &contents[k]);
        // The first read error is shown with the reader's own code, and the library is not called.
        if (r != 0) return ShowErrorMessage(r);
        data[k] = contents[k].data();
        lengths[k] = static_cast<unsigned long>(contents[k].size());
    }
    if (HvMp3GetFileVersion(data, lengths, &fileSet_) != PROGRAM_MEDIA_OK) ShowErrorMessage(kErrNoCommunication);
}

void CUpdateDlg::ShowVersions() {
    const std::uint32_t player = fileSet_.PlayerFileNumber;
    // A file number outside the set has no versions to show.
    const _VERSION_PAIR none{0, 0};
    // PlayerFileNumber counts from 1, so file number 2 shows the second entry. A value of 0, or
    // one above kMaxBinaryFiles, shows 0 and 0.
    const bool valid = player >= 1 && player <= kMaxBinaryFiles;
    const _VERSION_PAIR dev = valid ? fileSet_.DeviceVersionAux[player - 1] : none;
    const _VERSION_PAIR file = valid ? fileSet_.FileVersionAux[player - 1] : none;
    view_.setText(kIdCurrentVersion, UpdateVersionText(build_, dev.First, dev.Second));
    view_.setText(kIdUpgradeVersion, UpdateVersionText(build_, file.First, file.Second));
}

void CUpdateDlg::OnInitDialog() {
    const BuildStrings& s = StringsOf(build_);
    char folder[kFileNameChars] = {};
    ReadInstallFolder(folder, sizeof folder);
    installFolder_ = folder;
    DetectDevice();
    // The mass-storage build reads versions only when exactly one player answered; the HvMp3 build
    // always tries.
    if (build_ == Build::HvMp3 || onePlayer_) {
        ReadDeviceVersions();
        ReadFileVersions();
    }
    versionsEqual_ = true;
    // Compares every entry up to kMaxBinaryFiles, not only the loaded ones. A difference in either
    // the main or the auxiliary pair of any entry marks the versions as different.
    for (int k = 0; k < kMaxBinaryFiles; ++k) {
        const auto same = [](_VERSION_PAIR a, _VERSION_PAIR b) { return a.First == b.First && a.Second == b.Second; };
        if (!same(fileSet_.DeviceVersionAux[k], fileSet_.FileVersionAux[k]) ||
            !same(fileSet_.DeviceVersion[k], fileSet_.FileVersion[k]))
            versionsEqual_ = false;
    }
    view_.setCaption(S(s.caption));
    view_.setText(kIdClose, S(s.close));
    view_.setText(kIdStart, S(s.start));
    view_.setText(kIdUpgradeLabel, S(s.upgradeVersion));
    view_.setText(kIdOptionsGroup, S(s.downloadOptions));
    view_.setText(kIdCurrentLabel, S(s.currentVersion));
    view_.setText(kIdVersionGroup, S(s.versionGroup));
    view_.setText(kIdQuickDownload, S(s.quickDownload));
    view_.setText(kIdShowDetails, S(s.showDetails));
    const DWORD quick = ReadQuickUpdateDefault();
    // The box is ticked only for a stored 1, while the phase count below uses the quick count for
    // any nonzero value.
    view_.setChecked(kIdQuickDownload, quick == 1);
    view_.setPos(kIdPhaseBar, 0);
    view_.setPos(kIdOverallBar, 0);
    ShowVersions();
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, nullptr);
    phaseCount_.store(quick != 0 ? kQuickPhases : TraitsOf(build_).fullUpdatePhases);
    stopMonitor_.store(false);
    // All three events are auto-reset: each SetEvent releases one wait and then clears.
    completeShown_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitorEnded_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    phaseAck_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitor_ = CreateThread(nullptr, 0, MonitorEntry, this, 0, nullptr);
}

void CUpdateDlg::OnQuickDownloadClicked() {
    // Keeps the overall bar's divisor in step with the box: 6 phases for quick, the build's full
    // count otherwise.
    phaseCount_.store(view_.checked(kIdQuickDownload) ? kQuickPhases : TraitsOf(build_).fullUpdatePhases);
}

void CUpdateDlg::OnShowDetails() {
    if (runDetails) runDetails(fileSet_);
}

void CUpdateDlg::OnStart() {
    if (workerRunning_.load()) return;
    const BuildStrings& s = StringsOf(build_);
    if (!view_.checked(kIdQuickDownload)) ShowErrorMessage(kErrFullUpdateWarning);
    // With equal versions, a quick update would change nothing. Answering yes switches to a full
    // update and its phase count.
    if (view_.checked(kIdQuickDownload) && versionsEqual_) {
        if (view_.messageBox(S(s.sameVersionQuestion), S(s.caption), kMbYesNo) == kIdYes) {
            view_.setChecked(kIdQuickDownload, false);
            phaseCount_.store(TraitsOf(build_).fullUpdatePhases);
        }
    }
    for (int id : {int(kIdStart), int(kIdClose), int(kIdQuickDownload), int(kIdShowDetails)}) view_.enable(id, false);
    if (worker_) CloseHandle(worker_);
    // Set before the thread starts, so a second press is refused at once and the worker's clearing
    // at its end is not overwritten.
    workerRunning_.store(true);
    worker_ = CreateThread(nullptr, 0, WorkerEntry, this, 0, nullptr);
}

void CUpdateDlg::WaitForWorker() {
    if (!worker_) return;
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
}

void CUpdateDlg::OnClose(bool wmClose) {
    if (workerRunning_.load()) return ShowErrorMessage(kErrWait);
    if (monitorEnded_) {
        stopMonitor_.store(true);
        // Waits at most 500 ms for "Close" and 10 s for closing the window. The handle is then
        // nulled, so the destructor skips it.
        WaitForSingleObject(monitorEnded_, wmClose ? kWmCloseWaitMs : kCloseWaitMs);
        CloseHandle(monitorEnded_);
        monitorEnded_ = nullptr;
        for (PageBuffer& b : nameBuffers_) b.reset();
        names_.fill(nullptr);
    }
    view_.endDialog(kIdOk);
}

DWORD WINAPI CUpdateDlg::WorkerEntry(LPVOID self) {
    static_cast<CUpdateDlg*>(self)->Worker();
    return 0;
}

DWORD WINAPI CUpdateDlg::MonitorEntry(LPVOID self) {
    static_cast<CUpdateDlg*>(self)->Monitor();
    return 0;
}

// Releases each located volume on the given unit, advancing the progress by step after each one.
// Returns false on the first failure, and a missing release counts as a failure.
bool CUpdateDlg::ReleaseVolumes(unsigned char unit, double step, bool* deviceLost) {
    for (unsigned slot = 0; slot < kSlotCount; ++slot) {
        if (!slotFilled(slot) || units_[slot] != unit) continue;
        const auto& release = IsWindowsNT() ? ways_.releaseNT : ways_.release9x;
        if (!release || !release(names_[slot][0])) {
            // Tells a lost device from a busy medium. If the unit no longer opens, Start is
            // disabled and deviceLost is set; if it opens, the medium is reported busy.
            if (!HvMp3OpenDriverEx(char(unit), DEVICE_STATUS_NORMAL)) {
                view_.enable(kIdStart, false);
                ShowErrorMessage(kErrNoCommunication);
                *deviceLost = true;
            } else {
                HvMp3CloseDriver();
                ShowErrorMessage(kErrMediaBusy);
            }
            return false;
        }
        HvMp3SetProgress(step);
    }
    return true;
}

void CUpdateDlg::DeleteSettingsFile() {
    const unsigned slot = unsigned(selectedSlot_);
    if (!slotFilled(slot)) return;  // no volume located: no drive to delete from
    // For example, a slot holding "E:" gives "E:\settings.dat".
    const std::string path = driveName(slot) + kSettingsFile;
    // Clearing the attributes first lets a read-only file be deleted.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
}

// Runs one update in this order: release the volumes, read the files, open the device, check
// power, then program or format the medium. Afterwards it waits for the player to allow ejection
// and for the monitor to show completion. The steps sit in a lambda, so any early return still
// reaches the common ending below.
void CUpdateDlg::Worker() {
    const BuildStrings& s = StringsOf(build_);
    const bool full = build_ == Build::HvMp3;  // the build that works on a located volume
    view_.setWaitCursor(true);
    const unsigned slot = unsigned(selectedSlot_);
    // The mass-storage build works on unit 0 and target 0, whatever slot is selected.
    const unsigned char unit = full ? units_[slot] : 0;
    const unsigned char target = full ? targets_[slot] : 0;
    const unsigned n = fileSet_.NumberOfBinaryFiles <= kMaxBinaryFiles ? fileSet_.NumberOfBinaryFiles : 0;
    // The progress step passed to the library; with 3 files it is 105.
    const double step = double(n) + 102;
    bool failed = false;
    bool deviceLost = false;
    bool resetProgress = true;

    std::array<PageBuffer, kMaxBinaryFiles> contents, companions;
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long lengths[kMaxBinaryFiles] = {};
    unsigned char* prefix[kMaxBinaryFiles] = {};
    unsigned long prefixLengths[kMaxBinaryFiles] = {};
    unsigned long sizes[kSizeEntries] = {};
    sizes[target < kSizeEntries ? target : 0] = mediaSizes_[slot];
    ResetEvent(phaseAck_);
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, phaseAck_);
    HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 0, phaseAck_);

    // Everything after the device was opened: a medium failure releases the
    // medium, closes the device and names the failure.
    const auto mediumFailure = [&](PROGRAM_MEDIA_STATUS r) {
        // Frees the target's medium and closes the driver before the message. Program failure maps
        // to the quick-failure text, no room to its own text, and anything else to a format
        // failure.
        HvMp3FreeMemoryDevice(target);
        HvMp3CloseDriver();
        ShowErrorMessage(r == PROGRAM_MEDIA_PROGRAM_FAILED ? kErrQuickFailed
                         : r == PROGRAM_MEDIA_NO_ROOM      ? kErrNoRoom
                                                           : kErrFormatFailed);
        failed = true;
    };

    [&] {
        if (full && !ReleaseVolumes(unit, step, &deviceLost)) {
            failed = true;
            return;
        }
        for (unsigned k = 0; k < n; ++k) {
            const std::string path = installFolder_ + "\\" + fileSet_.FileName[k];
            const int r = ReadWholeFile(path, &contents[k]);
            if (r != 0) {
                ShowErrorMessage(r);
                failed = true;
                // After a read error, the HvMp3 build resets the phase to idle; the mass-storage
                // build leaves it as it is.
                resetProgress = full;
                return;
            }
            // The ".ppd" companion is optional: when it cannot be read, an empty buffer is passed.
            if (ReadWholeFile(path + ".ppd", &companions[k]) != 0) companions[k].reset();
            data[k] = contents[k].data();
            lengths[k] = static_cast<unsigned long>(contents[k].size());
            prefix[k] = companions[k].data();
            prefixLengths[k] = static_cast<unsigned long>(companions[k].size());
            if (full) HvMp3SetProgress(step);
        }
        // When the device does not open, the HvMp3 build ends without marking a failure. The
        // mass-storage build reports it and keeps Start disabled. Neither build resets the phase.
        if (!HvMp3OpenDriverEx(char(unit), DEVICE_STATUS_NORMAL)) {
            if (!full) {
                ShowErrorMessage(kErrNoCommunication);
                failed = deviceLost = true;
            }
            resetProgress = false;
            return;
        }
        if (full) HvMp3SetProgress(step);
        unsigned long power = 0;
        // A read error or a nonzero power status stops the update; a nonzero status is reported as
        // a low battery.
        if (HvMp3GetPowerStatus(&power) != ACCESS_DEVICE_OK || power != 0) {
            HvMp3CloseDriver();
            ShowErrorMessage(power != 0 ? kErrBatteryLow : kErrNoCommunication);
            failed = true;
            if (!full) deviceLost = true;
            return;
        }
        if (full) HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, kPercent, phaseAck_);

        PROGRAM_MEDIA_STATUS r = HvMp3BuildBlockStatus(sizes, target, target == 0, &fileSet_, phaseAck_);
        if (r != PROGRAM_MEDIA_OK) return mediumFailure(r);
        // The quick box decides the path. Quick programming comes first, and it falls back to
        // formatting only when the medium has no system area and the user agrees.
        bool format = !view_.checked(kIdQuickDownload);
        if (!format) {
            r = HvMp3ProgramDroxMedia(sizes, target, data, lengths, prefix, prefixLengths, &fileSet_, phaseAck_);
            if (r == PROGRAM_MEDIA_NO_SYSTEM_AREA) {
                if (view_.messageBox(S(s.formatQuestion), S(s.caption), kMbYesNo | kMbIconWarning) != kIdYes) {
                    // Declined: nothing was written, so the update ends as it began,
                    // keeping the player's settings file.
                    HvMp3FreeMemoryDevice(target);
                    HvMp3CloseDriver();
                    failed = true;
                    return;
                }
                // Switching to formatting also switches the overall bar to the full phase count.
                phaseCount_.store(TraitsOf(build_).fullUpdatePhases);
                format = true;
            } else if (r != PROGRAM_MEDIA_OK) {
                return mediumFailure(r);
            }
        }
        if (format) {
            // Formatting writes the files, then runs the quick format; the quick format's failure
            // uses its own texts instead of mediumFailure.
            r = HvMp3FatFormatEx(sizes, target, 1, data, lengths, prefix, prefixLengths, &fileSet_, phaseAck_);
            if (r != PROGRAM_MEDIA_OK) return mediumFailure(r);
            r = HvMp3QuickFormatDrox(sizes, target, target == 0, &fileSet_, phaseAck_);
            if (r != PROGRAM_MEDIA_OK) {
                HvMp3FreeMemoryDevice(target);
                HvMp3CloseDriver();
                view_.messageBox(S(r == PROGRAM_MEDIA_PROGRAM_FAILED ? s.quickFailed : s.formatFailed), S(s.caption),
                                 kMbOk | kMbIconWarning);
                failed = true;
                return;
            }
        }
        HvMp3SetPhase(HVMP3_PHASE_CLOSING_DEVICE, 0, phaseAck_);
        HvMp3FreeMemoryDevice(target);
        HvMp3CloseDriver();
        // Only the HvMp3 build deletes the settings file, and only after the device is closed.
        if (full) DeleteSettingsFile();
        Sleep(kAfterCloseMs);

        // If the unit no longer opens after the pause, the update ends without the eject wait, the
        // version refresh or the complete phase, and it does not count as a failure.
        if (!HvMp3OpenDriverNoBlock(char(unit), DEVICE_STATUS_NORMAL)) return;
        _USER_DATA status{};
        HvMp3GetStatus(&status);
        // Polls AllowEject up to 30 times at 1 s intervals, about 30 s at most, and carries on
        // even if ejection is never allowed.
        for (unsigned tries = 0; status.AllowEject == 0 && tries < kEjectTries; ++tries) {
            Sleep(kEjectTryMs);
            HvMp3GetStatus(&status);
        }
        HvMp3CloseDriver();
        ReadDeviceVersions();
        ShowVersions();
        // Blocks until the monitor has shown the complete phase, so completion appears before the
        // controls return.
        HvMp3SetPhase(HVMP3_PHASE_COMPLETE, 0, phaseAck_);
        WaitForSingleObject(completeShown_, INFINITE);
        ResetEvent(completeShown_);
    }();

    // Only a failed run that still has resetProgress set puts the phase back to idle.
    if (failed && resetProgress) HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, phaseAck_);
    // The update counts as over before the controls come back, so that "Close"
    // pressed at once is not refused.
    workerRunning_.store(false);
    for (int id : {int(kIdQuickDownload), int(kIdShowDetails), int(kIdClose)}) view_.enable(id, true);
    if (!deviceLost) view_.enable(kIdStart, true);
    view_.setWaitCursor(false);
}

// Several library phases share one label. Idle gives an empty text, and any phase not listed gives
// the complete text.
std::string CUpdateDlg::PhaseName(unsigned long phase) const {
    const BuildStrings& s = StringsOf(build_);
    switch (phase) {
        case HVMP3_PHASE_IDLE: return {};
        case HVMP3_PHASE_INITIALIZING: return S(s.initializing);
        case HVMP3_PHASE_SCANNING: return S(s.scanning);
        case HVMP3_PHASE_ERASING_MEDIUM:
        case HVMP3_PHASE_MARKING_SYSTEM:
        case HVMP3_PHASE_ERASING: return S(s.erasing);
        case HVMP3_PHASE_WRITING_FILES:
        case HVMP3_PHASE_UNUSED: return S(s.copying);
        case HVMP3_PHASE_CREATING_FAT: return S(s.creatingFat);
        case HVMP3_PHASE_CLOSING_DEVICE: return S(s.closing);
        default: return S(s.complete);
    }
}

void CUpdateDlg::Monitor() {
    bool seen = false;
    unsigned long last = 0;
    std::uint16_t counter = 0;
    // The HvMp3 build polls every 250 ms throughout; the mass-storage build starts at 500 ms.
    unsigned pollMs = build_ == Build::HvMp3 ? kMonitorPollMs : kSlowPollMs;
    while (!stopMonitor_.load()) {
        double progress = 0;
        unsigned long phase = 0;
        HvMp3GetProgress(&progress, &phase);
        view_.setPos(kIdPhaseBar, int(progress));
        // Only the first poll or a phase change moves the counter. Idle resets it to 0, and the
        // build's first working phase restarts it at 1. Each other phase up to complete adds one.
        if (!seen || phase != last) {
            if (phase == HVMP3_PHASE_IDLE)
                counter = 0;
            else if (build_ == Build::HvMp3 && phase == HVMP3_PHASE_SCANNING)
                counter = 1;
            else if (build_ == Build::UsbMsc && phase == HVMP3_PHASE_INITIALIZING)
                counter = 1;
            else if (phase <= HVMP3_PHASE_COMPLETE)
                ++counter;
            // Complete, or any phase beyond it, releases the worker's wait on completeShown_.
            if (phase >= HVMP3_PHASE_COMPLETE) SetEvent(completeShown_);
            view_.setText(kIdPhaseName, PhaseName(phase));
            // The mass-storage build polls every 100 ms after each later phase change and goes
            // back to 500 ms at complete.
            if (build_ == Build::UsbMsc && seen) pollMs = phase >= HVMP3_PHASE_COMPLETE ? kSlowPollMs : kFastPollMs;
            seen = true;
            last = phase;
        }
        // The phase progress is spread over the phase count and added to the share of phases
        // passed. With 6 phases, counter 2 and progress 50, 50/6 gives 8 and 100*2/6 gives 33, so
        // the bar shows 41. Complete shows 100, idle shows 0, and the result is capped at 100.
        const int phases = phaseCount_.load();
        int overall = 0;
        if (phase == HVMP3_PHASE_COMPLETE)
            overall = int(kPercent);
        else if (phase != HVMP3_PHASE_IDLE)
            overall = int(progress / phases) + int(kPercent * counter / unsigned(phases));
        view_.setPos(kIdOverallBar, overall > int(kPercent) ? int(kPercent) : overall);
        SetEvent(phaseAck_);
        Sleep(pollMs);
    }
    SetEvent(monitorEnded_);
}

}  // namespace updater
