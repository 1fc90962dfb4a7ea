// A user interface's side of the phase handshake: polls the progress channel on
// its own thread, acknowledges every phase change, keeps what it saw, and runs
// `action` once when the worker first reports `phase` (before it goes on).
#pragma once
#include <functional>
#include <utility>
#include <vector>

#include "devlib/HvMp3.h"
#include "platform/win32/windows.h"

namespace testsupport {

class PhaseWatcher {
public:
    struct Sample {
        unsigned long phase;
        double total;
    };

    explicit PhaseWatcher(unsigned long phase = 0, std::function<void()> action = nullptr)
        : phase_(phase),
          action_(std::move(action)),
          event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          thread_(CreateThread(nullptr, 0, run, this, 0, nullptr)) {}
    ~PhaseWatcher() { stop(); }
    PhaseWatcher(const PhaseWatcher&) = delete;
    PhaseWatcher& operator=(const PhaseWatcher&) = delete;

    void* event() const { return event_; }
    // Ends the polling; what was seen stays readable.
    void stop() {
        if (!thread_) return;
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        for (HANDLE h : {event_, stop_, thread_}) CloseHandle(h);
        thread_ = nullptr;
    }
    // The distinct phases in the order seen (the polling ends first).
    std::vector<unsigned long> phases() {
        stop();
        std::vector<unsigned long> out;
        for (const Sample& s : samples_)
            if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
        return out;
    }
    // Every poll, in order (the polling ends first).
    const std::vector<Sample>& samples() {
        stop();
        return samples_;
    }

private:
    static constexpr DWORD kPollMs = 10;

    static DWORD run(LPVOID p) {
        auto* self = static_cast<PhaseWatcher*>(p);
        while (WaitForSingleObject(self->stop_, kPollMs) == WAIT_TIMEOUT) self->poll();
        self->poll();
        return 0;
    }
    void poll() {
        Sample s{};
        HvMp3GetProgress(&s.total, &s.phase);
        samples_.push_back(s);
        if (s.phase == phase_ && action_) std::exchange(action_, nullptr)();
        SetEvent(event_);
    }

    unsigned long phase_;
    std::function<void()> action_;
    std::vector<Sample> samples_;
    HANDLE event_, stop_, thread_;
};

}  // namespace testsupport
