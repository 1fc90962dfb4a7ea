// The formatter's only window: a property sheet with the Media Format page and
// the Media Recovery page, of which exactly one is usable in each sheet mode; the
// other tab is disabled, drawn engraved, and carries a tooltip telling the user
// how to get there.
#pragma once
#include <memory>

#include "formatter/media_format_page.h"
#include "platform/ui/afxwin.h"

// A tab control whose tabs can be disabled: a disabled tab cannot be selected by
// click or keyboard and is drawn engraved. Tab i is enabled when the sheet mode is
// 2 and i is 0, or the mode is 1 and i is 1.
class CTabCtrlWithDisable : public CTabCtrl {
public:
    explicit CTabCtrlWithDisable(int mode) : mode_(mode) {}
    // Subclasses the sheet's tab control: owner drawing and tooltips.
    BOOL Attach(HWND tabControl);
    bool IsTabEnabled(int index) const;
    // Keyboard moves between enabled tabs; TRUE when the message was used.
    BOOL TranslatePropSheetMsg(MSG* pMsg);
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

private:
    // The enabled tab after (+1) or before (-1) `from`; -1 when there is none.
    int NextEnabled(int from, int step, bool wrap) const;
    BOOL MoveTo(int index);

    int mode_;
    bool moving_ = false;
};

class CFormatRecoverySheet : public CPropertySheet {
public:
    CFormatRecoverySheet(int mode, LPCTSTR caption, CWnd* parent = nullptr, UINT selectPage = 0);
    ~CFormatRecoverySheet() override;

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;

    int mode() const { return mode_; }
    CMediaFormatPage& formatPage() { return *formatPage_; }
    CTabCtrlWithDisable& tabs() { return tabs_; }

private:
    void AddTip(int tab, UINT stringId);

    int mode_;
    std::unique_ptr<CMediaFormatPage> formatPage_;
    std::unique_ptr<CPropertyPage> recoveryPage_;
    CTabCtrlWithDisable tabs_;
    CToolTipCtrl toolTip_;
};

// The About box (dialog 100).
class CAboutDlg : public CDialog {
public:
    CAboutDlg() : CDialog(100) {}
    BOOL OnInitDialog() override;
};
