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
    virtual void consume(Clock::ThreadRecord*) {}
};

struct EventObject : KObject {
    bool manualReset = true;
    bool state = false;
    bool waitable() const override { return true; }
    bool signalled(const Clock::ThreadRecord*) const override { return state; }
    void consume(Clock::ThreadRecord*) override {
        if (!manualReset) state = false;
    }
};

struct MutexObject : KObject {
    std::string name;
    Clock::ThreadRecord* owner = nullptr;
    std::uint32_t recursion = 0;
    bool waitable() const override { return true; }
    bool signalled(const Clock::ThreadRecord* t) const override { return owner == nullptr || owner == t; }
    void consume(Clock::ThreadRecord* t) override {
        owner = t;
        ++recursion;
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
    std::string path;
    std::uint32_t access = 0;
    std::uint32_t flags = 0;
    struct Pending {
        bool active = false;
        std::uint64_t token = 0;  // tells a delayed completion from a later transfer's
        Clock::ThreadRecord* thread = nullptr;
        std::function<void(std::uint32_t error, std::uint32_t bytes)> complete;
    } pending;
};

struct RegistryKeyObject : KObject {
    std::string path;  // full path, root key name first
};

}  // namespace machine
