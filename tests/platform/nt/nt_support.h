// Shared pieces of the kernel and port tests: a machine with its kernel,
// UTF-16 names, and emulated threads that the test can wait for on the clock.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "platform/nt/ntddk.h"

namespace nttest {

// A UNICODE_STRING over its own storage.
struct Name {
    explicit Name(const std::string& text) : wide(text.begin(), text.end()) {
        us.Buffer = wide.data();
        us.Length = static_cast<USHORT>(wide.size() * 2);
        us.MaximumLength = us.Length;
    }
    std::u16string wide;
    UNICODE_STRING us{};
    PUNICODE_STRING operator&() { return &us; }
};

inline LARGE_INTEGER relativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Runs `fn` on an emulated thread. wait() blocks on the machine's clock, so
// time moves while the thread waits for it.
class EmulatedThread {
public:
    EmulatedThread(machine::Machine& m, std::function<void()> fn) {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        machine::Clock::ThreadRecord* rec = m.clock().preRegister("test worker");
        thread_ = std::thread([this, &m, rec, fn = std::move(fn)] {
            machine::Clock::ThreadScope scope(m.clock(), rec);
            fn();
            KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
        });
    }
    ~EmulatedThread() { wait(); }
    void wait() {
        if (!thread_.joinable()) return;
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
        thread_.join();
    }

private:
    KEVENT done_{};
    std::thread thread_;
};

}  // namespace nttest
