/*
 * Connects the updater logic to framework dialogs and runs application start-up. InitInstance uses
 * two named mutexes to refuse a second updater or formatter, then takes a different path per
 * build. The mass-storage build always runs the recovery loader first and opens the update dialog
 * only once the drivers have loaded. The HvMp3 build checks whether the player is in recovery
 * mode: if it is, it runs the loader and exits; if not, it opens the update dialog with the
 * volume-locating functions. The dialog classes pass framework callbacks on to logic objects
 * through a WindowView.
 */
#include "updater/update_app.h"

#include <string>

#include "devlib/HvMp3.h"
#include "drivelocate/drive_slots.h"
#include "drivelocate/volume_release.h"
#include "updater/messages.h"
#include "updater/resources.h"

namespace updater {

namespace {

// view_ is declared before logic_, so it is constructed first and logic_ receives a reference to a
// live view. Swapping the two members would hand logic_ a view that is not yet constructed.
class CVersionDetailsDialog : public CDialog {
public:
    CVersionDetailsDialog(Build build, const _BinaryFilesInformation& files, CWnd* parent)
        : CDialog(kDetailsDialog, parent), view_(*this), logic_(build, files, view_) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        logic_.OnInitDialog();
        return TRUE;
    }

private:
    WindowView view_;
    CVersionDetailsDlg logic_;
};

class CAboutDialog : public CDialog {
public:
    CAboutDialog(Build build, CWnd* parent) : CDialog(kAboutDialog, parent), build_(build) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        SetDlgItemText(kIdAboutText, AboutText(build_).c_str());
        return TRUE;
    }

private:
    Build build_;
};

// Owns a mutex handle for its lifetime.
class MutexHandle {
public:
    // CreateMutexA also returns a valid handle when the mutex already exists and reports that
    // through ERROR_ALREADY_EXISTS. That is why GetLastError is read immediately, before any other
    // API call can overwrite it.
    explicit MutexHandle(const char* name) : handle_(CreateMutexA(nullptr, FALSE, name)) {
        existed_ = handle_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    }
    ~MutexHandle() { close(); }
    MutexHandle(const MutexHandle&) = delete;
    MutexHandle& operator=(const MutexHandle&) = delete;
    bool valid() const { return handle_ != nullptr; }
    bool existed() const { return existed_; }
    void close() {
        if (handle_) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
    bool existed_ = false;
};

}  // namespace

CUpdateDialog::CUpdateDialog(Build build, DriveWays ways)
    : CDialog(kUpdateDialog), build_(build), view_(*this), logic_(build, view_, std::move(ways)) {
    // The details dialog runs modally with this window as parent, so it has finished before the
    // callback returns.
    logic_.runDetails = [this](const _BinaryFilesInformation& files) {
        CVersionDetailsDialog details(build_, files, this);
        details.DoModal();
    };
}

BOOL CUpdateDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    if (CMenu* menu = GetSystemMenu(FALSE)) {
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, kAboutCommand, Text(build_, StringsOf(build_).aboutItem).c_str());
    }
    SetIcon(AfxGetApp()->LoadIcon(kIconResource), TRUE);
    SetIcon(AfxGetApp()->LoadIcon(kIconResource), FALSE);
    logic_.OnInitDialog();
    return TRUE;
}

BOOL CUpdateDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
        case kIdStart: logic_.OnStart(); return TRUE;
        case kIdQuickDownload: logic_.OnQuickDownloadClicked(); return TRUE;
        case kIdShowDetails: logic_.OnShowDetails(); return TRUE;
        default: return CDialog::OnCommand(wParam, lParam);
    }
}

void CUpdateDialog::OnSysCommand(UINT nID, LPARAM lParam) {
    // Every command from 16 to 31 opens the About box. All other system commands go to the
    // framework.
    if (nID >= kAboutCommand && nID <= kLastAboutCommand) {
        CAboutDialog about(build_, this);
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(nID, lParam);
}

DriveWays PlayerVolumeWays() {
    DriveWays w;
    w.byProductId = LocateDrivesByProductId;
    w.byRegistry = LocateDrivesByRegistry;
    w.bySetupApi = LocateDrivesBySetupApi;
    w.releaseNT = ReleaseVolumeNT;
    w.release9x = ReleaseVolume9x;
    return w;
}

BOOL CUpdateApp::InitInstance() {
    const BuildTraits& traits = TraitsOf(build_);
    const BuildStrings& s = StringsOf(build_);
    const std::string caption = Text(build_, s.caption);
    // The updater opens the formatter's mutex as well, so finding either one already present means
    // another updater or formatter is running. If creating either mutex fails, start-up stops
    // without a message.
    MutexHandle updaterMutex(traits.updaterMutex);
    if (!updaterMutex.valid()) return FALSE;
    MutexHandle formatterMutex(traits.formatterMutex);
    if (!formatterMutex.valid()) return FALSE;
    if (updaterMutex.existed() || formatterMutex.existed()) {
        const std::string message = Text(build_, s.alreadyRunning);
        HWND found = FindWindowA(nullptr, caption.c_str());
        if (!found) found = FindWindowA(nullptr, Text(build_, s.formatterCaption).c_str());
        // If a running instance's window is found by either caption, its last active popup is
        // brought forward. The warning box is shown only when a formatter is running; another
        // updater is just brought to the front.
        if (found) {
            HWND popup = GetLastActivePopup(found);
            if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
            SetForegroundWindow(popup);
            if (formatterMutex.existed())
                MessageBoxA(popup, message.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        } else {
            MessageBoxA(nullptr, message.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        }
        return FALSE;
    }
    // From here on only the updater's mutex stays held, until it is released when InitInstance
    // returns.
    formatterMutex.close();
    AfxEnableControlContainer();
    Enable3dControls();
    const LoaderResources& loader = LoaderResourcesOf(build_);

    // The mass-storage build always shows the loader first and continues only if it reports the
    // drivers loaded. Its update dialog gets empty DriveWays because this build uses no volume
    // locator.
    if (build_ == Build::UsbMsc) {
        BeginWaitCursor();
        CRecoveryLoadDialog load(LoaderDialogOf(build_), loader);
        load.DoModal();
        if (!load.driversLoaded()) return FALSE;
        EndWaitCursor();
        CUpdateDialog dlg(build_, {});
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        return FALSE;
    }

    CUpdateDialog dlg(build_, PlayerVolumeWays());
    if (!dlg.AllocateDriveNames()) {
        MessageBoxA(nullptr, Text(build_, s.noMemory).c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return FALSE;
    }
    // The driver is opened in recovery status. If that open fails, the code falls through to the
    // normal update dialog. If it succeeds but the player reports some other status, start-up ends
    // with the not-in-recovery message.
    if (HvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        const bool recovery = HvMp3GetDeviceStatus() == DEVICE_STATUS_RECOVERY;
        // The loader opens the device itself; the channel is free while it runs.
        HvMp3CloseDriver();
        if (!recovery) {
            MessageBoxA(nullptr, Text(build_, s.notInRecovery).c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
            return FALSE;
        }
        CRecoveryLoadDialog load(LoaderDialogOf(build_), loader);
        load.DoModal();
        // Once firmware has been loaded, the user is told to start the utility again, and this run
        // ends without opening the update dialog.
        if (load.firmwareLoaded())
            MessageBoxA(nullptr, Text(build_, s.startAgain).c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return FALSE;
    }
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // Every path returns FALSE, so the framework ends the application once the modal dialogs close
    // instead of entering a message loop.
    return FALSE;
}

bool RegisterUpdaters() {
    // Registers both builds once, on the first call. Because of the && the second registration is
    // skipped if the first fails. The result is cached, so later calls return it without retrying.
    static const bool registered =
        ui::registerApp(
            "HvMp3Upgrade", [] { return std::make_unique<CUpdateApp>(Build::HvMp3); },
            &ResourcesOf(Build::HvMp3)) &&
        ui::registerApp(
            "HvUsbMscUpgrade", [] { return std::make_unique<CUpdateApp>(Build::UsbMsc); },
            &ResourcesOf(Build::UsbMsc));
    return registered;
}

}  // namespace updater
