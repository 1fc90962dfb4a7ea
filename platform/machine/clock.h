// The machine's clock and its one kernel lock.
//
// Every blocking primitive of the emulated machine (events, mutexes, critical
// sections, Sleep, alertable waits) waits through Clock::waitUntil with the
// kernel lock held. In virtual mode the clock jumps to the earliest deadline
// as soon as every registered thread is blocked and none of them can proceed,
// so a 300-second time-out costs no real time and timing is deterministic.
// When every thread is blocked with no deadline at all the clock reports a
// deadlock (naming the waiting threads) instead of hanging.
// In real mode (the command-line front end) waits use the wall clock.
//
// Each waiting thread sleeps on its own wait block: a change wakes only the
// threads whose condition now holds, so setting an event or queueing a DPC
// does not stir every thread of the machine.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace machine {

using Millis = std::int64_t;  // milliseconds since the machine started

class Clock {
public:
    enum class Mode { Virtual, Real };

    explicit Clock(Mode mode);
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    ~Clock();

    Mode mode() const { return mode_; }
    std::mutex& kernelLock() { return lock_; }

    Millis now();  // takes the kernel lock
    Millis nowLocked(const std::unique_lock<std::mutex>& lk) const;
    // How often virtual time has moved forward: each move goes straight to the
    // next deadline, so a wait of any length costs one. Always 0 in real mode.
    std::uint64_t jumps();  // takes the kernel lock

    // Blocks until ready() is true (returns true) or the deadline passes
    // (returns false). `lk` must hold kernelLock(); ready() runs under it and
    // must have no side effects: the caller consumes what it waited for after
    // the call returns, still under the lock.
    bool waitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready,
                   std::optional<Millis> deadline);

    // Wakes the waiters whose condition now holds. Call under the lock after
    // changing anything a waiter may be waiting for.
    void notifyAll();

    // Runs `fn` once the clock reaches `at` (device latencies, timers). Call
    // under the lock; `fn` runs under the lock too, on whichever thread moves
    // or notices the time, and must not block. In virtual mode a pending timer
    // counts as a deadline: time moves to it when every thread waits.
    void scheduleLocked(Millis at, std::function<void()> fn);

    // Asynchronous procedure calls: queued to a thread, run by that thread
    // during an alertable wait.
    struct ThreadRecord;
    static ThreadRecord* currentThread();
    // The calling thread's id on its clock: never reused, 0 for a thread the machine does not know.
    static std::uint64_t currentThreadId();
    bool aliveLocked(std::uint64_t threadId) const;  // under the lock
    ThreadRecord* preRegister(std::string name);
    // Queues a call to a thread; dropped when that thread has ended.
    void queueApc(std::uint64_t threadId, std::function<void()> fn);  // under the lock
    bool hasApc(const ThreadRecord* t) const;
    std::deque<std::function<void()>> takeApcs(ThreadRecord* t);  // under the lock

    // Registers the calling thread for as long as the object lives.
    class ThreadScope {
    public:
        ThreadScope(Clock& clock, std::string name);
        // Adopts a record registered by the creating thread (preRegister), so
        // that the new thread counts as running from the moment it is created.
        ThreadScope(Clock& clock, ThreadRecord* preRegistered);
        ~ThreadScope();
        ThreadScope(const ThreadScope&) = delete;
        ThreadScope& operator=(const ThreadScope&) = delete;

    private:
        Clock& clock_;
        ThreadRecord* rec_;
    };

    struct ThreadRecord {
        std::uint64_t id = 0;
        std::string name;
        bool ended = false;  // its work is done; it only unregisters still
        Clock* clock = nullptr;
        bool blocked = false;
        std::optional<Millis> deadline;
        std::optional<Millis> wakeAt;  // real mode: when its sleep ends on its own
        std::condition_variable cv;    // its wait block
        // How often its wait block has woken it, whether or not it could then go on:
        // a thread that waits for one thing should wake once for it, not for every
        // change elsewhere in the machine. Counted by the thread itself; read by tests.
        std::atomic<std::uint64_t> wakes{0};
        const std::function<bool()>* ready = nullptr;
        std::deque<std::function<void()>> apcs;
    };

private:
    ThreadRecord* registerThread(std::string name);  // under the lock
    void unregisterThread(ThreadRecord* rec);        // under the lock
    bool advanceIfIdle();                            // under the lock; true when time moved
    bool fireDueTimers();                            // under the lock; true when one fired
    std::optional<Millis> nextTimer() const;         // under the lock
    bool everyThreadBlocked() const;                 // under the lock
    bool wakeReady();                                // under the lock; true when it woke someone
    [[noreturn]] void reportDeadlock();

    Mode mode_;
    std::mutex lock_;
    Millis virtualNow_ = 0;
    std::uint64_t jumps_ = 0;
    bool lastFireWoke_ = false;  // the last timers fired made a waiter ready
    std::int64_t realStartNs_ = 0;
    std::list<ThreadRecord> threads_;
    std::uint64_t nextThreadId_ = 1;
    std::multimap<Millis, std::function<void()>> timers_;
};

}  // namespace machine
