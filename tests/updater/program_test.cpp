// The programs as a person uses them: HvUsbMscUpgrade loading a player in
// recovery mode and updating it, the formatter's recovery download and Media
// Recovery page, a full update cut short by a power failure and repaired, a
// damaged recovery file, and HvMp3Upgrade's detection messages.
#include <gtest/gtest.h>

#include <iostream>

#include "formatter/format_app.h"
#include "platform/machine/objects.h"
#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "tests/updater/updater_fixture.h"
#include "updater/messages.h"
#include "updater/update_app.h"

namespace updatertest {
namespace {

using updater::Build;

class ProgramTest : public UpdaterTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(updater::RegisterUpdaters());
        ASSERT_TRUE(RegisterHvUsbMscFormat());
    }
    // Answers every message box with OK until `ready` holds; returns the texts answered.
    std::vector<std::string> settle(const std::function<bool()>& ready) {
        std::vector<std::string> answered;
        for (;;) {
            EXPECT_TRUE(ui_.waitFor([&] { return ui_.box().has_value() || ready(); }));
            auto b = ui_.box();
            if (!b) return answered;
            answered.push_back(b->text);
            ui_.answer(b->buttons.front());
        }
    }
    bool showing(int id) { return ui_.hasWindow() && ui_.active().control(id) != nullptr; }
    // Whether a control of the program's window is enabled; false while none is open
    // (the program between its dialogs and boxes, which another thread decides).
    bool enabledNow(const std::string& target) {
        try {
            return ui_.hasWindow() && ui_.control(target).enabled;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::string msc(int code) { return updater::ErrorMessageText(Build::UsbMsc, code, false); }
    std::string hv(int code) { return updater::ErrorMessageText(Build::HvMp3, code, false); }

    // HvUsbMscUpgrade from start to end: the loader, the update dialog, a full update.
    void fullUpdateThroughHvUsbMscUpgrade() {
        auto p = ui_.start("HvUsbMscUpgrade");
        settle([&] { return showing(updater::kIdStart); });
        ASSERT_TRUE(showing(updater::kIdStart));
        EXPECT_TRUE(ui_.control("1012").enabled);
        ui_.click("Start");
        EXPECT_EQ(settle([&] { return ui_.control("phase").text == "Complete"; }),
                  std::vector<std::string>{msc(updater::kErrFullUpdateWarning)});
        EXPECT_EQ(ui_.control("1015").text, ui_.control("1016").text);
        EXPECT_EQ(ui_.control("overall").pos, 100);
        ASSERT_TRUE(ui_.waitFor([&] { return enabledNow("Close"); }));
        ui_.click("Close");
        EXPECT_TRUE(ui_.waitExit(*p));
    }
    // The formatter, started with the player in recovery mode: the download, then
    // the Media Recovery page formats the flash.
    void recoverThroughTheFormatter() {
        auto p = ui_.start("HvUsbMscFormat");
        settle([&] { return showing(1024); });
        ASSERT_TRUE(showing(1024));
        EXPECT_EQ(ui_.control("1017").text, "Internal");
        EXPECT_EQ(ui_.control("1019").text, "64 MB");
        ui_.click("Start");
        EXPECT_TRUE(settle([&] { return ui_.control("recovery phase").text == "Complete"; }).empty());
        ASSERT_TRUE(ui_.waitFor([&] { return enabledNow("Start"); }));
        ui_.click("Close");
        EXPECT_TRUE(ui_.waitExit(*p));
    }
    // The user switches the player off and on again with PLAY held.
    void restartInRecovery(std::size_t k = 0) {
        players_[k]->nand().faults().cancelPowerCut();
        players_[k]->nand().restorePower();
        reattach(k, sim::PlayerMode::Recovery);
    }

    ui::Driver ui_{machine_};
};

TEST_F(ProgramTest, HvUsbMscUpgradeLoadsTheRecoveryCodeAndUpdatesUnitZero) {
    installFirmware();
    auto player = attach(sim::PlayerMode::Recovery);
    fullUpdateThroughHvUsbMscUpgrade();
    EXPECT_TRUE(player->deviceCodeRunning());
    EXPECT_GT(player->lastLoadedImage().bytes, 0u);
}

TEST_F(ProgramTest, HvUsbMscUpgradeWaitsForARecoveryModePlayer) {
    installFirmware();
    auto p = ui_.start("HvUsbMscUpgrade");
    ASSERT_TRUE(ui_.waitFor([&] {
        return showing(updater::kLoaderMessageId) && ui_.control("Cancel").visible &&
               ui_.control("1027").text == "Please place your MP3 device into recovery mode to continue.";
    }));
    ui_.click("Cancel");
    EXPECT_TRUE(ui_.waitExit(*p));  // nothing loaded: the update dialog never opens
}

TEST_F(ProgramTest, PowerCutDuringAFullUpdateIsRepairedThroughTheFormatter) {
    for (std::uint64_t cut : {40u, 900u, 4000u}) {
        SCOPED_TRACE("power cut after " + std::to_string(cut));
        installFirmware();
        auto player = attach(sim::PlayerMode::Recovery);
        {
            auto p = ui_.start("HvUsbMscUpgrade");
            settle([&] { return showing(updater::kIdStart); });
            player->nand().faults().cutPowerAfter(cut);
            ui_.click("Start");
            // The update fails somewhere; whatever it says, the user closes the program
            // once the update has ended.
            settle([&] { return ui_.hasWindow() && !enabledNow("Close"); });
            settle([&] { return enabledNow("Close"); });
            ASSERT_TRUE(ui_.waitFor([&] { return enabledNow("Close"); }));
            ui_.click("Close");
            settle([&] { return p->done->finished; });
            EXPECT_TRUE(ui_.waitExit(*p));
            if (HasFailure()) {
                for (auto& b : ui_.desktop().messageBoxes())
                    std::cerr << "BOX " << b.text << " -> " << b.answer << "\n";
                auto f = ui_.desktop().frames();
                std::cerr << f.size() << " frames\n";
                for (std::size_t k = f.size() > 2 ? f.size() - 2 : 0; k < f.size(); ++k) std::cerr << f[k] << "\n";
            }
        }
        EXPECT_FALSE(player->nand().powered());
        restartInRecovery();
        recoverThroughTheFormatter();
        restartInRecovery();
        fullUpdateThroughHvUsbMscUpgrade();
        // The player now boots the firmware it holds: its versions equal the files'.
        EXPECT_TRUE(player->deviceCodeRunning());
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
        usb_.clear();
        players_.clear();
    }
}

TEST_F(ProgramTest, FormatterWithADamagedRecoveryFileWritesNothing) {
    installFirmware();
    auto text = readInstalled("dcc_2610.s");
    const auto at = std::find(text.begin() + 1, text.end(), 'S');  // the second record
    ASSERT_NE(at, text.end());
    text[std::size_t(at - text.begin()) - 3] ^= 1;  // a checksum digit of the first record
    writeInstalled("dcc_2610.s", text);
    auto player = attach(sim::PlayerMode::Recovery);
    auto p = ui_.start("HvUsbMscFormat");
    ASSERT_TRUE(ui_.waitFor([&] {
        return showing(1028) && ui_.control("Cancel").visible &&
               ui_.control("1027").text == "The utility was unable to download firmware to the device.";
    }));
    ui_.click("Cancel");
    EXPECT_TRUE(ui_.waitExit(*p));
    EXPECT_EQ(player->mode(), sim::PlayerMode::Recovery);
    EXPECT_EQ(player->nand().counters().programs, 0u);
    EXPECT_EQ(player->nand().counters().erases, 0u);
    EXPECT_EQ(player->lastLoadedImage().bytes, 0u);
}

TEST_F(ProgramTest, HvMp3UpgradeCountsThePlayers) {
    installFirmware();
    struct Case {
        int players;
        int code;
    };
    for (const Case& c : {Case{0, updater::kErrNoDevice}, Case{2, updater::kErrTwoDevices}}) {
        SCOPED_TRACE(c.players);
        for (int k = 0; k < c.players; ++k) attach();
        auto p = ui_.start("HvMp3Upgrade");
        const auto shown = settle([&] { return showing(updater::kIdStart); });
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), hv(c.code));
        EXPECT_FALSE(ui_.control("1012").enabled);
        ui_.click("Close");
        EXPECT_TRUE(ui_.waitExit(*p));
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
        usb_.clear();
        players_.clear();
    }
}

TEST_F(ProgramTest, HvMp3UpgradeWithARecoveryModePlayerOnlyLoadsIt) {
    installFirmware();
    auto player = attach(sim::PlayerMode::Recovery);
    auto p = ui_.start("HvMp3Upgrade");
    const auto shown = settle([&] { return p->done->finished; });
    EXPECT_EQ(shown,
              std::vector<std::string>{"Please start the firmware update utility again to perform a firmware update."});
    if (shown.empty()) {
        std::cerr << ui_.desktop().transcript().substr(0, 4000);
        for (auto& l : machine_.debugLines()) std::cerr << "DBG " << l;
    }
    EXPECT_TRUE(ui_.waitExit(*p));
    EXPECT_TRUE(player->deviceCodeRunning());
}

TEST_F(ProgramTest, HvMp3UpgradeShowsTheVersionDetailsAndGoesOn) {
    installFirmware();
    attach();
    auto p = ui_.start("HvMp3Upgrade");
    settle([&] { return showing(updater::kIdStart); });
    ASSERT_TRUE(showing(updater::kIdStart));
    // The button opens a modal dialog: the click is taken once the dialog is up.
    ui_.click("Show details");
    ASSERT_TRUE(ui_.waitFor([&] { return ui_.active().caption == "Firmware Version Details"; }));
    EXPECT_EQ(ui_.control("1024").text, "Boot Manager");
    EXPECT_TRUE(ui_.control("1024").visible);
    EXPECT_EQ(ui_.control("1029").text, "  2.010");
    EXPECT_FALSE(ui_.control("1037").text.empty());
    ui_.close();
    ASSERT_TRUE(ui_.waitFor([&] { return showing(updater::kIdStart); }));
    // Once more, closed with its OK button; then the program ends as usual.
    ui_.click("Show details");
    ASSERT_TRUE(ui_.waitFor([&] { return ui_.active().caption == "Firmware Version Details"; }));
    ui_.click("OK");
    ASSERT_TRUE(ui_.waitFor([&] { return showing(updater::kIdStart); }));
    ui_.click("Close");
    EXPECT_TRUE(ui_.waitExit(*p));
}

}  // namespace
}  // namespace updatertest
