// The recovery loader: the load image it sends, its pacing, and the dialog's
// course through waiting, loading and waiting for the drivers.
#include <gtest/gtest.h>

#include <functional>

#include "devlib/HvMp3.h"
#include "fwimage/image.h"
#include "tests/support/program_support.h"
#include "tests/updater/updater_fixture.h"
#include "updater/recovery_loader.h"

namespace updatertest {
namespace {

using updater::CRecoveryLoadDlg;
using updater::LoaderResourcesOf;
using updater::RunLoaderDialog;

// Polls on the machine's clock and runs `act` once `when` holds: stands in for
// what the player and the PC do by themselves meanwhile.
class Meanwhile {
public:
    // The polling thread starts as soon as the object is built, so `when` is checked from then on
    // and `act` runs at most once.
    Meanwhile(std::function<bool()> when, std::function<void()> act) : when_(std::move(when)), act_(std::move(act)) {
        thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
    }
    // Setting stop and joining means `act` cannot start after the Meanwhile has been destroyed,
    // and a call to `act` that is already running is waited for.
    ~Meanwhile() {
        stop_.store(true);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    bool fired() const { return fired_.load(); }

private:
    // Checks `when` every 50 ms until it holds or stop is set; fired_ becomes true only after
    // `act` has returned.
    static std::uint32_t run(void* p) {
        auto* self = static_cast<Meanwhile*>(p);
        while (!self->stop_.load()) {
            if (self->when_()) {
                self->act_();
                self->fired_.store(true);
                return 0;
            }
            Sleep(50);
        }
        return 0;
    }
    std::function<bool()> when_;
    std::function<void()> act_;
    std::atomic<bool> stop_{false}, fired_{false};
    HANDLE thread_;
};

class LoaderTest : public UpdaterTest {
protected:
    // A sound load image of exactly `bytes` bytes (a multiple of 3, at least 21): one
    // S0 record for memory space 1 and S1 records whose data make up the length.
    static std::vector<std::uint8_t> SoundImage(std::size_t bytes) {
        std::string text = flashtest::Record('0', 0x0001, {});
        // Worked example for 99 bytes: left is 84, so one S1 record holds 78 data bytes and adds
        // 78 + 6 = 84, which leaves 0.
        std::size_t left = bytes - 15;  // boot header, end header and one segment header
        std::uint16_t address = 0;
        while (left > 0) {
            const std::size_t data = std::min<std::size_t>(left - 6, 252);
            text += flashtest::Record('1', address, std::vector<std::uint8_t>(data, std::uint8_t(data)));
            // The address advances by one for every three data bytes.
            address = std::uint16_t(address + data / 3);
            left -= data + 6;
        }
        text += flashtest::Record('9', 0, {});
        fw::Image img;
        const fw::BootImageOptions o{.fill = 0x30};
        EXPECT_EQ(fw::BuildBootImage(flashtest::Bytes(text), text.size() * 3, o, &img), fw::ImageError::None);
        // This confirms that the length arithmetic above produced exactly the requested size.
        EXPECT_EQ(img.bytes.size(), bytes);
        return img.bytes;
    }
    std::vector<std::uint8_t> expectedImage() {
        const auto text = readInstalled("dcc_2610.s");
        fw::Image img;
        // The image is built from the installed dcc_2610.s with the same fill and an unknown-space
        // rule added; tests use its size as what the player should end up holding.
        const fw::BootImageOptions o{.fill = 0x30, .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress};
        EXPECT_EQ(fw::BuildBootImage(text, text.size() * 3, o, &img), fw::ImageError::None);
        return img.bytes;
    }
    std::string text(unsigned id) { return updater::Text(updater::Build::HvMp3, id); }
    // For a dialog that should end by itself: gives up after ten emulated minutes.
    std::function<bool()> deadline() {
        const machine::Millis t0 = now();
        // t0 is captured when deadline() is called, so the ten minutes count from then and not
        // from the first poll.
        return [this, t0] { return now() - t0 > 600 * 1000; };
    }
    // Reports every status message and machine debug line as a failure, to show how far a run got.
    void dump() {
        for (const auto& m : view_.messages()) ADD_FAILURE() << "message: " << m;
        for (const auto& l : machine_.debugLines()) ADD_FAILURE() << "debug: " << l;
    }
};

TEST_F(LoaderTest, SendsChunksWithTheirPausesAndProgress) {
    struct Case {
        std::size_t bytes;
        unsigned startProgress;
        std::vector<std::uint32_t> writes;
        machine::Millis pauses;
        unsigned endProgress;
    };
    // For 8193 bytes the expected result is three writes of at most 4096 bytes, 2 × 250 + 500 ms
    // of emulated time, and progress rising 28 per write from 15 to 99; the one-write 99-byte case
    // instead expects exactly 100.
    const Case cases[] = {
        {99, 15, {99}, 500, 100},
        {8190, 15, {4096, 4094}, 250 + 500, 15 + 2 * 42},
        {8193, 15, {4096, 4096, 1}, 2 * 250 + 500, 15 + 3 * 28},
    };
    for (const Case& c : cases) {
        // Each case attaches a fresh player and removes it at the end, so usb_.back() and players_
        // refer only to the current case.
        auto player = attach(sim::PlayerMode::Recovery);
        ASSERT_TRUE(HvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
        const std::vector<std::uint8_t> image = SoundImage(c.bytes);
        std::atomic<unsigned> progress{c.startProgress};
        const machine::Millis t0 = now();
        ASSERT_TRUE(updater::SendLoadImage(image, &progress));
        EXPECT_EQ(now() - t0, c.pauses) << c.bytes;
        EXPECT_EQ(progress.load(), c.endProgress) << c.bytes;
        std::vector<std::uint32_t> writes;
        // Only writes are collected, so reads in the log do not affect the expected chunk sizes.
        for (const auto& t : usb_.back()->transferLog())
            if (t.write) writes.push_back(t.bytes);
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(player->lastLoadedImage().bytes, c.bytes);
        EXPECT_TRUE(player->deviceCodeRunning());
        HvMp3CloseDriver();
        zu3diz::detach(machine_, *usb_.back());
        usb_.pop_back();
        players_.pop_back();
    }
}

TEST_F(LoaderTest, LoadsTheRecoveryFileAndWaitsForTheDrivers) {
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    const auto image = expectedImage();
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    // The predicate is a stop condition, and deadline() stops the run only after ten emulated
    // minutes.
    RunLoaderDialog(dlg, deadline());
    EXPECT_TRUE(dlg.firmwareLoaded());
    EXPECT_TRUE(dlg.driversLoaded());
    if (!dlg.driversLoaded()) dump();
    EXPECT_EQ(players_[0]->lastLoadedImage().bytes, image.size());
    EXPECT_EQ(players_[0]->refusedLoadImages(), 0u);
    // The same message is set twice before the final one, and messages() keeps both copies.
    EXPECT_EQ(view_.messages(), (std::vector<std::string>{text(164), text(164), text(165)}));
    EXPECT_EQ(view_.pos(1044), 100);
    EXPECT_FALSE(view_.isShown(updater::kIdCancel));
    // The image is the recovery file's segments behind the boot transform: the first
    // segment header keeps the work buffer's 0x30 in its last byte.
    const auto body = flashtest::Unframe(image);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)[5], 0x30);
    EXPECT_TRUE(std::equal(body->end() - 6, body->end(), fw::kEndHeader));
}

TEST_F(LoaderTest, BadChecksumLoadsNothingAndOffersCancel) {
    installFirmware();
    auto text = readInstalled("dcc_2610.s");
    // Change the last checksum digit of the third record.
    std::size_t line = 0, at = 0;
    // Finds the end of the third line and points `at` at its last character, stepping back over a
    // '\r' when lines end in CRLF.
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n' && ++line == 3) {
            at = k - (text[k - 1] == '\r' ? 2 : 1);
            break;
        }
    // Swapping that character between '0' and '1', or setting any other character to '0', always
    // changes the checksum.
    text[at] = text[at] == '0' ? '1' : '0';
    writeInstalled("dcc_2610.s", text);
    auto player = attach(sim::PlayerMode::Recovery);
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    int ticks = 0;
    // ticks counts only while Cancel is shown, so the run continues for a few polls after Cancel
    // appears before stopping.
    RunLoaderDialog(dlg, [&] { return view_.isShown(updater::kIdCancel) && ++ticks > 3; });
    EXPECT_FALSE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), this->text(166));
    EXPECT_EQ(player->bootState(), sim::BootState::WaitingForImage);
    EXPECT_EQ(player->mode(), sim::PlayerMode::Recovery);
    // No transfer at all shows that the bad checksum was caught before anything reached the
    // player.
    EXPECT_TRUE(usb_[0]->transferLog().empty());
    EXPECT_EQ(player->nand().counters().programs, 0u);
    EXPECT_EQ(player->nand().counters().erases, 0u);
}

TEST_F(LoaderTest, AFailedWriteIsNoLoad) {
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    usb_[0]->injectTransferFault(zu3diz::TransferFault::Error, 1, 1);
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    RunLoaderDialog(dlg, [&] { return view_.isShown(updater::kIdCancel); });
    EXPECT_FALSE(dlg.firmwareLoaded());
    EXPECT_EQ(view_.messages().back(), text(166));
    EXPECT_EQ(players_[0]->mode(), sim::PlayerMode::Recovery);
    EXPECT_FALSE(players_[0]->deviceCodeRunning());
}

TEST_F(LoaderTest, WaitsForAPlayerInRecoveryMode) {
    installFirmware();
    const auto image = expectedImage();
    // Nobody there yet: the user is asked to start the player in recovery mode.
    const machine::Millis t0 = now();
    // The player is attached after 20 emulated seconds, so the dialog must first wait and show
    // Cancel.
    Meanwhile plugIn([&] { return now() - t0 >= 20000; }, [&] { attach(sim::PlayerMode::Recovery); });
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::UsbMsc), view_);
    bool cancelSeen = false;
    // The predicate never asks to stop; it only records whether Cancel was shown, so the dialog
    // has to end by itself.
    RunLoaderDialog(dlg, [&] {
        cancelSeen = cancelSeen || view_.isShown(updater::kIdCancel);
        return false;
    });
    EXPECT_TRUE(cancelSeen);
    EXPECT_TRUE(dlg.driversLoaded());
    const auto msc = [](unsigned id) { return updater::Text(updater::Build::UsbMsc, id); };
    EXPECT_EQ(view_.messages(), (std::vector<std::string>{msc(162), msc(167), msc(162), msc(163)}));
    EXPECT_EQ(players_[0]->lastLoadedImage().bytes, image.size());
}

TEST_F(LoaderTest, CancelWhileWaitingLoadsNothing) {
    installFirmware();
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    const machine::Millis t0 = now();
    // No player is ever attached; stopping the run after 5 s must end with message 169 and nothing
    // loaded.
    RunLoaderDialog(dlg, [&] { return now() - t0 >= 5000; });
    EXPECT_FALSE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), text(169));
}

TEST_F(LoaderTest, DriversThatNeverComeAreGivenUpAfter300Seconds) {
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    // The device code starts, but the player drops off the bus before its drivers load.
    Meanwhile unplug([&] { return players_[0]->deviceCodeRunning(); }, [&] { zu3diz::detach(machine_, *usb_[0]); });
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    const machine::Millis t0 = now();
    machine::Millis shown = 0;
    RunLoaderDialog(dlg, [&] {
        // shown marks when Cancel first appears, and the run stops one second after that.
        if (view_.isShown(updater::kIdCancel) && !shown) shown = now();
        return shown && now() - shown > 1000;
    });
    EXPECT_TRUE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), text(167));
    // Cancel must appear between 300 and 310 seconds after the start, which is the wait for the
    // drivers.
    EXPECT_GE(shown - t0, 300 * 1000);
    EXPECT_LT(shown - t0, 310 * 1000);
}

TEST_F(LoaderTest, OnWindows98TheDialogClosesOnceTheImageIsSent) {
    // On this OS the dialog must end by itself within 30 s, with the image sent but no wait for
    // the drivers.
    machine_.setOs(machine::Os::Win98);
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    const machine::Millis t0 = now();
    RunLoaderDialog(dlg, deadline());
    EXPECT_TRUE(view_.ended());
    EXPECT_TRUE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_LT(now() - t0, 30 * 1000);
    EXPECT_EQ(view_.messages().back(), text(165));
}

}  // namespace
}  // namespace updatertest
