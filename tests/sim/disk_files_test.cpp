// The player as the PC's disk end to end: Win32 file calls on the volume, over
// the disk class, the USB mass-storage driver, the player's translation layer
// and its flash.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "labtools/volume_export.h"
#include "platform/aspi/wnaspi32.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/win32/vwin32.h"
#include "platform/win32/windows.h"
#include "platform/win32/winioctl.h"
#include "tests/sim/msc_support.h"
#include "tests/support/fattools.h"

namespace {

// Share mode for volume handles, so that opening the raw drive does not collide with other read or
// write opens of E:.
constexpr DWORD kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Reads the whole file in 40000-byte pieces until ReadFile fails or returns zero bytes. If the
// open fails it returns "<error N>" instead, so a comparison fails and shows the error code.
std::string readAll(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    std::vector<char> buf(40000);
    DWORD n = 0;
    while (ReadFile(h, buf.data(), DWORD(buf.size()), &n, nullptr) && n) out.append(buf.data(), n);
    CloseHandle(h);
    return out;
}

// Issues an IOCTL with no input or output buffers and returns true only when DeviceIoControl
// succeeds.
bool control(HANDLE h, DWORD code) {
    DWORD n = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &n, nullptr) != 0;
}

class PlayerDisk : public msctest::MscTest {
protected:
    // The updated player switched on and plugged into the PC.
    void plugIn(machine::Os os = machine::Os::WinXP) {
        // The 4 passed here is the same medium-size index that the inquiry test passes to
        // sim::mediumMegabytes.
        fullUpdate(4);
        machine().setOs(os);
        ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
        usb_ = std::make_shared<storage::UsbStor>(msc_);
        storage::TargetAddress a;
        a.adapter = a.enumerator = "USBSTOR";
        a.usb = true;
        auto arrival = stack().plug(usb_, a);
        ASSERT_TRUE(arrival.disk) << arrival.error;
        // The tests' hard-coded E: paths depend on the plugged disk receiving the letter E.
        ASSERT_EQ(arrival.letter, 'E');
        disk_ = arrival.disk;
    }
    storage::StorageStack& stack() { return storage::StorageStack::of(machine()); }
    // Dereferences volumeExtent without checking it, so it can only be called after plugIn has
    // stored disk_.
    storage::Partition extent() { return *disk_->volumeExtent(); }
    // The volume as the flash holds it, read without the PC.
    std::string exported() {
        const std::string image = dir_.file("export.img");
        labtools::ExportReport report;
        std::string error;
        // Reads the volume straight from the player's NAND pages, bypassing the PC, so it shows
        // what actually reached flash.
        EXPECT_TRUE(labtools::exportVolume(msctest::Pages(player_->nand()).ref(), image, {}, &report, &error)) << error;
        std::ifstream in(image, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Writes a volume image over the partition through the disk (raw sectors).
    void writeRaw(const std::string& image) {
        // Writes 128 sectors at a time, counting only whole sectors. For example, a 300-sector
        // image is written as 128, then 128, then min(128, 300-256) = 44 sectors, and any bytes
        // past the last whole sector are not written.
        const std::uint32_t chunk = 128;
        for (std::uint64_t s = 0; s * 512 < image.size(); s += chunk) {
            const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(chunk, image.size() / 512 - s));
            std::vector<std::uint8_t> data(image.begin() + std::ptrdiff_t(s * 512),
                                           image.begin() + std::ptrdiff_t((s + n) * 512));
            ASSERT_EQ(disk_->write(extent().first + s, n, data), storage::IoStatus::Ok) << "sector " << s;
        }
    }

    std::shared_ptr<storage::UsbStor> usb_;
    std::shared_ptr<storage::Disk> disk_;
    fat::ScopedTempDir dir_;
};

TEST_F(PlayerDisk, AVolumeMadeByMkfsAndMtoolsReadsBackThroughWin32) {
    plugIn();
    // mkfs.fat and mtools build a volume the size of the partition, with long
    // names in folders and a label.
    const std::uint64_t sectors = extent().count & ~std::uint64_t(1);
    const std::string image = dir_.file("mtools.img");
    auto r = fat::runTool("mkfs.fat", {"-C", "-n", "MTOOLS VOL", "-h", std::to_string(extent().first), image,
                                       std::to_string(sectors / 2)});
    ASSERT_EQ(r.status, 0) << r.output;
    // MTOOLS_SKIP_CHECK=1 stops mtools from refusing the image over its own sanity checks.
    const std::vector<std::string> env = {"MTOOLS_SKIP_CHECK=1"};
    ASSERT_EQ(fat::runTool("mmd", {"-i", image, "::/Folder With Spaces"}, env).status, 0);
    struct File {
        std::string pcPath, mtoolsPath, data;
    };
    const std::vector<File> files = {
        {"E:\\Folder With Spaces\\A Long Track Name.mp3", "::/Folder With Spaces/A Long Track Name.mp3",
         std::string(70000, 'L')},
        {"E:\\README.TXT", "::/README.TXT", "read me\r\n"},
        {"E:\\empty.dat", "::/empty.dat", ""},
    };
    for (const File& f : files) {
        // The same host file is overwritten for each entry, since mcopy has already copied the
        // previous one into the image.
        const std::string host = dir_.file("src");
        std::ofstream(host, std::ios::binary) << f.data;
        r = fat::runTool("mcopy", {"-i", image, host, f.mtoolsPath}, env);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::ifstream in(image, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Raw writes go in under a lock; the dismount makes the PC read the new volume.
    HANDLE vol = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, kShareRw, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(control(vol, FSCTL_LOCK_VOLUME));
    writeRaw(bytes);
    ASSERT_TRUE(control(vol, FSCTL_DISMOUNT_VOLUME));
    ASSERT_TRUE(control(vol, FSCTL_UNLOCK_VOLUME));
    CloseHandle(vol);

    char label[32] = {};
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "MTOOLS VOL");
    // Covers a multi-cluster file inside a folder with a long name, a small root file and an empty
    // file.
    for (const File& f : files) EXPECT_TRUE(readAll(f.pcPath.c_str()) == f.data) << f.pcPath;
    WIN32_FIND_DATAA d{};
    HANDLE find = FindFirstFileA("E:\\Folder With Spaces\\*.mp3", &d);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(d.cFileName, "A Long Track Name.mp3");
    // 70000 bytes fits within the low 32 bits, so the high size word is not checked.
    EXPECT_EQ(d.nFileSizeLow, 70000u);
    FindClose(find);
}

TEST_F(PlayerDisk, LockWaitsForOpenFilesAndDismountSeesRawChanges) {
    plugIn();
    // The file is opened with no sharing and is still open when the lock is tried, so the lock
    // must be refused.
    HANDLE f = CreateFileA("E:\\song.mp3", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(f, "original", 8, &n, nullptr));
    HANDLE vol = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, kShareRw, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(control(vol, FSCTL_LOCK_VOLUME));
    // The refusal must carry ERROR_ACCESS_DENIED; once the file handle is closed, the same lock
    // succeeds.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(f);
    ASSERT_TRUE(control(vol, FSCTL_LOCK_VOLUME));
    // Change the file's data on the medium, sector by sector.
    std::string volume = exported();
    // at is a byte offset into the volume image, so at/512 is the sector within the partition and
    // at%512 is the offset inside it. For example, at = 1050 gives sector 2 at offset 26, written
    // at extent().first + 2.
    const auto at = volume.find("original");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::uint8_t> sector(volume.begin() + std::ptrdiff_t(at / 512 * 512),
                                     volume.begin() + std::ptrdiff_t(at / 512 * 512 + 512));
    std::memcpy(&sector[at % 512], "REPLACED", 8);
    ASSERT_EQ(disk_->write(extent().first + at / 512, 1, sector), storage::IoStatus::Ok);
    // Without this dismount, the read below could be served from what the PC already holds rather
    // than from the changed sector.
    ASSERT_TRUE(control(vol, FSCTL_DISMOUNT_VOLUME));
    ASSERT_TRUE(control(vol, FSCTL_UNLOCK_VOLUME));
    CloseHandle(vol);
    EXPECT_EQ(readAll("E:\\song.mp3"), "REPLACED");
}

TEST_F(PlayerDisk, PassThroughInquiryGivesThePlayersNinetySixBytes) {
    plugIn();
    HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, kShareRw, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Buffer layout: the SCSI_PASS_THROUGH header at offset 0, 18 sense bytes at offset 48 (ending
    // at 66), and 96 data bytes at offset 66, for 162 bytes in all.
    std::vector<std::uint8_t> buffer(66 + 96, 0);
    SCSI_PASS_THROUGH s{};
    s.Length = sizeof(SCSI_PASS_THROUGH);
    s.CdbLength = 6;
    s.SenseInfoLength = 18;
    s.DataIn = SCSI_IOCTL_DATA_IN;
    s.DataTransferLength = 96;
    s.TimeOutValue = 20;
    s.SenseInfoOffset = 48;
    s.DataBufferOffset = 66;
    // SCSI INQUIRY (opcode 0x12) with the allocation length of 96 in byte 4.
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    std::memcpy(s.Cdb, cdb, 6);
    std::memcpy(buffer.data(), &s, sizeof s);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer.data(), DWORD(buffer.size()), buffer.data(),
                                DWORD(buffer.size()), &n, nullptr));
    // The header is copied back out of the buffer to read the SCSI status and the length actually
    // transferred.
    std::memcpy(&s, buffer.data(), sizeof s);
    EXPECT_EQ(s.ScsiStatus, 0);
    EXPECT_EQ(s.DataTransferLength, 96u);
    const std::uint8_t* data = &buffer[66];
    // Inquiry bytes 8 to 31 are the vendor and product fields, compared together as one
    // 24-character string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 8), 24), "Varneth ZQ-71           ");
    EXPECT_EQ(data[40], sim::kMscMediaType);
    // Bytes 41 and 42 are read as a big-endian megabyte count.
    EXPECT_EQ(data[41] << 8 | data[42], sim::mediumMegabytes(4));
    CloseHandle(h);
}

TEST_F(PlayerDisk, Windows98ReachesTheSameDriveThroughVwin32AndAspi) {
    plugIn(machine::Os::Win98);
    HANDLE vwin32 = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(vwin32, INVALID_HANDLE_VALUE);
    // Returns 0 on success, or EAX when the carry flag reports an error. The flags are cleared
    // before each call so that a stale carry is never read as a failure.
    auto call = [&](DWORD code, DIOC_REGISTERS& r) {
        DWORD n = 0;
        r.reg_Flags = 0;
        EXPECT_TRUE(DeviceIoControl(vwin32, code, &r, sizeof r, &r, sizeof r, &n, nullptr));
        return (r.reg_Flags & CARRY_FLAG) ? DWORD(r.reg_EAX) : 0u;
    };
    auto lockCall = [&](DWORD cx) {
        DIOC_REGISTERS r{};
        r.reg_EAX = 0x440D;
        r.reg_ECX = cx;
        r.reg_EBX = 5;  // drive E, level 0
        return call(VWIN32_DIOC_DOS_IOCTL, r);
    };
    ASSERT_EQ(lockCall(0x484A), 0u);  // lock logical volume
    const std::string volume = exported();
    std::vector<std::uint8_t> sectors(64 * 512);
    // DISKIO asks for 64 sectors starting at sector 0 into the buffer. With 7305h, CX must be
    // 0xFFFFFFFF, DL=5 selects E:, and ESI stays 0 from r{}, which requests a read.
    DISKIO io{0, 64, reinterpret_cast<ULONG_PTR>(sectors.data())};
    DIOC_REGISTERS r{};
    r.reg_EAX = 0x7305;
    r.reg_ECX = 0xFFFFFFFF;
    r.reg_EDX = 5;
    r.reg_EBX = reinterpret_cast<ULONG_PTR>(&io);
    ASSERT_EQ(call(VWIN32_DIOC_DOS_DRIVEINFO, r), 0u);
    // Sector 0 here is the volume's first sector, so the data must match the start of the exported
    // image.
    EXPECT_TRUE(std::string(sectors.begin(), sectors.end()) == volume.substr(0, sectors.size()));
    EXPECT_EQ(lockCall(0x486A), 0u);  // unlock
    CloseHandle(vwin32);

    HMODULE aspi = LoadLibraryA("WNASPI32.DLL");
    ASSERT_NE(aspi, nullptr);
    auto info = reinterpret_cast<GETASPI32SUPPORTINFO>(GetProcAddress(aspi, "GetASPI32SupportInfo"));
    auto send = reinterpret_cast<SENDASPI32COMMAND>(GetProcAddress(aspi, "SendASPI32Command"));
    ASSERT_EQ(info() & 0xFF, 2u);  // the CD-ROM drive's adapter and the player's
    std::uint8_t data[96] = {};
    SRB_ExecSCSICmd srb{};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    // The player is addressed as host adapter 1, following the two-adapter count checked above.
    srb.SRB_HaId = 1;
    srb.SRB_Flags = SRB_DIR_IN;
    srb.SRB_BufLen = sizeof data;
    srb.SRB_BufPointer = data;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    const BYTE cdb[6] = {0x12, 0, 0, 0, 96, 0};
    std::memcpy(srb.CDBByte, cdb, 6);
    // SRB_Status is checked immediately after the call, with no wait or polling for completion.
    send(&srb);
    EXPECT_EQ(srb.SRB_Status, SS_COMP);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 8), 24), "Varneth ZQ-71           ");
    FreeLibrary(aspi);
}

}  // namespace
