// A dialog without a window: control state in maps, message boxes to the
// machine's user, so that tests read what the dialog shows and answer it.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "updater/view.h"

namespace updatertest {

// Each setter stores control state under m_ in a map keyed by control id, and the extra
// non-override getters let a test read that state back. A read of an id that was never set returns
// the type's default (empty string, false or 0) because operator[] inserts it.
class FakeView : public updater::DialogView {
public:
    // Holds one record per messageBox call, in call order, including the owned flag, which is not
    // passed on to the user.
    struct Box {
        std::string text, caption;
        std::uint32_t type;
        bool owned;
    };
    void setText(int id, const std::string& text) override {
        std::lock_guard g(m_);
        texts_[id] = text;
        // Every text given to control 1027 is also appended in order, repeats included, so a test
        // sees the whole sequence and not just the latest.
        if (id == 1027) messages_.push_back(text);
    }
    std::string text(int id) override {
        std::lock_guard g(m_);
        return texts_[id];
    }
    void enable(int id, bool on) override {
        std::lock_guard g(m_);
        enabled_[id] = on;
    }
    void show(int id, bool on) override {
        std::lock_guard g(m_);
        shown_[id] = on;
    }
    void setPos(int id, int pos) override {
        std::lock_guard g(m_);
        pos_[id] = pos;
        // pos_ keeps only the latest position, while bars_ keeps every position in order, so a
        // test can check how a progress bar moved.
        bars_[id].push_back(pos);
    }
    bool checked(int id) override {
        std::lock_guard g(m_);
        return checked_[id];
    }
    void setChecked(int id, bool on) override {
        std::lock_guard g(m_);
        checked_[id] = on;
    }
    void setCaption(const std::string& text) override {
        std::lock_guard g(m_);
        caption_ = text;
    }
    // The box is recorded under the lock, and the lock is released before the machine's user is
    // asked, so the view's other methods are not held up while an answer is pending.
    int messageBox(const std::string& text, const std::string& caption, std::uint32_t type, bool owned) override {
        {
            std::lock_guard g(m_);
            boxes_.push_back({text, caption, type, owned});
        }
        return machine::Machine::current().user().messageBox(text, caption, type);
    }
    void bringToFront() override {}
    void endDialog(int result) override {
        std::lock_guard g(m_);
        ended_ = true;
        result_ = result;
    }

    // Forgets everything, as a newly opened dialog.
    void reset() {
        std::lock_guard g(m_);
        // After the maps are cleared, every id reads as its default again.
        texts_.clear(), enabled_.clear(), shown_.clear(), checked_.clear(), pos_.clear(), bars_.clear();
        boxes_.clear(), messages_.clear(), caption_.clear();
        ended_ = false;
    }
    bool isEnabled(int id) {
        std::lock_guard g(m_);
        return enabled_[id];
    }
    bool isShown(int id) {
        std::lock_guard g(m_);
        return shown_[id];
    }
    int pos(int id) {
        std::lock_guard g(m_);
        return pos_[id];
    }
    // This returns a copy of the position history, which is empty for an id that setPos never
    // touched.
    std::vector<int> bar(int id) {
        std::lock_guard g(m_);
        return bars_[id];
    }
    std::vector<Box> boxes() {
        std::lock_guard g(m_);
        return boxes_;
    }
    std::vector<std::string> boxTexts() {
        std::lock_guard g(m_);
        std::vector<std::string> out;
        for (const Box& b : boxes_) out.push_back(b.text);
        return out;
    }
    std::vector<std::string> messages() {
        std::lock_guard g(m_);
        return messages_;
    }
    std::string caption() {
        std::lock_guard g(m_);
        return caption_;
    }
    bool ended() {
        std::lock_guard g(m_);
        return ended_;
    }

private:
    // Every method that touches a field takes this lock, so the dialog can write from one thread
    // while the test reads from another.
    std::mutex m_;
    std::map<int, std::string> texts_;
    std::map<int, bool> enabled_, shown_, checked_;
    std::map<int, int> pos_;
    std::map<int, std::vector<int>> bars_;
    std::vector<Box> boxes_;
    std::vector<std::string> messages_;
    std::string caption_;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace updatertest
