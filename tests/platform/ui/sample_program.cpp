#include "tests/platform/ui/sample_program.h"

#include "platform/ui/afxwin.h"

namespace sample {

namespace {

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
        if (id == kStart && HIWORD(wParam) == BN_CLICKED) {
            GetDlgItem(kStart)->EnableWindow(FALSE);
            AfxBeginThread(worker, this);
            return TRUE;
        }
        return CDialog::OnCommand(wParam, lParam);
    }

    void OnOK() override {
        CString text;
        text.LoadString(102);
        if (MessageBox(text, "Sample", MB_YESNO | MB_ICONQUESTION) == IDYES) EndDialog(IDOK);
    }

    void OnTimer(UINT_PTR id) override {
        if (id != 1) return;
        ++ticks_;
        CString s;
        s.Format("%d", ticks_);
        SetDlgItemText(kTicks, s);
    }

    void OnSysCommand(UINT nID, LPARAM lParam) override {
        if ((nID & 0xFFF0) == kAboutCommand) {
            MessageBox("Sample version 1", "About Sample", MB_OK);
            return;
        }
        CDialog::OnSysCommand(nID, lParam);
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == static_cast<UINT>(kReportMessage)) {
            CString phase;
            phase.LoadString(103);
            SetDlgItemText(kPhase, phase);
            static_cast<CProgressCtrl*>(GetDlgItem(kBar))->SetPos(static_cast<int>(wParam));
            return 0;
        }
        if (message == static_cast<UINT>(kDoneMessage)) {
            CString phase;
            phase.LoadString(104);
            SetDlgItemText(kPhase, phase);
            GetDlgItem(kStart)->EnableWindow(TRUE);
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }

private:
    void showCapacity() {
        auto* drives = static_cast<CComboBox*>(GetDlgItem(kDrive));
        SetDlgItemText(kCapacity, drives->GetCurSel() == 0 ? "16 MB" : "32 MB");
    }

    static UINT worker(LPVOID p) {
        auto* self = static_cast<CSampleDlg*>(p);
        const bool quick = static_cast<CButton*>(self->GetDlgItem(kQuick))->GetCheck() == BST_CHECKED;
        for (int step = 1; step <= 4; ++step) {
            Sleep(quick ? 100 : 250);
            self->PostMessage(kReportMessage, static_cast<WPARAM>(step * 25), 0);
        }
        CString label;
        self->GetDlgItemText(kLabel, label);
        if (label == "FAIL") self->MessageBox("The media is busy", "Sample", MB_OK | MB_ICONWARNING);
        self->PostMessage(kDoneMessage, 0, 0);
        return 0;
    }

    int ticks_ = 0;
};

class CSampleApp : public CWinApp {
public:
    BOOL InitInstance() override {
        CSampleDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        return FALSE;
    }
};

}  // namespace

void registerPrograms() {
    static const bool once = [] {
        ui::registerApp("SampleDialog", [] { return std::make_unique<CSampleApp>(); }, &kResources);
        return true;
    }();
    (void)once;
}

}  // namespace sample
