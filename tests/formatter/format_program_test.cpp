// HvUsbMscFormat as a person uses it: start-up and its single-instance rules, the
// sheet in each mode, and the Media Format page formatting a player drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "fatlayout/layout.h"
#include "formatter/format_app.h"
#include "formatter/format_layout.h"
#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "platform/win32/shlobj.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "tests/formatter/sparse_disk.h"
#include "tests/support/fattools.h"

namespace {

using formattest::SparseDisk;

// A player disk of the given capacity index carrying the player's own volume.
std::shared_ptr<SparseDisk> playerDisk(std::uint32_t capacityIndex) {
    const unsigned sizeIndex = capacityIndex + formatter::kSizeIndexOffset;
    const fat::Row& row = fat::kLayout[sizeIndex];
    auto disk = std::make_shared<SparseDisk>(row.hidden + row.baseTotal, 1,
                                             std::uint16_t(formatter::capacityMegabytes(capacityIndex)));
    std::vector<std::uint8_t> s(512);
    for (std::uint32_t n = 0; n <= row.lastSector; ++n) {
        fat::buildSector(sizeIndex, row, row.baseTotal, n, s);
        disk->setSector(n, s);
    }
    return disk;
}

char plugIn(machine::Machine& m, std::shared_ptr<SparseDisk> disk, std::uint8_t port = 0) {
    storage::TargetAddress address;
    address.adapter = address.enumerator = "USBSTOR";
    address.port = port;
    address.usb = true;
    return storage::StorageStack::of(m).plug(std::make_shared<storage::UsbStor>(disk), address).letter;
}

class FormatProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RegisterHvUsbMscFormat()); }

    std::shared_ptr<machine::Process> startFormatter(const std::string& args = "") {
        auto p = user.start(args.empty() ? "HvUsbMscFormat" : "HvUsbMscFormat " + args);
        EXPECT_TRUE(user.waitFor([&] { return user.hasWindow() && user.active().caption == "ZQ-71 Format"; }));
        return p;
    }
    // The positions of bar 1014 while each phase text was on screen, in order, from
    // the transcript's frames. The monitor sets the text before the bar, so the first
    // frames of a phase may still show the bar of the phase before.
    static std::map<std::string, std::vector<int>> overallByPhase(const std::vector<std::string>& frames) {
        std::map<std::string, std::vector<int>> seen;
        for (const auto& frame : frames) {
            std::string phase;
            int overall = -1;
            std::istringstream lines(frame);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("  1013 ", 0) == 0) {
                    const auto q = line.find('"');
                    phase = line.substr(q + 1, line.find('"', q + 1) - q - 1);
                }
                if (line.rfind("  1014 bar ", 0) == 0) overall = std::stoi(line.substr(11));
            }
            if (!phase.empty() && overall >= 0) seen[phase].push_back(overall);
        }
        return seen;
    }
    // fsck.fat's verdict on the disk's partition.
    static fat::FsckVerdict fsck(SparseDisk& disk, std::uint32_t first, std::uint32_t count) {
        fat::ScopedTempDir dir;
        fat::SparseImage image(dir.file("volume.img"), std::uint64_t(count) * 512);
        for (const auto& [lba, bytes] : disk.written())
            if (lba >= first && lba < first + count) image.writeSector(lba - first, bytes);
        fat::FsckVerdict verdict = fat::checkVolume(image.path());
        // A label set on a volume without extended boot signature lives in the root
        // directory only; fsck.fat notes that the boot sector has none.
        const auto removed = std::erase_if(verdict.complaints, [](const std::string& line) {
            return (line.rfind("Volume label '", 0) == 0 &&
                    line.find("stored in root directory and label '' stored in boot sector and different.") !=
                        std::string::npos) ||
                   line.find("Auto-copying volume label from root directory to boot sector.") != std::string::npos;
        });
        if (removed == 2) std::erase(verdict.complaints, std::string("(exit status 1)"));
        verdict.clean = verdict.complaints.empty();
        return verdict;
    }
    std::string label(const char* root) {
        char text[32] = {};
        if (!GetVolumeInformationA(root, text, sizeof text, nullptr, nullptr, nullptr, nullptr, 0)) return "?";
        return text;
    }

    machine::Machine m;
    ui::Driver user{m};
};

// "Select E:, click Start, wait Complete" on player disks of several capacities and
// both system families: the volume passes fsck.fat, gets the label typed, and the
// overall bar moves through 25, 50 + a quarter of the engine's total, 75 and 100.
TEST_F(FormatProgram, SelectStartWaitCompleteFormatsTheDrive) {
    ASSERT_TRUE(fat::toolsAvailable());
    struct Case {
        machine::Os os;
        std::uint32_t capacityIndex;
        const char* capacity;
        const char* fileSystem;
    };
    const Case cases[] = {
        {machine::Os::WinXP, 0, " 8 MB", "FAT12"}, {machine::Os::WinXP, 4, "64 MB", "FAT12"},
        {machine::Os::WinXP, 5, "80 MB", "FAT16"}, {machine::Os::WinXP, 32, "512 MB", "FAT16"},
        {machine::Os::Win98, 2, "32 MB", "FAT12"}, {machine::Os::WinMe, 8, "128 MB", "FAT16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(machine::osName(c.os)) + ", capacity index " + std::to_string(c.capacityIndex));
        machine::Machine pc(machine::Clock::Mode::Virtual, c.os);
        ui::Driver person(pc);
        auto disk = playerDisk(c.capacityIndex);
        const std::uint32_t boot = fat::kLayout[c.capacityIndex + 3].hidden;
        disk->setSector(boot - 1, std::vector<std::uint8_t>(512, 0xA5));
        const auto mbrBefore = disk->sector(0);
        ASSERT_EQ(plugIn(pc, disk), 'E');
        auto p = person.start("HvUsbMscFormat");
        ASSERT_TRUE(person.waitFor([&] { return person.hasWindow(); }));
        EXPECT_EQ(person.control("1000").text, c.capacity);
        EXPECT_EQ(person.control("1002").text, c.fileSystem);
        person.select("1004", "E:");
        person.type("1006", "MUSIC");
        person.click("Start");
        EXPECT_FALSE(person.control("Close").enabled);
        ASSERT_TRUE(person.waitText("phase", "Complete"));
        ASSERT_TRUE(
            person.waitFor([&] { return person.control("Start").enabled && person.control("1014").pos == 100; }));

        const auto seen = overallByPhase(person.desktop().frames());
        ASSERT_TRUE(seen.count("Initializing") && seen.count("Creating FAT") && seen.count("Closing Device") &&
                    seen.count("Complete"));
        const auto& init = seen.at("Initializing");
        EXPECT_NE(std::find(init.begin(), init.end(), 25), init.end()) << "25 as soon as phase 1 begins";
        EXPECT_EQ(init.back(), 50);
        for (int v : seen.at("Creating FAT")) {
            EXPECT_GE(v, 50);
            EXPECT_LE(v, 75);
        }
        EXPECT_EQ(seen.at("Creating FAT").back(), 75) << "50 plus a quarter of the engine's 100";
        for (int v : seen.at("Closing Device")) EXPECT_EQ(v, 75);
        EXPECT_EQ(seen.at("Complete").back(), 100);

        const fat::Row& row = fat::kLayout[c.capacityIndex + 3];
        const auto verdict = fsck(*disk, boot, row.baseTotal);
        EXPECT_TRUE(verdict.clean) << verdict.output;
        EXPECT_EQ(label("E:\\"), "MUSIC");
        if (c.os != machine::Os::WinXP) {
            EXPECT_EQ(disk->sector(0), mbrBefore);
            EXPECT_EQ(disk->sector(boot - 1), std::vector<std::uint8_t>(512, 0xA5));
        }
        EXPECT_TRUE(person.desktop().messageBoxes().empty());
        person.click("Close");
        ASSERT_TRUE(person.waitExit(*p));
    }
}

// A file held open on E: by another program: the release is retried for about 20
// seconds after the shell was told the medium went, then message 134; the volume
// keeps every sector it had.
TEST_F(FormatProgram, AVolumeInUseIsRetriedThenLeftAlone) {
    auto disk = playerDisk(1);
    ASSERT_EQ(plugIn(m, disk), 'E');
    HANDLE file = CreateFileA("E:\\song.mp3", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &n, nullptr));
    const auto before = disk->written();

    auto p = startFormatter("E:");
    user.click("Start");
    const machine::Millis started = m.clock().now();
    ASSERT_TRUE(user.waitBox());
    const machine::Millis elapsed = m.clock().now() - started;
    EXPECT_EQ(user.box()->text,
              "The media is busy, close all windows that use the media\nor wait for the transfer to complete.");
    EXPECT_EQ(user.box()->caption, "ZQ-71 Format");
    EXPECT_EQ(user.box()->type & MB_ICONMASK, MB_ICONWARNING);
    EXPECT_GE(elapsed, 20000);
    EXPECT_LE(elapsed, 45000);
    const auto changes = m.shellChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].eventId, SHCNE_MEDIAREMOVED);
    EXPECT_EQ(changes[0].item1, "E:\\");
    user.answer(IDOK);
    ASSERT_TRUE(user.waitFor([&] { return user.control("Start").enabled && user.control("Close").enabled; }));
    EXPECT_TRUE(user.waitText("phase", ""));
    EXPECT_EQ(disk->written(), before);
    CloseHandle(file);
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

// Close while a format runs is refused with message 120; a drive with no usable
// capacity shows "No media" and cannot be started.
TEST_F(FormatProgram, CloseDuringAFormatAndADriveWithoutMedia) {
    auto odd = std::make_shared<SparseDisk>(61 + 95939, 1, 100);  // 100 MB is no size of the player
    auto good = playerDisk(3);
    {
        auto src = playerDisk(3);
        for (const auto& [lba, bytes] : src->written()) odd->setSector(lba, bytes);
    }
    ASSERT_EQ(plugIn(m, odd, 0), 'E');
    ASSERT_EQ(plugIn(m, good, 1), 'F');
    auto p = startFormatter("e:");
    EXPECT_EQ(user.control("1004").text, "E:") << "the command line is compared without case";
    EXPECT_EQ(user.control("1000").text, "No media");
    EXPECT_EQ(user.control("1002").text, "FAT16");
    EXPECT_FALSE(user.control("Start").enabled);

    user.select("1004", "F:");
    EXPECT_EQ(user.control("1000").text, "48 MB");
    ASSERT_TRUE(user.control("Start").enabled);
    // A file open on F: holds the format in its release retries for a while.
    HANDLE file = CreateFileA("F:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    user.click("Start");
    // The page lists F: second: the phase bar stands at 50 while the release waits.
    ASSERT_TRUE(user.waitFor([&] { return user.control("1011").pos == 50; }, 5000));
    EXPECT_EQ(user.control("phase").text, "Initializing");
    user.close();
    ASSERT_TRUE(user.waitBox());
    EXPECT_EQ(user.box()->text, "Wait for the operation to complete.");
    user.answer(IDOK);
    CloseHandle(file);
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    ASSERT_TRUE(user.waitFor([&] { return user.control("Close").enabled; }));
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

// A stand-in for the updater: holds the updater's mutex and shows its window.
class CUpdaterStandIn : public CWinApp {
public:
    BOOL InitInstance() override {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, kUpdaterMutexName);
        CDialog dialog(1);
        dialog.DoModal();
        CloseHandle(mutex);
        return FALSE;
    }
};
const ui::Resources kUpdaterResources{
    {}, {{1, "ZQ-71 Update", 200, 80, {{ui::ControlKind::Button, IDCANCEL, "Close", 70, 50, 50, 14}}}}};

TEST_F(FormatProgram, SingleInstance) {
    ui::registerApp(
        "UpdaterStandIn", [] { return std::make_unique<CUpdaterStandIn>(); }, &kUpdaterResources);
    ASSERT_EQ(plugIn(m, playerDisk(1), 0), 'E');
    ASSERT_EQ(plugIn(m, playerDisk(2), 1), 'F');
    auto first = startFormatter("F:");
    EXPECT_EQ(user.control("1004").text, "F:");

    // Hand-overs: exact comparison, at most four characters, none without argument.
    struct Case {
        const char* args;
        const char* selectedAfter;
    };
    for (const Case& c : {Case{"e:", "F:"}, Case{"E:\\\\x", "F:"}, Case{"", "F:"}, Case{"E:", "E:"}}) {
        SCOPED_TRACE(std::string("second formatter with \"") + c.args + "\"");
        auto second = user.start(std::string("HvUsbMscFormat ") + c.args);
        ASSERT_TRUE(user.waitExit(*second));
        EXPECT_EQ(user.control("1004").text, c.selectedAfter);
        EXPECT_EQ(user.active().caption, "ZQ-71 Format");
    }
    EXPECT_TRUE(user.desktop().messageBoxes().empty());
    EXPECT_EQ(user.control("1000").text, "16 MB");
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*first));

    // A formatter started while an updater runs: the message is owned by the
    // updater's window.
    auto updater = user.start("UpdaterStandIn");
    ASSERT_TRUE(user.waitFor([&] { return user.hasWindow() && user.active().caption == "ZQ-71 Update"; }));
    auto late = user.start("HvUsbMscFormat E:");
    ASSERT_TRUE(user.waitBox());
    EXPECT_EQ(user.box()->text, "Only one formatter or upgrader can be running at one time.");
    EXPECT_EQ(user.box()->caption, "ZQ-71 Format");
    EXPECT_EQ(user.box()->owner, "ZQ-71 Update");
    user.answer(IDOK);
    ASSERT_TRUE(user.waitExit(*late));
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*updater));
}

// No player: the sheet opens in mode 0 with both tabs disabled and drawn engraved,
// Start disabled, and neither keys nor clicks reach a disabled tab.
TEST_F(FormatProgram, NoPlayerOpensTheSheetWithNothingUsable) {
    auto p = startFormatter();
    ASSERT_TRUE(user.waitFor([&] {
        const auto t = user.control("12320").tabs;
        return t.size() == 2 && !t[0].drawn.empty() && !t[1].drawn.empty();
    }));
    const ui::ControlView tabs = user.control("12320");
    EXPECT_EQ(tabs.selection, 0);
    EXPECT_FALSE(user.control("Start").enabled);
    EXPECT_FALSE(user.control("1004").enabled);
    for (const auto& tab : tabs.tabs) {
        ASSERT_EQ(tab.drawn.size(), 2u) << tab.text;
        EXPECT_EQ(tab.drawn[0].color, GetSysColor(COLOR_3DHILIGHT));
        EXPECT_EQ(tab.drawn[1].color, GetSysColor(COLOR_GRAYTEXT));
        EXPECT_EQ(tab.drawn[1].rect.left + 1, tab.drawn[0].rect.left);
        EXPECT_EQ(tab.drawn[1].rect.top + 1, tab.drawn[0].rect.top);
        EXPECT_EQ(tab.drawn[0].rect.left, tab.rect.left + 1);
        EXPECT_EQ(tab.drawn[0].rect.top, tab.rect.top + 4);
    }
    for (const char* key : {"Ctrl+Tab", "Ctrl+PageDown", "Ctrl+Shift+Tab", "Right"}) {
        user.key(key);
        EXPECT_EQ(user.control("12320").selection, 0) << key;
    }
    user.click("Media Recovery");
    EXPECT_EQ(user.control("12320").selection, 0);
    ASSERT_EQ(user.active().tools.size(), 2u);
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

// Mode 2: the recovery tab is refused by click and key, the format tab is drawn in
// the button-text colour; the About box comes from the system menu.
TEST_F(FormatProgram, NormalModeTabsAndAboutBox) {
    ASSERT_EQ(plugIn(m, playerDisk(0)), 'E');
    auto p = startFormatter();
    ASSERT_TRUE(user.waitFor([&] { return !user.control("12320").tabs[0].drawn.empty(); }));
    const ui::ControlView tabs = user.control("12320");
    ASSERT_EQ(tabs.tabs[0].drawn.size(), 1u);
    EXPECT_EQ(tabs.tabs[0].drawn[0].color, GetSysColor(COLOR_BTNTEXT));
    for (const char* key : {"Ctrl+Tab", "Ctrl+PageUp"}) {
        user.key(key);
        EXPECT_EQ(user.control("12320").selection, 0) << key;
    }
    user.click("Media Recovery");
    EXPECT_EQ(user.control("12320").selection, 0);
    EXPECT_EQ(user.active().tools.size(), 1u);

    user.systemMenu("About ZQ-71 Format");
    ASSERT_TRUE(user.waitFor([&] { return user.active().role == ui::WindowRole::Dialog; }));
    EXPECT_EQ(user.active().caption, "ZQ-71 Format");
    EXPECT_EQ(user.control("1012").text, "ZQ-71 Format Version  1.82.0.139");
    user.click("OK");
    ASSERT_TRUE(user.waitFor([&] { return user.active().role == ui::WindowRole::Sheet; }));
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

TEST_F(FormatProgram, TheNtFamilyWithoutAdministratorRights) {
    ASSERT_EQ(plugIn(m, playerDisk(0)), 'E');
    m.setAdministrator(false);
    auto p = user.start("HvUsbMscFormat");
    ASSERT_TRUE(user.waitBox());
    EXPECT_EQ(user.box()->text, "Formatting requires administrator rights.");
    EXPECT_EQ(user.box()->owner, "");
    user.answer(IDOK);
    ASSERT_TRUE(user.waitExit(*p));
}

// A player attached through its USB driver, not as a disk.
std::shared_ptr<zu3diz::UsbFunction> attachPlayer(machine::Machine& m, sim::PlayerMode mode) {
    sim::PlayerConfig config;
    config.mode = mode;
    std::shared_ptr<sim::Player> player(sim::Player::makeFresh(3, {}, config));
    return zu3diz::attach(m, player, 0);
}

// A player in recovery mode: the recovery download runs before anything else;
// while its drivers have not loaded (here: no recovery file on drive C, so the
// download fails and the user cancels) the formatter ends there, before the rights check of the NT
// family.
TEST_F(FormatProgram, APlayerInRecoveryModeComesFirst) {
    auto usb = attachPlayer(m, sim::PlayerMode::Recovery);
    m.setAdministrator(false);
    auto p = user.start("HvUsbMscFormat");
    // The loader dialog comes up and, with nothing to load, offers only Cancel.
    ASSERT_TRUE(user.waitFor([&] {
        return user.hasWindow() && user.active().control(1028) != nullptr && user.control("Cancel").visible &&
               user.control("Cancel").enabled;
    }));
    user.click("Cancel");
    ASSERT_TRUE(user.waitExit(*p));
    for (const auto& box : user.desktop().messageBoxes())
        EXPECT_NE(box.text, "Formatting requires administrator rights.");
}

// A player that opens through the library but shows no drive: mode 1, the Media
// Recovery tab selected, the Media Format tab disabled with its tooltip.
TEST_F(FormatProgram, APlayerWithoutDriveOpensTheRecoveryTab) {
    auto usb = attachPlayer(m, sim::PlayerMode::Normal);
    auto p = startFormatter();
    EXPECT_EQ(user.control("12320").selection, 1);
    const auto tools = user.active().tools;
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].id, 148u);
    EXPECT_EQ(tools[0].text, "This option performs quick format on the media.");
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

}  // namespace
