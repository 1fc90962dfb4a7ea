// The dialog view over a window of the dialog framework: controls by id, message
// boxes owned by the dialog, the wait cursor and the end of the modal run.
#pragma once
#include "platform/ui/afxwin.h"
#include "updater/view.h"

namespace updater {

class WindowView : public DialogView {
public:
    explicit WindowView(CDialog& dialog) : dialog_(dialog) {}
    void setText(int id, const std::string& text) override;
    std::string text(int id) override;
    void enable(int id, bool on) override;
    void show(int id, bool on) override;
    void setPos(int id, int pos) override;
    bool checked(int id) override;
    void setChecked(int id, bool on) override;
    void setCaption(const std::string& text) override;
    int messageBox(const std::string& text, const std::string& caption, std::uint32_t type, bool owned) override;
    void bringToFront() override;
    void setWaitCursor(bool on) override;
    void endDialog(int result) override;

private:
    CDialog& dialog_;
};

}  // namespace updater
