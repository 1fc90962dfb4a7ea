/*
 * Runs My Computer as a program of the emulated PC. A modal dialog lists every drive letter whose
 * root GetDriveTypeA does not report as DRIVE_NO_ROOT_DIR. A right-click builds a DriveMenu for
 * the selected letter with CMF_NORMAL and tracks it with TPM_RETURNCMD, so the chosen id comes
 * back as a value rather than as WM_COMMAND. While the menu is up, open_ points at it so that
 * WM_MENUSELECT can show the highlighted entry's help in the status label. DriveMenu::invoke then
 * either runs a handler's command or returns Eject or Format, which the dialog handles itself.
 */
#include "platform/shell/explorer.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/drive_menu.h"
#include "platform/ui/afxwin.h"
#include "platform/win32/winioctl.h"

namespace shell {

namespace {

constexpr UINT kIddMyComputer = 100;
constexpr UINT kIdsCaption = 1, kIdsInUse = 2, kIdsSafe = 3, kIdsNoFormat = 4;

// Registered together with the program. The dialog's control ids are kIdcDrives and kIdcStatus
// from the header, and the trailing names are the ones scripts use for those controls.
const ui::Resources kResources{
    .strings =
        {
            {kIdsCaption, "My Computer"},
            {kIdsInUse, "The volume is in use: close every window and program that uses it, then try again."},
            {kIdsSafe, "The media can now be removed safely."},
            {kIdsNoFormat, "Windows' own format dialog is not part of this PC; use the player's formatter."},
        },
    .dialogs =
        {
            {kIddMyComputer,
             "My Computer",
             260,
             120,
             {
                 {ui::ControlKind::Label, 1000, "Drives:", 7, 7, 40, 8},
                 {ui::ControlKind::ComboBox, kIdcDrives, "", 50, 5, 200, 80, CBS_DROPDOWNLIST, false, "drives"},
                 {ui::ControlKind::Label, kIdcStatus, "", 7, 104, 246, 10, 0, false, "status"},
             }},
        },
};

// A missing string id gives an empty string. The buffer holds at most 255 characters plus the
// terminator.
std::string loadString(UINT id) {
    char text[256];
    return LoadStringA(nullptr, id, text, sizeof text) > 0 ? text : "";
}

// Any type not listed here, such as DRIVE_UNKNOWN, shows as plain "Drive".
const char* typeName(UINT type) {
    switch (type) {
        case DRIVE_REMOVABLE: return "Removable Disk";
        case DRIVE_FIXED: return "Local Disk";
        case DRIVE_CDROM: return "CD Drive";
        case DRIVE_REMOTE: return "Network Drive";
        default: return "Drive";
    }
}

// "E:  PLAYER  Removable Disk  1.9 MB free", as My Computer lists a drive.
std::string describeDrive(char letter) {
    // The root path takes the form "E:\", which the drive and volume queries below expect.
    const char root[4] = {letter, ':', '\\', 0};
    char label[32] = {};
    const UINT type = GetDriveTypeA(root);
    std::string text = std::string(1, letter) + ":";
    if (GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0) && label[0])
        text += std::string("  ") + label;
    text += std::string("  ") + typeName(type);
    DWORD perCluster = 0, bytes = 0, free = 0, total = 0;
    // Free bytes are free clusters × sectors per cluster × bytes per sector, computed in double so
    // the product cannot overflow a DWORD. For example, 1000 clusters × 4 × 512 gives 2,048,000
    // bytes, shown as "2.0 MB free". If the call fails, the free-space part is left out.
    if (GetDiskFreeSpaceA(root, &perCluster, &bytes, &free, &total)) {
        char space[48];
        std::snprintf(space, sizeof space, "  %.1f MB free",
                      static_cast<double>(free) * perCluster * bytes / (1024.0 * 1024.0));
        text += space;
    }
    return text;
}

// Explorer's own Eject: the volume is locked (nobody may have it open) and
// dismounted, so the medium can go.
bool ejectVolume(char letter) {
    // The path "\\.\E:" opens the volume device itself rather than its root directory.
    const char path[7] = {'\\', '\\', '.', '\\', letter, ':', 0};
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    // Success is judged by the lock alone. If any other handle keeps the volume open, nothing is
    // dismounted and the caller reports the volume as in use. The results of the dismount and the
    // unlock are not checked.
    const bool locked = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    if (locked) {
        DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
        DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    }
    CloseHandle(h);
    return locked;
}

class CExplorerDlg : public CDialog {
public:
    CExplorerDlg() : CDialog(kIddMyComputer) {}

    // drives_ is filled in the same order as the combo's strings, so a selection index maps
    // straight to a letter. On an empty list, SetCurSel(0) leaves no selection, and OnDriveMenu
    // then returns early.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        auto* list = static_cast<CComboBox*>(GetDlgItem(kIdcDrives));
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const char root[4] = {letter, ':', '\\', 0};
            if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) continue;
            drives_.push_back(letter);
            list->AddString(describeDrive(letter).c_str());
        }
        list->SetCurSel(0);
        return TRUE;
    }

    // WM_CONTEXTMENU opens the menu for the selected drive wherever the click lands. In
    // WM_MENUSELECT, a flags word of 0xFFFF, or any time open_ is null, clears the status text.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_CONTEXTMENU) {
            OnDriveMenu();
            return 0;
        }
        if (message == WM_MENUSELECT) {
            const DriveMenu* menu = open_;
            const MenuEntry* e = menu && HIWORD(wParam) != 0xFFFF ? menu->entry(LOWORD(wParam)) : nullptr;
            GetDlgItem(kIdcStatus)->SetWindowText(e ? e->help.c_str() : "");
            return 0;
        }
        return CDialog::WindowProc(message, wParam, lParam);
    }

private:
    // The menu lives on this stack frame, so its handlers stay alive through invoke and go when
    // the function returns. open_ is set only while TrackPopupMenu runs, and the popup is placed
    // at screen position 0,0.
    void OnDriveMenu() {
        const int selected = static_cast<CComboBox*>(GetDlgItem(kIdcDrives))->GetCurSel();
        if (selected < 0 || static_cast<std::size_t>(selected) >= drives_.size()) return;
        const char letter = drives_[static_cast<std::size_t>(selected)];
        DriveMenu menu(letter, CMF_NORMAL);
        open_ = &menu;
        const UINT id =
            static_cast<UINT>(TrackPopupMenu(menu.handle(), TPM_RETURNCMD | TPM_RIGHTBUTTON, 0, 0, 0, m_hWnd, nullptr));
        open_ = nullptr;
        // An id of zero means the menu was dismissed without a choice.
        if (!id) return;
        // Handler commands have already run inside invoke and come back as None. Of the own
        // commands, only Eject and Format get any action here.
        switch (menu.invoke(id, m_hWnd)) {
            case OwnCommand::Eject: {
                const bool ejected = ejectVolume(letter);
                MessageBoxA(m_hWnd, loadString(ejected ? kIdsSafe : kIdsInUse).c_str(), loadString(kIdsCaption).c_str(),
                            MB_OK | (ejected ? MB_ICONINFORMATION : MB_ICONEXCLAMATION));
                break;
            }
            case OwnCommand::Format:
                MessageBoxA(m_hWnd, loadString(kIdsNoFormat).c_str(), loadString(kIdsCaption).c_str(),
                            MB_OK | MB_ICONINFORMATION);
                break;
            default: break;
        }
    }

    std::vector<char> drives_;
    const DriveMenu* open_ = nullptr;
};

class CExplorerApp : public CWinApp {
public:
    // COM is initialised before the dialog because DriveMenu needs it on this thread. Afterwards,
    // unused servers are offered for unloading, and CoUninitialize then frees whatever libraries
    // remain once no thread still holds COM. Returning FALSE ends the application once the dialog
    // closes.
    BOOL InitInstance() override {
        CoInitialize(nullptr);
        CExplorerDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        CoFreeUnusedLibraries();
        CoUninitialize();
        return FALSE;
    }
};

}  // namespace

// The static local registers the program once; later calls return the first result.
bool RegisterExplorer() {
    static const bool registered = ui::registerApp(
        "explorer", [] { return std::make_unique<CExplorerApp>(); }, &kResources);
    return registered;
}

}  // namespace shell
