/*
 * Tests for the emulated machine: while a machine::Machine exists, the Win32 calls used here
 * (sleeps, waits, events, threads, critical sections, mutexes, version and registry functions) act
 * on it. Its clock is virtual, so a wait moves time straight to the earliest deadline, timer or
 * wake-up from another thread instead of passing real time. Each test builds its own Machine
 * before making any of these calls, and the last group shows that the newest live machine is the
 * one they reach.
 */
#include <gtest/gtest.h>

#include "devlib/params.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace {

// A long wait is one jump of the clock, not a wait in real time nor a walk
// through every millisecond on the way.
TEST(VirtualClock, LongSleepIsOneJump) {
    machine::Machine m;
    ASSERT_EQ(m.clock().mode(), machine::Clock::Mode::Virtual);
    Sleep(300000);
    EXPECT_EQ(m.clock().now(), 300000);
    // jumps() counts advances of the clock: the single 300000 ms sleep moved it once, from 0 to
    // 300000.
    EXPECT_EQ(m.clock().jumps(), 1u);
    Sleep(0);
    EXPECT_EQ(m.clock().jumps(), 1u) << "a wait that is already due does not move time";
}

TEST(VirtualClock, WaitTimesOutAtItsDeadline) {
    machine::Machine m;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The manual-reset event is never set, so the wait ends at its deadline and the clock stands
    // at exactly 2000.
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_TIMEOUT);
    EXPECT_EQ(m.clock().now(), 2000);
    CloseHandle(ev);
}

struct Shared {
    HANDLE event;
    DWORD wokeAt = 0;
};

// Sleeps 500 ms of emulated time, sets the event, and returns 7, which the test reads back as the
// exit code.
DWORD setAfter500(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    Sleep(500);
    SetEvent(s->event);
    return 7;
}

TEST(VirtualClock, ThreadsWakeEachOtherInEmulatedTime) {
    machine::Machine m;
    Shared s{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE t = CreateThread(nullptr, 0, setAfter500, &s, 0, nullptr);
    // The other thread's 500 ms sleep comes before the 2000 ms deadline, so the event is set at
    // 500 and the wait returns signalled with the clock at 500.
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

// inside counts threads holding the lock right now; maxInside keeps the highest count seen.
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

// Each thread holds the lock for 100 ms and the second must wait for the first to leave, so the
// sleeps run one after the other: 100 + 100 = 200 ms, with never more than one thread inside.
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

TEST(VirtualClockDeathTest, DeadlockIsReportedWithTheWaitingThreads) {
    // The main thread waits forever on an event that nothing can set, with no other thread or
    // timer left; the machine must end the process, and the message must hold "deadlock" and then,
    // on a later line, the waiting thread "main".
    EXPECT_DEATH(
        {
            machine::Machine m;
            HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(ev, INFINITE);
        },
        "deadlock.*\n.*main");
}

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
        // One machine changes its reported version with setOs; no new Machine is needed per case.
        m.setOs(c.os);
        OSVERSIONINFOA vi{};
        vi.dwOSVersionInfoSize = sizeof vi;
        ASSERT_TRUE(GetVersionExA(&vi));
        EXPECT_EQ(vi.dwMajorVersion, c.major);
        EXPECT_EQ(vi.dwMinorVersion, c.minor);
        EXPECT_EQ(vi.dwPlatformId, c.platform);
    }
}

TEST(Machine, RegistryFunctionsReadTheTree) {
    machine::Machine m;
    // The value is written through the machine's registry object and read back by its literal name
    // through the Win32 calls below.
    m.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, 2048);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, hvmp3::kParamsKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 2048u);
    EXPECT_EQ(type, REG_DWORD);
    BYTE small[2];
    size = sizeof small;
    // A two-byte buffer cannot hold the four-byte DWORD, so the call returns ERROR_MORE_DATA.
    EXPECT_EQ(RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, nullptr, small, &size), (LONG)ERROR_MORE_DATA);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, small, &size), (LONG)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_QUERY_VALUE, &key),
              (LONG)ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

TEST(VirtualClock, TimersFireWhenTimeReachesThem) {
    machine::Machine m;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> fired;
    {
        // scheduleLocked is called while holding kernelLock; the scope releases the lock before
        // the wait, which has to move the clock.
        std::unique_lock lk(m.clock().kernelLock());
        // Timers are added out of order; the wait fires them in time order, 300 before 700.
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

namespace {

DWORD takeAndEnd(LPVOID p) {
    WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE);  // takes the mutex and ends holding it
    return 0;
}

TEST(Machine, MutexOfAnEndedThreadIsAbandoned) {
    machine::Machine m;
    HANDLE mx = CreateMutexA(nullptr, FALSE, "Local\\Single");
    HANDLE t = CreateThread(nullptr, 0, takeAndEnd, &mx, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    // The ended thread still owned the mutex, so the next wait takes it but returns
    // WAIT_ABANDONED; the main thread now owns it, so one ReleaseMutex succeeds and a second one
    // fails.
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mx));
    EXPECT_FALSE(ReleaseMutex(mx));
    EXPECT_EQ(GetLastError(), 288u);  // not the owner
    // A name belongs to one kind of object.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Local\\Single"), nullptr);
    // The same name again opens the existing mutex and sets ERROR_ALREADY_EXISTS; this handle is
    // closed too.
    HANDLE again = CreateMutexA(nullptr, FALSE, "Local\\Single");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    for (HANDLE h : {mx, t, again}) CloseHandle(h);
}

TEST(Machine, TheNewestLiveMachineIsCurrentWhateverOrderTheyGo) {
    auto a = std::make_unique<machine::Machine>();
    auto b = std::make_unique<machine::Machine>();
    // Destroying the older machine first leaves b current; once b goes as well, no machine is
    // current.
    a.reset();
    EXPECT_EQ(machine::Machine::currentOrNull(), b.get());
    Sleep(5);  // acts on b
    EXPECT_EQ(b->clock().now(), 5);
    b.reset();
    EXPECT_EQ(machine::Machine::currentOrNull(), nullptr);
}

TEST(Machine, RefusedRegistryWritesAreReported) {
    machine::Machine m;
    HKEY key;
    // A 300-character key name is refused, and so is a value name holding a newline, while an
    // ordinary name is accepted.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, std::string(300, 'k').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              (LONG)ERROR_INVALID_PARAMETER);
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExA(key, "bad\nname", 0, REG_DWORD, one, 4), (LONG)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "good", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
