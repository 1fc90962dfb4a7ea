/*
 * Tests library-level queries and shared state on a simulated player: chip id and flash size index
 * derived from the device code and read-ID replies, power status, the progress and phase reporting
 * with its optional event handshake, the media table, and the library lock across open, close and
 * other threads. Fixture tests attach a player and close the driver in TearDown; plain tests build
 * their own machine::Machine and use its clock for timing. The last group starts two simulated
 * processes to show that each keeps its own progress and channel while they share only named
 * events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "devlib/HvMp3.h"
#include "devlib/media.h"
#include "platform/machine/process.h"
#include "platform/win32/processes.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"
#include "tests/support/player_fixture.h"

namespace {

using zu3diz::IoctlFault;

class Library : public testsupport::PlayerTest {
protected:
    void TearDown() override { HvMp3CloseDriver(); }
    // Callers clear the frame log after open, so only chip queries sent by HvMp3GetChipId count.
    bool chipQuerySent() {
        for (auto [op, cls] : player().frameLog())
            if (op == wire::CMD_GET_CHIP && cls == wire::CMD_CLASS_DEVICE) return true;
        return false;
    }
};

// Asked of the device code, the model query is sent only for kind 0x101 and 0x200; for 0x100 and
// 0x000 no query goes out and the answer is the 2610 id, even on a 2600 player.
TEST_F(Library, ChipIdFromTheDeviceCode) {
    struct Case {
        unsigned chip;
        std::uint32_t kind0;
        unsigned long expected;
        bool asksChip;
    } cases[] = {{2600, 0x100, wire::kChipId2610, false},  // old device code: no model query
                 {2600, 0x101, wire::kChipId2600, true},
                 {2610, 0x200, wire::kChipId2610, true},
                 {2610, 0x000, wire::kChipId2610, false}};
    for (const Case& c : cases) {
        attach({.config = {.chip = c.chip, .infoKind0 = c.kind0}});
        ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
        player().clearFrameLog();
        EXPECT_EQ(HvMp3GetChipId(1), c.expected) << c.chip << " " << c.kind0;
        EXPECT_EQ(chipQuerySent(), c.asksChip);
        HvMp3CloseDriver();
    }
}

// Asked of the driver, a 2600 player reports its own id, but a failed driver call falls back to
// the 2610 id.
TEST_F(Library, ChipIdFromTheDriverFallsBackToSecondGeneration) {
    attach({.config = {.chip = 2600}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(HvMp3GetChipId(0), wire::kChipId2600);
    usb().injectIoctlFault(wire::IOCTL_MP3_GET_CHIP_ID, IoctlFault::Fail);
    EXPECT_EQ(HvMp3GetChipId(0), wire::kChipId2610);
}

// A nonzero status overrides the id bytes: maker 0 with device 84 gives 24 under status 0 but 36
// under status 1; ids not in the library's list also give 36.
TEST(SizeIndex, FromReadIdReply) {
    struct Case {
        std::uint32_t status;
        std::uint8_t maker, device;
        unsigned long size;
    } cases[] = {{0, 0, 84, 24},     {0, 0, 2, 3},        {0, 0, 6, 36},       {0, 0, 4, 4},       {0, 0, 128, 35},
                 {0, 0, 132, 36},    {0, 0, 0, 36},       {0, 0xEC, 0xE6, 3},  {0, 0xEC, 0x73, 4}, {0, 0xEC, 0x75, 5},
                 {0, 0xEC, 0x76, 7}, {0, 0xEC, 0x79, 11}, {0, 0xEC, 0x80, 36}, {1, 0, 84, 36}};
    for (const Case& c : cases)
        EXPECT_EQ(hvmp3::SizeIndexFromId(c.status, c.maker, c.device), c.size)
            << c.status << "/" << int(c.maker) << "/" << int(c.device);
}

// The reported index matches the attached player's size index, and the failed count is cleared to
// 0.
TEST_F(Library, FlashSizeOfTheAttachedPlayer) {
    for (unsigned size : {3u, 8u, 12u, 24u}) {
        attach({.sizeIndex = size});
        ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
        unsigned long sizes[1] = {99}, failed = 9;
        EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(sizes[0], size);
        EXPECT_EQ(failed, 0u);
        HvMp3CloseDriver();
    }
}

// A reply that reaches the host with a status other than 0 names no flash the
// library knows: size index 36, and the query itself succeeded.
TEST_F(Library, FlashSizeOfAReadIdReplyWithAStatus) {
    attach({.sizeIndex = 7, .config = {.readIdStatus = 1}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    unsigned long sizes[1] = {7}, failed = 9;
    EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
    EXPECT_EQ(sizes[0], 36u);
    EXPECT_EQ(failed, 0u);
}

TEST_F(Library, PowerStateIsReported) {
    attach({.config = {.power = 1}});
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    unsigned long power = 0;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 1u);
}

// A new phase resets the total to 0 even if the previous phase never reached 100; the total never
// reads above 100, and null output pointers are skipped.
TEST(Progress, ClampsAndResets) {
    machine::Machine m;
    HvMp3SetPhase(3, 0.0, nullptr);
    HvMp3SetProgress(40.0);
    HvMp3SetPhase(4, 0.0, nullptr);  // reset although phase 3 never reached 100
    double total = -1;
    unsigned long phase = 0;
    HvMp3GetProgress(&total, &phase);
    EXPECT_EQ(total, 0.0);
    EXPECT_EQ(phase, 4u);
    HvMp3SetProgress(150.0);
    HvMp3SetPhase(4, 30.0, nullptr);
    HvMp3GetProgress(&total, nullptr);
    EXPECT_EQ(total, 100.0);
    HvMp3GetProgress(nullptr, nullptr);  // null pointers are skipped
}

// event is the acknowledgement SetPhase waits on, stop ends the monitor thread, and lastPhase is
// the last phase it read.
struct Monitor {
    HANDLE event;
    HANDLE stop;
    unsigned long lastPhase = 0;
};

// Polls the progress every 100 ms and acknowledges with the event, as a user interface does.
DWORD monitorThread(LPVOID p) {
    auto* m = static_cast<Monitor*>(p);
    // The wait on stop doubles as the 100 ms polling period.
    while (WaitForSingleObject(m->stop, 100) == WAIT_TIMEOUT) {
        HvMp3GetProgress(nullptr, &m->lastPhase);
        SetEvent(m->event);
    }
    return 0;
}

// With an event, SetPhase waits at most 2000 ms for an acknowledgement and still returns 1 when
// none comes; a monitor polling every 100 ms releases it after 100 ms, and with no event it
// returns at once.
TEST(Progress, PhaseWaitsForTheInterfaceAtMostTwoSeconds) {
    machine::Machine m;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto t0 = m.clock().now();
    EXPECT_EQ(HvMp3SetPhase(5, 0.0, event), 1);  // nobody acknowledges
    EXPECT_EQ(m.clock().now() - t0, 2000);

    Monitor mon{event, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, monitorThread, &mon, 0, nullptr);
    t0 = m.clock().now();
    HvMp3SetPhase(6, 0.0, event);
    EXPECT_EQ(m.clock().now() - t0, 100);
    SetEvent(mon.stop);
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(mon.lastPhase, 6u);
    t0 = m.clock().now();
    HvMp3SetPhase(7, 0.0, nullptr);  // no event: returns at once
    EXPECT_EQ(m.clock().now(), t0);
    for (HANDLE h : {event, mon.stop, t}) CloseHandle(h);
}

// Entry 0 is supported and index 1 lies outside the table; replacing entry 0 with a card makes it
// unsupported until the table is reset, and freeing the same device twice returns 1 both times.
TEST(MediaTable, ShippedTableHoldsTheInternalFlash) {
    machine::Machine m;
    EXPECT_EQ(HvMp3FatPrepareSupported(0), 1);
    EXPECT_EQ(HvMp3FatPrepareSupported(1), 0);  // outside the table
    hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
    EXPECT_EQ(HvMp3FatPrepareSupported(0), 0);
    hvmp3::ResetMediaTableForTesting();
    EXPECT_EQ(HvMp3FreeMemoryDevice(0), 1);
    EXPECT_EQ(HvMp3FreeMemoryDevice(0), 1);
}

// A close with nothing open fails and leaves the library usable: the next open and
// the queries under the lock work, and a second close after the real one fails again.
TEST_F(Library, CloseKeepsTheLockWhenNothingWasClosed) {
    attach({.config = {.deviceVersion = 0x2345}});
    // A close before any open returns 0 and must leave the lock usable for the open below.
    EXPECT_EQ(HvMp3CloseDriver(), 0);
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    unsigned long v = 0;
    EXPECT_EQ(HvMp3GetDeviceVersion(&v), 1);
    EXPECT_EQ(v, 0x2345u);
    EXPECT_EQ(HvMp3CloseDriver(), 1);
    EXPECT_EQ(HvMp3CloseDriver(), 0);
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(HvMp3GetDeviceVersion(&v), 1);
}

}  // namespace

namespace {

// Atomic so the polling thread sees the stop request without a data race.
std::atomic<bool> gStopPolling{false};

DWORD pollDeviceVersion(LPVOID) {
    while (!gStopPolling.load()) HvMp3GetDeviceVersion(nullptr);  // takes the library lock
    return 0;
}

// A user-interface thread that queries while the worker opens and closes must
// never meet a lock that is being created or deleted.
TEST_F(Library, LockSurvivesOpenAndCloseOnAnotherThread) {
    attach();
    gStopPolling = false;
    HANDLE t = CreateThread(nullptr, 0, pollDeviceVersion, nullptr, 0, nullptr);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
        ASSERT_EQ(HvMp3CloseDriver(), 1);
    }
    gStopPolling = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

}  // namespace

namespace {

// Two programs of one PC, each with its own copy of the library's state, as
// every process on Windows has: one reports phases through an open channel,
// the other only watches the progress and closes what it has not opened.
struct Seen {
    // Sentinel starting values show whether each process recorded its result at all.
    std::atomic<unsigned long> watcherPhase{99};
    std::atomic<double> watcherTotal{-1.0};
    std::atomic<int> watcherClose{-1};
    std::atomic<int> workerPowerAfter{-1};
    std::atomic<unsigned long> workerPhaseAfter{99};
} gSeen;

// The worker reports phase 5 at 40, signals the watcher, waits up to 10 s for it, then checks that
// its own channel and phase survived the watcher's close.
std::uint32_t phaseWorker(machine::Process&) {
    if (!HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) return 1;
    HvMp3SetPhase(5, 40.0, nullptr);
    HANDLE reported = CreateEventA(nullptr, TRUE, FALSE, "phase reported");
    HANDLE watched = CreateEventA(nullptr, TRUE, FALSE, "phase watched");
    SetEvent(reported);
    WaitForSingleObject(watched, 10000);
    unsigned long power = 1;
    gSeen.workerPowerAfter = HvMp3GetPowerStatus(&power);
    unsigned long phase = 0;
    HvMp3GetProgress(nullptr, &phase);
    gSeen.workerPhaseAfter = phase;
    HvMp3CloseDriver();
    CloseHandle(reported);
    CloseHandle(watched);
    return 0;
}

// Creating an event whose name already exists opens the same object, so whichever process runs
// first creates the pair.
std::uint32_t phaseWatcher(machine::Process&) {
    HANDLE reported = CreateEventA(nullptr, TRUE, FALSE, "phase reported");
    HANDLE watched = CreateEventA(nullptr, TRUE, FALSE, "phase watched");
    WaitForSingleObject(reported, 10000);
    double total = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&total, &phase);
    gSeen.watcherPhase = phase;
    gSeen.watcherTotal = total;
    // Returns 0 because this process never opened the channel, and the worker's channel is
    // untouched.
    gSeen.watcherClose = HvMp3CloseDriver();  // nothing is open in this process
    SetEvent(watched);
    CloseHandle(reported);
    CloseHandle(watched);
    return 0;
}

class TwoPrograms : public testsupport::PlayerTest {};

TEST_F(TwoPrograms, EachProcessHasItsOwnProgressAndChannel) {
    machine::registerProgram({"PhaseWorker", phaseWorker});
    machine::registerProgram({"PhaseWatcher", phaseWatcher});
    attach();
    HANDLE ended[2] = {};
    int n = 0;
    // The watcher starts first, but since the events are manual-reset, a signal set before the
    // wait begins is still seen.
    for (const char* name : {"PhaseWatcher", "PhaseWorker"}) {
        char commandLine[32];
        // CreateProcessA may modify the command line, so the name is copied into a writable
        // buffer.
        std::snprintf(commandLine, sizeof commandLine, "%s", name);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
        ended[n++] = pi.hProcess;
    }
    for (HANDLE h : ended) {
        EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    // The watcher reads phase 0 and total 0 although the worker set phase 5 at 40: progress is per
    // process.
    EXPECT_EQ(gSeen.watcherPhase.load(), 0u);
    EXPECT_EQ(gSeen.watcherTotal.load(), 0.0);
    EXPECT_EQ(gSeen.watcherClose.load(), 0);
    EXPECT_EQ(gSeen.workerPowerAfter.load(), ACCESS_DEVICE_OK);
    EXPECT_EQ(gSeen.workerPhaseAfter.load(), 5u);
}

}  // namespace
