// The framework classes over the desktop and the Win32 window manager.
#include "platform/ui/afxwin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/machine/process.h"
#include "platform/ui/desktop_impl.h"

using machine::Clock;
using ui::ControlKind;
using ui::Desktop;
using ui::Lock;
using ui::Role;
using ui::Window;

namespace {

Desktop::Impl& desk() { return Desktop::current().impl(); }

const ui::Resources* gFallback = nullptr;

// Returns a lowercase copy for case-insensitive comparisons in the combo box searches. Each char
// is cast to unsigned char first because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs `fn` on the window of `wnd` under the lock; false when it has none.
template <class Fn>
bool withWindow(const CWnd* wnd, Fn fn) {
    // Returns false without locking for a null wrapper or one with no handle. The lookup and `fn`
    // run under one desktop lock, so `fn` reads and changes the Window consistently. Callers
    // capture their result by reference and keep a default for the false case.
    if (!wnd || !wnd->m_hWnd) return false;
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(wnd->m_hWnd);
    // An HWND the desktop does not know gives null here, and `fn` is not run.
    if (!w) return false;
    fn(d, *w);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Resources

const ui::Resources* ui::currentResources() {
    // The current process's own resources take priority, cast from its untyped field. With no
    // process, or a process without resources, the fallback is returned, and it stays null until
    // setFallbackResources is called.
    machine::Process* p = machine::currentProcess();
    if (p && p->resources) return static_cast<const Resources*>(p->resources);
    return gFallback;
}

void ui::setFallbackResources(const Resources* resources) { gFallback = resources; }

// ---------------------------------------------------------------------------
// CString

// ---------------------------------------------------------------------------
// CDC

CDC* CDC::FromHandle(HDC hDC) {
    static CDC nowhere(nullptr);  // draws nothing: a handle the desktop did not give out
    auto& d = desk();
    Lock lk = d.lock();
    // The desktop owns the CDC behind each handle it gave out. Callers get a borrowed pointer and
    // must not delete it.
    auto it = d.dcs.find(hDC);
    return it == d.dcs.end() ? &nowhere : it->second.dc.get();
}

// The colour is only stored here. DrawText records it with each text it stores.
COLORREF CDC::SetTextColor(COLORREF color) {
    const COLORREF old = color_;
    color_ = color;
    return old;
}

// Stores the mode and returns the previous one, in the same way as SetTextColor.
int CDC::SetBkMode(int mode) {
    const int old = bkMode_;
    bkMode_ = mode;
    return old;
}

// Nothing is rasterised. The text, the current colour and the rect go into the `drawn` list of the
// tab item that this DC was issued for, which is found through the DC entry's tab handle and item
// index. A negative count means the text is NUL-terminated. It returns 0 for null arguments or an
// unknown DC; otherwise it returns kBaseY as the drawn height.
int CDC::DrawText(const char* text, int count, LPRECT rect, UINT) {
    if (!text || !rect) return 0;
    std::string s = count < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(count));
    auto& d = desk();
    Lock lk = d.lock();
    auto it = d.dcs.find(hdc_);
    if (it == d.dcs.end()) return 0;
    Window* tab = d.get(it->second.tab);
    // An item index at or past the tab count records nothing and returns 0.
    if (!tab || it->second.item >= static_cast<int>(tab->tabs.size())) return 0;
    tab->tabs[static_cast<std::size_t>(it->second.item)].drawn.push_back(ui::DrawnText{s, color_, *rect});
    return ui::kBaseY;
}

// The rect assumes 6 pixels per character and kBaseY of height. For example, x=10, y=20 and
// count=5 give {10, 20, 40, 20+kBaseY}. A negative count gives zero width, although DrawText still
// stores the whole string.
BOOL CDC::TextOut(int x, int y, const char* text, int count) {
    RECT r{x, y, x + 6 * (count < 0 ? 0 : count), y + ui::kBaseY};
    return DrawText(text, count, &r, 0) != 0;
}

// Draws nothing; only text is recorded for tab items.
void CDC::FillSolidRect(LPCRECT, COLORREF) {}

// ---------------------------------------------------------------------------
// CWnd

std::unique_ptr<CWnd> ui::uiMakeWrapper(ControlKind kind, Role role) {
    // Picks the C++ class from the role first and then the kind. A tooltip gets CToolTipCtrl and
    // any other non-control role gets a plain CWnd. For controls, Button, CheckBox and GroupBox
    // all share CButton.
    std::unique_ptr<CWnd> w;
    if (role == Role::ToolTip) {
        w = std::make_unique<CToolTipCtrl>();
    } else if (role != Role::Control) {
        w = std::make_unique<CWnd>();
    } else {
        switch (kind) {
            case ControlKind::Label: w = std::make_unique<CStatic>(); break;
            case ControlKind::Edit: w = std::make_unique<CEdit>(); break;
            case ControlKind::ComboBox: w = std::make_unique<CComboBox>(); break;
            case ControlKind::Button:
            case ControlKind::CheckBox:
            case ControlKind::GroupBox: w = std::make_unique<CButton>(); break;
            case ControlKind::Progress: w = std::make_unique<CProgressCtrl>(); break;
            case ControlKind::Tab: w = std::make_unique<CTabCtrl>(); break;
        }
    }
    // The flag tells the destructor that this object was made here, so it leaves the window's
    // object link alone.
    w->isWrapper_ = true;
    return w;
}

CWnd::~CWnd() {
    // The destructor returns early for wrappers, for objects with no window, and when no machine
    // is current, so desk() is never reached then. The link is cleared only if it still names this
    // object, so a window bound to another object keeps it.
    if (isWrapper_ || !m_hWnd || !machine::Machine::currentOrNull()) return;
    // The object goes before its window: the window carries on without it.
    auto& d = desk();
    Lock lk = d.lock();
    if (Window* w = d.get(m_hWnd); w && w->object == this) w->object = nullptr;
}

// objectOf supplies the C++ object for a known window; unknown handles give null.
CWnd* CWnd::FromHandle(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    return w ? d.objectOf(*w) : nullptr;
}

// The text is copied under the lock and the CString is built after the lock is released. With no
// window the result is empty.
void CWnd::GetWindowText(CString& text) const {
    std::string s;
    withWindow(this, [&](Desktop::Impl&, Window& w) { s = w.text; });
    text = CString(s);
}

// Focus is kept per top-level window, not for the whole desktop. The previous focus of this
// window's top level is returned, or null when there was none or the window is gone.
CWnd* CWnd::SetFocus() {
    HWND old = nullptr;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (Window* top = d.topLevel(&w)) {
            old = top->focus;
            top->focus = w.hwnd;
            d.changed();
        }
    });
    // FromHandle takes the desktop lock itself, so it runs only after withWindow has released it.
    return old ? FromHandle(old) : nullptr;
}

// Reads the focus of the active top-level window. The braces release the lock before FromHandle
// locks again.
CWnd* CWnd::GetFocus() {
    HWND f = nullptr;
    {
        auto& d = desk();
        Lock lk = d.lock();
        if (Window* top = d.get(d.active())) f = top->focus;
    }
    return f ? FromHandle(f) : nullptr;
}

// Visibility and enabled state live in separate flags, so WS_VISIBLE and WS_DISABLED are built
// from them here. A visible, disabled window with style 0 reports WS_VISIBLE|WS_DISABLED.
DWORD CWnd::GetStyle() const {
    DWORD style = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        style = w.style | (w.visible ? WS_VISIBLE : 0) | (w.enabled ? 0 : WS_DISABLED);
    });
    return style;
}

// The bits are stored and the flags kept in step. The add checks come after the remove checks, so
// a bit in both ends up set: remove=add=WS_VISIBLE leaves the window visible. Returns FALSE when
// there is no window.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    return withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.style = (w.style & ~remove) | add;
        if (remove & WS_VISIBLE) w.visible = false;
        if (add & WS_VISIBLE) w.visible = true;
        if (remove & WS_DISABLED) w.enabled = true;
        if (add & WS_DISABLED) w.enabled = false;
        d.markPaint(w);
        d.changed();
    });
}

// The position comes from the window's desktop origin, and the size is converted from dialog units
// to pixels. The result is all zeros when there is no window.
void CWnd::GetWindowRect(LPRECT rect) const {
    *rect = RECT{0, 0, 0, 0};
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        const POINT o = d.origin(w);
        *rect = RECT{o.x, o.y, o.x + ui::duToPxX(w.cx), o.y + ui::duToPxY(w.cy)};
    });
}

// The same size as GetWindowRect placed at 0,0; no frame is subtracted.
void CWnd::GetClientRect(LPRECT rect) const {
    *rect = RECT{0, 0, 0, 0};
    withWindow(this, [&](Desktop::Impl&, Window& w) { *rect = RECT{0, 0, ui::duToPxX(w.cx), ui::duToPxY(w.cy)}; });
}

// Schedules a repaint; the erase flag is ignored.
void CWnd::Invalidate(BOOL) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) { d.markPaint(w); });
}

void CWnd::CenterWindow(CWnd*) {}

// Icons are kept as ints in two slots. The handle's numeric value is stored, which is the resource
// number when it came from LoadIcon. The previous slot value comes back as an HICON, or 0 when the
// slot was empty or there is no window.
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    int old = 0;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        int& slot = bBigIcon ? w.bigIcon : w.smallIcon;
        old = slot;
        slot = static_cast<int>(reinterpret_cast<std::uintptr_t>(hIcon));
        d.changed();
    });
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(old));
}

// withWindow is not used because m_hWnd is not yet set. A window that already has an object is
// refused with FALSE.
BOOL CWnd::SubclassWindow(HWND hWnd) {
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(hWnd);
    if (!w || w->object) return FALSE;
    w->object = this;
    m_hWnd = hWnd;
    d.markPaint(*w);
    return TRUE;
}

// The link is cleared only if it names this object. m_hWnd is always cleared and the old handle
// returned, even when the window no longer exists.
HWND CWnd::UnsubclassWindow() {
    HWND h = m_hWnd;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (w.object == this) w.object = nullptr;
    });
    m_hWnd = nullptr;
    return h;
}

// The held lock is handed to the desktop's default handling. Returns 0 when the object has no
// window.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd) return 0;
    auto& d = desk();
    Lock lk = d.lock();
    return d.defaultProc(lk, m_hWnd, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// CMenu and controls

void CEdit::LimitText(int nChars) {
    // A negative limit is stored as 0.
    withWindow(this, [&](Desktop::Impl&, Window& w) { w.limit = nChars < 0 ? 0 : nChars; });
}
// Only the ES_READONLY bit changes; the other style bits stay.
void CEdit::SetReadOnly(BOOL bReadOnly) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.style = bReadOnly ? (w.style | ES_READONLY) : (w.style & ~ES_READONLY);
        d.changed();
    });
}

// Returns 0 when there is no window.
int CButton::GetCheck() const {
    int c = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) { c = w.check; });
    return c;
}
void CButton::SetCheck(int nCheck) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.check = nCheck;
        d.changed();
    });
}

// Index -1 makes InsertString append.
int CComboBox::AddString(LPCTSTR text) { return InsertString(-1, text); }
// An index past the end fails with CB_ERR, and a negative index appends. A selection at or after
// the insert point shifts so it keeps naming the same item: with items a,b,c selected at 1, an
// insert at 0 moves the selection to 2. A selection of -1 is left alone.
int CComboBox::InsertString(int index, LPCTSTR text) {
    int at = CB_ERR;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (index > static_cast<int>(w.items.size())) return;
        at = index < 0 ? static_cast<int>(w.items.size()) : index;
        w.items.insert(w.items.begin() + at, text ? text : "");
        if (w.selection >= at) ++w.selection;
        d.changed();
    });
    return at;
}
// Returns the remaining count, or CB_ERR for an out-of-range index. Deleting the selected item
// clears both the selection and the shown text. A later selection moves down by one.
int CComboBox::DeleteString(UINT index) {
    int left = CB_ERR;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (index >= w.items.size()) return;
        w.items.erase(w.items.begin() + index);
        if (w.selection == static_cast<int>(index)) {
            w.selection = -1;
            w.text.clear();
        } else if (w.selection > static_cast<int>(index)) {
            --w.selection;
        }
        left = static_cast<int>(w.items.size());
        d.changed();
    });
    return left;
}
// Empties the list, the selection and the edit text together, so they stay consistent.
void CComboBox::ResetContent() {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.items.clear();
        w.selection = -1;
        w.text.clear();
        d.changed();
    });
}
// Returns CB_ERR, not 0, when there is no window.
int CComboBox::GetCount() const {
    int n = CB_ERR;
    withWindow(this, [&](Desktop::Impl&, Window& w) { n = static_cast<int>(w.items.size()); });
    return n;
}
int CComboBox::GetCurSel() const {
    int s = CB_ERR;
    withWindow(this, [&](Desktop::Impl&, Window& w) { s = w.selection; });
    return s;
}
// A valid index copies that item into the shown text. Any other index, -1 included, clears the
// selection and the text and returns CB_ERR.
int CComboBox::SetCurSel(int index) {
    int r = CB_ERR;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (index >= 0 && index < static_cast<int>(w.items.size())) {
            w.selection = index;
            w.text = w.items[static_cast<std::size_t>(index)];
            r = index;
        } else {
            w.selection = -1;
            w.text.clear();
        }
        d.changed();
    });
    return r;
}
// Returns the text length, or CB_ERR for a bad index; `text` is left unchanged then.
int CComboBox::GetLBText(int index, CString& text) const {
    int r = CB_ERR;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (index < 0 || index >= static_cast<int>(w.items.size())) return;
        text = CString(w.items[static_cast<std::size_t>(index)]);
        r = text.GetLength();
    });
    return r;
}
// A case-insensitive match on the whole string. The search starts just after `startAfter` and
// wraps around, and a negative `startAfter` starts at 0. With 4 items and startAfter=2, the items
// are checked in the order 3, 0, 1, 2. An empty list skips the loop and returns CB_ERR.
int CComboBox::FindStringExact(int startAfter, LPCTSTR text) const {
    int r = CB_ERR;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        const int n = static_cast<int>(w.items.size());
        for (int k = 1; k <= n; ++k) {
            const int i = ((startAfter < 0 ? -1 : startAfter) + k) % n;
            if (lower(w.items[static_cast<std::size_t>(i)]) == lower(text ? text : "")) {
                r = i;
                return;
            }
        }
    });
    return r;
}
// Same wrapping order as FindStringExact, but it matches a case-insensitive prefix, so empty text
// matches the first item checked. SetCurSel runs after the lock is released because it takes the
// lock itself.
int CComboBox::SelectString(int startAfter, LPCTSTR text) {
    int found = CB_ERR;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        const int n = static_cast<int>(w.items.size());
        const std::string prefix = lower(text ? text : "");
        for (int k = 1; k <= n; ++k) {
            const int i = ((startAfter < 0 ? -1 : startAfter) + k) % n;
            if (lower(w.items[static_cast<std::size_t>(i)]).rfind(prefix, 0) == 0) {
                found = i;
                return;
            }
        }
    });
    if (found != CB_ERR) SetCurSel(found);
    return found;
}

void CProgressCtrl::SetRange(short lower, short upper) { SetRange32(lower, upper); }
// The position is clamped into the new range whichever bound is larger. For example, lower=100,
// upper=0 and pos=150 leave pos at 100.
void CProgressCtrl::SetRange32(int lower, int upper) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.lower = lower;
        w.upper = upper;
        w.pos = std::clamp(w.pos, std::min(lower, upper), std::max(lower, upper));
        d.changed();
    });
}
void CProgressCtrl::GetRange(int& lower, int& upper) const {
    lower = upper = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        lower = w.lower;
        upper = w.upper;
    });
}
// Clamped like SetRange32; returns the position before the change.
int CProgressCtrl::SetPos(int pos) {
    int old = 0;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        old = w.pos;
        w.pos = std::clamp(pos, std::min(w.lower, w.upper), std::max(w.lower, w.upper));
        d.changed();
    });
    return old;
}
int CProgressCtrl::GetPos() const {
    int p = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) { p = w.pos; });
    return p;
}
// Reads and writes in two separate lock sections; SetPos clamps the sum.
int CProgressCtrl::OffsetPos(int delta) { return SetPos(GetPos() + delta); }
int CProgressCtrl::SetStep(int step) {
    int old = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        old = w.step;
        w.step = step;
    });
    return old;
}
// An overshoot past `upper` carries over from `lower`. With range 0..100, step 30 and pos 90, the
// sum 120 becomes 20. Returns the old position.
int CProgressCtrl::StepIt() {
    int old = 0;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        old = w.pos;
        w.pos += w.step;
        if (w.pos > w.upper) w.pos = w.lower + (w.pos - w.upper);  // the bar starts over
        d.changed();
    });
    return old;
}

// The index is clamped into 0..count, so any index inserts. The first tab becomes the selection. A
// later insert at or before the selected tab shifts the selection so it follows that tab. Returns
// the position, or -1 with no window.
LONG CTabCtrl::InsertItem(int index, LPCTSTR text) {
    LONG at = -1;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        at = std::clamp(index, 0, static_cast<int>(w.tabs.size()));
        w.tabs.insert(w.tabs.begin() + at, Window::Tab{text ? text : "", {}});
        if (w.selection < 0)
            w.selection = 0;
        else if (w.selection >= at && w.tabs.size() > 1)
            ++w.selection;
        d.markPaint(w);
        d.changed();
    });
    return at;
}
BOOL CTabCtrl::DeleteAllItems() {
    return withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.tabs.clear();
        w.selection = -1;
        d.changed();
    });
}
int CTabCtrl::GetItemCount() const {
    int n = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) { n = static_cast<int>(w.tabs.size()); });
    return n;
}
int CTabCtrl::GetCurSel() const {
    int s = -1;
    withWindow(this, [&](Desktop::Impl&, Window& w) { s = w.selection; });
    return s;
}
// An out-of-range index changes nothing and returns -1. No TCN notifications are sent here;
// moveTab sends them itself around this call.
int CTabCtrl::SetCurSel(int index) {
    int old = -1;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (index < 0 || index >= static_cast<int>(w.tabs.size())) return;
        old = w.selection;
        w.selection = index;
        d.markPaint(w);
        d.changed();
    });
    return old;
}
BOOL CTabCtrl::GetItemText(int index, CString& text) const {
    BOOL ok = FALSE;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (index < 0 || index >= static_cast<int>(w.tabs.size())) return;
        text = CString(w.tabs[static_cast<std::size_t>(index)].text);
        ok = TRUE;
    });
    return ok;
}
BOOL CTabCtrl::SetItemText(int index, LPCTSTR text) {
    BOOL ok = FALSE;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (index < 0 || index >= static_cast<int>(w.tabs.size())) return;
        w.tabs[static_cast<std::size_t>(index)].text = text ? text : "";
        d.markPaint(w);
        d.changed();
        ok = TRUE;
    });
    return ok;
}
// Each tab rect is tested half-open, and a later tab wins if rects overlap. `flags` is set even
// when there is no window.
int CTabCtrl::HitTest(TCHITTESTINFO* info) const {
    int hit = -1;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        for (std::size_t i = 0; i < w.tabs.size(); ++i) {
            const RECT r = ui::tabRect(w, static_cast<int>(i));
            if (info->pt.x >= r.left && info->pt.x < r.right && info->pt.y >= r.top && info->pt.y < r.bottom)
                hit = static_cast<int>(i);
        }
    });
    info->flags = hit < 0 ? TCHT_NOWHERE : TCHT_ONITEM;
    return hit;
}

BOOL CTabCtrl::GetItemRect(int index, LPRECT rect) const {
    BOOL ok = FALSE;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (index < 0 || index >= static_cast<int>(w.tabs.size())) return;
        *rect = ui::tabRect(w, index);
        ok = TRUE;
    });
    return ok;
}

// The tooltip is a window owned by the parent's desktop entry. It records the parent as the window
// it serves and is active from the start. Fails when the parent has no known window.
BOOL CToolTipCtrl::Create(CWnd* pParentWnd, DWORD) {
    if (!pParentWnd || !pParentWnd->m_hWnd) return FALSE;
    auto& d = desk();
    Lock lk = d.lock();
    Window* parent = d.get(pParentWnd->m_hWnd);
    if (!parent) return FALSE;
    Window& t = d.create(Role::ToolTip, parent->hwnd, nullptr);
    t.object = this;
    t.tooltipOf = parent->hwnd;
    t.tipsActive = true;
    m_hWnd = t.hwnd;
    d.changed();
    return TRUE;
}
// With no rect given, the tool covers the target's client rect. That rect is read before
// withWindow because GetClientRect locks on its own. Adding the same window and id twice keeps
// both entries.
BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCTSTR text, LPCRECT rect, UINT_PTR nIDTool) {
    RECT r{0, 0, 0, 0};
    if (rect)
        r = *rect;
    else if (pWnd)
        pWnd->GetClientRect(&r);
    const HWND target = pWnd ? pWnd->m_hWnd : nullptr;
    return withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.tools.push_back(Window::Tool{nIDTool, target, r, text ? text : ""});
        d.changed();
    });
}
// The text comes from a string resource and is then added like literal text.
BOOL CToolTipCtrl::AddTool(CWnd* pWnd, UINT nIDText, LPCRECT rect, UINT_PTR nIDTool) {
    CString s;
    s.LoadString(nIDText);
    return AddTool(pWnd, s, rect, nIDTool);
}
// Removes every entry that matches both the window and the id.
void CToolTipCtrl::DelTool(CWnd* pWnd, UINT_PTR nIDTool) {
    const HWND target = pWnd ? pWnd->m_hWnd : nullptr;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        std::erase_if(w.tools, [&](const Window::Tool& t) { return t.hwnd == target && t.id == nIDTool; });
        d.changed();
    });
}
// Updates every entry that matches both the window and the id. With no match nothing changes, but
// the desktop is still signalled.
void CToolTipCtrl::UpdateTipText(LPCTSTR text, CWnd* pWnd, UINT_PTR nIDTool) {
    const HWND target = pWnd ? pWnd->m_hWnd : nullptr;
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        for (auto& t : w.tools)
            if (t.hwnd == target && t.id == nIDTool) t.text = text ? text : "";
        d.changed();
    });
}
// Index 4 and above is ignored; lower codes index `delays` directly.
void CToolTipCtrl::SetDelayTime(DWORD duration, int time) {
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (duration == TTDT_AUTOMATIC) {
            // The automatic setting derives the others from the initial delay.
            w.delays[TTDT_INITIAL] = time;
            // With an initial delay of 500, reshow becomes 100 and autopop becomes 5000.
            w.delays[TTDT_RESHOW] = time / 5;
            w.delays[TTDT_AUTOPOP] = time * 10;
        } else if (duration < 4) {
            w.delays[duration] = time;
        }
    });
}
int CToolTipCtrl::GetDelayTime(DWORD duration) const {
    int t = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        if (duration < 4) t = w.delays[duration];
    });
    return t;
}
// Returns the old width, or -1 with no window.
int CToolTipCtrl::SetMaxTipWidth(int width) {
    int old = -1;
    withWindow(this, [&](Desktop::Impl&, Window& w) {
        old = w.maxTipWidth;
        w.maxTipWidth = width;
    });
    return old;
}
void CToolTipCtrl::Activate(BOOL bActivate) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.tipsActive = bActivate != 0;
        d.changed();
    });
}
// Does nothing; the tips get no relayed mouse messages from here.
void CToolTipCtrl::RelayEvent(LPMSG) {}
int CToolTipCtrl::GetToolCount() const {
    int n = 0;
    withWindow(this, [&](Desktop::Impl&, Window& w) { n = static_cast<int>(w.tools.size()); });
    return n;
}

// ---------------------------------------------------------------------------
// Dialogs

BOOL CDialog::CreateFromTemplate(CWnd* parent, bool child) {
    // The template is looked up by m_lpszTemplateName, and without one the call fails with FALSE.
    // A child becomes a Page inside `parent`. Otherwise it becomes a Dialog with no parent, owned
    // by the parent's top-level window.
    const ui::Resources* res = ui::currentResources();
    const ui::DialogTemplate* tpl = res ? res->dialog(m_lpszTemplateName) : nullptr;
    if (!tpl) return FALSE;
    auto& d = desk();
    Lock lk = d.lock();
    Window* p = parent ? d.get(parent->m_hWnd) : nullptr;
    Window* ownerTop = child ? nullptr : d.topLevel(p);
    Window& w = d.create(child ? Role::Page : Role::Dialog, child && p ? p->hwnd : nullptr,
                         ownerTop ? ownerTop->hwnd : nullptr);
    w.text = tpl->caption ? tpl->caption : "";
    w.cx = tpl->cx;
    w.cy = tpl->cy;
    w.object = this;
    // The window starts hidden; runModal or switchTo shows it after WM_INITDIALOG.
    w.visible = false;
    w.hasSystemMenu = !child;
    w.id = static_cast<int>(m_lpszTemplateName);
    m_hWnd = w.hwnd;
    const HWND self = w.hwnd;
    for (const auto& item : tpl->items) {
        Window& c = d.create(Role::Control, self, nullptr);
        c.kind = item.kind;
        c.id = item.id;
        c.name = item.name ? item.name : "";
        // A combo box starts with empty text, since its list gets filled later.
        c.text = item.kind == ControlKind::ComboBox ? "" : (item.text ? item.text : "");
        c.style = item.style;
        c.x = item.x;
        c.y = item.y;
        c.cx = item.cx;
        c.cy = item.cy;
        c.enabled = !(item.style & WS_DISABLED);
        c.visible = !item.hidden;
        // Tab controls are marked for painting at creation so their items get drawn.
        if (item.kind == ControlKind::Tab) d.markPaint(c);
    }
    return TRUE;
}

namespace {

// Shows a dialog or sheet after its initialisation and runs its modal loop
// until it ends; returns its result and destroys it.
int runModal(HWND h, BOOL focusFirst) {
    // The steps are: show the window; if WM_INITDIALOG returned nonzero and nothing has focus,
    // focus the first control in tab order; activate; then pump input. The pump stops when the
    // window is gone or EndDialog has flagged it.
    auto& d = desk();
    Lock lk = d.lock();
    Window* w = d.get(h);
    if (!w) return -1;
    w->visible = true;
    if (focusFirst && !w->focus) {
        auto order = d.tabOrder(*w);
        if (!order.empty()) w->focus = order.front();
    }
    d.activate(*w);
    d.pump(
        lk,
        [&] {
            Window* x = d.get(h);
            return !x || x->modalEnded;
        },
        [&](Lock& l, MSG& m) { d.handleInput(l, m, h); });
    // The window is looked up again after the loop because windows can be destroyed while input is
    // handled. Without EndDialog the result is -1.
    w = d.get(h);
    const int result = w && w->modalEnded ? w->modalResult : -1;
    const HWND owner = w ? w->owner : nullptr;
    d.destroy(lk, h);
    // The owner is activated again once the dialog is gone.
    if (Window* o = d.get(owner)) d.activate(*o);
    return result;
}

}  // namespace

// WM_INITDIALOG is sent before the dialog is shown. Its return value decides whether runModal
// focuses the first control.
INT_PTR CDialog::DoModal() {
    if (!CreateFromTemplate(m_pParentWnd, false)) return -1;
    const HWND h = m_hWnd;
    const BOOL focus = static_cast<BOOL>(SendMessage(WM_INITDIALOG, 0, 0));
    return runModal(h, focus);
}

// Only flags the window. The generation bump and notifyAll wake the pump so it checks its stop
// condition; runModal then destroys the dialog.
void CDialog::EndDialog(int nResult) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.modalEnded = true;
        w.modalResult = nResult;
        ++d.generation;
        d.machine().clock().notifyAll();
    });
}

void CDialog::MapDialogRect(LPRECT rect) const {
    rect->left = ui::duToPxX(rect->left);
    rect->right = ui::duToPxX(rect->right);
    rect->top = ui::duToPxY(rect->top);
    rect->bottom = ui::duToPxY(rect->bottom);
}

// Focus moves within the top-level window, so a page moves focus across the whole sheet.
void CDialog::NextDlgCtrl() const {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (Window* top = d.topLevel(&w)) d.moveFocus(*top, 1);
    });
}
void CDialog::PrevDlgCtrl() const {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        if (Window* top = d.topLevel(&w)) d.moveFocus(*top, -1);
    });
}

// ---------------------------------------------------------------------------
// Property pages and sheets

BOOL CPropertySheet::SetActivePage(int index) {
    // Before the sheet exists, the index is only stored as the starting page. After that, the old
    // page's OnKillActive can refuse the switch, and the tab selection follows only a switch that
    // succeeded.
    if (index < 0 || index >= GetPageCount()) return FALSE;
    if (!m_hWnd) {
        initialPage_ = static_cast<UINT>(index);
        return TRUE;
    }
    if (!switchTo(index, true)) return FALSE;
    if (CTabCtrl* tab = GetTabControl()) tab->SetCurSel(index);
    return TRUE;
}

BOOL CPropertySheet::switchTo(int index, bool askOld) {
    // Re-selecting the active page returns TRUE at once and sends no OnKillActive or OnSetActive.
    if (index == active_) return TRUE;
    if (CPropertyPage* old = GetActivePage()) {
        if (askOld && !old->OnKillActive()) return FALSE;
        ::ShowWindow(old->m_hWnd, SW_HIDE);
    }
    CPropertyPage* page = pages_[static_cast<std::size_t>(index)];
    // Pages are created on first show and placed at 6,20 dialog units inside the tab area. Each
    // gets WM_INITDIALOG once. `askOld` is false when the caller has already asked the old page or
    // there is none to ask.
    if (!page->m_hWnd) {
        if (!page->CreateFromTemplate(this, true)) return FALSE;
        withWindow(page, [&](Desktop::Impl&, Window& w) {
            w.x = 6;
            w.y = 20;
        });
        page->SendMessage(WM_INITDIALOG, 0, 0);
    }
    // active_ is set before OnSetActive, so the page sees itself as the active one.
    active_ = index;
    page->OnSetActive();
    ::ShowWindow(page->m_hWnd, SW_SHOW);
    return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
    const ui::Resources* res = ui::currentResources();
    // The sheet fits the largest page template, at least 100x60. Each title comes from the page's
    // caption string when one loads, otherwise from its template caption.
    short pw = 100, ph = 60;
    std::vector<std::string> titles;
    for (CPropertyPage* p : pages_) {
        const ui::DialogTemplate* tpl = res ? res->dialog(p->m_lpszTemplateName) : nullptr;
        if (tpl) {
            pw = std::max(pw, tpl->cx);
            ph = std::max(ph, tpl->cy);
        }
        CString title;
        if (!p->captionId() || !title.LoadString(p->captionId())) title = tpl && tpl->caption ? tpl->caption : "";
        titles.push_back(title.str());
    }
    {
        auto& d = desk();
        Lock lk = d.lock();
        Window* parent = m_pParentWnd ? d.topLevel(d.get(m_pParentWnd->m_hWnd)) : nullptr;
        Window& s = d.create(Role::Sheet, nullptr, parent ? parent->hwnd : nullptr);
        s.text = caption_;
        s.object = this;
        s.visible = false;
        s.hasSystemMenu = true;
        // With the 100x60 minimum, the sheet is 112x106, the tab 104x80 at 4,4, and the buttons
        // 50x14 at y=88 with x=4, 58, 112, ... for those shown.
        s.cx = static_cast<short>(pw + 12);
        s.cy = static_cast<short>(ph + 46);
        m_hWnd = s.hwnd;
        const HWND self = s.hwnd;
        Window& t = d.create(Role::Control, self, nullptr);
        t.kind = ControlKind::Tab;
        t.id = AFX_IDC_TAB_CONTROL;
        t.x = 4;
        t.y = 4;
        t.cx = static_cast<short>(pw + 4);
        t.cy = static_cast<short>(ph + 20);
        for (const auto& title : titles) t.tabs.push_back(Window::Tab{title, {}});
        d.markPaint(t);
        struct Button {
            int id;
            const char* text;
            bool shown;
        };
        const Button buttons[] = {{IDOK, "OK", true},
                                  {IDCANCEL, "Cancel", true},
                                  {ID_APPLY_NOW, "Apply", !(m_psh.dwFlags & PSH_NOAPPLYNOW)},
                                  {IDHELP, "Help", (m_psh.dwFlags & PSH_HASHELP) != 0}};
        short x = static_cast<short>(4);
        for (const Button& b : buttons) {
            if (!b.shown) continue;
            Window& c = d.create(Role::Control, self, nullptr);
            c.kind = ControlKind::Button;
            c.id = b.id;
            c.text = b.text;
            c.style = b.id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
            c.enabled = b.id != ID_APPLY_NOW;  // Apply waits for a page's change
            c.x = x;
            c.y = static_cast<short>(ph + 28);
            c.cx = 50;
            c.cy = 14;
            x = static_cast<short>(x + 54);
        }
        if (m_psh.hIcon) s.bigIcon = s.smallIcon = static_cast<int>(reinterpret_cast<std::uintptr_t>(m_psh.hIcon));
    }
    // active_ is reset so switchTo does not treat the start page as already active. A stored page
    // past the end starts at 0. The lock block above has ended because switchTo locks again.
    active_ = -1;
    const int start = initialPage_ < pages_.size() ? static_cast<int>(initialPage_) : 0;
    if (!pages_.empty() && switchTo(start, false)) GetTabControl()->SetCurSel(start);
    const BOOL focus = static_cast<BOOL>(SendMessage(WM_INITDIALOG, 0, 0));
    const int result = runModal(m_hWnd, focus);
    active_ = -1;
    return result;
}

// Returning TRUE lets runModal focus the first control.
BOOL CPropertySheet::OnInitDialog() { return TRUE; }

// Works like CDialog::EndDialog: it only flags the sheet and wakes the pump.
void CPropertySheet::EndDialog(int nEndID) {
    withWindow(this, [&](Desktop::Impl& d, Window& w) {
        w.modalEnded = true;
        w.modalResult = nEndID;
        ++d.generation;
        d.machine().clock().notifyAll();
    });
}

// The title is kept for a later DoModal and is also applied to a live window.
void CPropertySheet::SetTitle(LPCTSTR title) {
    caption_ = title ? title : "";
    if (m_hWnd) SetWindowText(title);
}

// WM_INITDIALOG goes to this class's OnInitDialog; everything else goes to CWnd.
LRESULT CPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

// The base class handles commands first; only button clicks are treated here. `pages_` is copied
// so that page callbacks that change the list do not disturb the loops. OK and Apply let the
// active page validate, then every created page's OnApply can veto. OK ends the sheet and Apply
// disables its own button.
BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CWnd::OnCommand(wParam, lParam)) return TRUE;
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    const std::vector<CPropertyPage*> pages = pages_;
    switch (LOWORD(wParam)) {
        case IDOK:
        case ID_APPLY_NOW: {
            CPropertyPage* active = GetActivePage();
            if (active && !active->OnKillActive()) return TRUE;
            for (CPropertyPage* p : pages)
                if (p->m_hWnd && !p->OnApply()) return TRUE;  // a page keeps the sheet open
            if (LOWORD(wParam) == IDOK)
                EndDialog(IDOK);
            else
                ::EnableWindow(::GetDlgItem(m_hWnd, ID_APPLY_NOW), FALSE);
            return TRUE;
        }
        // OnQueryCancel on the active page can veto. Otherwise every created page gets OnReset
        // before the sheet ends.
        case IDCANCEL: {
            CPropertyPage* active = GetActivePage();
            if (active && !active->OnQueryCancel()) return TRUE;
            for (CPropertyPage* p : pages)
                if (p->m_hWnd) p->OnReset();
            EndDialog(IDCANCEL);
            return TRUE;
        }
        default: return FALSE;
    }
}

// Closing goes through the same path as clicking Cancel, so pages can still veto.
void CPropertySheet::OnClose() { SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

BOOL CPropertySheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT r = 0;
    // The tab control's own answer first: a nonzero one refuses the change.
    if (ReflectChildNotify(WM_NOTIFY, wParam, lParam, &r) && r != 0) {
        *pResult = r;
        return TRUE;
    }
    // Only the sheet's own tab control is handled. On TCN_SELCHANGING the active page's
    // OnKillActive refusal returns TRUE, which vetoes. TCN_SELCHANGE then switches without asking
    // the page again.
    const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
    if (!nm || nm->idFrom != static_cast<UINT_PTR>(AFX_IDC_TAB_CONTROL)) return FALSE;
    if (nm->code == TCN_SELCHANGING) {
        CPropertyPage* active = GetActivePage();
        *pResult = active && !active->OnKillActive() ? TRUE : FALSE;
        return TRUE;
    }
    if (nm->code == TCN_SELCHANGE) {
        const int sel = GetTabControl()->GetCurSel();
        if (sel >= 0 && sel < GetPageCount()) switchTo(sel, false);
        *pResult = 0;
        return TRUE;
    }
    return FALSE;
}

BOOL CPropertySheet::PreTranslateMessage(MSG* pMsg) {
    // GetKeyState is negative while a key is down. Ctrl+Tab and Ctrl+PgDn move forward;
    // Ctrl+Shift+Tab and Ctrl+PgUp move back.
    if (pMsg->message != WM_KEYDOWN || GetKeyState(VK_CONTROL) >= 0) return FALSE;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    switch (static_cast<int>(pMsg->wParam)) {
        case VK_TAB: moveTab(shift ? -1 : 1); return TRUE;
        case VK_NEXT: moveTab(1); return TRUE;
        case VK_PRIOR: moveTab(-1); return TRUE;
        default: return FALSE;
    }
}

void CPropertySheet::moveTab(int step) {
    CTabCtrl* tab = GetTabControl();
    if (!tab) return;
    const int n = tab->GetItemCount();
    if (n < 2) return;
    // The double modulo wraps both ways: with n=3, current 0 and step -1, the next tab is 2.
    const int next = ((tab->GetCurSel() + step) % n + n) % n;
    NMHDR nm{tab->m_hWnd, static_cast<UINT_PTR>(AFX_IDC_TAB_CONTROL), TCN_SELCHANGING};
    // Sends the same notifications as a click on a tab: a nonzero TCN_SELCHANGING answer stops the
    // move, and TCN_SELCHANGE follows the new selection.
    if (SendMessage(WM_NOTIFY, AFX_IDC_TAB_CONTROL, reinterpret_cast<LPARAM>(&nm)) != 0) return;
    tab->SetCurSel(next);
    nm.code = TCN_SELCHANGE;
    SendMessage(WM_NOTIFY, AFX_IDC_TAB_CONTROL, reinterpret_cast<LPARAM>(&nm));
}

// ---------------------------------------------------------------------------
// Threads and the application

int CWinApp::Run() {
    auto& d = desk();
    Lock lk = d.lock();
    // The stop condition never holds, so the pump runs until it ends by its own means. Input goes
    // to the top-level window of the message's target.
    d.pump(
        lk, [] { return false; },
        [&](Lock& l, MSG& m) {
            Window* top = d.topLevel(d.get(m.hwnd));
            d.handleInput(l, m, top ? top->hwnd : nullptr);
        });
    ui::ThreadQueue& q = d.queueOf(Clock::currentThreadId());
    // The thread's quit flag is cleared so a later loop does not end at once, and its code is
    // returned.
    q.quit = false;
    return q.quitCode;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    // The resource number itself serves as the handle; SetIcon stores it back as an int.
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(nIDResource));
}

// Wait-cursor requests nest as a counter; EndWaitCursor and ~CWaitCursor never take it below zero.
void CWinApp::BeginWaitCursor() {
    auto& d = desk();
    Lock lk = d.lock();
    ++d.waitCursor;
    d.changed();
}

void CWinApp::EndWaitCursor() {
    auto& d = desk();
    Lock lk = d.lock();
    if (d.waitCursor > 0) --d.waitCursor;
    d.changed();
}

// Takes one wait-cursor request for the object's lifetime; the destructor releases it.
CWaitCursor::CWaitCursor() {
    auto& d = desk();
    Lock lk = d.lock();
    ++d.waitCursor;
    d.changed();
}

CWaitCursor::~CWaitCursor() {
    auto& d = desk();
    Lock lk = d.lock();
    if (d.waitCursor > 0) --d.waitCursor;
    d.changed();
}

CWinApp* AfxGetApp() {
    machine::Process* p = machine::currentProcess();
    return p ? static_cast<CWinApp*>(p->app) : nullptr;
}

// Every program gets this same fixed instance handle, and the resource handle equals it.
HINSTANCE AfxGetInstanceHandle() { return reinterpret_cast<HINSTANCE>(std::uintptr_t(0x400000)); }
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }
void AfxEnableControlContainer() {}

std::uint32_t uiRunApp(CWinApp* app, const std::string& commandLine, const std::string& exeName,
                       const ui::Resources* resources) {
    machine::Process* self = machine::currentProcess();
    // The app is stored in the process before InitInstance, so AfxGetApp works from there on. Run
    // happens only when InitInstance succeeds. ExitInstance always runs, and its value is the exit
    // code.
    app->setRunText(commandLine, exeName, resources);
    app->m_hInstance = AfxGetInstanceHandle();
    if (self) self->app = app;
    int code = 0;
    if (app->InitInstance()) app->Run();
    code = app->ExitInstance();
    // Windows the program left behind go with its process.
    auto& d = desk();
    Lock lk = d.lock();
    // Top-level windows still alive and owned by this process are collected first, then destroyed,
    // because destroying changes `d.windows`. With no current process nothing is collected.
    std::vector<HWND> left;
    for (auto& [h, w] : d.windows)
        if (!w->destroyed && !w->parent && w->process == self && self) left.push_back(h);
    for (HWND h : left) d.destroy(lk, h);
    if (self) self->app = nullptr;
    return static_cast<std::uint32_t>(code);
}

bool ui::registerApp(const std::string& exeName, std::function<std::unique_ptr<CWinApp>()> factory,
                     const Resources* resources) {
    // Each launch builds a new app from `factory`; it lives until uiRunApp returns. The command
    // line is empty when no process is current. Registration always reports true.
    machine::registerProgram(machine::ProgramInfo{
        exeName,
        [factory, exeName, resources](machine::Process&) -> std::uint32_t {
            std::unique_ptr<CWinApp> app = factory();
            return uiRunApp(app.get(), machine::currentProcess() ? machine::currentProcess()->commandLine : "", exeName,
                            resources);
        },
        resources});
    return true;
}
