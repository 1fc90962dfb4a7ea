// Volume release and the product-identifier locator on Wine's drives of the
// kinds the release accepts: run_wine_tests.sh gives the prefix R:, a
// folder Wine reports as a removable drive, and S:, one it reports as a
// CD-ROM drive.
//
// Wine cannot lock or dismount a volume as Windows does: FSCTL_LOCK_VOLUME
// and FSCTL_UNLOCK_VOLUME succeed whoever has the volume open, and a volume
// backed by a folder answers FSCTL_DISMOUNT_VOLUME with ERROR_NOT_SUPPORTED.
// So on Wine the release succeeds where Windows would find the volume busy;
// the emulated PC's tests cover the busy volume as Windows behaves.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include "drivelocate/drive_slots.h"
#include "drivelocate/volume_release.h"

namespace {

constexpr char kRemovable = 'R';
constexpr char kCdrom = 'S';

class VolumeWine : public testing::Test {
protected:
    void SetUp() override {
        if (GetDriveTypeA("R:\\") != DRIVE_REMOVABLE || GetDriveTypeA("S:\\") != DRIVE_CDROM)
            GTEST_SKIP() << "the prefix has no removable R: and CD-ROM S: (run_wine_tests.sh sets them up)";
    }
};

TEST_F(VolumeWine, RemovableAndCdromVolumesOpenAndRelease) {
    for (char letter : {kRemovable, char(kRemovable + ('a' - 'A')), kCdrom}) {
        HANDLE volume = OpenVolumeNT(letter);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << letter << ": error " << GetLastError();
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) << letter;
        EXPECT_TRUE(DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) << letter;
        // Wine difference: no dismount of a folder-backed volume. The release
        // does not use the dismount's result.
        EXPECT_FALSE(DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        CloseHandle(volume);
        EXPECT_TRUE(ReleaseVolumeNT(letter)) << letter;
    }
    // Wine is of the NT family: there is no vwin32 device, so the Windows
    // 95/98 release fails cleanly.
    EXPECT_FALSE(ReleaseVolume9x(kRemovable));
}

TEST_F(VolumeWine, AVolumeInUseIsReleasedAllTheSame) {
    // Wine difference: Windows refuses the lock while a file is open on the
    // volume (or another handle has it without sharing), and the release
    // gives false after its ten tries; Wine's lock always succeeds.
    HANDLE file = CreateFileA("R:\\busy.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    HANDLE exclusive = CreateFileA("\\\\.\\R:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "Wine opens a volume without sharing while a file is open on it";
    EXPECT_TRUE(ReleaseVolumeNT(kRemovable));
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    CloseHandle(file);
    EXPECT_TRUE(DeleteFileA("R:\\busy.txt"));
}

TEST_F(VolumeWine, NoRemovableDriveIsAPlayerVolume) {
    // Wine answers the storage property query of these volumes with a bare
    // descriptor: no vendor or product text, so no player volume.
    for (char letter : {kRemovable, kCdrom}) {
        HANDLE volume = CreateFileA(letter == kRemovable ? "\\\\.\\R:" : "\\\\.\\S:", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << letter;
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        union {
            STORAGE_DEVICE_DESCRIPTOR descriptor;
            char bytes[512];
        } out{};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &out, sizeof out,
                                    &bytes, nullptr));
        EXPECT_EQ(out.descriptor.ProductIdOffset, 0u) << letter;
        CloseHandle(volume);

        BYTE target = 0xEE, unit = 0xEE;
        EXPECT_FALSE(QueryVolumeProductId(letter, &target, &unit)) << letter;
        EXPECT_EQ(target, 0xEE);
        EXPECT_EQ(unit, 0xEE);
    }
}

}  // namespace
