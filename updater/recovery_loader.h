// The recovery-mode loader, shared by both updaters and the formatter: a
// small dialog whose thread waits for a player in recovery mode, builds the
// device load image from the file set's recovery file, sends it in 4096-byte
// writes and waits for the player to come back as a normal device.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/windows.h"
#include "updater/strings.h"
#include "updater/view.h"

namespace updater {

// The texts and controls of one program's loader dialog.
struct LoaderResources {
    std::string (*load)(unsigned id);  // the program's string table
    unsigned caption;
    unsigned loading, waitingForDrivers, unableToDownload, driversDidNotLoad, placeIntoRecovery;
    int progressId;  // the "DccProgress" bar
};
constexpr int kLoaderMessageId = 1027;
const LoaderResources& LoaderResourcesOf(Build b);  // dialog 132 / 170

constexpr std::size_t kLoadChunkBytes = 4096;
constexpr unsigned kChunkPauseMs = 250;      // after every full chunk
constexpr unsigned kLastChunkPauseMs = 500;  // before the last one
constexpr unsigned kDriverTries = 300;       // one a second
constexpr unsigned kDriverTryMs = 1000;
constexpr unsigned kRecoveryPollMs = 1000;
constexpr unsigned kLoaderTimerMs = 100;
constexpr unsigned kStopAckMs = 1000;

// What the dialog, its thread and the program share; each written by one side at a time.
struct LoaderState {
    std::atomic<unsigned> loadProgress{0};  // 0 to 100
    std::atomic<bool> firmwareLoaded{false};
    std::atomic<bool> driversLoaded{false};
    std::atomic<bool> isWin95Or98{false};
    std::atomic<bool> stopRequested{false};
};

// Builds the load image of the recovery file of the file set of `chipId`:
// progress 5 once the file is read, 15 once the image is formed. False when
// the file is missing, unreadable, does not convert (a checksum fails) or the
// image does not fit its work buffer.
bool BuildLoadImage(unsigned long chipId, std::vector<std::uint8_t>* image, std::atomic<unsigned>* progress);

// Sends the image with HvMp3DDWrite in 4096-byte chunks, pausing 250 ms after
// each full chunk and 500 ms before the last, adding (100 - progress) / chunks
// to the progress per chunk. False at the first write that fails.
bool SendLoadImage(std::span<const std::uint8_t> image, std::atomic<unsigned>* progress);

// One load attempt on the recovery-mode player: opens it, reads its chip, builds
// and sends the image, closes. True only when the whole image was accepted.
bool RunRecoveryLoader(LoaderState& state, DialogView* view);

// The loader dialog. The framework calls OnInitDialog, OnTimer every 100 ms
// (timer 3000) and OnCancel for "Cancel", OK and closing the window.
class CRecoveryLoadDlg {
public:
    static constexpr unsigned kTimerId = 3000;

    CRecoveryLoadDlg(const LoaderResources& resources, DialogView& view);
    ~CRecoveryLoadDlg();  // waits for the loader thread
    CRecoveryLoadDlg(const CRecoveryLoadDlg&) = delete;
    CRecoveryLoadDlg& operator=(const CRecoveryLoadDlg&) = delete;

    void OnInitDialog();
    void OnTimer();
    void OnCancel();  // stop, then end the dialog
    bool timerRunning() const { return timerAck_ != nullptr; }
    bool ended() const { return ended_.load(); }

    bool firmwareLoaded() const { return state_.firmwareLoaded.load(); }
    bool driversLoaded() const { return state_.driversLoaded.load(); }
    const LoaderState& state() const { return state_; }

private:
    static DWORD WINAPI ThreadEntry(LPVOID self);
    void End(int result);
    void LoaderThread();
    void Stop();
    void Say(unsigned id);

    const LoaderResources& res_;
    DialogView& view_;
    LoaderState state_;
    void* loaderDone_ = nullptr;
    void* timerAck_ = nullptr;
    void* thread_ = nullptr;
    unsigned lastShownProgress_ = 0;
    std::atomic<bool> ended_{false};
};

// Runs the dialog to its end without a window system: the timer every 100 ms on
// the emulated clock, `cancelWhen` asked before each tick whether the user
// presses "Cancel" now. Returns when the dialog ended.
void RunLoaderDialog(CRecoveryLoadDlg& dlg, const std::function<bool()>& cancelWhen);

}  // namespace updater
