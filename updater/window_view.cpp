/*
 * Forwards each view call to the wrapped framework dialog, looking controls up by id each time.
 * When no control has that id, setters do nothing, text returns the string as constructed, and
 * checked returns false.
 */
#include "updater/window_view.h"

namespace updater {

void WindowView::setText(int id, const std::string& text) {
    if (CWnd* w = dialog_.GetDlgItem(id)) w->SetWindowText(text.c_str());
}

std::string WindowView::text(int id) {
    CString s;
    if (CWnd* w = dialog_.GetDlgItem(id)) w->GetWindowText(s);
    return s.str();
}

void WindowView::enable(int id, bool on) {
    if (CWnd* w = dialog_.GetDlgItem(id)) w->EnableWindow(on ? TRUE : FALSE);
}

void WindowView::show(int id, bool on) {
    if (CWnd* w = dialog_.GetDlgItem(id)) w->ShowWindow(on ? SW_SHOW : SW_HIDE);
}

void WindowView::setPos(int id, int pos) {
    // The control is treated as a progress bar and pos is passed unchanged, so the caller must
    // keep it within 0 to 100.
    if (CWnd* w = dialog_.GetDlgItem(id)) static_cast<CProgressCtrl*>(w)->SetPos(pos);
}

bool WindowView::checked(int id) {
    CWnd* w = dialog_.GetDlgItem(id);
    return w && static_cast<CButton*>(w)->GetCheck() == BST_CHECKED;
}

void WindowView::setChecked(int id, bool on) {
    if (CWnd* w = dialog_.GetDlgItem(id)) static_cast<CButton*>(w)->SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
}

void WindowView::setCaption(const std::string& text) { dialog_.SetWindowText(text.c_str()); }

int WindowView::messageBox(const std::string& text, const std::string& caption, std::uint32_t type, bool owned) {
    // With owned false the box gets no owner window, so it is not tied to this dialog.
    return MessageBoxA(owned ? dialog_.GetSafeHwnd() : nullptr, text.c_str(), caption.c_str(), type);
}

void WindowView::bringToFront() { dialog_.SetForegroundWindow(); }

void WindowView::setWaitCursor(bool on) {
    // The cursor goes through the application object; without one, nothing changes.
    if (CWinApp* app = AfxGetApp()) on ? app->BeginWaitCursor() : app->EndWaitCursor();
}

void WindowView::endDialog(int result) { dialog_.EndDialog(result); }

}  // namespace updater
