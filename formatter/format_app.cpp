/*
 * Starts the formatter. It refuses to run beside another formatter or an updater, lets a
 * recovery-mode player download its drivers, and on the NT family checks that raw drive access is
 * granted. It then looks for a player drive and opens the sheet in normal, recovery or empty mode.
 * When another instance already runs, that instance's window is brought forward, and a running
 * formatter is handed a short drive argument in a WM_APP message.
 */
#include "formatter/format_app.h"

#include <cstring>
#include <memory>
#include <string>

#include "devlib/HvMp3.h"
#include "drivelocate/drive_locator.h"
#include "formatter/fileset.h"
#include "formatter/format_sheet.h"
#include "formatter/recovery_hook.h"
#include "formatter/resources.h"

using namespace fmtres;

namespace {

// A drive argument of at most this many characters is handed over.
constexpr std::size_t kHandOverMaxChars = 4;

std::string loadString(UINT id) {
    CString s;
    s.LoadString(id);
    return s.str();
}

bool deviceOpens(DEVICE_STATUS mode) {
    if (HvMp3OpenDriver(mode) != 1) return false;
    HvMp3CloseDriver();
    return true;
}

// Owns a mutex handle for its lifetime.
class MutexHandle {
public:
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

void CFormatApp::MeetRunningProgram(bool updaterRuns) {
    const std::string caption = loadString(kStrCaption);
    const std::string message = loadString(kStrOnlyOne);
    const std::string updater = loadString(kStrUpdateCaption);
    HWND found = FindWindowA(nullptr, caption.c_str());
    if (!found) found = FindWindowA(nullptr, updater.c_str());
    if (!found) {
        MessageBoxA(nullptr, message.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    // The last active popup is the window the user is working in, such as an open dialog of the
    // running program, so that is the window raised and messaged.
    HWND popup = GetLastActivePopup(found);
    if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
    SetForegroundWindow(popup);
    if (updaterRuns) {
        MessageBoxA(popup, message.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    const std::size_t length = m_lpCmdLine ? std::strlen(m_lpCmdLine) : 0;
    if (length >= 1 && length <= kHandOverMaxChars) {
        // The drive argument packed into WPARAM, first character in the low byte.
        WPARAM packed = 0;
        // For example "E:" packs to 0x3A45. The receiver can unpack up to four characters, and a
        // longer argument is not sent at all.
        for (std::size_t i = 0; i < length; ++i) packed |= WPARAM(std::uint8_t(m_lpCmdLine[i])) << (8 * i);
        SendMessageA(popup, WM_APP, packed, 0);
    }
}

BOOL CFormatApp::InitInstance() {
    MutexHandle updaterMutex(kUpdaterMutexName);
    if (!updaterMutex.valid()) return FALSE;
    MutexHandle formatterMutex(kFormatterMutexName);
    if (!formatterMutex.valid()) return FALSE;
    // ERROR_ALREADY_EXISTS from CreateMutexA is the only sign that another process holds a name;
    // when the updater's mutex exists, the updater message is shown.
    if (updaterMutex.existed() || formatterMutex.existed()) {
        MeetRunningProgram(updaterMutex.existed());
        return FALSE;
    }
    // Only the formatter's own mutex stays; an updater keeps its own alive.
    updaterMutex.close();
    AfxEnableControlContainer();
    Enable3dControls();

    if (deviceOpens(DEVICE_STATUS_RECOVERY)) {
        BeginWaitCursor();
        const bool driversLoaded = RunRecoveryDownloadDialog();
        EndWaitCursor();
        if (!driversLoaded) return FALSE;
    }

    if (IsWindowsNT()) {
        // Opening the system drive for read and write serves as the test for administrator rights;
        // the handle is closed at once.
        HANDLE probe = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            MessageBoxA(nullptr, loadString(kStrNeedAdministrator).c_str(), loadString(kStrCaption).c_str(),
                        MB_OK | MB_ICONWARNING);
            return FALSE;
        }
        CloseHandle(probe);
    }

    bool found = false;
    {
        std::unique_ptr<DriveLocator> locator;
        if (IsWindowsNT())
            locator = std::make_unique<SptiDriveLocator>();
        else
            locator = std::make_unique<AspiDriveLocator>();
        locator->Scan();
        // Letters from D onward are probed, and the probing stops at the first player drive; the
        // locator is destroyed before the sheet opens.
        for (char letter = 'D'; letter <= 'Z' && !found; ++letter) {
            const char text[2] = {letter, 0};
            found = locator->IsPlayerDrive(text);
        }
    }
    int mode = kSheetModeNothing;
    if (found)
        mode = kSheetModeNormal;
    else if (deviceOpens(DEVICE_STATUS_NORMAL))
        mode = kSheetModeRecovery;

    const std::string caption = loadString(kStrCaption);
    CFormatRecoverySheet sheet(mode, caption.c_str(), nullptr, 0);
    // m_pMainWnd points at the local sheet only while the sheet is modal, and it is cleared before
    // the sheet goes out of scope.
    m_pMainWnd = &sheet;
    sheet.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}

bool RegisterHvUsbMscFormat() {
    // The static local runs the registration once, however often this function is called.
    static const bool registered =
        ui::registerApp("HvUsbMscFormat", [] { return std::make_unique<CFormatApp>(); }, &fmtres::kResources);
    return registered;
}
