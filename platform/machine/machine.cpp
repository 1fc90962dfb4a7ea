/*
 * Keeps the emulated PC's bookkeeping: a process-wide list of live machines whose newest member is
 * the current one, the OS version table and name parsing, and per-machine stores that each take
 * their own mutex (device links, debug lines, user, shell changes, adopted threads). The handle
 * and named-object tables take no lock here, so callers must already hold the clock's kernel lock.
 * Teardown runs in a fixed order: drop the main thread's clock registration, join adopted threads
 * until none remain, then unpublish the machine.
 */
#include "platform/machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace machine {

namespace {
// Machines alive, oldest first; the newest is the current one.
std::mutex gMachinesLock;
std::vector<Machine*> gMachines;
// Always set to gMachines.back() under gMachinesLock, and atomic so that current() and
// currentOrNull() read it without taking that lock.
std::atomic<Machine*> gCurrent{nullptr};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

OsVersion versionOf(Os os) {
    switch (os) {
        case Os::Win95: return {4, 0, 950, 1};
        case Os::Win98: return {4, 10, 1998, 1};
        case Os::WinMe: return {4, 90, 3000, 1};
        case Os::Win2000: return {5, 0, 2195, 2};
        case Os::WinXP: return {5, 1, 2600, 2};
    }
    // Reached only for a value outside the enum; it falls back to XP, the same personality a
    // Machine gets by default.
    return {5, 1, 2600, 2};
}

const char* osName(Os os) {
    switch (os) {
        case Os::Win95: return "95";
        case Os::Win98: return "98";
        case Os::WinMe: return "me";
        case Os::Win2000: return "2000";
        case Os::WinXP: return "xp";
    }
    return "xp";
}

// Case-insensitive through upper(), so the lower-case names osName returns parse back; on an
// unknown name *os is left untouched.
bool parseOs(const std::string& text, Os* os) {
    const std::string t = upper(text);
    if (t == "95")
        *os = Os::Win95;
    else if (t == "98")
        *os = Os::Win98;
    else if (t == "ME")
        *os = Os::WinMe;
    else if (t == "2000")
        *os = Os::Win2000;
    else if (t == "XP")
        *os = Os::WinXP;
    else
        return false;
    return true;
}

Machine::Machine(Clock::Mode mode, Os os) : clock_(mode), os_(os), user_(std::make_shared<ScriptedUser>()) {
    // The creating thread registers with the clock as "main" before the machine is published, so
    // the clock already counts it when other code finds this machine through current().
    mainThread_.emplace(clock_, "main");
    std::lock_guard g(gMachinesLock);
    gMachines.push_back(this);
    gCurrent.store(this);
}

Machine::~Machine() {
    // The creating thread stops counting as a runner, so that threads still
    // waiting on the clock can time out and finish.
    mainThread_.reset();
    // Threads may start threads while they finish: join until none is left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard g(threadsLock_);
            // Swapping the list out under threadsLock_ and joining outside it lets a finishing
            // thread call adoptThread without waiting for the thread that is joining it.
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    std::lock_guard g(gMachinesLock);
    std::erase(gMachines, this);
    // The newest survivor becomes current whatever the order of destruction: create A then B,
    // destroy B, and A is current again.
    gCurrent.store(gMachines.empty() ? nullptr : gMachines.back());
}

Machine& Machine::current() {
    Machine* m = gCurrent.load();
    if (!m) {
        std::fprintf(stderr, "no emulated machine: create a machine::Machine first\n");
        std::abort();
    }
    return *m;
}

Machine* Machine::currentOrNull() { return gCurrent.load(); }

void Machine::addLink(const std::string& name, std::shared_ptr<Device> device) {
    std::lock_guard g(nsLock_);
    // Upper-casing makes "\\.\abc" and "\\.\ABC" one link; adding an existing name replaces its
    // device.
    links_[upper(name)] = std::move(device);
}

void Machine::removeLink(const std::string& name) {
    std::lock_guard g(nsLock_);
    links_.erase(upper(name));
}

std::shared_ptr<Device> Machine::findLink(const std::string& name) {
    std::lock_guard g(nsLock_);
    auto it = links_.find(upper(name));
    return it == links_.end() ? nullptr : it->second;
}

std::vector<std::string> Machine::links() {
    std::lock_guard g(nsLock_);
    std::vector<std::string> out;
    // Names come back upper-cased and in map order, not in the order they were added.
    for (auto& [k, v] : links_) out.push_back(k);
    return out;
}

std::vector<std::string> Machine::openAttempts() {
    std::lock_guard g(nsLock_);
    return openAttempts_;
}

void Machine::noteOpenAttempt(const std::string& name) {
    std::lock_guard g(nsLock_);
    openAttempts_.push_back(name);
}

void Machine::setDriveC(std::string hostFolder) {
    std::lock_guard g(nsLock_);
    driveC_ = std::move(hostFolder);
}

std::string Machine::driveC() {
    std::lock_guard g(nsLock_);
    return driveC_;
}

void* Machine::addHandle(std::shared_ptr<KObject> object) {
    // Handles start at 0x100 and step by 4 (0x100, 0x104, 0x108), and closing one never lowers the
    // counter, so a value is not handed out twice by one machine.
    std::uintptr_t h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = std::move(object);
    return reinterpret_cast<void*>(h);
}

std::shared_ptr<KObject> Machine::object(void* handle) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

// False for an unknown or already closed handle.
bool Machine::closeHandle(void* handle) { return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0; }

std::size_t Machine::openHandleCount() {
    std::unique_lock lk(clock_.kernelLock());
    return handles_.size();
}

std::shared_ptr<KObject> Machine::namedObject(const std::string& name) {
    auto it = named_.find(name);
    if (it == named_.end()) return nullptr;
    auto obj = it->second.lock();
    // The name holds the object only weakly: once every handle is gone the entry expires, and the
    // next lookup erases it and returns null.
    if (!obj) named_.erase(it);
    return obj;
}

void Machine::setNamedObject(const std::string& name, std::shared_ptr<KObject> object) { named_[name] = object; }

void Machine::debugOutput(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard g(debugLock_);
        debugLines_.push_back(text);
        sink = traceSink_;
    }
    // The sink is copied under debugLock_ and called after it is released, so a sink that writes
    // debug output again does not try to lock the non-recursive mutex twice.
    if (sink) sink(text);
}

std::vector<std::string> Machine::debugLines() {
    std::lock_guard g(debugLock_);
    return debugLines_;
}

void Machine::clearDebugLines() {
    std::lock_guard g(debugLock_);
    debugLines_.clear();
}

void Machine::setTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard g(debugLock_);
    traceSink_ = std::move(sink);
}

void Machine::adoptThread(std::thread thread) {
    std::lock_guard g(threadsLock_);
    threads_.push_back(std::move(thread));
}

User& Machine::user() {
    std::lock_guard g(userLock_);
    return *user_;
}

void Machine::setUser(std::shared_ptr<User> user) {
    std::lock_guard g(userLock_);
    user_ = std::move(user);
}

void Machine::recordShellChange(ShellChange change) {
    std::lock_guard g(shellLock_);
    shellChanges_.push_back(std::move(change));
}

std::vector<Machine::ShellChange> Machine::shellChanges() {
    std::lock_guard g(shellLock_);
    return shellChanges_;
}

bool Machine::takeAllocation() {
    // A negative count, as by default (-1), skips the loop and means unlimited. With
    // failAllocationsAfter(2) two calls succeed (2 to 1, 1 to 0) and the third returns false. A
    // failed compare_exchange_weak reloads left, so the loop retries with the current count.
    int left = allocationsLeft_.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (allocationsLeft_.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

}  // namespace machine
