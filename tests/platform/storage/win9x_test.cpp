// Windows 95/98/Me: the vwin32 DOS calls on the player's volume and ASPI for
// Win32 over the same targets.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/aspi/wnaspi32.h"
#include "platform/win32/vwin32.h"
#include "platform/win32/windows.h"
#include "tests/platform/storage/storage_fixture.h"

namespace {

using machine::Os;

// Every test starts on Windows 98 with a player volume plugged as drive E and one vwin32 handle
// open; calls go through that handle unless another is passed.
class Win9xTest : public testsupport::StorageTest {
protected:
    void SetUp() override {
        // The OS is set before vwin32 is opened, because the same open fails under Windows XP, as
        // VolumesAreReachedThroughVwin32Only shows.
        machine_.setOs(Os::Win98);
        disk_ = plugPlayer(0, 'E');
        vwin32_ = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(vwin32_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CloseHandle(vwin32_); }

    // Runs a call; returns the DOS error, 0 when the carry flag is clear.
    DWORD call(DWORD code, DIOC_REGISTERS& r, HANDLE h = nullptr) {
        DWORD n = 0;
        // Carry is cleared first so that a carry left from an earlier call on the same registers
        // cannot be read as a failure.
        r.reg_Flags = 0;
        // The same register block serves as input and output, so the returned AX and flags land
        // back in r.
        EXPECT_TRUE(DeviceIoControl(h ? h : vwin32_, code, &r, sizeof r, &r, sizeof r, &n, nullptr));
        // By the DOS convention, AX holds the error code when carry is set, so callers compare
        // codes such as 0xB0 for unlocking a volume that is not locked.
        return (r.reg_Flags & CARRY_FLAG) ? DWORD(r.reg_EAX) : 0;
    }
    // Generic IOCTL 440Dh: the high byte of CX is the category (48h, or 08h, the only one Windows
    // 95 accepts) and the low byte is the minor code; EBX and EDX pass through unchanged.
    DWORD ioctl440D(DWORD cx, DWORD ebx, ULONG_PTR edx = 0, HANDLE h = nullptr) {
        DIOC_REGISTERS r{};
        r.reg_EAX = 0x440D;
        r.reg_ECX = cx;
        r.reg_EBX = ebx;
        r.reg_EDX = edx;
        return call(VWIN32_DIOC_DOS_IOCTL, r, h);
    }
    // Removable-media lock on drive 5 through minor 48h; the lock count the call writes back into
    // the parameter block is copied out even when the call fails.
    DWORD media(BYTE operation, BYTE* locks) {
        PARAMBLOCK block{operation, 0};
        const DWORD e = ioctl440D(0x0848, 5, reinterpret_cast<ULONG_PTR>(&block));
        *locks = block.bNumLocks;
        return e;
    }
    // Absolute sector read or write (7305h) with a DISKIO packet addressed by EBX; drives are
    // numbered from 1, so 5 is E, and sectors are counted from the start of the volume, not the
    // disk.
    DWORD sectors(bool write, DWORD drive, DWORD first, WORD count, std::uint8_t* buffer) {
        DISKIO io{first, count, reinterpret_cast<ULONG_PTR>(buffer)};
        DIOC_REGISTERS r{};
        r.reg_EAX = 0x7305;
        r.reg_ECX = 0xFFFFFFFF;
        r.reg_EDX = drive;
        r.reg_ESI = write ? 0x6001 : 0;
        r.reg_EBX = reinterpret_cast<ULONG_PTR>(&io);
        return call(VWIN32_DIOC_DOS_DRIVEINFO, r);
    }
    // Dereferenced without a check, so this relies on SetUp having plugged E.
    storage::Volume& volume() { return *stack().volume('E'); }

    std::shared_ptr<testsupport::RamDisk> disk_;
    HANDLE vwin32_ = INVALID_HANDLE_VALUE;
};

// Under Windows 98 the NT-style volume path is refused, and under XP the vwin32 device itself
// cannot be opened.
TEST_F(Win9xTest, VolumesAreReachedThroughVwin32Only) {
    EXPECT_EQ(CreateFileA("\\\\.\\E:", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    machine_.setOs(Os::WinXP);
    EXPECT_EQ(CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr), INVALID_HANDLE_VALUE);
}

// BL selects the drive and BH the lock level: 0x0005 is level 0 on E and 0x0105 is level 1, so a
// holder of both needs two unlocks.
TEST_F(Win9xTest, LogicalVolumeLockAndUnlock) {
    EXPECT_EQ(ioctl440D(0x484A, 0x0005), 0u);  // level 0, drive E (5)
    EXPECT_TRUE(volume().locked());
    EXPECT_EQ(volume().acquire(77, GENERIC_READ, 3), DWORD(ERROR_ACCESS_DENIED));  // no file opens meanwhile
    EXPECT_EQ(ioctl440D(0x484A, 0x0105), 0u);                                      // the holder may take the next level
    // Two unlocks undo the two levels taken above, so a third finds nothing locked.
    EXPECT_EQ(ioctl440D(0x486A, 5), 0u);
    EXPECT_EQ(ioctl440D(0x486A, 5), 0u);
    EXPECT_FALSE(volume().locked());
    EXPECT_EQ(ioctl440D(0x486A, 5), 0xB0u);  // volume not locked

    // Another program's open file keeps the lock away.
    ASSERT_EQ(volume().acquire(77, GENERIC_READ, 3), DWORD(ERROR_SUCCESS));
    // The lock is refused with 05h while 77 holds the volume open; releasing 77 lets the later
    // locks through.
    EXPECT_EQ(ioctl440D(0x484A, 5), 0x05u);
    volume().release(77);

    // Drives without a player volume.
    EXPECT_EQ(ioctl440D(0x484A, 3), 0x05u);  // C: is in use by the system
    EXPECT_EQ(ioctl440D(0x484A, 4), 0x15u);  // D: has no disc
    EXPECT_EQ(ioctl440D(0x484A, 7), 0x0Fu);  // G: does not exist

    // A lock ends with the handle that took it.
    HANDLE other = CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // The old and new categories share one lock: the second handle's 084Ah blocks the fixture's
    // 484Ah until that handle closes.
    EXPECT_EQ(ioctl440D(0x084A, 5, 0, other), 0u);
    EXPECT_EQ(ioctl440D(0x484A, 5), 0x05u);
    CloseHandle(other);
    EXPECT_EQ(ioctl440D(0x484A, 5), 0u);
    EXPECT_EQ(ioctl440D(0x486A, 5), 0u);
}

// Windows 95 refuses both category-48h calls and accepts the same minor codes under category 08h.
TEST_F(Win9xTest, Windows95KnowsOnlyTheOldCategory) {
    machine_.setOs(Os::Win95);
    EXPECT_EQ(ioctl440D(0x484A, 5), 0x01u);  // invalid function: the caller retries with 08h
    EXPECT_EQ(ioctl440D(0x084A, 5), 0u);
    EXPECT_EQ(ioctl440D(0x486A, 5), 0x01u);
    EXPECT_EQ(ioctl440D(0x086A, 5), 0u);
}

TEST_F(Win9xTest, RemovableMediaLocksAreCountedAndCleared) {
    // Starting at 0xEE shows that operation 2 really writes the count, 0, instead of leaving the
    // byte untouched.
    BYTE locks = 0xEE;
    EXPECT_EQ(media(2, &locks), 0u);
    EXPECT_EQ(locks, 0);
    // Operation 0 adds a lock and 1 removes one, so the count goes from 0 to 2 and back to 0; one
    // more removal fails with B0h, and an unknown operation gives 01h.
    EXPECT_EQ(media(0, &locks), 0u);
    EXPECT_EQ(media(0, &locks), 0u);
    EXPECT_EQ(locks, 2);
    EXPECT_EQ(media(1, &locks), 0u);
    EXPECT_EQ(media(1, &locks), 0u);
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(media(1, &locks), 0xB0u);
    EXPECT_EQ(media(9, &locks), 0x01u);
    EXPECT_EQ(ioctl440D(0x0848, 5, 0), 0x01u);  // no parameter block
}

TEST_F(Win9xTest, AbsoluteSectorsRelativeToTheVolume) {
    const auto image = disk_->image();
    std::vector<std::uint8_t> buffer(3 * 512);
    // Volume sector 0 is disk sector 32, so the three sectors match image bytes 32*512 up to
    // 35*512.
    ASSERT_EQ(sectors(false, 5, 0, 3, buffer.data()), 0u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 32 * 512));  // the partition starts at 32

    std::vector<std::uint8_t> data(512, 0xA5);
    EXPECT_EQ(sectors(true, 5, 10, 1, data.data()), 0x13u);  // unlocked: write-protected
    ASSERT_EQ(ioctl440D(0x484A, 5), 0u);
    // Once the volume is locked the write goes through, and volume sector 10 lands at disk sector
    // 42, that is 32 plus 10.
    ASSERT_EQ(sectors(true, 5, 10, 1, data.data()), 0u);
    ASSERT_EQ(ioctl440D(0x486A, 5), 0u);
    const auto after = disk_->image();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 42 * 512));

    // The disk has 8192 sectors and the volume starts at 32, leaving 8160, numbered 0 to 8159;
    // reading two from 8159 also asks for 8160 and fails with 1Bh.
    const std::uint32_t volumeSectors = 8192 - 32;
    EXPECT_EQ(sectors(false, 5, volumeSectors - 1, 2, buffer.data()), 0x1Bu);  // past the volume
    // Drive 6 (F) has no player, and once player 0 is unplugged E is no drive either; both cases
    // give 0Fh.
    EXPECT_EQ(sectors(false, 6, 0, 1, buffer.data()), 0x0Fu);
    stack().unplug(address(0));
    EXPECT_EQ(sectors(false, 5, 0, 1, buffer.data()), 0x0Fu);
}

// Entry points resolved from the ASPI DLL; loadAspi returns early with both still null when the
// module is missing, and each stays null if its lookup fails.
struct Aspi {
    HMODULE module = nullptr;
    GETASPI32SUPPORTINFO info = nullptr;
    SENDASPI32COMMAND send = nullptr;
};
Aspi loadAspi() {
    Aspi a;
    a.module = LoadLibraryA("WNASPI32.DLL");
    if (!a.module) return a;
    a.info = reinterpret_cast<GETASPI32SUPPORTINFO>(GetProcAddress(a.module, "GetASPI32SupportInfo"));
    a.send = reinterpret_cast<SENDASPI32COMMAND>(GetProcAddress(a.module, "SendASPI32Command"));
    return a;
}

TEST_F(Win9xTest, AspiInquiryWithEventNotification) {
    Aspi aspi = loadAspi();
    ASSERT_TRUE(aspi.module && aspi.info && aspi.send);
    EXPECT_EQ(GetProcAddress(aspi.module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    plugPlayer(1, 'F', "ZQ-71______U1_D0");
    // Bits 8 to 15 hold the status and bits 0 to 7 the number of host adapters; plugging the
    // second player brings that number to three.
    const DWORD support = aspi.info();
    EXPECT_EQ(support >> 8 & 0xFF, SS_COMP);
    ASSERT_EQ(support & 0xFF, 3u);  // the CD-ROM drive's adapter and the two players'

    std::vector<std::string> vendors;
    // Each adapter gets a six-byte INQUIRY (opcode 12h) asking for 96 bytes; with
    // SRB_EVENT_NOTIFY, send returns SS_PENDING and the manual-reset event is signalled when the
    // command ends.
    for (BYTE ha = 0; ha < 3; ++ha) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::uint8_t data[96] = {};
        SRB_ExecSCSICmd srb{};
        srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
        srb.SRB_HaId = ha;
        srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
        srb.SRB_BufLen = sizeof data;
        srb.SRB_BufPointer = data;
        srb.SRB_SenseLen = SENSE_LEN;
        srb.SRB_CDBLen = 6;
        srb.SRB_PostProc = event;
        const BYTE cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
        std::memcpy(srb.CDBByte, cdb, 6);
        ASSERT_EQ(aspi.send(&srb), SS_PENDING);
        EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(srb.SRB_Status, SS_COMP);
        // Bytes 8 to 31 of the INQUIRY data hold the vendor and product fields, 24 characters
        // padded with spaces.
        vendors.push_back(std::string(reinterpret_cast<const char*>(data + 8), 24));
        CloseHandle(event);
    }
    EXPECT_EQ(vendors, (std::vector<std::string>{"LABPC   CD-ROM DRIVE    ", "Varneth ZQ-71           ",
                                                 "Varneth ZQ-71______U1_D0"}));

    // A command the target refuses ends SS_ERR with sense; bad addresses are refused at once.
    SRB_ExecSCSICmd srb{};
    // With the CDB left zeroed the opcode is 0; without the event flag the status is already final
    // when send returns, even though send reports SS_PENDING.
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = 0;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;  // TEST UNIT READY on the empty CD-ROM drive
    EXPECT_EQ(aspi.send(&srb), SS_PENDING);
    EXPECT_EQ(srb.SRB_Status, SS_ERR);
    EXPECT_EQ(srb.SRB_TargStat, storage::kScsiStatusCheckCondition);
    // In fixed-format sense data, byte 12 is the additional sense code.
    EXPECT_EQ(srb.SenseArea[12], 0x3A);
    // Only adapters 0 to 2 exist, so 3 is refused, and adapter 1 has a device only at target 0.
    srb.SRB_HaId = 3;
    EXPECT_EQ(aspi.send(&srb), SS_INVALID_HA);
    srb.SRB_HaId = 1;
    srb.SRB_Target = 1;
    EXPECT_EQ(aspi.send(&srb), SS_NO_DEVICE);
    EXPECT_TRUE(FreeLibrary(aspi.module));
}

// Loading needs ASPI installed and a 9x OS; the name matches with or without its extension, in
// either case, and as a full system path.
TEST_F(Win9xTest, AspiIsThereOnlyWhereInstalled) {
    stack().setAspiInstalled(false);
    EXPECT_EQ(LoadLibraryA("wnaspi32"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    stack().setAspiInstalled(true);
    machine_.setOs(Os::WinXP);
    EXPECT_EQ(LoadLibraryA("WNASPI32.DLL"), nullptr);
    machine_.setOs(Os::WinMe);
    HMODULE m = LoadLibraryA("C:\\WINDOWS\\SYSTEM\\wnaspi32.dll");
    EXPECT_NE(m, nullptr);
    FreeLibrary(m);
}

}  // namespace
