/*
 * These tests check the emulated machine's virtual clock and personality. Sleep, timed waits and
 * scheduled timers advance emulated milliseconds rather than real time. Threads wake each other
 * through events, thread handles and critical sections in that emulated time. A wait that nothing
 * can end kills the process with a deadlock report. GetVersionExA and the registry functions
 * answer from the machine's settings. Each test first constructs a machine::Machine, and the Win32
 * calls that follow act on it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace {

using Steady = std::chrono::steady_clock;

// Five emulated minutes must pass at once: the clock reads exactly 300000 while less than two real
// seconds go by.
TEST(VirtualClock, LongSleepCostsNoRealTime) {
    machine::Machine m;
    const auto start = Steady::now();
    Sleep(300000);
    EXPECT_EQ(m.clock().now(), 300000);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(2));
}

// The manual-reset event is never set, so the wait can only time out, and the clock stops exactly
// at its 2000 ms deadline.
TEST(VirtualClock, WaitTimesOutAtItsDeadline) {
    machine::Machine m;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_TIMEOUT);
    EXPECT_EQ(m.clock().now(), 2000);
    CloseHandle(ev);
}

// Passed to the worker thread by pointer, so the event is shared between the test and the thread.
struct Shared {
    HANDLE event;
    DWORD wokeAt = 0;
};

// Thread body: it sleeps 500 emulated ms and then sets the event. The test reads its return value
// 7 back as the thread's exit code.
DWORD setAfter500(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    Sleep(500);
    SetEvent(s->event);
    return 7;
}

// The main thread waits up to 2000 ms but is woken at 500, when the worker sets the event. The
// event is auto-reset because the third argument is FALSE.
TEST(VirtualClock, ThreadsWakeEachOtherInEmulatedTime) {
    machine::Machine m;
    Shared s{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, setAfter500, &s, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(s.event, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(m.clock().now(), 500);
    // Auto-reset: the wait consumed the signal.
    EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(s.event);
}

// inside counts the threads currently holding the lock, and maxInside keeps its peak, which must
// stay 1.
struct CsShared {
    CRITICAL_SECTION cs;
    int inside = 0;
    int maxInside = 0;
};

DWORD holdLock(LPVOID p) {
    auto* s = static_cast<CsShared*>(p);
    EnterCriticalSection(&s->cs);
    s->maxInside = std::max(s->maxInside, ++s->inside);
    Sleep(100);  // another thread runs meanwhile and must wait for the lock
    --s->inside;
    LeaveCriticalSection(&s->cs);
    return 0;
}

// Each thread holds the lock for 100 ms. Because the second thread must wait for the first, the
// clock ends at 100 + 100 = 200 rather than 100.
TEST(VirtualClock, CriticalSectionExcludesWhileHolderSleeps) {
    machine::Machine m;
    CsShared s;
    InitializeCriticalSection(&s.cs);
    HANDLE a = CreateThread(nullptr, 0, holdLock, &s, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, holdLock, &s, 0, nullptr);
    WaitForSingleObject(a, INFINITE);
    WaitForSingleObject(b, INFINITE);
    EXPECT_EQ(s.maxInside, 1);
    EXPECT_EQ(m.clock().now(), 200);
    DeleteCriticalSection(&s.cs);
    CloseHandle(a);
    CloseHandle(b);
}

// The only thread waits forever on an event nobody can set. The death message must contain
// "deadlock" and, on a later line, "main".
TEST(VirtualClockDeathTest, DeadlockIsReportedWithTheWaitingThreads) {
    EXPECT_DEATH(
        {
            machine::Machine m;
            HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(ev, INFINITE);
        },
        "deadlock.*\n.*main");
}

// One Machine is switched through every personality in turn, so each setOs must take effect on the
// next GetVersionExA.
TEST(Machine, VersionFollowsThePersonality) {
    struct Case {
        machine::Os os;
        DWORD major, minor, platform;
    } cases[] = {{machine::Os::Win95, 4, 0, VER_PLATFORM_WIN32_WINDOWS},
                 {machine::Os::Win98, 4, 10, VER_PLATFORM_WIN32_WINDOWS},
                 {machine::Os::WinMe, 4, 90, VER_PLATFORM_WIN32_WINDOWS},
                 {machine::Os::Win2000, 5, 0, VER_PLATFORM_WIN32_NT},
                 {machine::Os::WinXP, 5, 1, VER_PLATFORM_WIN32_NT}};
    machine::Machine m;
    for (const Case& c : cases) {
        m.setOs(c.os);
        OSVERSIONINFOA vi{};
        // GetVersionExA requires the size field to be filled in before the call.
        vi.dwOSVersionInfoSize = sizeof vi;
        ASSERT_TRUE(GetVersionExA(&vi));
        EXPECT_EQ(vi.dwMajorVersion, c.major);
        EXPECT_EQ(vi.dwMinorVersion, c.minor);
        EXPECT_EQ(vi.dwPlatformId, c.platform);
    }
}

// The value is stored under its full path with the hive name, then found through the
// HKEY_LOCAL_MACHINE handle plus the subkey.
TEST(Machine, RegistryFunctionsReadTheTree) {
    machine::Machine m;
    m.registry().setDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params", "TotalKiloBytesReserved", 2048);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varneth\\Varneth ZQ-71\\Params", 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 2048u);
    EXPECT_EQ(type, REG_DWORD);
    // Two bytes cannot hold the four-byte DWORD, so the query reports ERROR_MORE_DATA.
    BYTE small[2];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, nullptr, small, &size), (LONG)ERROR_MORE_DATA);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, small, &size), (LONG)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_QUERY_VALUE, &key),
              (LONG)ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// The timers are scheduled at 700 and then 300, yet they fire in time order, 300 before 700.
TEST(VirtualClock, TimersFireWhenTimeReachesThem) {
    machine::Machine m;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> fired;
    {
        // scheduleLocked is called with the clock's kernel lock held, so the lock is taken around
        // both calls.
        std::unique_lock lk(m.clock().kernelLock());
        m.clock().scheduleLocked(700, [&] { fired.push_back(700); });
        m.clock().scheduleLocked(300, [&] { fired.push_back(300); });
    }
    // Nobody else runs: waiting moves time to each timer in turn, then to the deadline.
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_TIMEOUT);
    EXPECT_EQ(fired, (std::vector<int>{300, 700}));
    EXPECT_EQ(m.clock().now(), 1000);
    CloseHandle(ev);
}

}  // namespace
