/*
 * Loads the recovery device code into a player. BuildLoadImage reads the chip's recovery file and
 * converts its records into a boot image, SendLoadImage writes that image to the driver in chunks,
 * and RunRecoveryLoader wraps both between opening and closing the driver. CRecoveryLoadDlg runs
 * this on a worker thread that first waits for a device in recovery state and afterwards for the
 * normal driver. On the UI side, OnTimer polls the shared LoaderState atomics and the loaderDone_
 * event to move the progress bar and end the dialog. Stop and End coordinate both sides through
 * stopRequested and timerAck_.
 */
#include "updater/recovery_loader.h"

#include <string>

#include "devlib/HvMp3.h"
#include "formatter/fileset.h"
#include "fwimage/image.h"
#include "platform/win32/windows.h"
#include "updater/file_read.h"

namespace updater {
namespace {

// Each wrapper binds Text to one build, so the single load field of LoaderResources serves either
// build.
std::string HvMp3String(unsigned id) { return Text(Build::HvMp3, id); }
std::string UsbMscString(unsigned id) { return Text(Build::UsbMsc, id); }

// Both builds share the caption and progress ids; only the message ids differ.
constexpr LoaderResources kHvMp3Loader{
    .load = HvMp3String,
    .caption = 111,
    .loading = 164,
    .waitingForDrivers = 165,
    .unableToDownload = 166,
    .driversDidNotLoad = 167,
    .placeIntoRecovery = 169,
    .progressId = 1044,
};
constexpr LoaderResources kUsbMscLoader{
    .load = UsbMscString,
    .caption = 111,
    .loading = 162,
    .waitingForDrivers = 163,
    .unableToDownload = 164,
    .driversDidNotLoad = 165,
    .placeIntoRecovery = 167,
    .progressId = 1044,
};

// Progress is a percentage of the bar: 5 after reading, 10 and 15 after converting, and sending
// fills the rest up to 100.
constexpr unsigned kProgressFileRead = 5;
constexpr unsigned kProgressConverted = 10;
constexpr unsigned kProgressImageFormed = 15;
constexpr unsigned kProgressDone = 100;
// The work buffer is three times the text: a record's text takes more room than its bytes.
constexpr std::size_t kWorkBufferFactor = 3;
// The load image's segment headers keep this byte where the loader writes nothing.
constexpr std::uint8_t kWorkBufferFill = 0x30;

// Shows the wait cursor for the whole scope, early returns included; a null view does nothing.
struct CursorScope {
    DialogView* view;
    explicit CursorScope(DialogView* v) : view(v) {
        if (view) view->setWaitCursor(true);
    }
    ~CursorScope() {
        if (view) view->setWaitCursor(false);
    }
};

}  // namespace

const LoaderResources& LoaderResourcesOf(Build b) { return b == Build::HvMp3 ? kHvMp3Loader : kUsbMscLoader; }

bool BuildLoadImage(unsigned long chipId, std::vector<std::uint8_t>* image, std::atomic<unsigned>* progress) {
    _BinaryFilesInformation files{};
    LoadBinaryFilesInformation(chipId, &files);
    char folder[kFileNameChars] = {};
    ReadInstallFolder(folder, sizeof folder);
    // A file number outside the set names no file: nothing to load.
    if (files.RecoveryFileNumber < 1 || files.RecoveryFileNumber > files.NumberOfBinaryFiles ||
        files.NumberOfBinaryFiles > kMaxBinaryFiles)
        return false;
    // RecoveryFileNumber is 1-based; the check above keeps it within the counted files.
    const std::string path = std::string(folder) + "\\" + files.FileName[files.RecoveryFileNumber - 1];
    PageBuffer text;
    // Any nonzero result, -1 or -2, ends the build with only a debug message.
    if (ReadWholeFile(path, &text) != 0) {
        OutputDebugStringA(("Recovery file " + path + " cannot be read\n").c_str());
        return false;
    }
    progress->store(kProgressFileRead);
    fw::Image built;
    fw::SrecError err;
    const fw::BootImageOptions options{.fill = kWorkBufferFill,
                                       .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress};
    // The work size is three times the file, so a 2 MiB file gives 6 MiB; on failure err names the
    // offending line.
    if (fw::BuildBootImage(text.bytes(), text.size() * kWorkBufferFactor, options, &built, &err) !=
        fw::ImageError::None) {
        OutputDebugStringA(("Recovery file " + path + " line " + std::to_string(err.line) + ": " + err.what + "\n")
                               .c_str());
        return false;
    }
    progress->store(kProgressConverted);
    progress->store(kProgressImageFormed);
    *image = std::move(built.bytes);
    return true;
}

bool SendLoadImage(std::span<const std::uint8_t> image, std::atomic<unsigned>* progress) {
    if (image.empty()) return false;
    // Rounds up: an image of two and a half chunks' bytes gives 3 chunks, and the last one carries
    // the remaining half.
    const std::size_t chunks = (image.size() + kLoadChunkBytes - 1) / kLoadChunkBytes;
    const unsigned start = progress->load();
    // Each chunk adds an equal integer share of what is left up to 100. Starting at 15 with 4
    // chunks, each adds 21 and the bar reaches 99; RunRecoveryLoader then stores 100.
    const unsigned increment = start >= kProgressDone ? 0 : unsigned((kProgressDone - start) / chunks);
    // The channel takes a mutable pointer; the chunk is copied so the image stays untouched.
    std::vector<unsigned char> chunk(kLoadChunkBytes);
    for (std::size_t k = 0; k < chunks; ++k) {
        const bool last = k + 1 == chunks;
        // The last chunk pauses before its write, and every other chunk pauses after its write.
        if (last) Sleep(kLastChunkPauseMs);
        const std::size_t off = k * kLoadChunkBytes;
        const std::size_t n = last ? image.size() - off : kLoadChunkBytes;
        std::copy_n(image.begin() + std::ptrdiff_t(off), n, chunk.begin());
        // A failed write returns at once, leaving progress where it was.
        if (!HvMp3DDWrite(chunk.data(), n)) return false;
        if (!last) Sleep(kChunkPauseMs);
        progress->fetch_add(increment);
    }
    return true;
}

bool RunRecoveryLoader(LoaderState& state, DialogView* view) {
    CursorScope cursor(view);
    // The driver stays open across both building and sending, and is closed on either outcome
    // below.
    if (!HvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return false;
    const unsigned long chipId = HvMp3GetChipId(0);
    std::vector<std::uint8_t> image;
    bool loaded = false;
    if (BuildLoadImage(chipId, &image, &state.loadProgress)) {
        // A write that fails leaves the player without its device code: not loaded.
        loaded = SendLoadImage(image, &state.loadProgress);
        if (loaded) state.loadProgress.store(kProgressDone);
    }
    HvMp3CloseDriver();
    return loaded;
}

CRecoveryLoadDlg::CRecoveryLoadDlg(const LoaderResources& resources, DialogView& view)
    : res_(resources), view_(view) {}

// Sets stopRequested before the join so the worker's polling loops end, then waits for it without
// a timeout before closing the events.
CRecoveryLoadDlg::~CRecoveryLoadDlg() {
    state_.stopRequested.store(true);
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (timerAck_) CloseHandle(timerAck_);
    if (loaderDone_) CloseHandle(loaderDone_);
}

// Every message goes into the same control and replaces the one before it.
void CRecoveryLoadDlg::Say(unsigned id) { view_.setText(kLoaderMessageId, res_.load(id)); }

// Both events are auto-reset, so one wait consumes one SetEvent. Cancel stays hidden until the
// worker needs the person to act, and the thread starts last, after all the state it reads is set.
void CRecoveryLoadDlg::OnInitDialog() {
    view_.setCaption(res_.load(res_.caption));
    state_.stopRequested.store(false);
    view_.enable(kIdCancel, false);
    view_.show(kIdCancel, false);
    loaderDone_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    timerAck_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    lastShownProgress_ = 0;
    state_.loadProgress.store(0);
    state_.isWin95Or98.store(IsWin95Or98());
    Say(res_.loading);
    thread_ = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
}

DWORD WINAPI CRecoveryLoadDlg::ThreadEntry(LPVOID self) {
    static_cast<CRecoveryLoadDlg*>(self)->LoaderThread();
    return 0;
}

// done signals loaderDone_, which OnTimer polls; every exit path below calls it exactly once.
void CRecoveryLoadDlg::LoaderThread() {
    const auto done = [this] { SetEvent(loaderDone_); };
    // A driver that opens at once means a device is already in recovery. Otherwise Cancel is shown
    // and the loop polls until a device reports recovery status or a stop is asked.
    if (HvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        HvMp3CloseDriver();
    } else {
        view_.enable(kIdCancel, true);
        view_.show(kIdCancel, true);
        Say(res_.placeIntoRecovery);
        bool found = false;
        while (!found && !state_.stopRequested.load()) {
            if (HvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
                found = HvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
                HvMp3CloseDriver();
            } else {
                Sleep(kRecoveryPollMs);
            }
        }
        view_.enable(kIdCancel, false);
        view_.show(kIdCancel, false);
        if (!found) return done();
    }
    // A stop asked for while the device was being found still skips the load.
    if (state_.stopRequested.load()) return done();
    Say(res_.loading);
    if (!RunRecoveryLoader(state_, &view_)) {
        Say(res_.unableToDownload);
        view_.bringToFront();
        return done();
    }
    Say(res_.waitingForDrivers);
    // On Windows 95/98 no driver wait follows; OnTimer ends the dialog on firmwareLoaded alone.
    state_.firmwareLoaded.store(true);
    if (!state_.isWin95Or98.load()) {
        // A dialog that is closed meanwhile stops the wait.
        for (unsigned k = 0; k < kDriverTries && !state_.stopRequested.load(); ++k) {
            // Tries up to kDriverTries times, kDriverTryMs apart, to open the driver in normal
            // state.
            Sleep(kDriverTryMs);
            if (HvMp3OpenDriver(DEVICE_STATUS_NORMAL)) {
                HvMp3CloseDriver();
                state_.driversLoaded.store(true);
                break;
            }
        }
        if (!state_.driversLoaded.load() && !state_.stopRequested.load()) {
            Say(res_.driversDidNotLoad);
            view_.enable(kIdCancel, true);
            view_.show(kIdCancel, true);
            view_.bringToFront();
        }
    }
    done();
}

// Does nothing once Stop has closed timerAck_. While the worker runs, the bar follows
// loadProgress. After the worker signals done without drivers, a stop is marked and Cancel is
// shown so the person can close the dialog.
void CRecoveryLoadDlg::OnTimer() {
    if (!timerAck_) return;
    const unsigned progress = state_.loadProgress.load();
    view_.setPos(res_.progressId, int(progress));
    if (WaitForSingleObject(loaderDone_, 0) != WAIT_OBJECT_0) {
        if (!state_.stopRequested.load() && progress != lastShownProgress_) {
            view_.setPos(res_.progressId, int(progress));
            lastShownProgress_ = progress;
        }
    } else if (!state_.driversLoaded.load()) {
        state_.stopRequested.store(true);
        view_.enable(kIdCancel, true);
        view_.show(kIdCancel, true);
    }
    // The acknowledgment lets a waiting Stop return before kStopAckMs has passed.
    if (state_.driversLoaded.load() || state_.stopRequested.load()) SetEvent(timerAck_);
    // Loaded drivers end the dialog with OK; on Windows 95/98, loaded firmware is enough.
    if (state_.driversLoaded.load()) return End(kIdOk);
    if (state_.isWin95Or98.load() && state_.firmwareLoaded.load()) End(kIdOk);
}

// Waits at most kStopAckMs for OnTimer's acknowledgment. A null timerAck_ afterwards makes OnTimer
// and any later Stop do nothing.
void CRecoveryLoadDlg::Stop() {
    if (!timerAck_) return;
    state_.stopRequested.store(true);
    WaitForSingleObject(timerAck_, kStopAckMs);
    CloseHandle(timerAck_);
    timerAck_ = nullptr;
}

// ended_ is set before endDialog, so RunLoaderDialog's loop stops at its next check.
void CRecoveryLoadDlg::End(int result) {
    Stop();
    ended_.store(true);
    view_.endDialog(result);
}

void CRecoveryLoadDlg::OnCancel() { End(kIdCancel); }

// Takes the place of the window timer: it calls OnTimer every kLoaderTimerMs until the dialog has
// ended, and cancels as soon as cancelWhen returns true. An empty function never cancels.
void RunLoaderDialog(CRecoveryLoadDlg& dlg, const std::function<bool()>& cancelWhen) {
    dlg.OnInitDialog();
    while (!dlg.ended()) {
        Sleep(kLoaderTimerMs);
        if (cancelWhen && cancelWhen()) {
            dlg.OnCancel();
            break;
        }
        dlg.OnTimer();
    }
}

}  // namespace updater
