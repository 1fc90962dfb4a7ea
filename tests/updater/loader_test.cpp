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
    Meanwhile(std::function<bool()> when, std::function<void()> act) : when_(std::move(when)), act_(std::move(act)) {
        thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
    }
    ~Meanwhile() {
        stop_.store(true);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    bool fired() const { return fired_.load(); }

private:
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
    std::vector<std::uint8_t> expectedImage() {
        const auto text = readInstalled("dcc_2610.s");
        fw::Image img;
        const fw::BootImageOptions o{.fill = 0x30, .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress};
        EXPECT_EQ(fw::BuildBootImage(text, text.size() * 3, o, &img), fw::ImageError::None);
        return img.bytes;
    }
    // The player starts its device code once the whole image arrived and comes back as a normal device.
    std::unique_ptr<Meanwhile> bootsAfter(std::size_t bytes) {
        return std::make_unique<Meanwhile>([this, bytes] { return players_[0]->recoveryBytes().size() >= bytes; },
                                           [this] { reattach(0, sim::PlayerMode::Normal); });
    }
    std::string text(unsigned id) { return updater::Text(updater::Build::HvMp3, id); }
    // For a dialog that should end by itself: gives up after ten emulated minutes.
    std::function<bool()> deadline() {
        const machine::Millis t0 = now();
        return [this, t0] { return now() - t0 > 600 * 1000; };
    }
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
    const Case cases[] = {
        {100, 15, {100}, 500, 100},
        {8192, 15, {4096, 4096}, 250 + 500, 15 + 2 * 42},
        {8193, 15, {4096, 4096, 1}, 2 * 250 + 500, 15 + 3 * 28},
    };
    attach(sim::PlayerMode::Recovery);
    for (const Case& c : cases) {
        ASSERT_TRUE(HvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
        usb_[0]->clearTransferLog();
        std::vector<std::uint8_t> image(c.bytes);
        for (std::size_t k = 0; k < image.size(); ++k) image[k] = std::uint8_t(k * 7);
        std::atomic<unsigned> progress{c.startProgress};
        const auto before = players_[0]->recoveryBytes().size();
        const machine::Millis t0 = now();
        ASSERT_TRUE(updater::SendLoadImage(image, &progress));
        EXPECT_EQ(now() - t0, c.pauses) << c.bytes;
        EXPECT_EQ(progress.load(), c.endProgress) << c.bytes;
        std::vector<std::uint32_t> writes;
        for (const auto& t : usb_[0]->transferLog())
            if (t.write) writes.push_back(t.bytes);
        EXPECT_EQ(writes, c.writes);
        const auto got = players_[0]->recoveryBytes();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin() + std::ptrdiff_t(before)));
        HvMp3CloseDriver();
    }
}

TEST_F(LoaderTest, LoadsTheRecoveryFileAndWaitsForTheDrivers) {
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    const auto image = expectedImage();
    const auto boot = bootsAfter(image.size());
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    RunLoaderDialog(dlg, deadline());
    EXPECT_TRUE(dlg.firmwareLoaded());
    EXPECT_TRUE(dlg.driversLoaded());
    if (!dlg.driversLoaded()) dump();
    EXPECT_EQ(players_[0]->recoveryBytes(), image);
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
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n' && ++line == 3) {
            at = k - (text[k - 1] == '\r' ? 2 : 1);
            break;
        }
    text[at] = text[at] == '0' ? '1' : '0';
    writeInstalled("dcc_2610.s", text);
    auto player = attach(sim::PlayerMode::Recovery);
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    int ticks = 0;
    RunLoaderDialog(dlg, [&] { return view_.isShown(updater::kIdCancel) && ++ticks > 3; });
    EXPECT_FALSE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), this->text(166));
    EXPECT_TRUE(player->recoveryBytes().empty());
    EXPECT_EQ(player->mode(), sim::PlayerMode::Recovery);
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
    EXPECT_EQ(players_[0]->recoveryBytes().size(), 4096u);
}

TEST_F(LoaderTest, WaitsForAPlayerInRecoveryMode) {
    installFirmware();
    const auto image = expectedImage();
    // Nobody there yet: the user is asked to start the player in recovery mode.
    const machine::Millis t0 = now();
    Meanwhile plugIn([&] { return now() - t0 >= 20000; }, [&] { attach(sim::PlayerMode::Recovery); });
    std::unique_ptr<Meanwhile> boot;
    Meanwhile watch([&] { return !players_.empty(); }, [&] { boot = bootsAfter(image.size()); });
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::UsbMsc), view_);
    bool cancelSeen = false;
    RunLoaderDialog(dlg, [&] {
        cancelSeen = cancelSeen || view_.isShown(updater::kIdCancel);
        return false;
    });
    EXPECT_TRUE(cancelSeen);
    EXPECT_TRUE(dlg.driversLoaded());
    const auto msc = [](unsigned id) { return updater::Text(updater::Build::UsbMsc, id); };
    EXPECT_EQ(view_.messages(), (std::vector<std::string>{msc(162), msc(167), msc(162), msc(163)}));
    boot.reset();
}

TEST_F(LoaderTest, CancelWhileWaitingLoadsNothing) {
    installFirmware();
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    const machine::Millis t0 = now();
    RunLoaderDialog(dlg, [&] { return now() - t0 >= 5000; });
    EXPECT_FALSE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), text(169));
}

TEST_F(LoaderTest, DriversThatNeverComeAreGivenUpAfter300Seconds) {
    installFirmware();
    attach(sim::PlayerMode::Recovery);
    CRecoveryLoadDlg dlg(LoaderResourcesOf(updater::Build::HvMp3), view_);
    const machine::Millis t0 = now();
    machine::Millis shown = 0;
    RunLoaderDialog(dlg, [&] {
        if (view_.isShown(updater::kIdCancel) && !shown) shown = now();
        return shown && now() - shown > 1000;
    });
    EXPECT_TRUE(dlg.firmwareLoaded());
    EXPECT_FALSE(dlg.driversLoaded());
    EXPECT_EQ(view_.messages().back(), text(167));
    EXPECT_GE(shown - t0, 300 * 1000);
    EXPECT_LT(shown - t0, 310 * 1000);
}

TEST_F(LoaderTest, OnWindows98TheDialogClosesOnceTheImageIsSent) {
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
