// What the updater's dialogs need from the window they run in: controls by
// id, message boxes, the wait cursor and the end of the dialog. The dialog
// framework implements it for a real dialog; tests implement it over a map.
// Every call may come from any of the dialog's threads.
#pragma once
#include <cstdint>
#include <string>

namespace updater {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr std::uint32_t kMbOk = 0x0;
constexpr std::uint32_t kMbYesNo = 0x4;
constexpr std::uint32_t kMbIconWarning = 0x30;

class DialogView {
public:
    virtual ~DialogView() = default;
    virtual void setText(int id, const std::string& text) = 0;
    virtual std::string text(int id) = 0;
    virtual void enable(int id, bool on) = 0;
    virtual void show(int id, bool on) = 0;
    virtual void setPos(int id, int pos) = 0;  // progress bars: range 0 to 100
    virtual bool checked(int id) = 0;
    virtual void setChecked(int id, bool on) = 0;
    virtual void setCaption(const std::string& text) = 0;
    // A message box owned by this dialog (owned = false: no owner); returns the button.
    virtual int messageBox(const std::string& text, const std::string& caption, std::uint32_t type,
                           bool owned = true) = 0;
    virtual void bringToFront() {}
    virtual void setWaitCursor(bool /*on*/) {}
    // Ends the modal run with `result`.
    virtual void endDialog(int result) = 0;
};

}  // namespace updater
