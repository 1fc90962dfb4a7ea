// The update dialog's detection, its worker's two paths and its failures, on
// the library and a simulated player; the volume ways are stand-ins here (the
// programs' tests use the real ones).
#include <gtest/gtest.h>

#include "devlib/HvMp3.h"
#include "tests/updater/updater_fixture.h"
#include "updater/messages.h"
#include "updater/update_dialog.h"
#include "updater/version_details.h"

namespace updatertest {
namespace {

using updater::Build;
using updater::CUpdateDlg;
using updater::DriveWays;
using updater::ErrorMessageText;
using namespace updater;

// One located volume "E:" of unit 0, target 0; its release answers `release`.
struct Ways {
    // Both release ways return this value. Both fields are atomic, as the release ways may run on
    // the dialog's worker while the test sets or reads them.
    std::atomic<bool> releases{true};
    std::atomic<int> releaseCalls{0};
    bool locate = true;
    DriveWays make() {
        DriveWays w;
        // Every slot is first reset to "?:" with unit 0xFF, so a failed lookup still leaves
        // defined names; each name buffer must hold at least 3 bytes.
        auto fill = [this](char** names, std::uint8_t* targets, std::uint8_t* units, unsigned count) {
            for (unsigned k = 0; k < count; ++k) std::memcpy(names[k], "?:", 3), units[k] = 0xFF;
            if (!locate) return false;
            std::memcpy(names[0], "E:", 3);
            targets[0] = 0;
            units[0] = 0;
            return true;
        };
        // All three lookup ways share one function, so whichever the dialog tries first gives the
        // same volume; the non-administrator test wraps byRegistry and drops byProductId.
        w.byProductId = w.byRegistry = w.bySetupApi = fill;
        w.releaseNT = w.release9x = [this](char) {
            ++releaseCalls;
            return releases.load();
        };
        return w;
    }
};

class UpdateDialogTest : public UpdaterTest {
protected:
    // HvMp3 needs its drive-name buffers before OnInitDialog, which runs detection and reads the
    // versions; UsbMsc skips that step.
    std::unique_ptr<CUpdateDlg> open(Build b) {
        auto d = std::make_unique<CUpdateDlg>(b, view_, ways_.make());
        if (b == Build::HvMp3) {
            EXPECT_TRUE(d->AllocateDriveNames());
        }
        d->OnInitDialog();
        return d;
    }
    // OnStart only launches the worker; waiting for it makes every later check see the finished
    // state.
    void update(CUpdateDlg& d) {
        d.OnStart();
        d.WaitForWorker();
    }
    // The text is picked with the current quick-download box, as one UsbMsc message depends on it.
    std::string err(Build b, int code) { return ErrorMessageText(b, code, view_.checked(kIdQuickDownload)); }
    std::vector<std::string> boxes() { return view_.boxTexts(); }
    sim::NandCounters writes(std::size_t k = 0) { return players_[k]->nand().counters(); }

    Ways ways_;
};

// Each build gets a fresh install and player; the cleanup at the loop's end makes the second build
// start from one new player.
TEST_F(UpdateDialogTest, FullUpdateThenQuickDownloadInBothBuilds) {
    for (Build b : {Build::HvMp3, Build::UsbMsc}) {
        SCOPED_TRACE(BuildName(b));
        installFirmware();
        auto player = attach();
        view_.reset();
        {
            auto d = open(b);
            EXPECT_TRUE(view_.isEnabled(kIdStart));
            // The fixture gives file k the pairs (1, k) and (2, 10 + k); "  1.001" is the pair (1,
            // 1).
            EXPECT_EQ(view_.text(kIdUpgradeVersion), "  1.001");  // the player file's aux pair
            EXPECT_NE(view_.text(kIdCurrentVersion), "  1.001");
            const auto before = boxes().size();
            update(*d);
            // The full-update warning, then nothing else: the update went through.
            ASSERT_EQ(boxes().size(), before + 1);
            EXPECT_EQ(boxes().back(), err(b, kErrFullUpdateWarning));
            EXPECT_EQ(view_.text(kIdPhaseName), Text(b, StringsOf(b).complete));
            EXPECT_EQ(view_.pos(kIdOverallBar), 100);
            EXPECT_EQ(view_.text(kIdCurrentVersion), "  1.001");
            EXPECT_TRUE(view_.isEnabled(kIdStart));
            // HvMp3 releases the volume once per update, and UsbMsc never calls a release way.
            EXPECT_EQ(ways_.releaseCalls.load(), b == Build::HvMp3 ? 1 : 0);
            d->OnClose(false);
            EXPECT_TRUE(view_.ended());
        }
        {
            // Opened again, the dialog finds equal versions; a quick download
            // programs the system area in place.
            view_.reset();
            auto d = open(b);
            EXPECT_EQ(view_.text(kIdCurrentVersion), view_.text(kIdUpgradeVersion));
            view_.setChecked(kIdQuickDownload, true);
            // The handler reads the checked box; with it set, the worker has 6 phases.
            d->OnQuickDownloadClicked();
            EXPECT_EQ(d->phaseCount(), 6);
            // The answer is queued before the update, so the same-version question gets No and no
            // full update follows.
            user_->answer(kIdNo);  // versions are equal: no full update
            const auto erasesBefore = player->nand().counters().erases;
            update(*d);
            EXPECT_EQ(view_.text(kIdPhaseName), Text(b, StringsOf(b).complete));
            EXPECT_EQ(boxes().back(), Text(b, StringsOf(b).sameVersionQuestion));
            // Declining the full update still erases: the quick download rewrites the system area
            // in place.
            EXPECT_GT(player->nand().counters().erases, erasesBefore);
            d->OnClose(false);
            EXPECT_TRUE(view_.ended());
        }
        // Detaching and clearing before the next build keeps the destructor from detaching twice,
        // and resetting the counter keeps the release check per build.
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
        usb_.clear();
        players_.clear();
        ways_.releaseCalls = 0;
    }
}

TEST_F(UpdateDialogTest, DetectionCountsThePlayers) {
    installFirmware();
    // Every message the dialog shows while it opens: detection's, then those of
    // reading the versions (a new player has no firmware versions to read;
    // without a player the chip is unknown, and the other chip's files are not
    // installed).
    struct Case {
        Build build;
        int players;
        bool locate;
        std::vector<int> codes;
        bool start;
    };
    // With two players, HvMp3 also fails to read versions after the two-device message. Without a
    // player and without a volume, HvMp3 adds the no-device and no-files messages. A located
    // volume with no player instead fails communication twice, and UsbMsc then shows only one
    // message.
    const Case cases[] = {
        {Build::HvMp3, 2, true, {kErrTwoDevices, kErrNoCommunication}, false},
        {Build::UsbMsc, 2, true, {kErrTwoDevices}, false},
        {Build::HvMp3, 0, false, {kErrNoDevice, kErrNoCommunication, kErrNoFiles}, false},
        {Build::HvMp3, 0, true, {kErrNoCommunication, kErrNoCommunication, kErrNoFiles}, false},
        {Build::UsbMsc, 0, false, {kErrNoCommunication}, false},
        // One player whose volume is not found: no detection message, "Start"
        // enabled, slot 0; the chip is the player's, so its files are found.
        {Build::HvMp3, 1, false, {kErrNoCommunication}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(BuildName(c.build)) + " players " + std::to_string(c.players));
        // Players and the lookup result must be set before open, since detection runs inside
        // OnInitDialog.
        for (int k = 0; k < c.players; ++k) attach();
        ways_.locate = c.locate;
        view_.reset();
        {
            auto d = open(c.build);
            std::vector<std::string> want;
            for (int code : c.codes) want.push_back(err(c.build, code));
            EXPECT_EQ(boxes(), want);
            EXPECT_EQ(view_.isEnabled(kIdStart), c.start);
            // Slot 0 is selected in every case, even when detection fails.
            EXPECT_EQ(d->selectedSlot(), 0);
        }
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
        usb_.clear();
        players_.clear();
    }
}

TEST_F(UpdateDialogTest, PlayerWithoutAVolumeIsStillUpdated) {
    // The user's way out of a broken volume: the chip and the flash size come
    // from the player itself, so the right file set loads and the update runs.
    installFirmware();
    auto player = attach();
    // With no volume found, the chip and flash size come from the player, so the matching file set
    // still loads.
    ways_.locate = false;
    {
        auto d = open(Build::HvMp3);
        // The new player has no firmware whose versions could be read; the files are found.
        EXPECT_EQ(boxes(), std::vector<std::string>{err(Build::HvMp3, kErrNoCommunication)});
        EXPECT_TRUE(view_.isEnabled(kIdStart));
        EXPECT_EQ(view_.text(kIdUpgradeVersion), "  1.001");
        const auto erasesBefore = player->nand().counters().erases;
        update(*d);
        EXPECT_EQ(boxes(), (std::vector<std::string>{err(Build::HvMp3, kErrNoCommunication),
                                                      err(Build::HvMp3, kErrFullUpdateWarning)}));
        EXPECT_EQ(view_.text(kIdPhaseName), Text(Build::HvMp3, StringsOf(Build::HvMp3).complete));
        EXPECT_EQ(view_.text(kIdCurrentVersion), "  1.001");
        EXPECT_GT(player->nand().counters().erases, erasesBefore);
        // No volume was located, so nothing is released.
        EXPECT_EQ(ways_.releaseCalls.load(), 0);
        d->OnClose(false);
    }
    // Opened again: no message at all, and the versions agree.
    view_.reset();
    auto d = open(Build::HvMp3);
    // The firmware just written can now be read, so opening shows no message at all.
    EXPECT_EQ(boxes(), std::vector<std::string>{});
    EXPECT_EQ(view_.text(kIdCurrentVersion), view_.text(kIdUpgradeVersion));
    d->OnClose(false);
}

TEST_F(UpdateDialogTest, NonAdministratorIsWarnedAndLocatedThroughTheRegistry) {
    installFirmware();
    attach();
    machine_.setAdministrator(false);
    bool registry = false;
    DriveWays w = ways_.make();
    // Without byProductId the dialog must fall back to another way. The wrapper records that
    // byRegistry was used and forwards to the shared fill.
    w.byProductId = nullptr;
    const auto fill = w.byRegistry;
    w.byRegistry = [&](char** n, std::uint8_t* t, std::uint8_t* u, unsigned c) {
        return registry = true, fill(n, t, u, c);
    };
    CUpdateDlg d(Build::HvMp3, view_, w);
    ASSERT_TRUE(d.AllocateDriveNames());
    d.OnInitDialog();
    EXPECT_TRUE(registry);
    ASSERT_FALSE(boxes().empty());
    // The administrator warning comes before any other box.
    EXPECT_EQ(boxes().front(), err(Build::HvMp3, kErrNotAdmin));
    EXPECT_EQ(d.driveName(0), "E:");
}

TEST_F(UpdateDialogTest, FailuresBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int code;
        bool startAfter;
    };
    const Case cases[] = {
        {"low battery",
         [this] {
             auto c = players_[0]->config();
             // Setting the config's power to 1 makes the update stop with kErrBatteryLow.
             c.power = 1;
             players_[0]->setConfig(c);
         },
         kErrBatteryLow, true},
        {"volume held open", [this] { ways_.releases = false; }, kErrMediaBusy, true},
        {"volume held open, player gone",
         [this] {
             // The volume cannot be released and the player is gone. The result is no
             // communication, with Start left disabled.
             ways_.releases = false;
             zu3diz::detach(machine_, *usb_[0]);
         },
         kErrNoCommunication, false},
        {"firmware file missing", [this] { std::filesystem::remove(installPath() / "Droxsys_2610.s"); }, kErrNoFiles,
         true},
        {"firmware file empty", [this] { writeInstalled("usbmsc.s", {}); }, kErrNoMemory, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installFirmware();
        attach();
        // Reset because one case sets it to false and the Ways object outlives the loop.
        ways_.releases = true;
        view_.reset();
        {
            auto d = open(Build::HvMp3);
            const auto before = writes();
            // Each failure is arranged after open, so detection sees a working player and the
            // fault shows only when Start runs.
            c.arrange();
            update(*d);
            EXPECT_EQ(boxes().back(), err(Build::HvMp3, c.code));
            // Unchanged program and erase counts show that each failure stops before the flash is
            // touched.
            EXPECT_EQ(writes().programs, before.programs);
            EXPECT_EQ(writes().erases, before.erases);
            EXPECT_EQ(view_.isEnabled(kIdStart), c.startAfter);
            EXPECT_TRUE(view_.isEnabled(kIdClose));
            EXPECT_EQ(view_.text(kIdPhaseName), "");  // the progress display is idle again
        }
        for (auto& f : usb_) zu3diz::detach(machine_, *f);
        usb_.clear();
        players_.clear();
    }
}

TEST_F(UpdateDialogTest, QuickDownloadOnAPlayerWithoutSystemArea) {
    installFirmware();
    auto player = attach();
    // DefaultQuickUpdate set to 1 makes the dialog open with quick download checked.
    machine_.registry().setDword(hvmp3::kParamsPath, "DefaultQuickUpdate", 1);
    auto d = open(Build::HvMp3);
    EXPECT_TRUE(view_.checked(kIdQuickDownload));
    EXPECT_EQ(d->phaseCount(), 6);
    // Declining the format writes nothing and keeps the player's files.
    user_->answer(kIdNo);
    const auto before = player->nand().counters();
    update(*d);
    EXPECT_EQ(boxes().back(), Text(Build::HvMp3, StringsOf(Build::HvMp3).formatQuestion));
    EXPECT_EQ(player->nand().counters().programs, before.programs);
    EXPECT_EQ(player->nand().counters().erases, before.erases);
    EXPECT_EQ(view_.text(kIdPhaseName), "");
    // Accepting it formats the flash with the new files.
    user_->answer(kIdYes);
    // With Yes the worker formats instead, and its phase count rises from 6 to 8.
    update(*d);
    EXPECT_EQ(d->phaseCount(), 8);
    EXPECT_EQ(view_.text(kIdPhaseName), "Complete");
    EXPECT_EQ(view_.text(kIdCurrentVersion), view_.text(kIdUpgradeVersion));
}

TEST_F(UpdateDialogTest, ClosingDuringAnUpdateIsRefused) {
    installFirmware();
    attach();
    auto d = open(Build::UsbMsc);
    // The worker is left running, so the first close comes while the update is still in progress.
    d->OnStart();
    d->OnClose(true);
    EXPECT_TRUE(d->updating());
    EXPECT_EQ(boxes().back(), err(Build::UsbMsc, kErrWait));
    EXPECT_FALSE(view_.ended());
    d->WaitForWorker();
    // Once the worker has finished, the same close ends the dialog.
    d->OnClose(true);
    EXPECT_TRUE(view_.ended());
}

TEST(VersionDetails, RowsFollowTheFileSet) {
    machine::Machine m;
    // Rows from the file count on are hidden; 4 and 7 files test both a short and a long set.
    for (unsigned files : {4u, 7u}) {
        _BinaryFilesInformation set{};
        set.NumberOfBinaryFiles = files;
        for (unsigned k = 0; k < files; ++k) {
            std::snprintf(set.FileDescription[k], kFileNameChars, "Role %u", k);
            set.DeviceVersion[k] = {std::uint16_t(k), 0};
            // File 1 gets version (1000,5), which the details show as "1000.005"; the others show
            // "  0.005".
            set.FileVersion[k] = {std::uint16_t(k == 1 ? 1000 : 0), std::uint16_t(5)};
        }
        for (Build b : {Build::HvMp3, Build::UsbMsc}) {
            FakeView v;
            CVersionDetailsDlg(b, set, v).OnInitDialog();
            for (unsigned r = 0; r < kDetailRows; ++r) {
                const DetailRow& row = kDetailRowControls[r];
                const bool filled = r < files;
                EXPECT_EQ(v.isShown(row.currentLabel), filled);
                EXPECT_EQ(v.isShown(row.upgradeEdit), filled);
                if (!filled) continue;
                EXPECT_EQ(v.text(row.upgradeLabel), "Role " + std::to_string(r));
                EXPECT_EQ(v.text(row.upgradeEdit), r == 1 ? "1000.005" : "  0.005");
            }
            // Row 0's device version (0,0) reads "No version available" in HvMp3 but "  0.000" in
            // UsbMsc.
            EXPECT_EQ(v.text(kDetailRowControls[0].currentEdit),
                      b == Build::HvMp3 ? "No version available" : "  0.000");
            EXPECT_EQ(v.caption(), "Firmware Version Details");
        }
    }
}

}  // namespace
}  // namespace updatertest
