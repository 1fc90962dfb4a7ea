/*
 * Tests the library's channel to a simulated player: opening the driver link by instance and mode,
 * the USB exchanges that carry a command frame out and a reply back, and how stalls, time-outs,
 * short or failed transfers, cancelled completions and unplugging show up in the public HvMp3
 * results. Each fixture attaches a player through the PlayerTest support, calls the library, then
 * checks what the simulated USB, machine clock and player recorded. The simulated clock makes
 * waits exact, so tests compare elapsed milliseconds with equality. The Unplug tests issue Win32
 * overlapped reads directly to show how CancelIo and completion routines behave on their own.
 */
#include <gtest/gtest.h>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"
#include "tests/support/player_fixture.h"

namespace {

using testsupport::PlayerOptions;
using zu3diz::IoctlFault;
using zu3diz::TransferFault;

class Channel : public testsupport::PlayerTest {
protected:
    // TearDown runs even after a failed ASSERT, so the next test never inherits an open channel;
    // with nothing open the close just returns 0.
    void TearDown() override { HvMp3CloseDriver(); }
};

TEST_F(Channel, StalledTransferTimesOutAfterOneSecondAndIsCancelled) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    usb().injectTransferFault(TransferFault::Stall);
    const auto t0 = now();
    const auto jumps0 = machine().clock().jumps();
    unsigned long power = 99;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
    // The library gives up on a reply after exactly 1000 ms of simulated time and reports
    // ACCESS_DEVICE_FAILED instead of blocking.
    EXPECT_EQ(now() - t0, 1000);
    EXPECT_EQ(usb().cancelledTransfers(), 1u);
    // The time-out was waited out by jumping to it, not by running the clock through it.
    EXPECT_LE(machine().clock().jumps() - jumps0, 2u);
    // The cancelled transfer's completion must not spoil the next exchange.
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    // Power was 99 before the call, so reading 0 shows this exchange's reply was stored, not left
    // over from the stalled one.
    EXPECT_EQ(power, 0u);
}

TEST_F(Channel, CancelledTransferHasEndedBeforeTheNextExchange) {
    // Each transfer takes the player a few milliseconds, so the next exchange
    // waits long enough for a cancelled transfer's late completion to arrive.
    attach({.config = {.power = 0x123456}});
    // 3000 µs per transfer makes a cancelled transfer's late completion land while the next
    // exchange is still running.
    usb().setLatency({.perTransferUs = 3000});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    // Three rounds, so a late completion leaking from one round would spoil a later round's reply;
    // each round adds one cancellation, giving 3 at the end.
    for (int round = 0; round < 3; ++round) {
        usb().injectTransferFault(TransferFault::Stall, 1, 1);  // the reply never comes
        unsigned long power = 0;
        EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
        EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK) << "round " << round;
        // The configured value proves the reply read is this exchange's, not bytes from the
        // cancelled one.
        EXPECT_EQ(power, 0x123456u);
    }
    EXPECT_EQ(usb().cancelledTransfers(), 3u);
}

TEST_F(Channel, ShortOrFailedTransfersReportFailure) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    for (TransferFault f : {TransferFault::Short, TransferFault::Error}) {
        usb().injectTransferFault(f, 1, 1);  // the frame goes out, the reply fails
        unsigned long power;
        EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
    }
}

// A power query writes a 3-byte frame, then reads a whole 64-byte packet and takes the value from
// its first bytes.
TEST_F(Channel, OddReadMovesWholePacketsAndHandsBackTheFirstBytes) {
    attach({.config = {.power = 0x123456}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    usb().clearTransferLog();
    unsigned long power = 0;
    ASSERT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 0x123456u);
    auto log = usb().transferLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].bytes, 3u);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].bytes, 64u);
    // A read that would not fit the bounce buffer is refused, not overrun.
    std::vector<unsigned char> big(4097);
    // An oversized read returns 0 without touching the buffer.
    EXPECT_EQ(HvMp3DDRead(big.data(), big.size()), 0);
}

// With no player attached, every instance name fails to open, so the scan tries all names from 0
// to 99 and returns 0.
TEST_F(Channel, ScanWithoutPlayerTriesAHundredNames) {
    EXPECT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 0);
    auto tried = machine().openAttempts();
    ASSERT_EQ(tried.size(), 100u);
    EXPECT_EQ(tried.front(), "\\\\.\\ZQ71r0");
    EXPECT_EQ(tried.back(), "\\\\.\\ZQ71r99");
    EXPECT_EQ(HvMp3DDCloseDriver(), 0);  // nothing open: harmless
}

// No player is attached, so each open returns 0, but the name it tried is still logged; the prefix
// depends on the operating system and mode, and the instance number 3 ends every name.
TEST_F(Channel, LinkNameFollowsOperatingSystemAndMode) {
    struct Case {
        machine::Os os;
        DEVICE_STATUS mode;
        const char* name;
    } cases[] = {{machine::Os::Win95, DEVICE_STATUS_NORMAL, "\\\\.\\ZQ71u3"},
                 {machine::Os::Win98, DEVICE_STATUS_NORMAL, "\\\\.\\ZQ71u3"},
                 {machine::Os::WinMe, DEVICE_STATUS_NORMAL, "\\\\.\\ZQ71r3"},
                 {machine::Os::Win2000, DEVICE_STATUS_NORMAL, "\\\\.\\ZQ71r3"},
                 {machine::Os::WinXP, DEVICE_STATUS_RECOVERY, "\\\\.\\HvMp3RecDevice3"}};
    for (const Case& c : cases) {
        machine().setOs(c.os);
        EXPECT_EQ(HvMp3OpenDriverNoBlock(3, c.mode), 0);
        EXPECT_EQ(machine().openAttempts().back(), c.name);
    }
}

// The status follows the driver's answer: a normal reply gives NORMAL, zero returned bytes give
// UNKNOWN, the value 5 gives RECOVERY, and a failed call gives NONE.
TEST_F(Channel, DeviceStatusFromTheDriversAnswer) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
    usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_STATUS, IoctlFault::ZeroBytes);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_UNKNOWN);
    usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_STATUS, IoctlFault::Value, 5);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
    usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_STATUS, IoctlFault::Fail);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_NONE);
}

// The blocking open sets the first field (hostBusy) and the third (allowEject) to 1; close clears
// hostBusy and leaves allowEject at 1.
TEST_F(Channel, HostBusyFollowsOpenAndClose) {
    attach();
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(usb().userData(), (zu3diz::UserData{1, 0, 1, 0}));
    ASSERT_EQ(HvMp3CloseDriver(), 1);
    EXPECT_EQ(usb().userData().hostBusy, 0u);
    EXPECT_EQ(usb().userData().allowEject, 1u);

    // The non-blocking open claims nothing, but its close still releases a claim.
    usb().setUserData({1, 0, 0, 0x55});
    const auto writes = usb().userDataWrites();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    // The non-blocking open writes no user data at all, which the unchanged write count shows.
    EXPECT_EQ(usb().userDataWrites(), writes);
    ASSERT_EQ(HvMp3CloseDriver(), 1);
    // Close clears hostBusy even though this open never set it, and leaves the other fields,
    // including 0x55, as they were.
    EXPECT_EQ(usb().userData(), (zu3diz::UserData{0, 0, 0, 0x55}));
    // A second close finds nothing open and returns 0.
    EXPECT_EQ(HvMp3CloseDriver(), 0);
}

// Setting the format status sets the first two fields to 1 and keeps the third and fourth (1 and
// 9) as they were.
TEST_F(Channel, FormatStatusClaimsTheDevice) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    usb().setUserData({0, 0, 1, 9});
    EXPECT_EQ(HvMp3DDSetFormatStatus(1), 1);
    EXPECT_EQ(usb().userData(), (zu3diz::UserData{1, 1, 1, 9}));
}

// The device code version is read during open and written to the debugger in lowercase hex with no
// prefix: 0x10A prints as 10a.
TEST_F(Channel, OpenReadsDeviceCodeVersionAndTellsTheDebugger) {
    attach({.config = {.deviceCodeVersion = 0x10A}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(hvmp3::DeviceCodeVersion(), 0x10Au);
    auto lines = machine().debugLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Smartmedia DCC Version: 10a\n");
}

// Version 0x100 gives direction flags of 0; 0x101 gives 0x80 toward the host and 0x40 toward the
// device.
TEST_F(Channel, FlashFramesCarryDirectionFlagsOnlyAfterVersion100) {
    for (std::uint32_t dcv : {0x100u, 0x101u}) {
        attach({.config = {.deviceCodeVersion = dcv}});
        ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
        EXPECT_EQ(hvmp3::FlashFlag(wire::DIR_TO_HOST), dcv == 0x100 ? 0 : 0x80);
        EXPECT_EQ(hvmp3::FlashFlag(wire::DIR_TO_DEVICE), dcv == 0x100 ? 0 : 0x40);
        unsigned long sizes[1] = {0}, failed = 1;
        // The device code refuses a frame whose flag does not match its version.
        EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK) << player().lastProtocolError();
        // 7 is the size index the default attach gives this player.
        EXPECT_EQ(sizes[0], 7u);
        EXPECT_EQ(failed, 0u);
        // Closing inside the loop lets the next attach and open start fresh; TearDown's close then
        // finds nothing open.
        HvMp3CloseDriver();
    }
}

// The player runs version 0x100 but the library is told 0x101, so its frames carry flags the
// device code rejects: the call fails, failed becomes 1, and the player logs a direction-flag
// error.
TEST_F(Channel, MismatchedFlagIsAProtocolError) {
    attach({.config = {.deviceCodeVersion = 0x100}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    hvmp3::SetDeviceCodeVersion(0x101);
    unsigned long sizes[1] = {0}, failed = 0;
    EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(player().lastProtocolError().find("direction flag"), std::string::npos);
}

// Each reconfigure attempt costs 250 ms: three refusals then a success take 4 attempts and 1000
// ms, while eleven refusals exhaust all 11 attempts in 2750 ms and return 0, giving 15 requests in
// all.
TEST_F(Channel, ReconfigureRetriesElevenTimes) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    usb().refuseReconfigure(3);
    auto t0 = now();
    EXPECT_EQ(HvMp3DDReconfigure(), 1);
    EXPECT_EQ(now() - t0, 4 * 250);
    usb().refuseReconfigure(11);
    t0 = now();
    EXPECT_EQ(HvMp3DDReconfigure(), 0);
    EXPECT_EQ(now() - t0, 11 * 250);
    EXPECT_EQ(usb().reconfigureRequests(), 4u + 11u);
}

// The very first allocation fails; open returns 0 and leaves no handle open.
TEST_F(Channel, FailedAllocationLeavesTheChannelClosed) {
    attach();
    machine().failAllocationsAfter(0);
    EXPECT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 0);
    // Allocation failures are turned off before counting handles.
    machine().failAllocationsAfter(-1);
    EXPECT_EQ(machine().openHandleCount(), 0u);
}

// The result is the low byte of the driver call's result, which is only ever 1 or
// 0; what can go wrong is the version itself, passed on whole above its low byte.
TEST_F(Channel, DeviceVersionPassesTheWholeVersionAndReportsSuccess) {
    attach({.config = {.deviceVersion = 0x1234}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    unsigned long v = 0;
    // The call returns 1 and the full 0x1234 reaches the caller, not only its low byte.
    EXPECT_EQ(HvMp3GetDeviceVersion(&v), 1);
    EXPECT_EQ(v, 0x1234u);
    usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_VERSION, IoctlFault::Fail);
    EXPECT_EQ(HvMp3GetDeviceVersion(&v), 0);
}

}  // namespace

namespace {

class DeviceTime : public testsupport::PlayerTest {
protected:
    void TearDown() override { HvMp3CloseDriver(); }
};

// Only erasing has a cost, 5000 µs per block, so a one-block erase frame takes exactly 5 ms of
// simulated time.
TEST_F(DeviceTime, TransfersTakeTheTimeTheirFlashWorkNeeds) {
    attach();
    usb().setLatency({.perTransferUs = 0, .readPageUs = 0, .programPageUs = 0, .eraseBlockUs = 5000});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    std::uint8_t frame[15] = {wire::CMD_ERASE_BLOCK, wire::CMD_CLASS_FLASH, wire::DIR_TO_DEVICE};
    // The address 7 * 32 * 512 lands in block 7, which the erase count below confirms.
    le::put32(&frame[3], 7 * 32 * 512);
    le::put16(&frame[9], 32);
    std::uint8_t reply[6];
    const auto t0 = now();
    ASSERT_TRUE(hvmp3::CommandWithReply(frame, reply, sizeof reply));
    EXPECT_EQ(now() - t0, 5);
    EXPECT_EQ(player().nand().eraseCount(7), 1u);

    // A device slower than the time-out: the host gives up at 1000 ms and cancels,
    // and the late completion does not reach the next transfer.
    usb().setLatency({.eraseBlockUs = 1500000});
    const auto t1 = now();
    EXPECT_FALSE(hvmp3::CommandWithReply(frame, reply, sizeof reply));
    EXPECT_EQ(now() - t1, 1000);
    EXPECT_EQ(usb().cancelledTransfers(), 1u);
    usb().setLatency({});
    unsigned long power = 7;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 0u);
    // Sleeping past the 1.5 s mark is when the cancelled erase's completion would fire; the next
    // exchange must still succeed.
    Sleep(1000);  // past the cancelled completion's time: nothing fires into a later transfer
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
}

}  // namespace

namespace {

class Unplug : public testsupport::PlayerTest {
protected:
    void TearDown() override { HvMp3CloseDriver(); }
};

// The OVERLAPPED and buffer must outlive the read, so they sit in a struct the test owns rather
// than on a thread's stack.
struct Transfer {
    HANDLE file;
    OVERLAPPED ov{};
    std::uint8_t buffer[64];
};

void ignoreCompletion(DWORD, DWORD, LPOVERLAPPED) {}

// Starts a read that the player will never answer, then ends.
DWORD startAndEnd(LPVOID p) {
    auto* t = static_cast<Transfer*>(p);
    ReadFileEx(t->file, t->buffer, sizeof t->buffer, &t->ov, ignoreCompletion);
    return 0;
}

// Written by the completion routine and reset by the test before each read.
int gRoutineRuns = 0;
DWORD gRoutineError = 0;
void noteCompletion(DWORD error, DWORD, LPOVERLAPPED) {
    ++gRoutineRuns;
    gRoutineError = error;
}

// CancelIo returns without running the routine; the routine runs only in the next alertable wait,
// which SleepEx reports as WAIT_IO_COMPLETION, with ERROR_OPERATION_ABORTED as its error.
TEST_F(Unplug, CancelIoOnlyAsksTheDriverWhichEndsTheTransferLater) {
    attach();
    // ReadFileEx needs a handle opened with FILE_FLAG_OVERLAPPED.
    Transfer t{CreateFileA("\\\\.\\ZQ71r0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr)};
    ASSERT_NE(t.file, INVALID_HANDLE_VALUE);
    usb().injectTransferFault(TransferFault::Stall);
    gRoutineRuns = 0;
    ASSERT_TRUE(ReadFileEx(t.file, t.buffer, sizeof t.buffer, &t.ov, noteCompletion));
    EXPECT_TRUE(CancelIo(t.file));
    EXPECT_EQ(gRoutineRuns, 0);
    // The aborted transfer's routine runs in the thread's next alertable wait.
    EXPECT_EQ(SleepEx(100, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(gRoutineRuns, 1);
    EXPECT_EQ(gRoutineError, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(CloseHandle(t.file));
}

// After the player is unplugged, the open handle reports status NONE, transfers fail, and
// reopening fails because the link name is gone.
TEST_F(Unplug, UnpluggedPlayerFailsOnOpenHandles) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    zu3diz::detach(machine(), usb());
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_NONE);
    unsigned long power;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 0);  // the link is gone
}

TEST_F(Unplug, TransferOutlivingItsThreadIsDroppedSafely) {
    attach();
    Transfer t{CreateFileA("\\\\.\\ZQ71r0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr)};
    ASSERT_NE(t.file, INVALID_HANDLE_VALUE);
    HANDLE th = CreateThread(nullptr, 0, startAndEnd, &t, 0, nullptr);
    // Waiting for the thread guarantees it has ended before its read is cancelled.
    WaitForSingleObject(th, INFINITE);
    EXPECT_TRUE(CancelIo(t.file));  // its completion has no thread left to run on
    EXPECT_TRUE(CloseHandle(t.file));
    CloseHandle(th);
}

}  // namespace

namespace {

class Status : public testsupport::PlayerTest {
protected:
    void TearDown() override { HvMp3CloseDriver(); }
};

// The four-field record is written and read back whole; a null record returns 0.
TEST_F(Status, ControlRecordReadAndWrittenWhole) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlockEx(DEVICE_STATUS_NORMAL), 1);  // scanning finds instance 0
    _USER_DATA d{7, 8, 9, 10};
    EXPECT_EQ(HvMp3SetStatus(&d), 1);
    EXPECT_EQ(usb().userData(), (zu3diz::UserData{7, 8, 9, 10}));
    _USER_DATA back{};
    EXPECT_EQ(HvMp3GetStatus(&back), 1);
    EXPECT_EQ(back.AllowEject, 9u);
    EXPECT_EQ(back.Reserved, 10u);
    EXPECT_EQ(HvMp3GetStatus(nullptr), 0);
}

}  // namespace
