// The person in front of the machine. Message boxes and confirmations go
// here: scripted answers in tests, the terminal in the front end.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

class User {
public:
    virtual ~User() = default;
    // Returns the button pressed (IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7, ...).
    virtual int messageBox(const std::string& text, const std::string& caption, std::uint32_t type) = 0;
};

// Answers from a queue and records what was shown; with the queue empty it
// presses the default answer.
class ScriptedUser : public User {
public:
    struct Shown {
        std::string text, caption;
        std::uint32_t type;
    };
    explicit ScriptedUser(int defaultAnswer = 1) : defaultAnswer_(defaultAnswer) {}
    void answer(int button) {
        std::lock_guard g(m_);
        answers_.push_back(button);
    }
    int messageBox(const std::string& text, const std::string& caption, std::uint32_t type) override {
        std::lock_guard g(m_);
        shown_.push_back({text, caption, type});
        if (answers_.empty()) return defaultAnswer_;
        int a = answers_.front();
        answers_.pop_front();
        return a;
    }
    std::vector<Shown> shown() const {
        std::lock_guard g(m_);
        return shown_;
    }

private:
    mutable std::mutex m_;
    int defaultAnswer_;
    std::deque<int> answers_;
    std::vector<Shown> shown_;
};

}  // namespace machine
