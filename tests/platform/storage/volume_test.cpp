// Win32 on volumes of the NT family: opens with rights and share modes, the
// volume lock with open-handle counts, dismount, volume information and
// label, the storage property query and SCSI pass-through.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/win32/shlobj.h"
#include "platform/win32/windows.h"
#include "platform/win32/winioctl.h"
#include "tests/platform/storage/storage_fixture.h"

namespace {

constexpr DWORD kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Defaults to read/write access and read/write sharing. Tests narrow these arguments to probe the
// access and share checks.
HANDLE openVolume(const char* path, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = kShareRw) {
    return CreateFileA(path, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Issues a control code that takes no input or output buffer, such as lock, unlock and dismount.
// It reports success as a bool.
bool control(HANDLE h, DWORD code) {
    DWORD n = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &n, nullptr) != 0;
}

// Where the root folder's volume label entry with this name is in a disk image; 0 when absent.
std::size_t labelEntry(const std::vector<std::uint8_t>& image, const std::string& name) {
    // The scan starts at sector 33 of the image and steps through 32-byte directory entries. Byte
    // 11 equal to 0x08 is the FAT volume-label attribute, and the name is compared over its own
    // length. Because the scan starts at 33 * 512, offset 0 can never be a real hit, so 0 can mean
    // absent.
    for (std::size_t at = 33 * 512; at + 32 <= image.size(); at += 32)
        if (image[at + 11] == 0x08 && std::equal(name.begin(), name.end(), image.begin() + std::ptrdiff_t(at)))
            return at;
    return 0;
}

class VolumeTest : public testsupport::StorageTest {
protected:
    // Each test starts with a player plugged at address 0 as E:. disk_ is kept so tests can read
    // or poke the raw image behind the volume.
    void SetUp() override { disk_ = plugPlayer(0, 'E'); }
    // Dereferences without a check, so it assumes E: is still plugged.
    storage::Volume& volume() { return *stack().volume('E'); }
    std::shared_ptr<testsupport::RamDisk> disk_;
};

TEST_F(VolumeTest, RawOpensNeedAnAdministrator) {
    HANDLE c = openVolume("\\\\.\\C:");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(c);
    // As administrator C: opens for read/write. After the switch, any open asking for data access
    // is refused on both the fixed disk and the player, while access 0 still opens.
    machine_.setAdministrator(false);
    for (const char* path : {"\\\\.\\C:", "\\\\.\\E:"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(openVolume(path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        HANDLE attributesOnly = openVolume(path, 0);  // no data access: allowed to anyone
        ASSERT_NE(attributesOnly, INVALID_HANDLE_VALUE);
        CloseHandle(attributesOnly);
    }
}

TEST_F(VolumeTest, ShareModesOfVolumeHandles) {
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        DWORD error;
    };
    // Each case opens a first handle, then a second one, and gives the error expected for the
    // second. A new open must allow what earlier handles already hold, and earlier handles must
    // share what it asks for. For example, case 3 fails because the read-only first handle shares
    // no writing, and case 4 fails because the new handle shares only reading while the first
    // holds write access. An open with access 0 ignores the share modes, as case 5 shows with
    // share mode 0.
    const Case cases[] = {
        {GENERIC_READ | GENERIC_WRITE, kShareRw, GENERIC_READ | GENERIC_WRITE, kShareRw, ERROR_SUCCESS},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, kShareRw, ERROR_SUCCESS},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRw, ERROR_SHARING_VIOLATION},
        {GENERIC_READ | GENERIC_WRITE, kShareRw, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {GENERIC_READ, 0, 0, kShareRw, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        HANDLE a = openVolume("\\\\.\\E:", c.firstAccess, c.firstShare);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        HANDLE b = openVolume("\\\\.\\E:", c.secondAccess, c.secondShare);
        EXPECT_EQ(b == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, c.error);
        if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
        CloseHandle(a);
        // Closing both handles must bring the volume's open count back to zero before the next
        // case, or a leftover handle would change the next result.
        EXPECT_EQ(volume().openCount(), 0u);
    }
}

TEST_F(VolumeTest, LockFailsWhileAnotherHandleOrAFileIsOpen) {
    HANDLE a = openVolume("\\\\.\\E:");
    HANDLE b = openVolume("\\\\.\\E:");
    EXPECT_EQ(volume().openCount(), 2u);
    EXPECT_FALSE(control(a, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(b);
    // A file on the volume counts like a handle (the file layer acquires it).
    constexpr std::uint64_t kFile = 0xF11E;
    // Any id can stand for the file; acquire counts it as one more opener alongside the raw
    // handles.
    ASSERT_EQ(volume().acquire(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), ERROR_SUCCESS);
    EXPECT_FALSE(control(a, FSCTL_LOCK_VOLUME));
    volume().release(kFile);
    // The lock succeeds only once the locking handle is the sole opener.
    ASSERT_TRUE(control(a, FSCTL_LOCK_VOLUME));
    EXPECT_FALSE(control(a, FSCTL_LOCK_VOLUME));  // no second lock through the same handle

    // Locked: nobody else opens the volume or a file on it.
    EXPECT_EQ(openVolume("\\\\.\\E:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(volume().acquire(kFile, GENERIC_READ, kShareRw), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(SetVolumeLabelA("E:\\", "NEW"));

    ASSERT_TRUE(control(a, FSCTL_UNLOCK_VOLUME));
    // Unlocking a volume that is not locked fails with ERROR_NOT_LOCKED.
    EXPECT_FALSE(control(a, FSCTL_UNLOCK_VOLUME));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    // Closing the locking handle unlocks too.
    ASSERT_TRUE(control(a, FSCTL_LOCK_VOLUME));
    // Closing the handle that holds the lock clears the lock, so a fresh open succeeds afterwards.
    CloseHandle(a);
    EXPECT_FALSE(volume().locked());
    HANDLE c = openVolume("\\\\.\\E:");
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(c);
}

TEST_F(VolumeTest, VolumeInformationAndLabelFromTheBootSector) {
    char label[32] = {}, fsName[16] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(
        GetVolumeInformationA("E:\\", label, sizeof label, &serial, &maxComponent, &flags, fsName, sizeof fsName));
    EXPECT_STREQ(label, "PLAYER");
    EXPECT_EQ(serial, 0x12345678u);
    EXPECT_STREQ(fsName, "FAT");
    // A 3-byte label buffer cannot hold "PLAYER" plus its NUL, so the call fails with
    // ERROR_BAD_LENGTH rather than truncating. D: is the CD-ROM drive with no disc, so it is not
    // ready.
    EXPECT_FALSE(GetVolumeInformationA("E:\\", label, 3, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    EXPECT_FALSE(GetVolumeInformationA("D:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

    // The label is stored upper-cased and space-padded to 11 bytes. The padded form is written
    // both at byte 43 of the boot sector, which starts at 32 * 512, and in the root folder's label
    // entry.
    ASSERT_TRUE(SetVolumeLabelA("E:\\", "music 01"));
    ASSERT_TRUE(GetVolumeInformationA("E:", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "MUSIC 01");
    // The boot sector and the root folder's label entry agree: fsck.fat finds nothing to change.
    auto image = disk_->image();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[32 * 512 + 43]), 11), "MUSIC 01   ");
    EXPECT_NE(labelEntry(image, "MUSIC 01   "), 0u);
    fat::ScopedTempDir dir;
    const std::string path = dir.file("volume.img");
    {
        std::ofstream out(path, std::ios::binary);
        // Only the bytes from the boot sector on are written, so fsck.fat sees the volume alone.
        out.write(reinterpret_cast<const char*>(image.data()) + 32 * 512, std::streamsize(image.size() - 32 * 512));
    }
    const auto verdict = fat::checkVolume(path);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_TRUE(SetVolumeLabelA("E:\\", ""));  // removes it
    ASSERT_TRUE(GetVolumeInformationA("E:", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "");
    // The label is refused when it is over 11 characters or contains '*' or '.'.
    for (const char* bad : {"TWELVE CHARS", "A*B", "X.Y"}) {
        EXPECT_FALSE(SetVolumeLabelA("E:\\", bad)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST_F(VolumeTest, DismountDropsTheFileSystemSoRawChangesAreSeen) {
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, 0x12345678u);
    EXPECT_EQ(volume().mountCount(), 1u);
    // Sectors change under the mounted file system, as a formatter's raw writes
    // do: a new serial number in the boot sector, which the file system read at
    // mount (the label, in the root folder, it reads afresh every time).
    const std::uint8_t fresh[] = {0x0D, 0xF0, 0xFE, 0xCA};
    // Byte 39 of the boot sector is the FAT serial number. These four bytes, read little-endian,
    // give 0xCAFEF00D.
    disk_->poke(32 * 512 + 39, fresh);
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, 0x12345678u);  // still what was mounted

    HANDLE h = openVolume("\\\\.\\E:");
    // The dismount is issued while the volume is locked. Afterwards the next GetVolumeInformationA
    // mounts the volume again, which raises mountCount to 2 and rereads the serial.
    ASSERT_TRUE(control(h, FSCTL_LOCK_VOLUME));
    ASSERT_TRUE(control(h, FSCTL_DISMOUNT_VOLUME));
    EXPECT_FALSE(volume().mounted());
    ASSERT_TRUE(control(h, FSCTL_UNLOCK_VOLUME));
    CloseHandle(h);
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, 0xCAFEF00Du);
    EXPECT_EQ(volume().mountCount(), 2u);
}

TEST_F(VolumeTest, StoragePropertyQueryGivesTheInquiryTexts) {
    HANDLE h = openVolume("\\\\.\\E:");
    // The query asks for the standard device descriptor. The output names its own size, and its
    // offsets point to NUL-terminated strings inside out.
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    std::uint8_t out[512] = {};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &n, nullptr));
    STORAGE_DEVICE_DESCRIPTOR d;
    std::memcpy(&d, out, sizeof d);
    EXPECT_EQ(n, d.Size);
    EXPECT_TRUE(d.RemovableMedia);
    EXPECT_EQ(d.BusType, BusTypeScsi);
    // Unlike the registry names, these strings keep the inquiry's space padding.
    EXPECT_STREQ(reinterpret_cast<const char*>(out + d.VendorIdOffset), "Varneth ");
    EXPECT_STREQ(reinterpret_cast<const char*>(out + d.ProductIdOffset), "ZQ-71           ");
    EXPECT_STREQ(reinterpret_cast<const char*>(out + d.ProductRevisionOffset), "1.00");
    // A short buffer gets what fits; below the 8-byte header nothing.
    std::uint8_t small[12] = {};
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, small, sizeof small, &n, nullptr));
    // A 12-byte buffer succeeds with 12 bytes returned. A buffer under 8 bytes fails with
    // ERROR_INSUFFICIENT_BUFFER, and input shorter than the query structure fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(n, 12u);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, small, 7, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, 8, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

// The pass-through request as the locators build it: header, sense from 48,
// data from 66.
struct PassThrough {
    // Holds the header at 0, the sense data at 48 and the data at 66 in one buffer. Results are
    // read back from it in place.
    std::vector<std::uint8_t> buffer;
    // Copies the header out with memcpy, because the buffer's bytes carry no alignment for
    // SCSI_PASS_THROUGH.
    SCSI_PASS_THROUGH header() const {
        SCSI_PASS_THROUGH s;
        std::memcpy(&s, buffer.data(), sizeof s);
        return s;
    }
};
// Sizes the buffer to 66 plus dataLength and passes it as both input and output. Status, sense and
// read data therefore come back in the same bytes. dataOut must fit within dataLength. The result
// is returned even on failure, so *ok carries the outcome.
PassThrough passThrough(HANDLE h, std::vector<std::uint8_t> cdb, std::uint32_t dataLength, UCHAR dataIn, BOOL* ok,
                        const std::vector<std::uint8_t>& dataOut = {}) {
    PassThrough p;
    p.buffer.assign(66 + dataLength, 0);
    SCSI_PASS_THROUGH s{};
    s.Length = sizeof(SCSI_PASS_THROUGH);
    s.CdbLength = UCHAR(cdb.size());
    s.SenseInfoLength = 18;
    s.DataIn = dataIn;
    s.DataTransferLength = dataLength;
    s.TimeOutValue = 20;
    s.SenseInfoOffset = 48;
    s.DataBufferOffset = 66;
    std::memcpy(s.Cdb, cdb.data(), cdb.size());
    std::memcpy(p.buffer.data(), &s, sizeof s);
    std::copy(dataOut.begin(), dataOut.end(), p.buffer.begin() + 66);
    DWORD n = 0;
    *ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, p.buffer.data(), DWORD(p.buffer.size()), p.buffer.data(),
                          DWORD(p.buffer.size()), &n, nullptr);
    return p;
}

TEST_F(VolumeTest, PassThroughCarriesTheCdbAndBringsSenseBack) {
    HANDLE h = openVolume("\\\\.\\E:");
    BOOL ok = FALSE;
    // The INQUIRY's allocation length 0x60 equals the 96-byte data length. Bytes 8–31 of the reply
    // hold the vendor and product.
    auto inq = passThrough(h, {0x12, 0, 0, 0, 0x60, 0}, 96, SCSI_IOCTL_DATA_IN, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(inq.header().ScsiStatus, 0);
    EXPECT_EQ(inq.header().DataTransferLength, 96u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inq.buffer[66 + 8]), 24), "Varneth ZQ-71           ");

    // WRITE(10) then READ(10) of sector 100.
    std::vector<std::uint8_t> sector(512, 0x5A);
    // In READ/WRITE(10), bytes 2–5 are the big-endian block address (0,0,0,100 gives sector 100)
    // and bytes 7–8 the block count (0,1 gives one block).
    passThrough(h, {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 512, SCSI_IOCTL_DATA_OUT, &ok, sector);
    ASSERT_TRUE(ok);
    auto read = passThrough(h, {0x28, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 512, SCSI_IOCTL_DATA_IN, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), read.buffer.begin() + 66));

    // A read past the end: CHECK CONDITION with the target's sense data.
    auto bad = passThrough(h, {0x28, 0, 0, 0x01, 0, 0, 0, 0, 1, 0}, 512, SCSI_IOCTL_DATA_IN, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(bad.header().ScsiStatus, storage::kScsiStatusCheckCondition);
    EXPECT_EQ(bad.header().SenseInfoLength, 18);
    // In fixed-format sense data, byte 2's low nibble is the sense key and byte 12 the additional
    // sense code.
    EXPECT_EQ(bad.buffer[48 + 2] & 0x0F, 0x5);
    EXPECT_EQ(bad.buffer[48 + 12], 0x21);

    // Malformed requests are refused before they reach the target.
    disk_->clearCdbs();
    passThrough(h, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4096, SCSI_IOCTL_DATA_IN, &ok);
    EXPECT_TRUE(ok);  // the buffer is big enough: 66 + 4096
    disk_->clearCdbs();
    std::vector<std::uint8_t> shortBuffer(40);
    DWORD n = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, shortBuffer.data(), 40, shortBuffer.data(), 40, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    auto p = passThrough(h, {0x12, 0, 0, 0, 0x60, 0}, 96, SCSI_IOCTL_DATA_IN, &ok);
    SCSI_PASS_THROUGH s = p.header();
    s.DataBufferOffset = 0xFFFFFFF0;  // data area outside the buffer
    std::memcpy(p.buffer.data(), &s, sizeof s);
    // Only the requests after this clear are checked against the target's CDB log at the end.
    // Those requests must fail validation without any CDB reaching the disk.
    disk_->clearCdbs();
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, p.buffer.data(), DWORD(p.buffer.size()), p.buffer.data(),
                                 DWORD(p.buffer.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This request is rebuilt from the header as the target left it, since p.buffer still holds
    // the last header.
    s = p.header();  // a transfer of unspecified direction larger than the buffer
    s.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    s.DataTransferLength = 0xFFFFFF00;
    std::memcpy(p.buffer.data(), &s, sizeof s);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, p.buffer.data(), DWORD(p.buffer.size()), p.buffer.data(),
                                 DWORD(p.buffer.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(disk_->cdbs().empty());
    CloseHandle(h);

    // Pass-through needs read and write access.
    HANDLE readOnly = openVolume("\\\\.\\E:", GENERIC_READ);
    // A handle without write access cannot use pass-through, even for a read-only INQUIRY.
    passThrough(readOnly, {0x12, 0, 0, 0, 0x60, 0}, 96, SCSI_IOCTL_DATA_IN, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
}

TEST_F(VolumeTest, HandlesOfAnUnpluggedVolumeFail) {
    HANDLE h = openVolume("\\\\.\\E:");
    // After unplug, the open handle fails control codes with ERROR_NOT_READY, but it can still be
    // closed.
    stack().unplug(address(0));
    EXPECT_FALSE(control(h, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    char label[32];
    EXPECT_FALSE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(VolumeTest, CdromPassThroughAndShellNotificationsAreRecorded) {
    HANDLE d = openVolume("\\\\.\\D:");
    BOOL ok = FALSE;
    auto inq = passThrough(d, {0x12, 0, 0, 0, 0x60, 0}, 96, SCSI_IOCTL_DATA_IN, &ok);
    ASSERT_TRUE(ok);
    // The low 5 bits of inquiry byte 0 give the peripheral device type.
    EXPECT_EQ(inq.buffer[66] & 0x1F, 0x05);  // a CD-ROM drive
    // TEST UNIT READY is an all-zero 6-byte CDB with no data phase. The sense code comes back at
    // byte 12.
    auto tur = passThrough(d, {0, 0, 0, 0, 0, 0}, 0, SCSI_IOCTL_DATA_UNSPECIFIED, &ok);
    EXPECT_EQ(tur.buffer[48 + 12], 0x3A);  // no disc
    CloseHandle(d);

    SHChangeNotify(SHCNE_MEDIAREMOVED, SHCNF_PATHA, "E:\\", nullptr);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // The machine records shell notifications in call order, along with their paths and flags.
    const auto changes = machine_.shellChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].eventId, SHCNE_MEDIAREMOVED);
    EXPECT_EQ(changes[0].item1, "E:\\");
    EXPECT_EQ(changes[1].flags, SHCNF_IDLIST);
}

}  // namespace
