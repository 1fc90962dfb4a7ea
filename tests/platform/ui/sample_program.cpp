/*
 * Defines three test programs on the framework's MFC-style classes and registers them under shared
 * resources. The first is a dialog whose Start button runs a worker thread that posts progress and
 * completion back to the dialog as window messages. The second is a hand-over program that finds
 * that dialog by its title and passes it a drive packed into WM_APP's wParam. The third is a
 * property sheet whose subclassed tab control can keep its second tab from being chosen. The
 * dialog and sheet apps run their window modally on the stack and end with it, while the hand-over
 * app only sends its message and exits.
 */
#include "tests/platform/ui/sample_program.h"

#include "platform/ui/afxwin.h"

namespace sample {

namespace {

// String table, dialog templates (100 for the dialog, 200 and 201 for the sheet's pages) and icon
// id shared by all three programs; controls list kind, id, text and position, then optional style,
// another field and a name. Tests reach a control by its text ("Start"), its id ("1004") or that
// name ("phase", "bar").
const ui::Resources kResources{
    {{100, "Sample"},
     {101, "About Sample"},
     {102, "Really close?"},
     {103, "Working"},
     {104, "Complete"},
     {110, "Sample Sheet"},
     {111, "Second page tip"}},
    {
        {100,
         "Sample",
         200,
         160,
         {
             {ui::ControlKind::Label, 1010, "Drive:", 7, 10, 40, 8},
             {ui::ControlKind::ComboBox, kDrive, "", 50, 8, 60, 60},
             {ui::ControlKind::Label, 1001, "Capacity:", 7, 26, 40, 8},
             {ui::ControlKind::Edit, kCapacity, "", 50, 24, 60, 12, ES_READONLY},
             {ui::ControlKind::Label, 1005, "Volume label:", 7, 42, 40, 8},
             {ui::ControlKind::Edit, kLabel, "", 50, 40, 60, 12},
             {ui::ControlKind::GroupBox, 1007, "Options", 5, 56, 190, 24},
             {ui::ControlKind::CheckBox, kQuick, "Quick download", 10, 64, 80, 10},
             {ui::ControlKind::Progress, kBar, "", 7, 90, 186, 10, PBS_SMOOTH, false, "bar"},
             {ui::ControlKind::Edit, kPhase, "", 7, 104, 100, 12, ES_READONLY, false, "phase"},
             {ui::ControlKind::Edit, kTicks, "", 120, 104, 40, 12, ES_READONLY, true, "ticks"},
             {ui::ControlKind::Button, kHang, "Hang", 35, 136, 50, 14},
             {ui::ControlKind::Button, kStart, "Start", 90, 136, 50, 14, BS_DEFPUSHBUTTON},
             {ui::ControlKind::Button, IDOK, "Close", 145, 136, 50, 14},
         }},
        {200, "First", 150, 80, {{ui::ControlKind::Label, 2001, "Page one", 7, 7, 60, 8}}},
        {201, "Second", 150, 80, {{ui::ControlKind::Button, 2002, "Press", 7, 7, 50, 14}}},
    },
    {128}};

class CSampleDlg : public CDialog {
public:
    CSampleDlg() : CDialog(100) {}
    ~CSampleDlg() override { endWorker(); }

    // Selecting index 0 (E:) makes the capacity start at "16 MB"; the About item (string 101) goes
    // into the system menu under kAboutCommand, and timer 1 starts at 100 ms.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* drives = static_cast<CComboBox*>(GetDlgItem(kDrive));
        drives->AddString("E:");
        drives->AddString("F:");
        drives->SetCurSel(0);
        static_cast<CEdit*>(GetDlgItem(kLabel))->LimitText(11);
        CString about;
        about.LoadString(101);
        CMenu* menu = GetSystemMenu(FALSE);
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, kAboutCommand, about);
        SetIcon(AfxGetApp()->LoadIcon(128), TRUE);
        showCapacity();
        SetTimer(1, 100, nullptr);
        return TRUE;
    }

    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        const int id = LOWORD(wParam);
        if (id == kDrive && HIWORD(wParam) == CBN_SELCHANGE) {
            showCapacity();
            return TRUE;
        }
        if (id == kHang && HIWORD(wParam) == BN_CLICKED) {
            // Waits for an event nobody sets: the user-interface thread is stuck.
            HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, INFINITE);
            return TRUE;
        }
        if (id == kStart && HIWORD(wParam) == BN_CLICKED) {
            // Start stays disabled until kDoneMessage arrives, so one click cannot start a second
            // worker over a running one.
            GetDlgItem(kStart)->EnableWindow(FALSE);
            // The previous worker can still be returning after it posted kDoneMessage, so it is
            // joined before worker_ is replaced.
            endWorker();
            // Copied here on the user-interface thread; the worker reads these members, not the
            // controls.
            quick_ = static_cast<CButton*>(GetDlgItem(kQuick))->GetCheck() == BST_CHECKED;
            GetDlgItemText(kLabel, label_);
            // Created suspended so m_bAutoDelete is cleared before the thread runs; a thread that
            // ended first would delete itself and leave worker_ dangling. With auto-delete off the
            // dialog owns the object.
            worker_ = AfxBeginThread(worker, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
            worker_->m_bAutoDelete = FALSE;
            worker_->ResumeThread();
            return TRUE;
        }
        return CDialog::OnCommand(wParam, lParam);
    }

    // The Close button asks "Really close?" (string 102); only Yes ends the dialog, and No leaves
    // it open for another try.
    void OnOK() override {
        CString text;
        text.LoadString(102);
        if (MessageBox(text, "Sample", MB_YESNO | MB_ICONQUESTION) == IDYES) EndDialog(IDOK);
    }

    // Handled on the user-interface thread, so the count in kTicks stops growing while that thread
    // is stuck, as after Hang.
    void OnTimer(UINT_PTR id) override {
        if (id != 1) return;
        ++ticks_;
        CString s;
        s.Format("%d", ticks_);
        SetDlgItemText(kTicks, s);
    }

    // The low four bits of a system command id are masked off; kAboutCommand is 0x10, whose low
    // bits are zero, so it still matches.
    void OnSysCommand(UINT nID, LPARAM lParam) override {
        if ((nID & 0xFFF0) == kAboutCommand) {
            MessageBox("Sample version 1", "About Sample", MB_OK);
            return;
        }
        CDialog::OnSysCommand(nID, lParam);
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_APP) {
            // A drive handed over by another program: up to four characters.
            char drive[5] = {};
            // Byte i of wParam becomes character i, lowest byte first, so "F:" yields 'F', ':' and
            // zeros; drive[4] is never written and always ends the string.
            for (int i = 0; i < 4; ++i) drive[i] = static_cast<char>((wParam >> (8 * i)) & 0xFF);
            auto* drives = static_cast<CComboBox*>(GetDlgItem(kDrive));
            const int index = drives->FindStringExact(-1, drive);
            if (index >= 0) {
                drives->SetCurSel(index);
                showCapacity();
            }
            return 0;
        }
        // Each report sets the phase to "Working" (string 103) and the bar to 25, 50, 75 or 100.
        if (message == static_cast<UINT>(kReportMessage)) {
            CString phase;
            phase.LoadString(103);
            SetDlgItemText(kPhase, phase);
            static_cast<CProgressCtrl*>(GetDlgItem(kBar))->SetPos(static_cast<int>(wParam));
            return 0;
        }
        if (message == static_cast<UINT>(kDoneMessage)) {
            GetDlgItem(kStart)->EnableWindow(TRUE);  // before "Complete", which tells the user it is done
            CString phase;
            phase.LoadString(104);
            SetDlgItemText(kPhase, phase);
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }

private:
    // The worker uses the dialog: the dialog outlives it.
    void endWorker() {
        // Blocks until the worker returns, which with a FAIL label means until its message box is
        // answered, then frees the object auto-delete no longer frees.
        if (!worker_) return;
        WaitForSingleObject(worker_->m_hThread, INFINITE);
        CloseHandle(worker_->m_hThread);
        delete worker_;
        worker_ = nullptr;
    }

    void showCapacity() {
        auto* drives = static_cast<CComboBox*>(GetDlgItem(kDrive));
        SetDlgItemText(kCapacity, drives->GetCurSel() == 0 ? "16 MB" : "32 MB");
    }

    // Four steps of 100 ms when quick or 250 ms otherwise, posting 25, 50, 75 and 100; a label of
    // exactly "FAIL" then opens a modal warning from this thread, so kDoneMessage is posted only
    // once that box is answered.
    static UINT worker(LPVOID p) {
        auto* self = static_cast<CSampleDlg*>(p);
        const bool quick = self->quick_;
        for (int step = 1; step <= 4; ++step) {
            Sleep(quick ? 100 : 250);
            self->PostMessage(kReportMessage, static_cast<WPARAM>(step * 25), 0);
        }
        if (self->label_ == "FAIL") self->MessageBox("The media is busy", "Sample", MB_OK | MB_ICONWARNING);
        self->PostMessage(kDoneMessage, 0, 0);
        return 0;
    }

    int ticks_ = 0;
    CWinThread* worker_ = nullptr;
    bool quick_ = false;  // what the worker works with, taken when it starts
    CString label_;
};

class CSampleApp : public CWinApp {
public:
    // The dialog lives in this frame for the whole modal run; returning FALSE ends the program
    // instead of entering a message loop.
    BOOL InitInstance() override {
        CSampleDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        return FALSE;
    }
};

class CHandOverApp : public CWinApp {
public:
    // With no window titled "Sample" it warns and exits. GetLastActivePopup yields the dialog's
    // open box if any, else the dialog, and that is brought forward.
    BOOL InitInstance() override {
        HWND other = FindWindowA(nullptr, "Sample");
        if (!other) {
            AfxMessageBox("No sample is running", MB_OK | MB_ICONWARNING);
            return FALSE;
        }
        HWND popup = GetLastActivePopup(other);
        if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
        SetForegroundWindow(popup);
        const std::string arg = m_lpCmdLine;
        // Only a non-empty argument of at most four characters fits the four bytes the dialog
        // unpacks; SendMessageA returns after the dialog has handled it, before this program
        // exits.
        if (!arg.empty() && arg.size() <= 4) {
            WPARAM packed = 0;
            for (std::size_t i = 0; i < arg.size(); ++i)
                packed |= WPARAM(static_cast<unsigned char>(arg[i])) << (8 * i);
            SendMessageA(other, WM_APP, packed, 0);
        }
        return FALSE;
    }
};

// Tabs drawn by their owner; a disabled tab looks engraved and cannot be
// chosen, by click or by the arrow keys.
class CDisabledTabs : public CTabCtrl {
public:
    // Indexed by tab number everywhere, so the control relies on having at most two tabs;
    // CSampleSheet sets the second for "both".
    bool enabled[2] = {true, false};

    // A disabled tab is drawn twice, in the highlight colour and then in grey one unit up and
    // left, leaving a light edge below and right of the text.
    void DrawItem(LPDRAWITEMSTRUCT d) override {
        CDC* dc = CDC::FromHandle(d->hDC);
        CString text;
        GetItemText(static_cast<int>(d->itemID), text);
        RECT r = d->rcItem;
        r.left += 1;
        r.top += 4;
        if (enabled[d->itemID]) {
            dc->SetTextColor(GetSysColor(COLOR_BTNTEXT));
            dc->DrawText(text, &r, DT_CENTER | DT_SINGLELINE);
            return;
        }
        dc->SetTextColor(GetSysColor(COLOR_3DHILIGHT));
        dc->DrawText(text, &r, DT_CENTER | DT_SINGLELINE);
        r.left -= 1;
        r.top -= 1;
        dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
        dc->DrawText(text, &r, DT_CENTER | DT_SINGLELINE);
    }

    // TCN_SELCHANGING names no target tab, so a mouse change is judged by hit-testing the cursor
    // and vetoed by a nonzero result. While keyboard_ is set the target came from
    // PreTranslateMessage and the cursor position means nothing.
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override {
        if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == TCN_SELCHANGING && !keyboard_) {
            TCHITTESTINFO hit{};
            GetCursorPos(&hit.pt);
            ScreenToClient(&hit.pt);
            const int item = HitTest(&hit);
            if (item >= 0 && !enabled[item]) {
                *pResult = TRUE;
                return TRUE;
            }
        }
        return CTabCtrl::OnChildNotify(message, wParam, lParam, pResult);
    }

    // Walks from the current tab toward the arrow to the first enabled one, asks the parent, and
    // if not refused selects it and sends TCN_SELCHANGE itself, as SetCurSel notifies nobody. With
    // tab 0 selected and tab 1 disabled, Right skips 1, stops at 2 and changes nothing; TRUE is
    // returned either way, so the default arrow handling never lands on a disabled tab.
    BOOL PreTranslateMessage(MSG* m) override {
        if (m->message != WM_KEYDOWN || m->hwnd != m_hWnd) return FALSE;
        if (m->wParam != WPARAM(VK_LEFT) && m->wParam != WPARAM(VK_RIGHT)) return FALSE;
        const int step = m->wParam == WPARAM(VK_LEFT) ? -1 : 1;
        for (int i = GetCurSel() + step; i >= 0 && i < GetItemCount(); i += step) {
            if (!enabled[i]) continue;
            NMHDR nm{m_hWnd, static_cast<UINT_PTR>(GetDlgCtrlID()), TCN_SELCHANGING};
            keyboard_ = true;
            const LRESULT refused = GetParent()->SendMessage(WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
            keyboard_ = false;
            if (refused) break;
            SetCurSel(i);
            nm.code = TCN_SELCHANGE;
            GetParent()->SendMessage(WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
            break;
        }
        return TRUE;
    }

private:
    bool keyboard_ = false;
};

class CSampleSheet : public CPropertySheet {
public:
    explicit CSampleSheet(bool both) : CPropertySheet(110u), first_(200), second_(201) {
        tabs_.enabled[1] = both;
        m_psh.dwFlags |= PSH_NOAPPLYNOW;
        AddPage(&first_);
        AddPage(&second_);
    }

    // Subclassing hands the sheet's tab control to CDisabledTabs and owner-draw makes it call
    // DrawItem; the tooltip covers only the second tab. Returning FALSE keeps the focus just given
    // to the tabs.
    BOOL OnInitDialog() override {
        CPropertySheet::OnInitDialog();
        tabs_.SubclassWindow(GetTabControl()->m_hWnd);
        tabs_.ModifyStyle(0, TCS_OWNERDRAWFIXED | TCS_TOOLTIPS);
        tips_.Create(this);
        RECT r;
        tabs_.GetItemRect(1, &r);
        tips_.AddTool(&tabs_, 111u, &r, 111);
        tips_.Activate(TRUE);
        tabs_.SetFocus();
        return FALSE;
    }

private:
    CPropertyPage first_, second_;
    CDisabledTabs tabs_;
    CToolTipCtrl tips_;
};

class CSheetApp : public CWinApp {
public:
    BOOL InitInstance() override {
        CSampleSheet sheet(std::string(m_lpCmdLine) == "both");
        m_pMainWnd = &sheet;
        sheet.DoModal();
        return FALSE;
    }
};

}  // namespace

// The local static is initialized once even with concurrent callers, so every caller can call this
// and each name is registered once.
void registerPrograms() {
    static const bool once = [] {
        ui::registerApp(
            "SampleHandOver", [] { return std::make_unique<CHandOverApp>(); }, &kResources);
        ui::registerApp(
            "SampleSheet", [] { return std::make_unique<CSheetApp>(); }, &kResources);
        ui::registerApp(
            "SampleDialog", [] { return std::make_unique<CSampleApp>(); }, &kResources);
        return true;
    }();
    (void)once;
}

}  // namespace sample
