// The volume release of both system families and the Windows 9x lock
// primitives, on the emulated PC's volumes and on a scripted vwin32.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>

#include "drivelocate/volume_release.h"
#include "platform/win32/vwin32.h"
#include "tests/drivelocate/locate_fixture.h"

namespace {

using machine::Os;
using testsupport::ScriptedDevice;

// Before each test, SetUp plugs the player as a USB mass-storage disk on port 0 and expects it to
// arrive as E:.
class ReleaseNtTest : public testsupport::LocateTest {
protected:
    void SetUp() override { disk_ = plugMsc(0, 'E'); }
    storage::Volume& volume() { return *stack().volume('E'); }
    // Share mode 0 with OPEN_ALWAYS creates the file if needed and holds it exclusively. While the
    // handle is open the volume cannot be locked.
    HANDLE openFile(const char* path = "E:\\HELD.TXT") {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::shared_ptr<testsupport::RamDisk> disk_;
};

// The first GetVolumeInformationA makes sure the volume is mounted, so the mount count taken next
// is a baseline. Release must dismount and unlock the volume and close every handle it opened. The
// next access then remounts, which raises the count by exactly one.
TEST_F(ReleaseNtTest, FreeVolumeIsDismountedAndMountedAgainOnItsNextAccess) {
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    const auto mounts = volume().mountCount();
    const auto handles = machine_.openHandleCount();
    const auto start = now();
    EXPECT_TRUE(ReleaseVolumeNT('E'));
    EXPECT_EQ(now(), start);  // no waiting when the lock comes at once
    EXPECT_FALSE(volume().mounted());
    EXPECT_FALSE(volume().locked());
    EXPECT_EQ(machine_.openHandleCount(), handles);
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(volume().mountCount(), mounts + 1);
}

// Every attempt fails while the file is open. Ten attempts, each followed by a 100 ms wait on the
// emulated clock, give 1000 ms, and nothing is dismounted.
TEST_F(ReleaseNtTest, FileHeldOpenMakesTenAttemptsOverOneSecondThenClosingLetsItThrough) {
    HANDLE file = openFile();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const auto mounts = volume().mountCount();
    const auto start = now();
    EXPECT_FALSE(ReleaseVolumeNT('E'));
    EXPECT_EQ(now() - start, 10 * 100);  // ten failed tries, each followed by 100 ms
    EXPECT_TRUE(volume().mounted());     // no dismount without the lock
    EXPECT_FALSE(volume().locked());

    ASSERT_TRUE(CloseHandle(file));
    EXPECT_TRUE(ReleaseVolumeNT('E'));
    EXPECT_FALSE(volume().mounted());
    file = openFile();  // the next file access sees a freshly mounted volume
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(volume().mountCount(), mounts + 1);
    CloseHandle(file);
}

// This runs on a second thread. It waits 850 ms and then closes the handle passed to it, letting
// the release in progress take the lock.
DWORD WINAPI closeAfter850ms(LPVOID file) {
    Sleep(850);
    CloseHandle(static_cast<HANDLE>(file));
    return 0;
}

TEST_F(ReleaseNtTest, LockObtainedOnTheTenthAttemptCounts) {
    HANDLE file = openFile();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE closer = CreateThread(nullptr, 0, closeAfter850ms, file, 0, nullptr);
    ASSERT_NE(closer, nullptr);
    const auto start = now();
    EXPECT_TRUE(ReleaseVolumeNT('E'));  // tries at 0, 100, ..., 900 ms; the file goes at 850
    // Tries 1 to 9, at 0 to 800 ms, fail, and each is followed by 100 ms, which makes 900 ms. Try
    // 10 at 900 ms finds the file closed and succeeds, so no wait comes after it.
    EXPECT_EQ(now() - start, 900);
    EXPECT_FALSE(volume().mounted());
    WaitForSingleObject(closer, INFINITE);
    CloseHandle(closer);
}

// For each letter the test checks three things: how many open attempts were recorded, the path
// that was opened, and the debug text. Refused letters must add no attempt. Opened ones add
// exactly one, for "\\.\X:", with the letter kept in its original case.
TEST_F(ReleaseNtTest, DriveTypeDecidesHowTheVolumeIsOpened) {
    struct Case {
        char letter;
        bool opened;
        const char* console;
    } const cases[] = {
        {'C', false, "Cannot eject.  Drive type is incorrect.\n"},  // the fixed disk: refused before any open
        {'Q', false, "Cannot eject.  Drive type is incorrect.\n"},  // no such drive
        {'D', true, ""},                                            // the CD-ROM drive, for reading only
        {'e', true, ""},                                            // the letter goes unchanged into the paths
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letter);
        const auto before = machine_.openAttempts().size();
        machine_.clearDebugLines();
        testing::internal::CaptureStdout();
        HANDLE h = OpenVolumeNT(c.letter);
        // Messages must go to the debug output and never to stdout.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a program with dialogs has no console";
        const auto attempts = machine_.openAttempts();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened);
        EXPECT_EQ(debugText(), c.console);
        if (c.opened) {
            ASSERT_EQ(attempts.size(), before + 1);
            EXPECT_EQ(attempts.back(), std::string("\\\\.\\") + c.letter + ":");
            CloseHandle(h);
        } else {
            EXPECT_EQ(attempts.size(), before);
        }
    }
    // The CD-ROM drive's handle reads only: it cannot take the lock.
    EXPECT_TRUE(ReleaseVolumeNT('e'));
    // The fixed disk is refused before any open, so no release can happen.
    EXPECT_FALSE(ReleaseVolumeNT('C'));
}

// Without administrator rights the volume open fails, and error 5 from CreateFile is written to
// the debug output.
TEST_F(ReleaseNtTest, UserWithoutRightsCannotOpenTheVolume) {
    machine_.setAdministrator(false);
    machine_.clearDebugLines();
    EXPECT_FALSE(ReleaseVolumeNT('E'));
    EXPECT_TRUE(debugSaid("Error 5: CreateFile\n"));
}

class Release9xTest : public testsupport::LocateTest {
protected:
    // The OS is set to Windows 98 before the player is plugged in, so the 9x path serves E:.
    void SetUp() override {
        machine_.setOs(Os::Win98);
        disk_ = plugMsc(0, 'E');
    }
    storage::Volume& volume() { return *stack().volume('E'); }
    std::shared_ptr<testsupport::RamDisk> disk_;
};

// Three media locks are stacked first. The release must clear all of them, leave the volume
// unlocked and close its vwin32 handle.
TEST_F(Release9xTest, ClearsEveryRemovableMediaLockAndGivesTheVolumeBack) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(volume().addMediaLock());
    const auto handles = machine_.openHandleCount();
    EXPECT_TRUE(ReleaseVolume9x('e'));  // lower case: the same drive number
    EXPECT_EQ(volume().mediaLocks(), 0u);
    EXPECT_FALSE(volume().locked());
    EXPECT_EQ(machine_.openHandleCount(), handles);
}

// A logical lock held through another vwin32 handle makes the release fail before it touches the
// media locks. After that lock is released, the same call succeeds.
TEST_F(Release9xTest, VolumeLockedElsewhereIsInUse) {
    HANDLE other = OpenVwin32();
    ASSERT_TRUE(LockLogicalVolume(other, DriveNumberOf('E'), 0, 0));
    ASSERT_TRUE(volume().addMediaLock());
    EXPECT_FALSE(ReleaseVolume9x('E'));
    EXPECT_TRUE(debugSaid("Volume is in use by another application\n"));
    EXPECT_EQ(volume().mediaLocks(), 1u);  // nothing was touched
    EXPECT_TRUE(UnlockLogicalVolume(other, DriveNumberOf('E')));
    CloseHandle(other);
    EXPECT_TRUE(ReleaseVolume9x('E'));
}

TEST_F(Release9xTest, OlderSystemsAndFixedDisksStillRelease) {
    // Windows 95 knows only category 08h: the second request locks.
    machine_.setOs(Os::Win95);
    EXPECT_TRUE(ReleaseVolume9x('E'));
    // A fixed disk answers the media status with "invalid function": no locks.
    auto fixed = std::make_shared<testsupport::RamDisk>(playerImage(), "Varneth ", "ZQ-71", "1.00", false);
    ASSERT_EQ(stack().plug(fixed, address(5)).letter, 'F');
    EXPECT_TRUE(ReleaseVolume9x('F'));
    // '1' maps to no drive letter, so the release fails.
    EXPECT_FALSE(ReleaseVolume9x('1'));  // no drive letter at all
}

// A vwin32 that answers the DOS IOCTL from a script and records each request.
class ScriptedVwin32Test : public testsupport::LocateTest {
protected:
    // One scripted answer. When carry is set, error goes into EAX. For media requests, locks is
    // written into the parameter block's lock count.
    struct Reply {
        bool carry = false;
        DWORD error = 0;
        BYTE locks = 0;
    };
    void SetUp() override {
        machine_.setOs(Os::Win98);
        // stack() must run first, so that the system's own vwin32 exists before addLink puts the
        // scripted device at the same path.
        stack();  // the system's own vwin32 first, then ours in its place
        machine_.addLink("\\\\.\\vwin32",
                         std::make_shared<ScriptedDevice>(
                             [this](std::uint32_t, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::uint32_t& returned) { return answer(in, out, returned); }));
        vwin32_ = OpenVwin32();
        ASSERT_NE(vwin32_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { CloseHandle(vwin32_); }

    // Reads the DIOC_REGISTERS from the input and records the low 16 bits of ECX. For 0x0848 it
    // follows EDX to the parameter block, records bOperation and takes the next scripted reply; an
    // empty queue gives no carry and 0 locks. Other codes listed in `failing` get carry with error
    // 0x01. The registers are copied back, and 0 is always returned, so failure shows only through
    // the carry flag.
    std::uint32_t answer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned) {
        DIOC_REGISTERS r;
        std::memcpy(&r, in.data(), sizeof r);
        const WORD cx = WORD(r.reg_ECX);
        requests.push_back(cx);
        Reply reply;
        if (cx == 0x0848) {
            auto* block = reinterpret_cast<PARAMBLOCK*>(r.reg_EDX);
            operations.push_back(block->bOperation);
            if (!media.empty()) reply = media.front(), media.pop_front();
            block->bNumLocks = reply.locks;
        } else if (failing.count(cx)) {
            reply = {true, 0x01, 0};
        }
        r.reg_Flags = reply.carry ? CARRY_FLAG : 0;
        if (reply.carry) r.reg_EAX = reply.error;
        std::memcpy(out.data(), &r, sizeof r);
        returned = sizeof r;
        return 0;
    }

    HANDLE vwin32_ = INVALID_HANDLE_VALUE;
    // Every CX value received, in order, across all requests.
    std::vector<WORD> requests;
    // The bOperation of each 0x0848 request, in order.
    std::vector<BYTE> operations;
    std::deque<Reply> media;  // replies to the removable-media requests, in order
    std::set<WORD> failing;   // CX values of lock/unlock requests that fail
};

TEST_F(ScriptedVwin32Test, LogicalVolumeRequestsRetryOnceWithTheOldCategory) {
    struct Case {
        std::set<WORD> failing;
        bool locked, unlocked;
        std::vector<WORD> requests;
    } const cases[] = {
        {{}, true, true, {0x484A, 0x486A}},
        {{0x484A, 0x486A}, true, true, {0x484A, 0x084A, 0x486A, 0x086A}},
        {{0x484A, 0x084A, 0x486A, 0x086A}, false, false, {0x484A, 0x084A, 0x486A, 0x086A}},
    };
    for (const auto& c : cases) {
        requests.clear();
        // With nothing failing, one lock and one unlock request are sent. If a request fails, it
        // is sent again once under the 08h category. If the retry fails too, the call returns
        // false.
        failing = c.failing;
        EXPECT_EQ(LockLogicalVolume(vwin32_, 5, 0, 0), c.locked);
        EXPECT_EQ(UnlockLogicalVolume(vwin32_, 5), c.unlocked);
        EXPECT_EQ(requests, c.requests);
    }
}

// Each call first asks for the status (operation 2). A status error of 0xB0 or 0x01 counts as
// nothing to unlock; any other error fails. After that, each unlock (operation 1) must lower the
// count. With 3 locks, the replies 2, 1 and 0 give the operations {2, 1, 1, 1}. A count that stays
// at 2 stops after two unlocks, with false.
TEST_F(ScriptedVwin32Test, RemovableMediaUnlockFollowsThePendingCount) {
    struct Case {
        const char* what;
        std::deque<Reply> replies;
        bool result;
        std::vector<BYTE> operations;
    } const cases[] = {
        {"no locks", {{false, 0, 0}}, true, {2}},
        {"status: volume not locked", {{true, 0xB0, 7}}, true, {2}},
        {"status: invalid function", {{true, 0x01, 7}}, true, {2}},
        {"status: other error", {{true, 0x0F, 0}}, false, {2}},
        {"three locks, all cleared", {{false, 0, 3}, {false, 0, 2}, {false, 0, 1}, {false, 0, 0}}, true, {2, 1, 1, 1}},
        {"an unlock fails", {{false, 0, 2}, {false, 0, 1}, {true, 0xB0, 0}}, false, {2, 1, 1}},
        {"locked again meanwhile", {{false, 0, 2}, {false, 0, 2}, {false, 0, 2}}, false, {2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        operations.clear();
        media = c.replies;
        EXPECT_EQ(UnlockRemovableMedia(vwin32_, 5), c.result);
        EXPECT_EQ(operations, c.operations);
    }
}

// The media status fails with 0x0F, so the release returns false. The logical volume is still
// locked (0x484A) before the media request and unlocked (0x486A) after it.
TEST_F(ScriptedVwin32Test, ReleaseThatCannotUnlockTheMediaStillUnlocksTheVolume) {
    media = {{true, 0x0F, 0}};
    EXPECT_FALSE(ReleaseVolume9x('E'));
    EXPECT_TRUE(debugSaid("Could not unlock media from drive \n"));
    EXPECT_EQ(requests, (std::vector<WORD>{0x484A, 0x0848, 0x486A}));
}

}  // namespace
