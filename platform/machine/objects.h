// Kernel objects of the emulated machine. Every member is guarded by the
// clock's kernel lock; waiters block through Clock::waitUntil.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine/clock.h"

namespace machine {

class Device;

struct KObject {
    virtual ~KObject() = default;
    // Waitable objects: is the object signalled for this waiter, and what
    // waiting on it consumes once it is (auto-reset, mutex ownership).
    virtual bool waitable() const { return false; }
    virtual bool signalled(const Clock::ThreadRecord*) const { return false; }
    // Takes what the wait consumed; true when it took a mutex its owner abandoned.
    virtual bool consume(Clock::ThreadRecord*) { return false; }
};

struct EventObject : KObject {
    bool manualReset = true;
    bool state = false;
    bool waitable() const override { return true; }
    bool signalled(const Clock::ThreadRecord*) const override { return state; }
    bool consume(Clock::ThreadRecord*) override {
        if (!manualReset) state = false;
        return false;
    }
};

struct MutexObject : KObject {
    std::string name;
    std::uint64_t owner = 0;  // thread id; 0 when free
    std::uint32_t recursion = 0;
    bool waitable() const override { return true; }
    // Free, ours, or held by a thread that has ended (abandoned).
    bool signalled(const Clock::ThreadRecord* t) const override {
        return owner == 0 || (t && owner == t->id) || (t && !t->clock->aliveLocked(owner));
    }
    bool consume(Clock::ThreadRecord* t) override {
        const bool abandoned = owner != 0 && owner != t->id;
        if (abandoned) recursion = 0;
        owner = t->id;
        ++recursion;
        return abandoned;
    }
};

struct ThreadObject : KObject {
    bool finished = false;
    std::uint32_t exitCode = 0;
    bool waitable() const override { return true; }
    bool signalled(const Clock::ThreadRecord*) const override { return finished; }
};

// An open handle on a device link. Holds the transfer that has not completed
// yet, so that CancelIo can end it.
struct FileObject : KObject {
    std::shared_ptr<Device> device;
    std::uint64_t openId = 0;  // OpenInfo::handleId the device saw
    std::string path;
    std::uint32_t access = 0;
    std::uint32_t flags = 0;
    bool starting = false;  // a transfer is being handed to the device
    struct Pending {
        bool active = false;
        std::uint64_t token = 0;   // tells a delayed completion from a later transfer's
        std::uint64_t thread = 0;  // the thread that started it
        std::function<void(std::uint32_t error, std::uint32_t bytes)> complete;
    } pending;
};

struct RegistryKeyObject : KObject {
    std::string path;  // full path, root key name first
};

}  // namespace machine
