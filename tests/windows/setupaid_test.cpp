// SetupAid.dll on a real Win32 implementation: INF registration through
// Wine's SetupAPI, services and the filter driver through its service control
// manager (with zqnull.sys, a driver that does nothing), and the clean-up
// exports on its registry. Each test leaves the prefix as it found it, so a
// second run in the same prefix passes too.
//
// Where Wine answers differently from Windows, the test asserts Wine's answer
// and says what Windows does; the emulated PC of the Linux tests follows
// Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The exports, as an installation script calls them.
using InfCall = int(WINAPI*)(LPCSTR, LPCSTR);
using CheckServiceNameFn = int(WINAPI*)(LPCSTR);
using FilterCall = DWORD(WINAPI*)(LPCSTR, LPCSTR);
using FindLegacyPlayersFn = int(WINAPI*)(WORD*, LPSTR);
using RemoveInstalledLegacyPlayerFn = int(WINAPI*)(WORD, LPCSTR);
using NoArguments = int(WINAPI*)();
using RemoveDeviceForDeviceTypeFn = int(WINAPI*)(LPCSTR, int);

constexpr char kTestService[] = "ZqAidTest";      // a service CheckServiceName replaces
constexpr char kFilterService[] = "ZqAidFilter";  // the filter InstallFilter sets up
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services\\";

std::string RunnerFolder() {  // with its trailing separator: the INF files and zqnull.sys lie here
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, n);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string WindowsFolder() {
    char path[MAX_PATH];
    const UINT n = GetWindowsDirectoryA(path, sizeof path);
    return std::string(path, n);
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool KeyExists(HKEY root, const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A value as the registry API reads it back: its type and bytes, or type
// REG_NONE and error set when it is not there.
struct Value {
    LONG error = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::string bytes;
    DWORD dword() const { return bytes.size() == 4 ? *reinterpret_cast<const DWORD*>(bytes.data()) : ~0u; }
    std::string text() const { return std::string(bytes.c_str()); }
};
Value ReadValue(HKEY root, const std::string& path, const char* name) {
    Value v;
    char data[512];
    DWORD size = sizeof data;
    v.error = RegGetValueA(root, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &v.type, data, &size);
    if (v.error == ERROR_SUCCESS) v.bytes.assign(data, size);
    return v;
}

void SetText(HKEY root, const std::string& path, const char* name, const std::string& text) {
    ASSERT_EQ(RegSetKeyValueA(root, path.c_str(), name, REG_SZ, text.c_str(), DWORD(text.size() + 1)), ERROR_SUCCESS)
        << path;
}

class Handle {
public:
    explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_) CloseServiceHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE get() const { return h_; }

private:
    SC_HANDLE h_;
};

DWORD ServiceState(const char* name) {  // 0 when there is no such service
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (!service.get() || !QueryServiceStatus(service.get(), &status)) return 0;
    return status.dwCurrentState;
}

// The service's state once it has settled on `expected`, or whatever it
// shows after five seconds: a stop, and the removal of a deleted service that
// follows it, may end after the call that asked for them returns.
DWORD SettledState(const char* name, DWORD expected) {
    DWORD state = ServiceState(name);
    for (int i = 0; i < 100 && state != expected; ++i) {
        Sleep(50);
        state = ServiceState(name);
    }
    return state;
}

void StopService(const char* name) {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(OpenServiceA(manager.get(), name, SERVICE_STOP));
    SERVICE_STATUS status{};
    if (service.get()) ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
}

// A demand-start kernel driver service with an image path, as an INF would
// have set one up.
bool CreateDriverService(const char* name, const std::string& path) {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Handle service(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    return service.get() != nullptr;
}

// Stops and deletes a service the tests made, if a failed run left it, and
// waits until it is gone.
void RemoveService(const char* name) {
    {
        Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        Handle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
        if (!service.get()) return;
        SERVICE_STATUS status{};
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        DeleteService(service.get());
    }
    SettledState(name, 0);
}

class SetupAidWine : public testing::Test {
protected:
    void SetUp() override {
        dll_ = LoadLibraryA("SetupAid.dll");
        ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (dll_) FreeLibrary(dll_);
    }
    template <class F>
    F Export(const char* name) {
        auto f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

private:
    HMODULE dll_ = nullptr;
};

TEST_F(SetupAidWine, RegisterInfAndUpdateInfThroughSetupApi) {
    const auto registerInf = Export<InfCall>("RegisterInf");
    const auto updateInf = Export<InfCall>("UpdateInf");
    const std::string folder = RunnerFolder();
    // Wine difference: SetupCopyOEMInfA stores an INF under its own name;
    // Windows gives it the next free oemN.inf.
    const std::string stored = WindowsFolder() + "\\inf\\hvscsi.inf";
    DeleteFileA(stored.c_str());
    ASSERT_TRUE(FileExists(folder + "hvscsi.inf"));

    EXPECT_EQ(registerInf(folder.c_str(), "hvscsi.inf"), 0);
    EXPECT_TRUE(FileExists(stored));
    EXPECT_EQ(registerInf(folder.c_str(), "hvscsi.inf"), -1) << "no-overwrite, and the INF is stored";
    EXPECT_EQ(updateInf(folder.c_str(), "hvscsi.inf"), 0) << "the same version replaces the stored copy";
    // Wine difference: SP_COPY_REPLACEONLY is not honoured, so UpdateInf
    // stores an INF that was not there; Windows refuses (-1), as the emulated
    // PC does.
    DeleteFileA((WindowsFolder() + "\\inf\\zu3diz.inf").c_str());
    EXPECT_EQ(updateInf(folder.c_str(), "zu3diz.inf"), 0);
    EXPECT_EQ(registerInf(folder.c_str(), "zu3diz.inf"), -1);

    EXPECT_EQ(registerInf(folder.c_str(), "missing.inf"), -1);
    const std::string noSeparator = folder.substr(0, folder.size() - 1);
    EXPECT_EQ(registerInf(noSeparator.c_str(), "hvscsi.inf"), -1);
    const std::string tooLong = "C:\\" + std::string(250, 'f') + "\\";
    EXPECT_EQ(registerInf(tooLong.c_str(), "hvscsi.inf"), -1);

    for (const char* name : {"hvscsi", "zu3diz"})
        for (const char* extension : {".inf", ".pnf"})
            DeleteFileA((WindowsFolder() + "\\inf\\" + name + extension).c_str());
}

TEST_F(SetupAidWine, CheckServiceNameStopsAndDeletesARunningDriverService) {
    const auto checkServiceName = Export<CheckServiceNameFn>("CheckServiceName");
    RemoveService(kTestService);
    EXPECT_EQ(checkServiceName(kTestService), 0) << "no such service";

    ASSERT_TRUE(CreateDriverService(kTestService, RunnerFolder() + "zqnull.sys")) << "error " << GetLastError();
    {
        Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        Handle service(OpenServiceA(manager.get(), kTestService, SERVICE_START));
        ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << "error " << GetLastError();
    }
    EXPECT_EQ(SettledState(kTestService, SERVICE_RUNNING), DWORD(SERVICE_RUNNING));

    EXPECT_EQ(checkServiceName(kTestService), 0) << "stopped and deleted";
    EXPECT_EQ(SettledState(kTestService, 0), 0u);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::string(kServices) + kTestService));
    RemoveService(kTestService);
}

TEST_F(SetupAidWine, InstallFilterSetsUpABootStartFilterThatStartsFromItsDefaultPlace) {
    const auto installFilter = Export<FilterCall>("InstallFilter");
    const auto removeFilter = Export<FilterCall>("RemoveFilter");
    const std::string key = std::string(kServices) + kFilterService;
    // Without an ImagePath the system loads the driver from
    // %SystemRoot%\system32\drivers\<service>.sys; the path given is only
    // what the service is created with.
    char system[MAX_PATH];
    GetSystemDirectoryA(system, sizeof system);
    const std::string installed = std::string(system) + "\\drivers\\" + kFilterService + ".sys";
    const std::string given = RunnerFolder() + "zqnull.sys";
    RemoveService(kFilterService);
    ASSERT_TRUE(CopyFileA(given.c_str(), installed.c_str(), FALSE)) << "error " << GetLastError();

    EXPECT_EQ(installFilter(kFilterService, given.c_str()), 0u);
    EXPECT_EQ(SettledState(kFilterService, SERVICE_RUNNING), DWORD(SERVICE_RUNNING));
    {
        Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        Handle service(OpenServiceA(manager.get(), kFilterService, SERVICE_QUERY_CONFIG));
        ASSERT_NE(service.get(), nullptr);
        union {
            QUERY_SERVICE_CONFIGA config;
            char bytes[8192];
        } buffer;
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceConfigA(service.get(), &buffer.config, sizeof buffer, &needed));
        EXPECT_EQ(buffer.config.dwServiceType, DWORD(SERVICE_FILE_SYSTEM_DRIVER));
        EXPECT_EQ(buffer.config.dwStartType, DWORD(SERVICE_BOOT_START));
        EXPECT_EQ(buffer.config.dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
        EXPECT_STREQ(buffer.config.lpLoadOrderGroup, "filter");
        EXPECT_STREQ(buffer.config.lpDisplayName, kFilterService);
    }
    // What the service control manager wrote, read back with the registry API.
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "Type").dword(), DWORD(SERVICE_FILE_SYSTEM_DRIVER));
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "Start").dword(), DWORD(SERVICE_BOOT_START));
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "ErrorControl").dword(), DWORD(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "Group").text(), "filter");
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "ImagePath").error, ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(removeFilter(kFilterService, given.c_str()), 0u);
    StopService(kFilterService);  // a service in use goes once it has stopped
    EXPECT_EQ(SettledState(kFilterService, 0), 0u);

    // A service left by an earlier installation, with its own image path, is
    // reused: its ImagePath goes and it starts from the default place.
    ASSERT_TRUE(CreateDriverService(kFilterService, given));
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "ImagePath").error, ERROR_SUCCESS);
    EXPECT_EQ(installFilter(kFilterService, given.c_str()), 0u);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, "ImagePath").error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SettledState(kFilterService, SERVICE_RUNNING), DWORD(SERVICE_RUNNING));

    EXPECT_EQ(removeFilter(kFilterService, given.c_str()), 0u);
    StopService(kFilterService);
    EXPECT_EQ(SettledState(kFilterService, 0), 0u);
    EXPECT_EQ(removeFilter(kFilterService, given.c_str()), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));

    // A driver that does not start: the service is deleted again, and the
    // result is still 0 (only the debugger output tells).
    ASSERT_TRUE(DeleteFileA(installed.c_str()));
    EXPECT_EQ(installFilter(kFilterService, given.c_str()), 0u);
    EXPECT_EQ(SettledState(kFilterService, 0), 0u);
    RemoveService(kFilterService);
}

// Deletes a key and everything below it, for the clean-up of a test.
void DeleteTree(HKEY root, const std::string& path) {
    RegDeleteTreeA(root, path.c_str());  // empties it
    RegDeleteKeyA(root, path.c_str());
}

TEST_F(SetupAidWine, ShellExtensionRegistrationsGoAndTheMenuHandlerStaysEmpty) {
    const auto removeHook = Export<NoArguments>("RemoveLegacyPlayerHook");
    const auto removeRemnants = Export<NoArguments>("RemovePlayerRemnants");
    const std::string approved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
    const std::string menu = "Drive\\shellex\\ContextMenuHandlers\\Menu";
    const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
    const std::string menuOrder =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs\\Varneth ZQ-71";
    struct Hook {
        NoArguments remove;
        const char* clsid;
    } hooks[] = {{removeHook, "{343DA396-6C33-42EB-9478-C1EAF35FB908}"},
                 {removeRemnants, "{41bad023-93c0-43c3-b197-81eab1a0e5b0}"}};
    for (const Hook& hook : hooks) {
        const std::string clsid = std::string("CLSID\\") + hook.clsid;
        SetText(HKEY_CLASSES_ROOT, clsid + "\\InProcServer32", nullptr, "C:\\Windows\\droxhook.dll");
        SetText(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Classes\\") + hook.clsid + "\\InProcServer32", nullptr,
                "droxhook.dll");
        SetText(HKEY_LOCAL_MACHINE, approved, hook.clsid, "Drive menu");
        SetText(HKEY_CLASSES_ROOT, menu, nullptr, hook.clsid);
        SetText(HKEY_LOCAL_MACHINE, appPaths + "HvUsbMscFormat.exe", nullptr, "C:\\x\\HvUsbMscFormat.exe");
        SetText(HKEY_CURRENT_USER, menuOrder, "Order", "x");

        EXPECT_EQ(hook.remove(), 1) << hook.clsid;
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid)) << hook.clsid;
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Classes\\") + hook.clsid)) << hook.clsid;
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, approved, hook.clsid).error, ERROR_FILE_NOT_FOUND) << hook.clsid;
        const Value handler = ReadValue(HKEY_CLASSES_ROOT, menu, nullptr);
        EXPECT_EQ(handler.error, ERROR_SUCCESS) << hook.clsid;
        EXPECT_EQ(handler.type, DWORD(REG_SZ));
        EXPECT_EQ(handler.text(), "");
    }
    // Only this system's own remnants take the program paths and menu order.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, appPaths + "HvUsbMscFormat.exe"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, menuOrder));
    DeleteTree(HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\Menu");
}

TEST_F(SetupAidWine, AnEarlierPlayerIsFoundAndItsKeysAndFoldersRemoved) {
    const auto find = Export<FindLegacyPlayersFn>("FindLegacyPlayers");
    const auto remove = Export<RemoveInstalledLegacyPlayerFn>("RemoveInstalledLegacyPlayer");
    const std::string uninstall =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{8E8F773C-F6DE-4BCD-975E-5A5B379D099B}";
    const std::string product = "SOFTWARE\\Tessaryn\\Tessaryn TS5";
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    const std::string install = std::string(folder) + "ZqTessarynTS5";
    DeleteTree(HKEY_LOCAL_MACHINE, uninstall);

    WORD row = 0xBEEF;
    char name[128] = "unwritten";
    EXPECT_EQ(find(&row, name), 0);
    EXPECT_EQ(row, 0xBEEF);
    EXPECT_STREQ(name, "unwritten");

    SetText(HKEY_LOCAL_MACHINE, uninstall, "DisplayName", "Tessaryn TS5");
    SetText(HKEY_LOCAL_MACHINE, product + "\\Params", "Install Folder", install);
    SetText(HKEY_LOCAL_MACHINE, product + "\\params\\2600", "x", "1");
    ASSERT_TRUE(CreateDirectoryA(install.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    for (const char* file : {"\\a.exe", "\\b.dll"}) {
        HANDLE h = CreateFileA((install + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }

    EXPECT_EQ(find(&row, name), 1);
    EXPECT_EQ(row, 5);
    EXPECT_STREQ(name, "Tessaryn TS5");
    EXPECT_EQ(remove(row, name), 1);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, uninstall));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessaryn"));
    EXPECT_FALSE(FileExists(install));
    EXPECT_EQ(find(&row, name), 0);

    DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessaryn");
    DeleteFileA((install + "\\a.exe").c_str());
    DeleteFileA((install + "\\b.dll").c_str());
    RemoveDirectoryA(install.c_str());
}

TEST_F(SetupAidWine, VolumeEntriesOfTheMassStorageDeviceGo) {
    const auto removeVolumes = Export<NoArguments>("RemoveVolumeRegEntries");
    const auto removeDevices = Export<NoArguments>("RemoveDeviceRegEntries");
    const auto removeType = Export<RemoveDeviceForDeviceTypeFn>("RemoveDeviceForDeviceType");
    const std::string enumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
    const std::string device = enumRoot + "USBSTOR\\Disk&Ven_Varneth&Prod_ZQ-71&Rev_1.00";
    const std::string media = enumRoot + "STORAGE\\RemovableMedia\\7&zq71&0&RM";
    const std::string driver =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0971";
    SetText(HKEY_LOCAL_MACHINE, device + "\\0001", "ParentIdPrefix", "7&zq71&0");
    SetText(HKEY_LOCAL_MACHINE, media, "Driver", "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0971");
    SetText(HKEY_LOCAL_MACHINE, media + "\\Control", "x", "1");
    SetText(HKEY_LOCAL_MACHINE, media + "\\LogConf", "x", "1");
    SetText(HKEY_LOCAL_MACHINE, driver, "DriverDesc", "Generic volume");

    EXPECT_EQ(removeVolumes(), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, media));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, driver));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, device)) << "the device key itself stays";

    // Only Windows 95 and 98 keep the player's devices under "Enum\ZQ-71".
    SetText(HKEY_LOCAL_MACHINE, "Enum\\ZQ-71\\VEN_0F2C&DEV_500E\\1", "x", "1");
    EXPECT_EQ(removeDevices(), 0);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Enum\\ZQ-71\\VEN_0F2C&DEV_500E\\1"));

    // Wine's SetupAPI lists no player disk, and the walk leaves no error.
    EXPECT_EQ(removeType("SCSI\\DiskZQ-71___", 2), 0);
    EXPECT_EQ(removeType("SCSI\\DiskZQ-71___", 9), 1) << "no such device type";

    DeleteTree(HKEY_LOCAL_MACHINE, "Enum\\ZQ-71");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum");
    DeleteTree(HKEY_LOCAL_MACHINE, enumRoot + "USBSTOR\\Disk&Ven_Varneth&Prod_ZQ-71&Rev_1.00");
}

}  // namespace
