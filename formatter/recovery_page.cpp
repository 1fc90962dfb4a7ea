/*
 * Runs the formatter's Media Recovery side: the recovery download dialog with the formatter's
 * texts, and a property page that, in recovery mode, reads the player's flash size, lists its
 * media and reformats the selected one. Start sets workerRunning_ and launches RecoveryWorker. The
 * worker holds pageLock_ for the whole run while RunRecovery checks power, builds block status,
 * quick-formats and erases the data area, reporting each step through HvMp3SetPhase. A monitor
 * thread, started last in OnInitDialog, polls HvMp3GetProgress and draws both bars and the phase
 * text. It refreshes the size while idle and signals phaseAck_ and completeShown_ back to the
 * worker. OnReset stops the monitor and closes the four handles, so it does nothing until the
 * worker has finished.
 */
#include "formatter/recovery_page.h"

#include <cstdio>
#include <string>

#include "formatter/fileset.h"
#include "formatter/media_format_page.h"
#include "formatter/recovery_hook.h"
#include "formatter/resources.h"
#include "updater/loader_dialog.h"

using namespace fmtres;

namespace {

// Milliseconds: how long a selection change waits for pageLock_ before giving up, and the
// monitor's poll intervals while idle and while a phase runs.
constexpr DWORD kSelectionLockWaitMs = 100;
constexpr DWORD kIdlePollMs = 500;
constexpr DWORD kBusyPollMs = 100;
constexpr DWORD kMonitorEndWaitMs = 10000;
constexpr DWORD kAfterClosePauseMs = 500;
constexpr unsigned long kNoPhaseSeen = 11;
// Outside the 3 to 35 range that validSize accepts, so a size entry left at this value reads as no
// usable medium.
constexpr unsigned long kNoSize = 36;
// Size indexes 3 to 35 are 8 to 512 MB: capacity index + 3.
constexpr unsigned long kFirstSize = 3, kLastSize = 35, kFirstFat16Size = 8;
// kMedia is the size-table entry the page displays; kSizeEntries is the length of every size array
// handed to the library.
constexpr unsigned char kMedia = 0;
constexpr unsigned kSizeEntries = 10;

// The player's media, one row per media number: its type (1 internal flash, 2 a card).
constexpr int kMediaTypes[] = {1};
// A card row formats in six phases instead of seven, which changes how the monitor divides the
// overall bar.
constexpr int kCardMediaType = 2;

// A missing string resource becomes empty text rather than a null pointer passed to the controls.
std::string loadString(UINT id) {
    const char* s = kResources.string(id);
    return s ? s : "";
}

// Example: index 3 and 35 are valid; 2 and kNoSize (36) are not.
bool validSize(unsigned long index) { return index >= kFirstSize && index <= kLastSize; }

// The shared loader dialog reads its texts through this table; load resolves each id through the
// formatter's string table.
constexpr updater::LoaderResources kLoader{
    .load = [](unsigned id) { return loadString(id); },
    .caption = kStrCaption,
    .loading = kStrRecoveryLoading,
    .waitingForDrivers = kStrDriversLoading,
    .unableToDownload = kStrDownloadFailed,
    .driversDidNotLoad = kStrDriversDidNotLoad,
    .placeIntoRecovery = kStrPlaceInRecovery,
    .progressId = kIdcDownloadProgress,
};

}  // namespace

const updater::LoaderResources& FormatterLoaderResources() { return kLoader; }

bool RunRecoveryDownloadDialog() {
    updater::CRecoveryLoadDialog dlg(kRecoveryDownloadDialog, kLoader);
    dlg.DoModal();
    return dlg.driversLoaded();
}

std::unique_ptr<CPropertyPage> CreateMediaRecoveryPage(int mode, CPropertySheet* sheet) {
    return std::make_unique<CHvRecoveryDlg>(mode, sheet);
}

CHvRecoveryDlg::CHvRecoveryDlg(int mode, CPropertySheet* sheet)
    : CPropertyPage(kMediaRecoveryDialog), mode_(mode), sheet_(sheet) {}

// Covers a page destroyed without Close; OnReset returns at once if the page was already reset or
// the worker still runs.
CHvRecoveryDlg::~CHvRecoveryDlg() { OnReset(); }

CWnd* CHvRecoveryDlg::SheetButton(int id) const { return sheet_ ? sheet_->GetDlgItem(id) : nullptr; }

void CHvRecoveryDlg::ShowMessage(UINT stringId) {
    MessageBox(loadString(stringId).c_str(), loadString(kStrCaption).c_str(), MB_OK | MB_ICONWARNING);
}

int CHvRecoveryDlg::SelectedMedia() const {
    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcMedia));
    // A missing combo and CB_ERR both map to -1, the value every caller tests for no selection.
    const int sel = combo ? combo->GetCurSel() : CB_ERR;
    return sel == CB_ERR ? -1 : sel;
}

BOOL CHvRecoveryDlg::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // Outside recovery mode the controls and the page itself are disabled, and no driver, handle
    // or monitor is set up.
    if (mode_ != kSheetModeRecovery) {
        for (int id : {kIdcMediaLabel, kIdcMedia, kIdcRecCapacityLabel, kIdcRecCapacity, kIdcRecFileSystemLabel,
                       kIdcRecFileSystem, kIdcRecVolumeLabelLabel, kIdcRecVolumeLabel, kIdcRecPhaseProgress,
                       kIdcRecPhaseText, kIdcRecOverallProgress})
            if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
        EnableWindow(FALSE);
        return TRUE;
    }
    // The first size read seeds sizeIndex_ for the capacity display; a failed open or a silent
    // device is only reported, and the page still initialises.
    if (HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        unsigned long sizes[kSizeEntries] = {};
        unsigned long failed = 0;
        HvMp3GetFlashSizes(sizes, &failed);
        sizeIndex_ = sizes[kMedia];
        unsigned long version = 0;  // only whether the device answers matters
        const bool answers = HvMp3GetDeviceVersion(&version) != 0;
        HvMp3CloseDriver();
        if (!answers) ShowMessage(kStrNoCommunication);
    } else {
        ShowMessage(kStrNoCommunication);
    }
    // Start is enabled here and then set by OnMediaSelChange below according to the size read.
    if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(TRUE);

    // The media list: row 0 is the internal medium, the others external; a name
    // gets its running number only when its group has more than one row.
    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcMedia));
    // Counting first lets a name carry a running number only when its group has several rows; with
    // the single internal row of kMediaTypes the list shows one unnumbered internal entry.
    int internal = 0, external = 0;
    for (std::size_t row = 0; row < std::size(kMediaTypes); ++row)
        if (kMediaTypes[row] != 0) ++(row == 0 ? internal : external);
    int seenInternal = 0, seenExternal = 0;
    for (std::size_t row = 0; row < std::size(kMediaTypes); ++row) {
        if (kMediaTypes[row] == 0) continue;
        const bool isInternal = row == 0;
        std::string name = loadString(isInternal ? kStrInternal : kStrExternal);
        if ((isInternal ? internal : external) > 1) name += std::to_string(isInternal ? seenInternal : seenExternal);
        ++(isInternal ? seenInternal : seenExternal);
        combo->AddString(name.c_str());
    }
    combo->SetCurSel(0);

    if (HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        // The chip id picks the binary file set that the build and format calls later receive
        // through files_.
        LoadBinaryFilesInformation(HvMp3GetChipId(1), &files_);
        HvMp3CloseDriver();
    }
    SetWindowText(loadString(kStrCaption).c_str());
    SetDlgItemText(kIdcRecCapacityLabel, loadString(kStrCapacity).c_str());
    SetDlgItemText(kIdcRecFileSystemLabel, loadString(kStrFileSystem).c_str());
    SetDlgItemText(kIdcRecVolumeLabelLabel, loadString(kStrVolumeLabel).c_str());
    SetDlgItemText(kIdcMediaLabel, loadString(kStrMedia).c_str());
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, nullptr);
    for (int id : {kIdcRecPhaseProgress, kIdcRecOverallProgress}) {
        auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(id));
        bar->SetRange(0, 100);
        bar->SetPos(0);
    }
    // The three events are auto-reset and start unsignalled, and the mutex starts unowned; all
    // must exist before OnMediaSelChange waits on pageLock_ and before the monitor starts.
    workerRunning_ = false;
    stopMonitor_ = false;
    completeShown_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitorEnded_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    phaseAck_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pageLock_ = CreateMutexA(nullptr, FALSE, nullptr);
    // Set before OnMediaSelChange, which returns at once while initialised_ is false.
    initialised_ = true;
    OnMediaSelChange();
    monitorStarted_ = AfxBeginThread(ProgressMonitor, this) != nullptr;
    return TRUE;
}

void CHvRecoveryDlg::OnMediaSelChange() {
    if (!initialised_) return;
    // Runs on the user-interface thread and, through RefreshWhileIdle, on the monitor thread; if
    // the worker holds the lock longer than 100 ms the update is dropped.
    if (WaitForSingleObject(pageLock_, kSelectionLockWaitMs) != WAIT_OBJECT_0) return;
    CWnd* start = SheetButton(IDOK);
    std::string capacity = loadString(kStrNoMedia), fileSystem = loadString(kStrFat16);
    if (SelectedMedia() < 0) {
        if (start) start->EnableWindow(FALSE);
    } else {
        // Example: index 3 shows string 161 and FAT12 because 3 is below 8; index 8 shows string
        // 166 and FAT16; an invalid index keeps the no-media text and disables Start.
        const unsigned long size = sizeIndex_;
        if (validSize(size)) {
            if (start) start->EnableWindow(TRUE);
            capacity = loadString(UINT(kStrFirstCapacity + (size - kFirstSize)));
            fileSystem = loadString(size < kFirstFat16Size ? kStrFat12 : kStrFat16);
        } else if (start) {
            start->EnableWindow(FALSE);
        }
    }
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, nullptr);
    SetDlgItemText(kIdcRecCapacity, capacity.c_str());
    SetDlgItemText(kIdcRecFileSystem, fileSystem.c_str());
    ReleaseMutex(pageLock_);
}

BOOL CHvRecoveryDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == kIdcMedia && HIWORD(wParam) == CBN_SELCHANGE) {
        OnMediaSelChange();
        return TRUE;
    }
    return CPropertyPage::OnCommand(wParam, lParam);
}

void CHvRecoveryDlg::RefreshWhileIdle() {
    if (SelectedMedia() < 0) {
        ShowMessage(kStrSelectMedia);
        return;
    }
    // Validity is taken before the read so the display is redone whenever the size turns invalid
    // or was invalid before.
    const bool wasValid = validSize(sizeIndex_);
    // Zero wait: while the worker holds the lock for a run, the monitor skips the refresh instead
    // of stalling its polling.
    if (WaitForSingleObject(pageLock_, 0) != WAIT_OBJECT_0) return;
    if (!HvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) {
        ReleaseMutex(pageLock_);
        return;
    }
    unsigned long sizes[kSizeEntries] = {};
    // Preset so that an entry the library leaves unwritten counts as invalid.
    sizes[kMedia] = kNoSize;
    unsigned long failed = 0;
    HvMp3GetFlashSizes(sizes, &failed);
    HvMp3CloseDriver();
    ReleaseMutex(pageLock_);
    sizeIndex_ = sizes[kMedia];
    const bool isValid = validSize(sizeIndex_);
    if (!isValid || !wasValid) OnMediaSelChange();
}

BOOL CHvRecoveryDlg::OnApply() {
    // Refused outside recovery mode, before initialisation and while a run is in progress, so a
    // second Start does not launch another worker.
    if (mode_ != kSheetModeRecovery || !initialised_ || busy()) return FALSE;
    SetControls(FALSE, true);
    // Set before the thread starts so busy() already refuses Cancel and a repeated Start; cleared
    // again if the thread cannot be created.
    workerRunning_ = true;
    if (AfxBeginThread(RecoveryWorker, this) == nullptr) {
        workerRunning_ = false;
        SetControls(TRUE, true);
    }
    return FALSE;  // the sheet stays open
}

void CHvRecoveryDlg::SetControls(BOOL enable, bool startToo) {
    for (CWnd* w : {SheetButton(IDCANCEL), GetDlgItem(kIdcMedia), GetDlgItem(kIdcRecVolumeLabel)})
        if (w) w->EnableWindow(enable);
    if (startToo)
        if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(enable);
}

UINT CHvRecoveryDlg::RecoveryWorker(LPVOID page) {
    auto* self = static_cast<CHvRecoveryDlg*>(page);
    CWaitCursor wait;
    // Held for the whole run so OnMediaSelChange and RefreshWhileIdle never open the driver while
    // the recovery uses it.
    WaitForSingleObject(self->pageLock_, INFINITE);
    bool keepStartDisabled = false;
    const bool ok = self->RunRecovery(&keepStartDisabled);
    ReleaseMutex(self->pageLock_);
    // After a failure the phase returns to idle so the monitor zeroes the bars and resumes idle
    // refreshes; workerRunning_ is cleared before the controls return so busy() no longer blocks
    // Close.
    if (!ok) HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, self->phaseAck_);
    self->workerRunning_ = false;
    self->SetControls(TRUE, !keepStartDisabled);
    return ok ? 0 : 1;
}

bool CHvRecoveryDlg::RunRecovery(bool* keepStartDisabled) {
    const int media = SelectedMedia();
    if (media < 0) {
        ShowMessage(kStrSelectMedia);
        return true;  // nothing ran: no failure to undo
    }
    // Example: with 7 phases, 2 phases seen and 50 percent in the current one, the monitor draws
    // 50/7 = 7 plus 200/7 = 28, so 35 overall.
    phaseCount_ = kMediaTypes[media] == kCardMediaType ? 6 : 7;
    unsigned long sizes[kSizeEntries] = {};
    sizes[media] = sizeIndex_;
    const auto m = static_cast<unsigned char>(media);
    // Clears an acknowledgement left from an earlier poll so it is not taken for one of this run's
    // phases.
    ResetEvent(phaseAck_);
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, phaseAck_);
    HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 0, phaseAck_);
    if (!HvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL)) {
        ShowMessage(kStrNoCommunication);
        *keepStartDisabled = true;
        return false;
    }
    unsigned long power = 0;
    const ACCESS_DEVICE_STATUS powerStatus = HvMp3GetPowerStatus(&power);
    // A failed query is reported as lost communication and a non-zero power value as a low
    // battery; either way Start stays disabled afterwards.
    if (powerStatus != ACCESS_DEVICE_OK || power != 0) {
        HvMp3CloseDriver();
        ShowMessage(powerStatus != ACCESS_DEVICE_OK ? kStrNoCommunication : kStrBatteryLow);
        *keepStartDisabled = true;
        return false;
    }
    HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 100, phaseAck_);
    // Every failure after the device opens frees the medium's device memory before closing the
    // driver.
    const auto fail = [&](UINT message) {
        HvMp3FreeMemoryDevice(m);
        HvMp3CloseDriver();
        ShowMessage(message);
        return false;
    };
    const auto formatMessage = [](PROGRAM_MEDIA_STATUS r) {
        return r == PROGRAM_MEDIA_PROGRAM_FAILED ? kStrQuickFormatFailed : kStrFormatFailedShort;
    };
    // The three steps run in order and the run stops at the first failure; build and format
    // failures pick their message by status, while an erase failure always reports the medium as
    // too damaged.
    PROGRAM_MEDIA_STATUS r = HvMp3BuildBlockStatus(sizes, m, media == 0, &files_, phaseAck_);
    if (r != PROGRAM_MEDIA_OK) return fail(formatMessage(r));
    r = HvMp3QuickFormatDrox(sizes, m, media == 0, &files_, phaseAck_);
    if (r != PROGRAM_MEDIA_OK) return fail(formatMessage(r));
    if (HvMp3FatEraseDataArea(sizes, m, phaseAck_) != PROGRAM_MEDIA_OK) return fail(kStrTooDamaged);
    HvMp3SetPhase(HVMP3_PHASE_CLOSING_DEVICE, 0, phaseAck_);
    HvMp3FreeMemoryDevice(m);
    HvMp3CloseDriver();
    // After the pause the player must answer again; only then is COMPLETE posted, and the worker
    // waits until the monitor has shown it.
    Sleep(kAfterClosePauseMs);
    if (HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) {
        HvMp3CloseDriver();
        HvMp3SetPhase(HVMP3_PHASE_COMPLETE, 0, nullptr);
        WaitForSingleObject(completeShown_, INFINITE);
        ResetEvent(completeShown_);
    }
    return true;
}

UINT CHvRecoveryDlg::ProgressMonitor(LPVOID page) {
    static_cast<CHvRecoveryDlg*>(page)->MonitorLoop();
    return 0;
}

void CHvRecoveryDlg::MonitorLoop() {
    auto* phaseBar = static_cast<CProgressCtrl*>(GetDlgItem(kIdcRecPhaseProgress));
    auto* overallBar = static_cast<CProgressCtrl*>(GetDlgItem(kIdcRecOverallProgress));
    // lastPhase holds the phase whose text is on screen; text and phase counters change only when
    // the polled phase differs.
    unsigned long lastPhase = kNoPhaseSeen;
    int phasesSeen = 0;
    DWORD interval = kIdlePollMs;
    while (!stopMonitor_) {
        double total = 0;
        unsigned long phase = 0;
        HvMp3GetProgress(&total, &phase);
        phaseBar->SetPos(int(total));
        // Idle and complete both allow size refreshes; any other phase switches to the busy
        // interval.
        if (phase == HVMP3_PHASE_IDLE || phase == HVMP3_PHASE_COMPLETE)
            RefreshWhileIdle();
        else
            interval = kBusyPollMs;
        if (phase != lastPhase) {
            UINT text = 0;
            switch (phase) {
                case HVMP3_PHASE_IDLE:
                    // Idle restarts the phase count for the next run.
                    phasesSeen = 0;
                    interval = kIdlePollMs;
                    break;
                case HVMP3_PHASE_INITIALIZING: text = kStrInitializing, ++phasesSeen; break;
                case HVMP3_PHASE_SCANNING: text = kStrScanningBlocks, ++phasesSeen; break;
                case HVMP3_PHASE_CREATING_FAT: text = kStrCreatingFat, ++phasesSeen; break;
                case HVMP3_PHASE_ERASING: text = kStrErasingBlocks, ++phasesSeen; break;
                case HVMP3_PHASE_CLOSING_DEVICE: text = kStrClosingDevice, ++phasesSeen; break;
                // COMPLETE, and any phase not listed, shows the complete text and releases the
                // worker waiting on completeShown_.
                case HVMP3_PHASE_COMPLETE:
                    ++phasesSeen;
                    [[fallthrough]];
                default:
                    text = kStrComplete;
                    SetEvent(completeShown_);
                    interval = kIdlePollMs;
                    break;
            }
            SetDlgItemText(kIdcRecPhaseText, text ? loadString(text).c_str() : "");
            lastPhase = phase;
        }
        // Each finished phase is worth 100/count and the current phase adds its own percent
        // divided by count; complete always shows 100 and idle 0.
        const int count = phaseCount_;
        int overall = 0;
        if (phase == HVMP3_PHASE_COMPLETE)
            overall = 100;
        else if (phase != HVMP3_PHASE_IDLE)
            overall = int(total / count) + 100 * phasesSeen / count;
        overallBar->SetPos(overall);
        // Acknowledges this poll to the SetPhase and library calls that were handed phaseAck_.
        SetEvent(phaseAck_);
        Sleep(interval);
    }
    // Lets OnReset stop waiting before its 10-second limit.
    SetEvent(monitorEnded_);
}

BOOL CHvRecoveryDlg::OnQueryCancel() {
    if (busy()) {
        ShowMessage(kStrWait);
        return FALSE;
    }
    return TRUE;
}

void CHvRecoveryDlg::OnReset() {
    // Returns while the worker runs, because the worker still uses the handles closed below.
    if (!initialised_ || busy()) return;
    stopMonitor_ = true;
    // Waits at most 10 s for the monitor; the handles are closed whether or not it ended.
    if (monitorStarted_) WaitForSingleObject(monitorEnded_, kMonitorEndWaitMs);
    monitorStarted_ = false;
    for (HANDLE* h : {&completeShown_, &monitorEnded_, &phaseAck_, &pageLock_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    initialised_ = false;
}
