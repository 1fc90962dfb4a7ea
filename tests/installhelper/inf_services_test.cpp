// INF registration, replacing services and the filter driver, and the
// operating-system tests behind every export.
#include "platform/win32/services.h"
#include "platform/win32/winsvc.h"
#include "tests/installhelper/setupaid_fixture.h"

namespace {

using namespace setupaidtest;

// Each row expects exactly one of the three exports to answer true. Windows Me counts neither as
// NT nor as 95/98, and 2000 and XP both count as NT. The exports take no machine argument, so each
// row sets the system on `m` and then calls them.
TEST(SetupAidOs, TheThreeTestsOnEachSystem) {
    struct Case {
        machine::Os os;
        bool nt, me, w9598;
    } cases[] = {{machine::Os::Win95, false, false, true},
                 {machine::Os::Win98, false, false, true},
                 {machine::Os::WinMe, false, true, false},
                 {machine::Os::Win2000, true, false, false},
                 {machine::Os::WinXP, true, false, false}};
    machine::Machine m(machine::Clock::Mode::Virtual);
    for (const auto& c : cases) {
        m.setOs(c.os);
        // The system's name is streamed after each check so a failure names its row.
        EXPECT_EQ(setupaid::IsWindowsNT(), c.nt) << machine::osName(c.os);
        EXPECT_EQ(setupaid::IsWindowsMe(), c.me) << machine::osName(c.os);
        EXPECT_EQ(setupaid::IsWin95Or98(), c.w9598) << machine::osName(c.os);
    }
}

// Builds the smallest INF text the tests need, with CRLF line ends. Only the DriverVer value
// varies, as "date,version", so a test can make a copy older or newer by its date alone.
std::string inf(const char* version) {
    return std::string("[Version]\r\nSignature=\"$Windows NT$\"\r\nDriverVer=") + version + "\r\n";
}

class InfTest : public SetupAidTest {};

// The cases run in order and share state. UpdateInf fails while no copy is stored. The first
// RegisterInf stores a.inf, so a second RegisterInf fails, and UpdateInf with an equal DriverVer
// then succeeds.
TEST_F(InfTest, MinusOneWhateverTheFailure) {
    put("setup/a.inf", inf("06/14/2004,1.0.0.1"));
    put("setup/x.inf", "no inf at all\r\n");
    // The folder is 3 + 250 + 1 = 254 characters. Joined with "a.inf" it makes 259 characters, or
    // 260 bytes with the terminating null.
    const std::string longFolder = "C:\\" + std::string(250, 'f') + "\\";
    struct Case {
        const char* what;
        int (*call)(LPCSTR, LPCSTR);
        std::string folder;
        const char* name;
        int result;
    } cases[] = {
        {"UpdateInf before it is stored", UpdateInf, "C:\\setup\\", "a.inf", -1},
        {"RegisterInf", RegisterInf, "C:\\setup\\", "a.inf", 0},
        {"RegisterInf again", RegisterInf, "C:\\setup\\", "a.inf", -1},
        {"UpdateInf, same version", UpdateInf, "C:\\setup\\", "a.inf", 0},
        {"a missing file", RegisterInf, "C:\\setup\\", "b.inf", -1},
        {"no INF", RegisterInf, "C:\\setup\\", "x.inf", -1},
        {"no separator after the folder", RegisterInf, "C:\\setup", "a.inf", -1},
        {"a path beyond 260 bytes", RegisterInf, longFolder, "a.inf", -1},
        {"no folder", RegisterInf, "", nullptr, -1},
    };
    // An empty folder string is passed as a null pointer, so the "no folder" case passes null for
    // both arguments.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(c.folder.empty() ? nullptr : c.folder.c_str(), c.name), c.result) << c.what;
    // Only one stored copy exists: the failed calls and the same-version UpdateInf added no
    // oem1.inf.
    EXPECT_TRUE(exists("WINDOWS/inf/oem0.inf"));
    EXPECT_FALSE(exists("WINDOWS/inf/oem1.inf"));
    put("setup/a.inf", inf("05/01/2004,1.0.0.1"));  // older than the stored copy
    EXPECT_EQ(UpdateInf("C:\\setup\\", "a.inf"), -1);
    put("setup/a.inf", inf("07/01/2004,1.0.0.1"));
    EXPECT_EQ(UpdateInf("C:\\setup\\", "a.inf"), 0);
}

class ServiceTest : public SetupAidTest {
protected:
    // Writes the image file to System32\drivers\<name>.sys, the binary path that create registers,
    // with the text of the named module.
    void driver(const char* name, const char* module) {
        put(std::string("WINDOWS/system32/drivers/") + name + ".sys", win32::moduleFileText(module));
    }
    // Registers a demand-start kernel driver and, if asked, starts it. Returns false if the
    // creation or the requested start fails. Both handles are closed either way.
    bool create(const char* name, bool start) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, (std::string("System32\\drivers\\") + name + ".sys").c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        // StartServiceA runs only when the service was created and start is true.
        const bool ok = s && (!start || StartServiceA(s, 0, nullptr));
        if (s) CloseServiceHandle(s);
        CloseServiceHandle(scm);
        return ok;
    }
};

TEST_F(ServiceTest, CheckServiceNameOnTheNtFamily) {
    // With no such service the result is still 0; only the trace tells "not found" apart from a
    // removal.
    EXPECT_EQ(CheckServiceName("hvscsi"), 0);
    EXPECT_NE(trace().find("\nService not found\n"), std::string::npos);
    driver("hvscsi", "hvscsi");
    ASSERT_TRUE(create("hvscsi", true));
    // The upper-case name removes the service created as "hvscsi", so names match without regard
    // to case.
    EXPECT_EQ(CheckServiceName("HVSCSI"), 0);  // stopped and deleted
    EXPECT_FALSE(reg().keyExists(kServices + "hvscsi"));
    EXPECT_NE(trace().find("\nService stopped\nService deleted\n"), std::string::npos);
    // A filter cannot be stopped; once marked for deletion it cannot be deleted again.
    driver("hvfilter", "hvfilter");
    ASSERT_TRUE(create("hvfilter", true));
    // The first call's stop and delete both fail and it still returns 0. The second call on the
    // same filter returns 1.
    EXPECT_EQ(CheckServiceName("hvfilter"), 0);  // marked for deletion: it goes at the next start
    EXPECT_EQ(CheckServiceName("hvfilter"), 1);
    EXPECT_NE(trace().find("\nFailed to stop service\nFailed to delete service\n"), std::string::npos);
    // Without administrator rights the service cannot be opened for removal.
    ASSERT_TRUE(create("zu3diz", false));
    // Rights are dropped after the service exists. The call then returns 1 and the service key
    // stays.
    machine_.setAdministrator(false);
    EXPECT_EQ(CheckServiceName("zu3diz"), 1);
    EXPECT_TRUE(reg().keyExists(kServices + "zu3diz"));
}

class Service98Test : public ServiceTest {
protected:
    // The base constructor has already built the drive C folders under XP; only the system changes
    // to 98.
    Service98Test() { machine_.setOs(machine::Os::Win98); }
};

// On 98 the name plays no part. The call reads "Class" from the key under the fixed GUID and
// deletes that GUID key plus the class key the value names. It returns 0 when the GUID key is
// absent and 1 after a removal.
TEST_F(Service98Test, CheckServiceNameRemovesTheMassStorageClassOn98) {
    const std::string guidKey = k9xClass + "{81d0a487-3b19-46c1-a5eb-bac692d4c9c8}";
    EXPECT_EQ(CheckServiceName("anything"), 0);  // no class key
    reg().setString(guidKey, "Class", "ZQMSC");
    reg().setString(k9xClass + "ZQMSC\\0000", "DriverDesc", "x");
    reg().setString(k9xClass + "DiskDrive\\0000", "DriverDesc", "y");
    // A null name is accepted on 98.
    EXPECT_EQ(CheckServiceName(nullptr), 1);
    EXPECT_FALSE(reg().keyExists(guidKey));
    EXPECT_FALSE(reg().keyExists(k9xClass + "ZQMSC"));
    EXPECT_TRUE(reg().keyExists(k9xClass + "DiskDrive\\0000"));
    // A class name that is no plain key name deletes nothing beyond the class key.
    for (const char* name : {"", "..", "DiskDrive\\0000"}) {
        reg().setString(guidKey, "Class", name);
        EXPECT_EQ(CheckServiceName(nullptr), 1);
        EXPECT_TRUE(reg().keyExists(k9xClass + "DiskDrive\\0000")) << name;
    }
}

TEST_F(ServiceTest, InstallFilterCreatesOrReusesTheServiceAndStartsIt) {
    driver("hvfilter", "hvfilter");
    EXPECT_EQ(InstallFilter("hvfilter", "C:\\setup\\hvfilter.sys"), 0u);
    EXPECT_TRUE(services::running(machine_, "hvfilter"));
    // The source path argument is not kept: the service has no ImagePath value. Its Type, Start
    // and Group mark it as a boot-start file-system filter.
    EXPECT_FALSE(reg().value(kServices + "hvfilter", "ImagePath"));
    EXPECT_EQ(reg().value(kServices + "hvfilter", "Type"), machine::RegValue::dword(SERVICE_FILE_SYSTEM_DRIVER));
    EXPECT_EQ(reg().value(kServices + "hvfilter", "Start"), machine::RegValue::dword(SERVICE_BOOT_START));
    EXPECT_EQ(reg().value(kServices + "hvfilter", "Group"), machine::RegValue::string("filter"));
    EXPECT_NE(trace().find("Driver successfully installed.\n\n"), std::string::npos);

    // An existing service keeps its settings, loses its image path and starts.
    driver("zu3diz", "zu3diz");
    ASSERT_TRUE(create("zu3diz", false));
    reg().setString(kServices + "zu3diz", "Kept", "yes");
    // The source folder differs from the driver's place. The service still starts from the image
    // in System32\drivers, and its extra value "Kept" survives.
    EXPECT_EQ(InstallFilter("zu3diz", "C:\\elsewhere\\zu3diz.sys"), 0u);
    EXPECT_FALSE(reg().value(kServices + "zu3diz", "ImagePath"));
    EXPECT_EQ(reg().value(kServices + "zu3diz", "Kept"), machine::RegValue::string("yes"));
    EXPECT_TRUE(services::running(machine_, "zu3diz"));
}

TEST_F(ServiceTest, InstallFilterFailures) {
    // No driver in its default place: the service goes again and the result is still 0.
    EXPECT_EQ(InstallFilter("hvfilter", "C:\\setup\\hvfilter.sys"), 0u);
    EXPECT_FALSE(reg().keyExists(kServices + "hvfilter"));
    // Overlong names and paths are refused before anything is created.
    EXPECT_EQ(InstallFilter(std::string(240, 's').c_str(), "C:\\x.sys"), DWORD(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(InstallFilter("hvfilter", ("C:\\" + std::string(300, 'p')).c_str()), DWORD(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(reg().subkeys(kServices).empty());
    machine_.setAdministrator(false);
    // Without administrator rights the SCM open fails. The trace gives the fixed line followed by
    // the system's message text.
    EXPECT_EQ(InstallFilter("hvfilter", "C:\\x.sys"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_NE(trace().find("The Service Control Manager could not be opened.\nAccess is denied."), std::string::npos);
    machine_.setOs(machine::Os::Win98);
    // On 98 the export gives ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(InstallFilter("hvfilter", "C:\\x.sys"), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST_F(ServiceTest, RemoveFilter) {
    ASSERT_TRUE(create("hvfilter", false));
    // The second argument does not select the service. A second removal reports
    // ERROR_SERVICE_DOES_NOT_EXIST, and the trace uses the capitalised service name.
    EXPECT_EQ(RemoveFilter("hvfilter", "unused"), 0u);
    EXPECT_FALSE(reg().keyExists(kServices + "hvfilter"));
    EXPECT_EQ(RemoveFilter("hvfilter", "unused"), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_NE(trace().find("Hvfilter could not be installed.\nThe specified service does not exist"),
              std::string::npos);
}

}  // namespace
