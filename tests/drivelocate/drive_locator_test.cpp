// The mass-storage drive locators: pass-through on the NT family, ASPI with
// the legacy registry letters and vwin32 sector access on Windows 9x.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "drivelocate/drive_locator.h"
#include "drivelocate/volume_release.h"
#include "platform/aspi/aspi_control.h"
#include "tests/drivelocate/locate_fixture.h"

namespace {

using machine::Os;

class SptiTest : public testsupport::LocateTest {};

TEST_F(SptiTest, FindsTheMassStoragePlayerAndNotAMiniportVolume) {
    plugMiniport(0, 0, 'E');
    plugMsc(1, 'F', "Varneth ", "ZQ-71", 1, 0x0180);
    plugMsc(2, 'G', "varneth ", "zq-71");   // the texts compare without regard to case
    plugMsc(3, 'H', "Varneth ", "ZQ-71X");  // a longer product is another device
    SptiDriveLocator locator;
    locator.Scan();
    ASSERT_EQ(locator.locatedCount, 2);
    EXPECT_EQ(locator.locatedDrives[0].letter, 'F');
    EXPECT_EQ(locator.locatedDrives[1].letter, 'G');
    // Bytes 36-42 with the medium size turned little-endian; the rest stays clear.
    const BYTE expected[20] = {'V', 0, 0, 0, 1, 0x80, 0x01};
    EXPECT_EQ(std::memcmp(locator.locatedDrives[0].inquiry, expected, sizeof expected), 0);
    EXPECT_EQ(locator.locatedDrives[0].adapter, 0);

    // A, B and C are never probed; D (the CD-ROM drive) on.
    const auto attempts = machine_.openAttempts();
    for (const char* never : {"\\\\.\\A:", "\\\\.\\B:", "\\\\.\\C:"})
        EXPECT_EQ(std::count(attempts.begin(), attempts.end(), never), 0) << never;
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "\\\\.\\D:"), 1);
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "\\\\.\\Z:"), 1);
    EXPECT_TRUE(debugSaid("CreateFile failed with error: 2\n"));  // Z: does not exist
}

TEST_F(SptiTest, LetterQuestionsIgnoreCaseOnlyInIsPlayerDrive) {
    plugMsc(0, 'E');
    SptiDriveLocator locator;
    EXPECT_FALSE(locator.IsPlayerDrive("E"));  // nothing before a scan
    locator.Scan();
    struct Case {
        const char* asked;
        bool player;
    } const cases[] = {{"E", true}, {"e", true}, {"E:", false}, {"F", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) EXPECT_EQ(locator.IsPlayerDrive(c.asked), c.player) << (c.asked ? c.asked : "null");
    LocatedDrive info{};
    EXPECT_TRUE(locator.GetDriveInfo('E', &info));
    EXPECT_EQ(info.letter, 'E');
    EXPECT_EQ(info.inquiry[0], 'V');
    EXPECT_FALSE(locator.GetDriveInfo('e', &info));
    EXPECT_FALSE(locator.GetDriveInfo('F', &info));
}

TEST_F(SptiTest, TableHoldsTenDrivesAndNoMore) {
    for (std::uint8_t port = 0; port < 11; ++port) plugMsc(port, char('E' + port));
    SptiDriveLocator locator;
    locator.Scan();
    ASSERT_EQ(locator.locatedCount, kMaxLocatedDrives);
    EXPECT_EQ(locator.locatedDrives[9].letter, 'N');
    EXPECT_FALSE(locator.IsPlayerDrive("O"));
    // The scan stopped when the table was full: the eleventh drive was never opened.
    const auto attempts = machine_.openAttempts();
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "\\\\.\\O:"), 0);
}

TEST_F(SptiTest, UserWithoutRightsFindsNothing) {
    plugMsc(0, 'E');
    machine_.setAdministrator(false);
    SptiDriveLocator locator;
    locator.Scan();
    EXPECT_EQ(locator.locatedCount, 0);
    EXPECT_TRUE(debugSaid("CreateFile failed with error: 5\n"));
}

class SptiCommandTest : public testsupport::LocateTest {
protected:
    void SetUp() override {
        disk_ = plugMsc(0, 'E');
        drive_ = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(drive_, INVALID_HANDLE_VALUE);
        disk_->clearCdbs();
    }
    void TearDown() override { CloseHandle(drive_); }
    std::shared_ptr<testsupport::RamDisk> disk_;
    HANDLE drive_ = INVALID_HANDLE_VALUE;
    SptiDriveLocator locator_;
};

TEST_F(SptiCommandTest, InquiryAndCapacity) {
    BYTE inquiry[96] = {};
    ASSERT_EQ(locator_.Inquiry(drive_, 7, inquiry), 0);
    EXPECT_EQ(std::memcmp(inquiry + 8, "Varneth ZQ-71", 13), 0);
    EXPECT_EQ(inquiry[41], 0x80);  // 0x0180 MB, little-endian after the exchange
    EXPECT_EQ(inquiry[42], 0x01);
    EXPECT_EQ(disk_->cdbs().back(), (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x60, 0}));

    DWORD blocks = 0, size = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(locator_.ReadCapacity(drive_, 0, &blocks, &size), 0);
    // A program with dialogs has no console: the line goes to the debugger output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(debugSaid("Sending Read Capacity\n"));
    EXPECT_EQ(blocks, 8192u);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(disk_->cdbs().back(),
              std::vector<std::uint8_t>(std::vector<std::uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // No device at the target: the peripheral qualifier says so.
    disk_->setInquiryByte(0, 0x7F);
    std::memset(inquiry, 0xAA, sizeof inquiry);
    EXPECT_NE(locator_.Inquiry(drive_, 0, inquiry), 0);
    EXPECT_EQ(inquiry[0], 0xAA);  // nothing handed on
}

TEST_F(SptiCommandTest, SectorsMoveOnTheWholeDisk) {
    std::vector<BYTE> data(2 * 512, 0x5C);
    ASSERT_EQ(locator_.WriteSectors(drive_, 'E', 0x0105, 2, 512, data.data()), 0);
    EXPECT_EQ(disk_->cdbs().back(), (std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0x01, 0x05, 0, 0, 2, 0}));
    const auto image = disk_->image();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 0x0105 * 512));

    std::vector<BYTE> back(2 * 512, 0);
    ASSERT_EQ(locator_.ReadSectors(drive_, 'E', 0x0105, 2, 512, back.data()), 0);
    EXPECT_EQ(back, data);
    std::vector<BYTE> mbr(512, 0);
    ASSERT_EQ(locator_.ReadSectors(drive_, 'E', 0, 1, 512, mbr.data()), 0);
    EXPECT_EQ(mbr[510], 0x55);  // sector 0 of the disk, not of the volume

    // A failed read leaves the caller's buffer as it was.
    std::vector<BYTE> untouched(512, 0xEE);
    EXPECT_EQ(locator_.ReadSectors(drive_, 'E', 9000, 1, 512, untouched.data()), 1);  // CHECK CONDITION
    EXPECT_EQ(untouched, std::vector<BYTE>(512, 0xEE));
    // More sectors than one command can carry are refused before anything is sent.
    const auto sent = disk_->cdbs().size();
    EXPECT_NE(locator_.ReadSectors(drive_, 'E', 0, 0x10000, 512, untouched.data()), 0);
    EXPECT_EQ(disk_->cdbs().size(), sent);
    // A closed handle: the system's error.
    EXPECT_EQ(locator_.ReadSectors(INVALID_HANDLE_VALUE, 'E', 0, 1, 512, untouched.data()), int(ERROR_INVALID_HANDLE));
}

class AspiTest : public testsupport::LocateTest {
protected:
    void SetUp() override { machine_.setOs(Os::Win98); }
};

TEST_F(AspiTest, FindsThePlayerByAdapterAndLegacyRegistryLetter) {
    plugMiniport(0, 0, 'E');
    plugMsc(1, 'F', "Varneth ", "ZQ-71", 16, 0x0040);
    AspiDriveLocator locator;
    ASSERT_TRUE(locator.aspiLoaded());
    locator.Scan();
    ASSERT_EQ(locator.locatedCount, 1);
    // Adapter 0 is the CD-ROM drive's, 1 the miniport's, 2 the USB disk's.
    EXPECT_EQ(locator.locatedDrives[0].adapter, 2);
    EXPECT_EQ(locator.locatedDrives[0].letter, 'F');
    EXPECT_EQ(locator.locatedDrives[0].inquiry[4], 16);
    EXPECT_EQ(locator.locatedDrives[0].inquiry[5], 0x40);
    EXPECT_TRUE(locator.IsPlayerDrive("f"));
    EXPECT_FALSE(locator.IsPlayerDrive("E"));
    EXPECT_TRUE(debugSaid("Got Drox drive\n"));

    DWORD blocks = 0, size = 0;
    ASSERT_EQ(locator.ReadCapacity(nullptr, 2, &blocks, &size), 0);
    EXPECT_EQ(blocks, 8192u);
    EXPECT_EQ(size, 512u);
    BYTE inquiry[96];
    EXPECT_NE(locator.Inquiry(nullptr, 9, inquiry), 0);  // no such adapter
}

TEST_F(AspiTest, RequestHeldPastTheWaitIsAbortedBeforeTheCallerGoes) {
    plugMsc(0, 'E');
    AspiDriveLocator locator;
    // The layer answers each request only 25 s after it was sent: after the 20-s wait.
    aspi::holdRequests(machine_, 25000);
    const auto t0 = now();
    BYTE inquiry[96];
    std::memset(inquiry, 0xA5, sizeof inquiry);
    EXPECT_NE(locator.Inquiry(nullptr, 1, inquiry), 0);
    EXPECT_EQ(now() - t0, 20000);
    // Nothing of the request is left with the layer to write into later.
    EXPECT_EQ(aspi::heldRequests(machine_), 0u);
    Sleep(10000);
    EXPECT_EQ(inquiry[0], 0xA5);

    // A request that the layer answers within the wait goes through.
    aspi::holdRequests(machine_, 5000);
    DWORD blocks = 0, size = 0;
    EXPECT_EQ(locator.ReadCapacity(nullptr, 1, &blocks, &size), 0);
    EXPECT_EQ(blocks, 8192u);
    EXPECT_EQ(aspi::heldRequests(machine_), 0u);
}

TEST_F(AspiTest, AdapterWithoutRegistryEntryGetsNoLetter) {
    plugMsc(0, 'E');
    const std::string key = "HKEY_LOCAL_MACHINE\\Enum\\SCSI\\Varneth_ZQ-71___________1";
    const auto instances = machine_.registry().subkeys(key);
    ASSERT_EQ(instances.size(), 1u);
    machine_.registry().deleteValue(key + "\\" + instances[0], "PModeInt13");
    AspiDriveLocator locator;
    locator.Scan();
    ASSERT_EQ(locator.locatedCount, 1);
    EXPECT_EQ(locator.locatedDrives[0].letter, 0);
    EXPECT_FALSE(locator.IsPlayerDrive("E"));
    EXPECT_FALSE(locator.GetDriveInfo('E', nullptr));

    machine_.registry().deleteKey(key);
    locator.Scan();
    EXPECT_TRUE(debugSaid("No key\n"));
}

TEST_F(AspiTest, WithoutAspiNothingIsFound) {
    stack().setAspiInstalled(false);
    plugMsc(0, 'E');
    AspiDriveLocator locator;
    EXPECT_FALSE(locator.aspiLoaded());
    locator.Scan();
    EXPECT_EQ(locator.locatedCount, 0);
    BYTE inquiry[96];
    EXPECT_NE(locator.Inquiry(nullptr, 1, inquiry), 0);
}

TEST_F(AspiTest, SectorsThroughVwin32AreRelativeToTheVolume) {
    auto disk = plugMsc(0, 'E');
    AspiDriveLocator locator;
    HANDLE vwin32 = OpenVwin32();
    ASSERT_NE(vwin32, INVALID_HANDLE_VALUE);
    std::vector<BYTE> data(512, 0x3C);
    EXPECT_EQ(locator.WriteSectors(vwin32, 'E', 4, 1, 512, data.data()), -1);  // not locked
    ASSERT_EQ(locator.LockVolume(vwin32, DriveNumberOf('E'), 0, 0), 0);
    ASSERT_EQ(locator.WriteSectors(vwin32, 'e', 4, 1, 512, data.data()), 0);
    EXPECT_EQ(locator.UnlockVolume(vwin32, DriveNumberOf('E')), 0);
    EXPECT_NE(locator.UnlockVolume(vwin32, DriveNumberOf('E')), 0);  // not locked any more
    const auto image = disk->image();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + (32 + 4) * 512));
    std::vector<BYTE> boot(512, 0);
    ASSERT_EQ(locator.ReadSectors(vwin32, 'E', 0, 1, 512, boot.data()), 0);
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), image.begin() + 32 * 512));  // the volume's boot sector
    EXPECT_EQ(locator.ReadSectors(vwin32, 'E', 1u << 30, 1, 512, boot.data()), -1);
    EXPECT_EQ(locator.ReadSectors(vwin32, '?', 0, 1, 512, boot.data()), -1);
    CloseHandle(vwin32);
}

}  // namespace
