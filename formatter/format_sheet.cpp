/*
 * Runs the formatter's two-page property sheet, where the sheet mode decides which single tab, if
 * any, is usable. CTabCtrlWithDisable subclasses the sheet's own tab control after the base
 * OnInitDialog has created it. It refuses clicks on disabled tabs when TCN_SELCHANGING comes back
 * to it, draws every tab itself, and takes over Ctrl+Tab, Ctrl+PgUp/PgDn and the arrow keys
 * through the sheet's PreTranslateMessage. The sheet turns OK into Start, which reaches the active
 * page's OnApply only when that page is the usable one. It also passes WM_APP on to the Media
 * Format page and opens the About box from the system menu.
 */
#include "formatter/format_sheet.h"

#include <cstdio>

#include "formatter/recovery_hook.h"
#include "formatter/resources.h"

using namespace fmtres;

namespace {

constexpr int kTabCount = 2;
// Tab indexes follow the order in which the constructor adds the pages: Media Format first, Media
// Recovery second.
constexpr int kMediaFormatTab = 0;
constexpr int kMediaRecoveryTab = 1;
constexpr int kTipMaxWidth = 300;
// Tooltip timings in milliseconds, handed to SetDelayTime in OnInitDialog: how long a tip stays
// up, and the delay before it first appears and before it reappears.
constexpr DWORD kTipStaysMs = 0x7FFF;
constexpr DWORD kTipDelayMs = 200;
// Where an owner-drawn tab's text goes: the item rectangle moved right and down.
constexpr LONG kTextShiftX = 1, kTextShiftY = 4;
// Posted to the sheet to open the About box once the system menu command is done.
constexpr UINT kShowAboutMessage = WM_APP + 1;

// Copies a string resource into a std::string, so callers can pass c_str() straight to window
// calls.
std::string loadString(UINT id) {
    CString s;
    s.LoadString(id);
    return s.str();
}

}  // namespace

// ---- tab control ---------------------------------------------------------------------

BOOL CTabCtrlWithDisable::Attach(HWND tabControl) {
    // Subclassing routes the control's messages, including the reflected notifications, through
    // this class; TCS_OWNERDRAWFIXED is what makes DrawItem run for every tab.
    if (!SubclassWindow(tabControl)) return FALSE;
    ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_TOOLTIPS);
    // If tab 0 starts disabled, the selection moves to the first enabled tab after it; when no tab
    // is enabled, it stays where it is.
    if (!IsTabEnabled(0)) {
        const int next = NextEnabled(0, 1, false);
        if (next >= 0) SetCurSel(next);
    }
    Invalidate();
    return TRUE;
}

// A tab is usable only in its own mode; a mode that is neither normal nor recovery leaves both
// tabs disabled.
bool CTabCtrlWithDisable::IsTabEnabled(int index) const {
    return (mode_ == kSheetModeNormal && index == kMediaFormatTab) ||
           (mode_ == kSheetModeRecovery && index == kMediaRecoveryTab);
}

// Steps out from `from` by `step`. Without wrap it stops at either end: from 0 with step -1 gives
// i = -1 and returns -1 at once. With wrap the index is taken modulo the count: with two tabs, i =
// -1 becomes ((-1 % 2) + 2) % 2 = 1. `from` itself is never returned.
int CTabCtrlWithDisable::NextEnabled(int from, int step, bool wrap) const {
    const int count = GetItemCount();
    for (int k = 1; k < count || (count > 0 && k == count && wrap); ++k) {
        int i = from + step * k;
        if (wrap)
            i = ((i % count) + count) % count;
        else if (i < 0 || i >= count)
            return -1;
        if (i != from && IsTabEnabled(i)) return i;
    }
    return -1;
}

// Does what a click would: it asks the parent with TCN_SELCHANGING, and only when the parent does
// not refuse does it set the selection and send TCN_SELCHANGE. SetCurSel alone sends neither
// notification, so without this the sheet would keep showing the old page. An index of -1 (no
// enabled tab) or the current tab does nothing.
BOOL CTabCtrlWithDisable::MoveTo(int index) {
    if (index < 0 || index == GetCurSel()) return FALSE;
    CWnd* parent = GetParent();
    NMHDR nm{m_hWnd, UINT_PTR(GetDlgCtrlID()), TCN_SELCHANGING};
    moving_ = true;  // a keyboard move picked an enabled tab itself
    const LRESULT refused =
        parent ? parent->SendMessage(WM_NOTIFY, WPARAM(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&nm)) : 0;
    moving_ = false;
    // A refusal still counts as handled, so the keystroke is not passed on.
    if (refused != 0) return TRUE;
    SetCurSel(index);
    nm.code = TCN_SELCHANGE;
    if (parent) parent->SendMessage(WM_NOTIFY, WPARAM(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&nm));
    Invalidate();
    return TRUE;
}

// The Ctrl combinations are taken whichever window has focus and always wrap. The arrow keys are
// taken only when the tab control itself has focus, and they stop at either end. Both return TRUE
// even when no enabled tab was found, so the keystroke is consumed either way.
BOOL CTabCtrlWithDisable::TranslatePropSheetMsg(MSG* pMsg) {
    if (pMsg->message != WM_KEYDOWN) return FALSE;
    // A negative GetKeyState means the key was down when this message was generated.
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const int current = GetCurSel();
    const int key = int(pMsg->wParam);
    if (ctrl && (key == VK_TAB || key == VK_NEXT || key == VK_PRIOR)) {
        const bool back = key == VK_PRIOR || (key == VK_TAB && shift);
        MoveTo(NextEnabled(current, back ? -1 : 1, true));
        return TRUE;  // the sheet's own Ctrl+Tab would land on a disabled tab
    }
    if (pMsg->hwnd == m_hWnd && (key == VK_LEFT || key == VK_RIGHT)) {
        MoveTo(NextEnabled(current, key == VK_LEFT ? -1 : 1, false));
        return TRUE;
    }
    return FALSE;
}

BOOL CTabCtrlWithDisable::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    // moving_ is set while MoveTo sends its own TCN_SELCHANGING, so a keyboard move is not judged
    // by where the mouse happens to be.
    if (message == WM_NOTIFY && !moving_) {
        const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
        if (nm && nm->hwndFrom == m_hWnd && nm->code == TCN_SELCHANGING) {
            // A click: refused when it lands on a disabled tab.
            TCHITTESTINFO hit{};
            GetCursorPos(&hit.pt);
            ScreenToClient(&hit.pt);
            // A cursor that is over no tab (-1) lets the change through; setting *pResult to 1
            // answers TCN_SELCHANGING with a refusal.
            const int item = HitTest(&hit);
            if (item >= 0 && !IsTabEnabled(item)) {
                *pResult = 1;
                return TRUE;
            }
        }
    }
    return CTabCtrl::OnChildNotify(message, wParam, lParam, pResult);
}

// The text goes into the item rectangle shifted by kTextShiftX and kTextShiftY, centred on one
// line over whatever background the control already drew.
void CTabCtrlWithDisable::DrawItem(LPDRAWITEMSTRUCT dis) {
    CDC* dc = CDC::FromHandle(dis->hDC);
    CString text;
    GetItemText(int(dis->itemID), text);
    RECT rect = dis->rcItem;
    rect.left += kTextShiftX;
    rect.right += kTextShiftX;
    rect.top += kTextShiftY;
    rect.bottom += kTextShiftY;
    dc->SetBkMode(TRANSPARENT);
    const UINT format = DT_CENTER | DT_SINGLELINE;
    if (IsTabEnabled(int(dis->itemID))) {
        dc->SetTextColor(GetSysColor(COLOR_BTNTEXT));
        dc->DrawText(text, &rect, format);
        return;
    }
    // Engraved: a highlight, then the grey text one pixel up and to the left.
    dc->SetTextColor(GetSysColor(COLOR_3DHILIGHT));
    dc->DrawText(text, &rect, format);
    rect.left -= 1;
    rect.right -= 1;
    rect.top -= 1;
    rect.bottom -= 1;
    dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    dc->DrawText(text, &rect, format);
}

// ---- sheet ---------------------------------------------------------------------------

CFormatRecoverySheet::CFormatRecoverySheet(int mode, LPCTSTR caption, CWnd* parent, UINT selectPage)
    : CPropertySheet(caption, parent, selectPage), mode_(mode), tabs_(mode) {
    // Removes the Apply and Help buttons; PSH_USEHICON makes the sheet take its icon from hIcon.
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    m_psh.dwFlags &= ~PSH_HASHELP;
    m_psh.dwFlags |= PSH_USEHICON;
    m_psh.hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(kAppIcon) : nullptr;
    // Pages are added in tab order, so page index and tab index agree; the sheet owns both through
    // unique_ptr.
    formatPage_ = std::make_unique<CMediaFormatPage>(mode, this);
    recoveryPage_ = CreateMediaRecoveryPage(mode, this);
    AddPage(formatPage_.get());
    AddPage(recoveryPage_.get());
}

CFormatRecoverySheet::~CFormatRecoverySheet() = default;

// The tip covers the tab's rectangle as it is at this moment, which depends on which tab is
// selected; the string id also serves as the tool id.
void CFormatRecoverySheet::AddTip(int tab, UINT stringId) {
    RECT rect{};
    tabs_.GetItemRect(tab, &rect);
    toolTip_.AddTool(&tabs_, stringId, &rect, stringId);
}

BOOL CFormatRecoverySheet::OnInitDialog() {
    // About is added to the system menu only when its string loads non-empty.
    if (CMenu* menu = GetSystemMenu(FALSE)) {
        const std::string about = loadString(kStrAbout);
        if (!about.empty()) {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, kIdmAbout, about.c_str());
        }
    }
    HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(kAppIcon) : nullptr;
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    // The base call creates the tab control and the pages, so everything below that touches tabs_
    // must come after it.
    CPropertySheet::OnInitDialog();

    tabs_.Attach(GetTabControl()->m_hWnd);
    tabs_.SetItemText(kMediaFormatTab, loadString(kStrMediaFormatTab).c_str());
    tabs_.SetItemText(kMediaRecoveryTab, loadString(kStrMediaRecoveryTab).c_str());
    toolTip_.Create(this);
    toolTip_.SetMaxTipWidth(kTipMaxWidth);
    if (CWnd* start = GetDlgItem(IDOK)) start->SetWindowText(loadString(kStrStart).c_str());
    if (CWnd* close = GetDlgItem(IDCANCEL)) close->SetWindowText(loadString(kStrClose).c_str());

    // Each mode selects its usable tab and puts a tip on the other tab. The default case is for a
    // mode that enables no tab: it tips both, switching the selection before each AddTip. That way
    // each rectangle is measured with the other tab selected, as in the first two cases. It then
    // ends on the Media Format page.
    switch (mode_) {
        case kSheetModeNormal:
            tabs_.SetCurSel(kMediaFormatTab);
            SetActivePage(kMediaFormatTab);
            AddTip(kMediaRecoveryTab, kStrRecoveryTip);
            break;
        case kSheetModeRecovery:
            tabs_.SetCurSel(kMediaRecoveryTab);
            SetActivePage(kMediaRecoveryTab);
            AddTip(kMediaFormatTab, kStrQuickFormatTip);
            break;
        default:
            tabs_.SetCurSel(kMediaFormatTab);
            AddTip(kMediaRecoveryTab, kStrRecoveryTip);
            tabs_.SetCurSel(kMediaRecoveryTab);
            AddTip(kMediaFormatTab, kStrQuickFormatTip);
            tabs_.SetCurSel(kMediaFormatTab);
            SetActivePage(kMediaFormatTab);
            break;
    }
    toolTip_.SetDelayTime(TTDT_AUTOPOP, int(kTipStaysMs));
    toolTip_.SetDelayTime(TTDT_INITIAL, int(kTipDelayMs));
    toolTip_.SetDelayTime(TTDT_RESHOW, int(kTipDelayMs));
    toolTip_.Activate(TRUE);
    // In kSheetModeNothing, Start is disabled as well.
    if (mode_ == kSheetModeNothing)
        if (CWnd* start = GetDlgItem(IDOK)) start->EnableWindow(FALSE);
    return TRUE;
}

// Start is handled here and never reaches the base class, so it cannot close the sheet; on a page
// that is not usable it does nothing.
BOOL CFormatRecoverySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    if (id == IDOK && HIWORD(wParam) == BN_CLICKED) {
        // Start: the usable page starts its work; the sheet stays open.
        const int active = GetActiveIndex();
        if ((mode_ == kSheetModeNormal && active == kMediaFormatTab) ||
            (mode_ == kSheetModeRecovery && active == kMediaRecoveryTab))
            GetActivePage()->OnApply();
        return TRUE;
    }
    return CPropertySheet::OnCommand(wParam, lParam);
}

LRESULT CFormatRecoverySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Context menus over the sheet are suppressed.
    if (message == WM_CONTEXTMENU) return 0;
    if (message == WM_APP) {
        // The hand-over from a second formatter goes to the Media Format page.
        if (formatPage_ && formatPage_->GetSafeHwnd()) return formatPage_->SendMessage(WM_APP, wParam, lParam);
        return 0;
    }
    // Reached through PostMessage from OnSysCommand, so the modal loop starts only after the
    // system menu command has returned.
    if (message == kShowAboutMessage) {
        CAboutDlg about;
        about.DoModal();
        return 0;
    }
    return CPropertySheet::WindowProc(message, wParam, lParam);
}

BOOL CFormatRecoverySheet::PreTranslateMessage(MSG* pMsg) {
    // Every message goes to the tooltip first, so the tooltip sees mouse moves before the tab keys
    // may consume a message.
    toolTip_.RelayEvent(pMsg);
    if (tabs_.GetSafeHwnd() && tabs_.TranslatePropSheetMsg(pMsg)) return TRUE;
    return CPropertySheet::PreTranslateMessage(pMsg);
}

void CFormatRecoverySheet::OnSysCommand(UINT nID, LPARAM lParam) {
    // The low four bits of a WM_SYSCOMMAND id are used by the system, so they are masked off
    // before comparing.
    if ((nID & 0xFFF0) == kIdmAbout) {
        PostMessage(kShowAboutMessage);
        return;
    }
    CPropertySheet::OnSysCommand(nID, lParam);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(loadString(kStrCaption).c_str());
    // snprintf truncates the text to 63 characters; the result reads as the version string, then "
    // 1.major.minor.build".
    char version[64];
    std::snprintf(version, sizeof version, "%s 1.%d.%d.%d", loadString(kStrVersion).c_str(), kVersionMajor,
                  kVersionMinor, kVersionBuild);
    SetDlgItemText(kIdcAboutVersion, version);
    return TRUE;
}
