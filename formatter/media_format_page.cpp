/*
 * Runs the Media Format page: it finds the player drives among D: to Z:, shows the selected
 * drive's capacity and FAT type, and formats it on a worker thread. The worker holds pageLock_ for
 * the whole run while it releases the volume, calls FormatDrive, sets the label and remounts,
 * reporting each phase to the HvMp3 library. A monitor thread, started last in OnInitDialog, polls
 * that library and updates both progress bars and the phase text. It sets completeShown_ once it
 * shows the final text, which the worker waits for. While idle it re-reads the selected drive
 * unless pageLock_ is held; OnReset stops it and closes the handles.
 */
#include "formatter/media_format_page.h"

#include <cstdio>
#include <cstring>

#include "devlib/HvMp3.h"
#include "drivelocate/volume_release.h"
#include "formatter/fileset.h"
#include "formatter/resources.h"
#include "platform/win32/shlobj.h"

using namespace fmtres;

namespace {

// How long a selection change waits for pageLock_ before giving up; a running format holds the
// lock throughout, so the display is then left as it is.
constexpr DWORD kSelectionLockWaitMs = 100;
// Monitor poll intervals: slow while idle or complete, fast while a phase is running.
constexpr DWORD kIdlePollMs = 500;
constexpr DWORD kBusyPollMs = 100;
// The longest OnReset waits for the monitor to end.
constexpr DWORD kMonitorEndWaitMs = 10000;
// On NT, a refused volume release is retried this many times, this far apart, so for up to about
// 20 seconds.
constexpr int kReleaseRetries = 20;
constexpr DWORD kReleaseRetryMs = 1000;
constexpr DWORD kRemountPauseMs = 500;
// The overall bar is split into this many equal shares; see MonitorLoop.
constexpr int kPhaseCount = 4;
constexpr unsigned long kNoPhaseSeen = 11;
// The number of characters a hand-over can carry in wParam, one per byte.
constexpr int kHandOverChars = 4;

std::string loadString(UINT id) {
    CString s;
    s.LoadString(id);
    return s.str();
}

// The administrator probe: raw access to drive C: needs administrator rights.
bool administratorProbe() {
    // Only whether the open succeeds matters; the handle is closed at once.
    HANDLE h = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

CMediaFormatPage::CMediaFormatPage(int mode, CPropertySheet* sheet)
    : CPropertyPage(kMediaFormatDialog), mode_(mode), sheet_(sheet) {
    // The raw command line is kept so that OnInitDialog can preselect the drive whose "X:" string
    // matches it, ignoring case.
    if (CWinApp* app = AfxGetApp(); app && app->m_lpCmdLine) commandLine_ = app->m_lpCmdLine;
}

// OnReset does nothing before initialisation or while a format runs, so the destructor stops the
// monitor and closes the handles only when the page is initialised and idle.
CMediaFormatPage::~CMediaFormatPage() { OnReset(); }

CWnd* CMediaFormatPage::SheetButton(int id) const { return sheet_ ? sheet_->GetDlgItem(id) : nullptr; }

void CMediaFormatPage::ShowMessage(UINT stringId) {
    MessageBox(loadString(stringId).c_str(), loadString(kStrCaption).c_str(), MB_OK | MB_ICONWARNING);
}

BOOL CMediaFormatPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // In any mode but kSheetModeNormal, the page only greys out its controls and itself;
    // initialised_ stays false, so every handler that checks it returns at once.
    if (mode_ != kSheetModeNormal) {
        for (int id : {kIdcDriveLabel, kIdcDrive, kIdcCapacityLabel, kIdcCapacity, kIdcFileSystemLabel,
                       kIdcFileSystem, kIdcVolumeLabelLabel, kIdcVolumeLabel, kIdcPhaseProgress, kIdcPhaseText,
                       kIdcOverallProgress})
            if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
        EnableWindow(FALSE);
        return TRUE;
    }
    ReadInstallFolder(installFolder_, sizeof installFolder_);
    static_cast<CEdit*>(GetDlgItem(kIdcVolumeLabel))->LimitText(int(kVolumeLabelChars));

    // On NT without administrator rights, the page warns and stops here. No drive is scanned and
    // no thread starts, and OnApply will not format because initialised_ is still false.
    if (IsWindowsNT()) {
        administrator_ = administratorProbe();
        if (!administrator_) {
            ShowMessage(kStrNeedAdministrator);
            return TRUE;
        }
    }

    // SPTI on the NT family, ASPI otherwise, is used to tell which drive letters belong to a
    // player.
    if (IsWindowsNT())
        locator_ = std::make_unique<SptiDriveLocator>();
    else
        locator_ = std::make_unique<AspiDriveLocator>();
    locator_->Scan();
    // Drives A, B and C are never offered.
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const char text[2] = {letter, 0};
        if (locator_->IsPlayerDrive(text)) letters_.push_back(letter);
    }
    if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(!letters_.empty());

    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcDrive));
    drives_.resize(letters_.size());
    int commandLineDrive = -1;
    for (std::size_t i = 0; i < letters_.size(); ++i) {
        const char text[3] = {letters_[i], ':', 0};
        driveStrings_.emplace_back(text);
        combo->AddString(text);
        // A drive whose parameters fail to initialise is only logged and stays in the list.
        if (!drives_[i].InitDriveParameters(text, locator_.get())) {
            char line[64];
            std::snprintf(line, sizeof line, "Failed to initialize drive parameters for : %s", text);
            OutputDebugStringA(line);
        }
        // Only the first drive matching the command line is preselected; if its capacity is
        // unknown, Start is disabled.
        if (commandLineDrive < 0 && driveStrings_[i].CompareNoCase(commandLine_) == 0) {
            commandLineDrive = int(i);
            if (drives_[i].capacityIndex == formatter::kNoCapacityIndex)
                if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(FALSE);
        }
    }
    if (commandLineDrive >= 0)
        combo->SetCurSel(commandLineDrive);
    else if (!letters_.empty())
        combo->SetCurSel(0);

    SetWindowText(loadString(kStrCaption).c_str());
    SetDlgItemText(kIdcCapacityLabel, loadString(kStrCapacity).c_str());
    SetDlgItemText(kIdcFileSystemLabel, loadString(kStrFileSystem).c_str());
    SetDlgItemText(kIdcVolumeLabelLabel, loadString(kStrVolumeLabel).c_str());
    SetDlgItemText(kIdcDriveLabel, loadString(kStrDrive).c_str());
    if (letters_.empty()) SetDlgItemText(kIdcFileSystem, "");

    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, nullptr);
    for (int id : {kIdcPhaseProgress, kIdcOverallProgress}) {
        auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(id));
        bar->SetRange(0, 100);
        bar->SetPos(0);
    }

    workerRunning_ = false;
    stopMonitor_ = false;
    // Three auto-reset events, all created unsignalled, and a mutex that no thread owns yet.
    completeShown_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    monitorEnded_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pageLock_ = CreateMutexA(nullptr, FALSE, nullptr);
    phaseAck_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // This must be set before OnDriveSelChange, which returns at once otherwise.
    initialised_ = true;

    OnDriveSelChange();
    // The monitor starts last, after every handle it uses exists; monitorStarted_ tells OnReset
    // whether to wait for it.
    monitorStarted_ = AfxBeginThread(ProgressMonitor, this) != nullptr;
    return TRUE;
}

// The combo selection is matched back to driveStrings_ by its text, so the index does not depend
// on the order of the combo's items; it is -1 when nothing is selected or no string matches.
int CMediaFormatPage::SelectedIndex() const {
    CString text;
    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcDrive));
    const int sel = combo ? combo->GetCurSel() : CB_ERR;
    if (sel == CB_ERR) return -1;
    combo->GetLBText(sel, text);
    for (std::size_t i = 0; i < driveStrings_.size(); ++i)
        if (driveStrings_[i] == text) return int(i);
    return -1;
}

void CMediaFormatPage::OnDriveSelChange() {
    if (!initialised_) return;
    const int index = SelectedIndex();
    // Gives up after 100 ms, for example while the worker holds the lock, and leaves the labels
    // and Start as they are.
    if (WaitForSingleObject(pageLock_, kSelectionLockWaitMs) != WAIT_OBJECT_0) return;
    phaseCount_ = kPhaseCount;
    // Start follows administrator_ here and is disabled again below when the capacity is unknown.
    if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(administrator_);
    const DWORD capacity = index >= 0 ? drives_[std::size_t(index)].capacityIndex : formatter::kNoCapacityIndex;
    if (capacity < formatter::kCapacityIndexCount) {
        // Capacity strings are consecutive string ids starting at kStrFirstCapacity. Indexes below
        // 5 show FAT12 and the rest FAT16, so index 4 (64 MB) shows FAT12 and index 5 (80 MB)
        // shows FAT16.
        SetDlgItemText(kIdcCapacity, loadString(kStrFirstCapacity + capacity).c_str());
        SetDlgItemText(kIdcFileSystem,
                       loadString(capacity < formatter::kFirstFat16CapacityIndex ? kStrFat12 : kStrFat16).c_str());
    } else {
        SetDlgItemText(kIdcCapacity, loadString(kStrNoMedia).c_str());
        SetDlgItemText(kIdcFileSystem, loadString(kStrFat16).c_str());
        if (CWnd* start = SheetButton(IDOK)) start->EnableWindow(FALSE);
    }
    // The label box is filled only when the volume answers; otherwise it keeps its previous text.
    char label[kVolumeLabelChars + 1] = {};
    if (index >= 0 &&
        GetVolumeInformationA(driveStrings_[std::size_t(index)], label, sizeof label, nullptr, nullptr, nullptr,
                              nullptr, 0))
        SetDlgItemText(kIdcVolumeLabel, label);
    // Puts the library's phase back to idle after every selection change.
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, nullptr);
    ReleaseMutex(pageLock_);
}

BOOL CMediaFormatPage::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == kIdcDrive && HIWORD(wParam) == CBN_SELCHANGE) {
        OnDriveSelChange();
        return TRUE;
    }
    return CPropertyPage::OnCommand(wParam, lParam);
}

LRESULT CMediaFormatPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        OnHandOver(wParam);
        return 0;
    }
    return CPropertyPage::WindowProc(message, wParam, lParam);
}

void CMediaFormatPage::OnHandOver(WPARAM wParam) {
    if (!initialised_) return;
    // At most four characters, first in the low byte, up to the first zero byte.
    char drive[kHandOverChars + 1] = {};
    for (int i = 0; i < kHandOverChars; ++i) {
        // Byte i of wParam is character i: for example, 0x3A45 gives 'E', then ':', then a zero
        // byte, so the drive is "E:".
        const char c = char((wParam >> (8 * i)) & 0xFF);
        if (c == 0) break;
        drive[i] = c;
    }
    CString selected;
    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcDrive));
    if (combo->GetCurSel() != CB_ERR) combo->GetLBText(combo->GetCurSel(), selected);
    // A hand-over naming the drive already shown does nothing, and one naming no listed drive is
    // ignored after the loop.
    if (selected == drive) return;
    // While a format runs, the user is told to wait and the selection is kept.
    if (busy()) {
        ShowMessage(kStrWait);
        return;
    }
    for (std::size_t i = 0; i < driveStrings_.size(); ++i) {
        if (driveStrings_[i] == drive) {
            OutputDebugStringA("Changing drive\n");
            combo->SetCurSel(int(i));
            OnDriveSelChange();
            return;
        }
    }
}

BOOL CMediaFormatPage::OnApply() {
    if (mode_ == kSheetModeNormal && initialised_ && !busy()) StartFormat();
    return FALSE;  // the sheet stays open
}

void CMediaFormatPage::SetFormatControls(BOOL enable) {
    // Start, Close, the drive list and the label box are greyed during a format, so neither a
    // second start nor a close can be requested.
    for (CWnd* w : {SheetButton(IDOK), SheetButton(IDCANCEL), GetDlgItem(kIdcDrive), GetDlgItem(kIdcVolumeLabel)})
        if (w) w->EnableWindow(enable);
}

void CMediaFormatPage::StartFormat() {
    SetFormatControls(FALSE);
    // Set before the thread exists so that it is already true when the worker starts; it is put
    // back, with the controls, if the thread cannot be created.
    workerRunning_ = true;
    if (AfxBeginThread(FormatWorker, this) == nullptr) {
        workerRunning_ = false;
        SetFormatControls(TRUE);
    }
}

UINT CMediaFormatPage::FormatWorker(LPVOID page) {
    auto* self = static_cast<CMediaFormatPage*>(page);
    // CWaitCursor shows the wait cursor for the life of this call.
    CWaitCursor wait;
    // Holding pageLock_ for the whole run makes OnDriveSelChange (100 ms wait) and
    // RefreshSelectedDrive (no wait) leave the drive parameters alone.
    WaitForSingleObject(self->pageLock_, INFINITE);
    const bool ok = self->RunFormat();
    ReleaseMutex(self->pageLock_);
    // A failed run puts the library back to idle; a successful run has already ended at the
    // complete phase.
    if (!ok) HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, self->phaseAck_);
    // Idle before the controls come back, so that a Close pressed at once is taken.
    self->workerRunning_ = false;
    self->SetFormatControls(TRUE);
    return ok ? 0 : 1;
}

bool CMediaFormatPage::RunFormat() {
    HANDLE ack = phaseAck_;
    // Any phaseAck_ signal left over from an earlier poll is dropped before the first phase is
    // reported.
    ResetEvent(ack);
    HvMp3SetPhase(HVMP3_PHASE_IDLE, 0, ack);
    HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 0, ack);

    CString selected;
    auto* combo = static_cast<CComboBox*>(GetDlgItem(kIdcDrive));
    if (combo->GetCurSel() != CB_ERR) combo->GetLBText(combo->GetCurSel(), selected);
    int index = -1;
    for (std::size_t i = 0; i < driveStrings_.size(); ++i) {
        if (driveStrings_[i] == selected) {
            index = int(i);
            break;
        }
        // Reports 100 divided by the number of drives once for each entry before the selected one.
        HvMp3SetProgress(100.0 / double(driveStrings_.size()));
    }
    // No selection, or a selection that is not a listed drive, ends the run without a message.
    if (index < 0) return false;
    DriveParameters& drive = drives_[std::size_t(index)];
    const char letter = letters_[std::size_t(index)];

    bool released = false;
    // On NT, a release that fails first tells the shell the media was removed, then is retried up
    // to 20 times a second apart; other systems get a single attempt.
    if (IsWindowsNT()) {
        released = ReleaseVolumeNT(letter);
        if (!released) {
            // Let the shell drop its windows on the drive, then keep trying.
            const std::string root = selected.str() + "\\";
            SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHA | SHCNF_FLUSH, root.c_str(), nullptr);
            for (int i = 0; i < kReleaseRetries && !released; ++i) {
                Sleep(kReleaseRetryMs);
                released = ReleaseVolumeNT(letter);
            }
        }
    } else {
        released = ReleaseVolume9x(letter);
    }
    // The drive is never formatted unless its volume was released.
    if (!released) {
        ShowMessage(kStrMediaBusy);
        return false;
    }
    HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 100, ack);

    if (!drive.FormatDrive(ack)) {
        ShowMessage(kStrFormatFailed);
        return false;
    }

    HvMp3SetPhase(HVMP3_PHASE_CLOSING_DEVICE, 0, ack);
    const std::string root = selected.str() + "\\";
    CString label;
    GetDlgItemText(kIdcVolumeLabel, label);
    // On systems other than NT the label is set both before and after the second release; on NT it
    // is set only after it.
    if (!IsWindowsNT()) SetVolumeLabelA(root.c_str(), label);
    // Release again so that the system reads the new file system.
    if (IsWindowsNT())
        ReleaseVolumeNT(letter);
    else
        ReleaseVolume9x(letter);
    // Half-second pauses around the second label attempt give the remount time after the release.
    Sleep(kRemountPauseMs);
    SetVolumeLabelA(root.c_str(), label);
    Sleep(kRemountPauseMs);

    // The worker blocks until the monitor has shown the complete text and signalled
    // completeShown_. Until then pageLock_ stays held and the controls stay grey.
    HvMp3SetPhase(HVMP3_PHASE_COMPLETE, 0, ack);
    WaitForSingleObject(completeShown_, INFINITE);
    ResetEvent(completeShown_);
    return true;
}

UINT CMediaFormatPage::ProgressMonitor(LPVOID page) {
    static_cast<CMediaFormatPage*>(page)->MonitorLoop();
    return 0;
}

void CMediaFormatPage::MonitorLoop() {
    auto* phaseBar = static_cast<CProgressCtrl*>(GetDlgItem(kIdcPhaseProgress));
    auto* overallBar = static_cast<CProgressCtrl*>(GetDlgItem(kIdcOverallProgress));
    unsigned long lastPhase = kNoPhaseSeen;
    int phasesSeen = 0;
    DWORD interval = kIdlePollMs;
    while (!stopMonitor_) {
        double total = 0;
        unsigned long phase = 0;
        // total is the library's progress within the current phase, shown directly on the phase
        // bar; phase is the current phase.
        HvMp3GetProgress(&total, &phase);
        phaseBar->SetPos(int(total));
        // Only while idle or complete is the selected drive re-read, so a change in whether its
        // capacity is known shows up; any running phase switches to the fast poll.
        if (phase == HVMP3_PHASE_IDLE || phase == HVMP3_PHASE_COMPLETE)
            RefreshSelectedDrive();
        else
            interval = kBusyPollMs;
        // phasesSeen counts the phases entered since the last start: INITIALIZING sets it to 1,
        // each later phase adds one, and IDLE clears it.
        if (phase != lastPhase) {
            switch (phase) {
                case HVMP3_PHASE_IDLE:
                    SetDlgItemText(kIdcPhaseText, "");
                    phasesSeen = 0;
                    interval = kIdlePollMs;
                    break;
                case HVMP3_PHASE_INITIALIZING:
                    SetDlgItemText(kIdcPhaseText, loadString(kStrInitializing).c_str());
                    phasesSeen = 1;
                    break;
                case HVMP3_PHASE_CREATING_FAT:
                    SetDlgItemText(kIdcPhaseText, loadString(kStrCreatingFat).c_str());
                    ++phasesSeen;
                    break;
                case HVMP3_PHASE_CLOSING_DEVICE:
                    SetDlgItemText(kIdcPhaseText, loadString(kStrClosingDevice).c_str());
                    ++phasesSeen;
                    break;
                // An unrecognised phase is also shown as complete; both paths signal
                // completeShown_, which releases the worker waiting in RunFormat.
                case HVMP3_PHASE_COMPLETE:
                    ++phasesSeen;
                    [[fallthrough]];
                default:
                    SetDlgItemText(kIdcPhaseText, loadString(kStrComplete).c_str());
                    SetEvent(completeShown_);
                    interval = kIdlePollMs;
                    break;
            }
            lastPhase = phase;
        }
        // Each of count phases gets an equal share of the overall bar. With count 4, phasesSeen 2
        // and total 50: int(50 / 4) = 12, plus 100 * 2 / 4 = 50, gives 62.
        const int count = phaseCount_;
        int overall = 0;
        if (phase == HVMP3_PHASE_COMPLETE)
            overall = 100;
        else if (phase != HVMP3_PHASE_IDLE)
            overall = int(total / count) + 100 * phasesSeen / count;
        overallBar->SetPos(overall);
        // phaseAck_ is set after every poll, whatever the phase.
        SetEvent(phaseAck_);
        Sleep(interval);
    }
    // Tells OnReset that the loop has returned.
    SetEvent(monitorEnded_);
}

void CMediaFormatPage::RefreshSelectedDrive() {
    const int index = SelectedIndex();
    if (index < 0) return;
    // Tries the lock without waiting, so while a format holds it the refresh is simply skipped.
    if (WaitForSingleObject(pageLock_, 0) != WAIT_OBJECT_0) return;
    DriveParameters& drive = drives_[std::size_t(index)];
    const bool hadSize = drive.capacityIndex != formatter::kNoCapacityIndex;
    drive.ResetDriveParameters();
    const bool ok = drive.InitDriveParameters(driveStrings_[std::size_t(index)], locator_.get());
    const bool hasSize = drive.capacityIndex != formatter::kNoCapacityIndex;
    ReleaseMutex(pageLock_);
    // The labels and Start are recomputed only when the re-read failed or the capacity became
    // known or unknown. This happens after the lock is released, because OnDriveSelChange takes
    // the lock itself.
    if (!ok || hadSize != hasSize) OnDriveSelChange();
}

BOOL CMediaFormatPage::OnQueryCancel() {
    // Close is refused while a format runs.
    if (busy()) {
        ShowMessage(kStrWait);
        return FALSE;
    }
    return TRUE;
}

void CMediaFormatPage::OnReset() {
    // Nothing happens before initialisation, after an earlier reset, or while a format runs.
    if (!initialised_ || busy()) return;
    stopMonitor_ = true;
    // Waits at most 10 seconds for the monitor to leave its loop.
    if (monitorStarted_) WaitForSingleObject(monitorEnded_, kMonitorEndWaitMs);
    monitorStarted_ = false;
    // Each handle is closed once and its member cleared.
    for (HANDLE* h : {&completeShown_, &monitorEnded_, &pageLock_, &phaseAck_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    for (DriveParameters& d : drives_) d.ResetDriveParameters();
    locator_.reset();
    // Cleared last, so a second call returns at once.
    initialised_ = false;
}
