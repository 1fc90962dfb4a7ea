#include "platform/machine/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace machine {

namespace {
// The calling thread's records, newest last: a thread may belong to several
// machines (a test that makes a second one), and they may end in any order.
thread_local std::vector<Clock::ThreadRecord*> tRecords;
thread_local Clock::ThreadRecord* tCurrent = nullptr;

void pushRecord(Clock::ThreadRecord* rec) {
    tRecords.push_back(rec);
    tCurrent = rec;
}

void popRecord(Clock::ThreadRecord* rec) {
    std::erase(tRecords, rec);
    tCurrent = tRecords.empty() ? nullptr : tRecords.back();
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

Clock::Clock(Mode mode) : mode_(mode), realStartNs_(steadyNs()) {}

Clock::~Clock() = default;

Millis Clock::now() {
    std::unique_lock lk(lock_);
    return nowLocked(lk);
}

Millis Clock::nowLocked(const std::unique_lock<std::mutex>&) const {
    if (mode_ == Mode::Virtual) return virtualNow_;
    return (steadyNs() - realStartNs_) / 1000000;
}

std::uint64_t Clock::jumps() {
    std::unique_lock lk(lock_);
    return jumps_;
}

Clock::ThreadRecord* Clock::currentThread() { return tCurrent; }

Clock::ThreadRecord* Clock::registerThread(std::string name) {
    threads_.emplace_back();
    ThreadRecord* rec = &threads_.back();
    rec->id = nextThreadId_++;
    rec->name = std::move(name);
    rec->clock = this;
    return rec;
}

void Clock::unregisterThread(ThreadRecord* rec) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (&*it == rec) {
            threads_.erase(it);
            break;
        }
    }
    // One fewer runner: the others may all be waiting now, or may own what it held.
    notifyAll();
    advanceIfIdle();
}

Clock::ThreadScope::ThreadScope(Clock& clock, std::string name) : clock_(clock) {
    std::unique_lock lk(clock_.lock_);
    for (ThreadRecord* mine : tRecords) {
        if (mine->clock != &clock_) continue;
        // A second record would count as a runner that never waits: time would stop.
        std::fprintf(stderr, "machine clock: thread '%s' is registered twice\n", mine->name.c_str());
        std::abort();
    }
    rec_ = clock_.registerThread(std::move(name));
    pushRecord(rec_);
}

Clock::ThreadRecord* Clock::preRegister(std::string name) {
    std::unique_lock lk(lock_);
    return registerThread(std::move(name));
}

Clock::ThreadScope::ThreadScope(Clock& clock, ThreadRecord* preRegistered) : clock_(clock), rec_(preRegistered) {
    pushRecord(rec_);
}

Clock::ThreadScope::~ThreadScope() {
    std::unique_lock lk(clock_.lock_);
    popRecord(rec_);
    clock_.unregisterThread(rec_);
}

std::uint64_t Clock::currentThreadId() { return tCurrent ? tCurrent->id : 0; }

bool Clock::aliveLocked(std::uint64_t threadId) const {
    for (const auto& t : threads_)
        if (t.id == threadId) return !t.ended;
    return false;
}

void Clock::queueApc(std::uint64_t threadId, std::function<void()> fn) {
    for (auto& t : threads_) {
        if (t.id == threadId && !t.ended) {
            t.apcs.push_back(std::move(fn));
            notifyAll();
            return;
        }
    }
}

bool Clock::hasApc(const ThreadRecord* t) const { return t && !t->apcs.empty(); }

std::deque<std::function<void()>> Clock::takeApcs(ThreadRecord* t) {
    std::deque<std::function<void()>> out;
    if (t) out.swap(t->apcs);
    return out;
}

bool Clock::waitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready,
                      std::optional<Millis> deadline) {
    ThreadRecord* rec = tCurrent;
    if (!rec || rec->clock != this) {
        // The clock cannot tell whether such a thread is running: time would move under it.
        std::fprintf(stderr,
                     "machine clock: a thread the machine does not know waits on it; start threads with "
                     "CreateThread or register them with a Clock::ThreadScope\n");
        std::abort();
    }
    bool result = false;
    for (;;) {
        fireDueTimers();
        if (ready()) {
            result = true;
            break;
        }
        if (deadline && nowLocked(lk) >= *deadline) break;
        rec->blocked = true;
        rec->deadline = deadline;
        rec->ready = &ready;
        if (mode_ == Mode::Virtual) {
            // When time moved (to our deadline or to a timer), look again before sleeping.
            if (!advanceIfIdle()) {
                rec->cv.wait(lk);
                rec->wakes.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            // Wake for our own deadline or the next timer, whichever comes first.
            std::optional<Millis> wakeAt = nextTimer();
            if (deadline && (!wakeAt || *deadline < *wakeAt)) wakeAt = deadline;
            rec->wakeAt = wakeAt;
            if (wakeAt) {
                auto wake =
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(realStartNs_ + *wakeAt * 1000000));
                rec->cv.wait_until(lk, wake);
            } else {
                rec->cv.wait(lk);
            }
            rec->wakes.fetch_add(1, std::memory_order_relaxed);
        }
        rec->blocked = false;
        rec->deadline.reset();
        rec->wakeAt.reset();
        rec->ready = nullptr;
    }
    return result;
}

void Clock::notifyAll() { wakeReady(); }

bool Clock::wakeReady() {
    bool woke = false;
    for (auto& t : threads_) {
        if (t.blocked && t.ready && (*t.ready)()) {
            t.cv.notify_one();
            woke = true;
        }
    }
    return woke;
}

bool Clock::everyThreadBlocked() const {
    for (const auto& t : threads_)
        if (!t.blocked) return false;
    return !threads_.empty();
}

void Clock::scheduleLocked(Millis at, std::function<void()> fn) {
    timers_.emplace(at, std::move(fn));
    if (mode_ == Mode::Virtual) {
        // Time moves to the timer once every thread waits, so nobody needs
        // waking; only a caller from outside the machine can find them all
        // waiting already, with nobody left to move time.
        const bool outside = !tCurrent || tCurrent->clock != this;
        if (outside && everyThreadBlocked()) advanceIfIdle();
        return;
    }
    // One sleeper whose sleep would outlast the timer wakes to fire it in time;
    // the others sleep on.
    for (auto& t : threads_) {
        if (t.blocked && (!t.wakeAt || *t.wakeAt > at)) {
            t.wakeAt = at;
            t.cv.notify_one();
            return;
        }
    }
}

std::optional<Millis> Clock::nextTimer() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first;
}

bool Clock::fireDueTimers() {
    const Millis now = mode_ == Mode::Virtual ? virtualNow_ : (steadyNs() - realStartNs_) / 1000000;
    bool fired = false;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto fn = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        fn();
        fired = true;
    }
    if (fired) lastFireWoke_ = wakeReady();
    return fired;
}

bool Clock::advanceIfIdle() {
    if (mode_ != Mode::Virtual) return false;
    std::optional<Millis> earliest = nextTimer();
    for (auto& t : threads_) {
        if (!t.blocked) return false;  // someone is still running
        if (t.ready && (*t.ready)()) {
            t.cv.notify_one();  // someone can go on: make sure it wakes
            return false;
        }
        if (t.deadline && (!earliest || *t.deadline < *earliest)) earliest = t.deadline;
    }
    if (threads_.empty()) return false;
    if (!earliest) reportDeadlock();
    bool moved = false;
    if (*earliest > virtualNow_) {
        virtualNow_ = *earliest;
        ++jumps_;
        moved = true;
    }
    lastFireWoke_ = false;
    const bool fired = fireDueTimers();
    // Wake the threads whose time has come; those a timer made ready woke as it fired.
    bool woke = fired && lastFireWoke_;
    for (auto& t : threads_) {
        if (t.blocked && t.deadline && *t.deadline <= virtualNow_) {
            t.cv.notify_one();
            woke = true;
        }
    }
    // A waiting caller looks again itself; from any other caller (a thread
    // leaving, an outside thread setting a timer) one waiter must take over,
    // or time would stop with nobody to move it.
    const bool callerWaits = tCurrent && tCurrent->clock == this && tCurrent->blocked;
    if (!woke && !callerWaits) threads_.front().cv.notify_one();
    // Nothing changed: the thread whose deadline has come only needs the lock to wake.
    return moved || fired;
}

void Clock::reportDeadlock() {
    std::fprintf(stderr, "machine clock: deadlock at %lld ms: every thread waits with no time-out:\n",
                 static_cast<long long>(virtualNow_));
    for (auto& t : threads_) std::fprintf(stderr, "  - %s\n", t.name.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace machine
