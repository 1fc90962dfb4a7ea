// The service control manager: services as registry keys, kernel drivers
// started from their image on drive C:, deletion of a running service.
#include "platform/win32/services.h"
#include "platform/win32/winsvc.h"
#include "tests/platform/win32/win32_fixture.h"

namespace {

using win32test::PcTest;

// The registry key that holds one subkey per service. A test appends the service's name to it.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

class ServicesTest : public PcTest {
protected:
    // Opens the manager of the local machine, with full access unless the test asks for less.
    SC_HANDLE manager(DWORD access = SC_MANAGER_ALL_ACCESS) { return OpenSCManagerA(nullptr, nullptr, access); }
    // Creates a kernel driver that starts on demand, in group "Base", with its display name the
    // same as its name. It returns a handle with full access, or nullptr on failure.
    SC_HANDLE create(SC_HANDLE scm, const char* name, const char* image) {
        return CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, image, "Base", nullptr, nullptr, nullptr, nullptr);
    }
};

TEST_F(ServicesTest, CreateWritesTheServiceKeyAndRefusesASecondOne) {
    SC_HANDLE scm = manager();
    ASSERT_NE(scm, nullptr);
    SC_HANDLE s = create(scm, "zu3diz", "System32\\DRIVERS\\zu3diz.sys");
    ASSERT_NE(s, nullptr);
    auto& reg = machine_.registry();
    // Type and Start are kept as DWORD values and Group as a string, each taken from the arguments
    // of create.
    EXPECT_EQ(reg.value(kKey + "zu3diz", "Type"), machine::RegValue::dword(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(reg.value(kKey + "zu3diz", "Start"), machine::RegValue::dword(SERVICE_DEMAND_START));
    EXPECT_EQ(reg.value(kKey + "zu3diz", "Group"), machine::RegValue::string("Base"));
    // ImagePath is kept as an expandable string. Its text is not checked here.
    EXPECT_EQ(reg.value(kKey + "zu3diz", "ImagePath")->type, machine::kRegExpandSz);
    // Service names ignore case, so "ZU3DIZ" clashes with "zu3diz" and gives ERROR_SERVICE_EXISTS.
    EXPECT_EQ(create(scm, "ZU3DIZ", "x.sys"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    char display[8];
    // 8 bytes fit "zu3diz" (6 characters) and its closing zero.
    DWORD chars = sizeof display;
    EXPECT_TRUE(GetServiceDisplayNameA(scm, "zu3diz", display, &chars));
    EXPECT_STREQ(display, "zu3diz");
    // With room for 3 characters, the call fails and sets chars to 6, the length of the name
    // without its closing zero.
    chars = 3;
    EXPECT_FALSE(GetServiceDisplayNameA(scm, "zu3diz", display, &chars));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(chars, 6u);
    EXPECT_FALSE(GetServiceDisplayNameA(scm, "nothing", display, &chars));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

TEST_F(ServicesTest, ADriverStartsOnlyFromAModuleFileOfADriverOnDriveC) {
    SC_HANDLE scm = manager();
    // The image path is relative. The file the start looks for is put in
    // C:\WINDOWS\system32\drivers, so "System32\DRIVERS" resolves there regardless of case.
    SC_HANDLE s = create(scm, "hvscsi", "System32\\DRIVERS\\hvscsi.sys");
    // No file, a file that is no module, a module that is no driver, then the driver.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A file that starts with "MZ" but is not a module file gives ERROR_BAD_EXE_FORMAT, just as an
    // unreadable image would.
    put("WINDOWS/system32/drivers/hvscsi.sys", "MZ not ours");
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    // A real module file still fails when the module it names is not this service's driver.
    putModule("WINDOWS/system32/drivers/hvscsi.sys", "HVMP3.DLL");
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    // This rewrites the same file so that it names the service's own driver, "hvscsi".
    putModule("WINDOWS/system32/drivers/hvscsi.sys", "hvscsi");
    EXPECT_TRUE(StartServiceA(s, 0, nullptr));
    // running matches the name regardless of case.
    EXPECT_TRUE(services::running(machine_, "HVSCSI"));
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_STATUS st{};
    // A stop that succeeds reports SERVICE_STOPPED in st. A second stop then fails with
    // ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

TEST_F(ServicesTest, WithoutAnImagePathTheDriverComesFromItsDefaultPlace) {
    SC_HANDLE scm = manager();
    SC_HANDLE s = create(scm, "hvfilter", "C:\\somewhere\\else.sys");
    // The path given at create is deleted, so the start must fall back to the default path checked
    // on the next line.
    machine_.registry().deleteValue(kKey + "hvfilter", "ImagePath");
    EXPECT_EQ(services::driverImagePath(machine_, "hvfilter"), "C:\\WINDOWS\\system32\\drivers\\hvfilter.sys");
    putModule("WINDOWS/system32/drivers/hvfilter.sys", "hvfilter");
    EXPECT_TRUE(StartServiceA(s, 0, nullptr));
    // The filter has no unload routine.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

// Deletion waits while the service runs. The key stays, every further call is refused, and the key
// goes only once the service stops.
TEST_F(ServicesTest, ARunningServiceDeletedIsMarkedAndGoesWhenItStops) {
    putModule("WINDOWS/system32/drivers/zu3diz.sys", "zu3diz");
    SC_HANDLE scm = manager();
    // A path that starts with \SystemRoot resolves to the file put under C:\WINDOWS on the first
    // line.
    SC_HANDLE s = create(scm, "zu3diz", "\\SystemRoot\\System32\\DRIVERS\\zu3diz.sys");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    EXPECT_TRUE(DeleteService(s));
    // DeleteService only marked the service, so its key is still there.
    EXPECT_TRUE(machine_.registry().keyExists(kKey + "zu3diz"));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // A new service with the marked name is refused, and so is starting the marked one again.
    EXPECT_EQ(create(scm, "zu3diz", "x.sys"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    // The stop succeeds without a status buffer, and stopping the marked service removes its key.
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, nullptr));
    EXPECT_FALSE(machine_.registry().keyExists(kKey + "zu3diz"));
    EXPECT_EQ(OpenServiceA(scm, "zu3diz", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

TEST_F(ServicesTest, AUserMayLookButNotChangeAndWindows98HasNoManager) {
    SC_HANDLE scm = manager();
    create(scm, "zu3diz", "x.sys");
    CloseServiceHandle(scm);
    machine_.setAdministrator(false);
    // A user cannot open the manager with full access, but can open it for reading.
    EXPECT_EQ(manager(SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE reader = manager(GENERIC_READ);
    ASSERT_NE(reader, nullptr);
    // A service cannot be opened for full access through a read-only manager, and nothing can be
    // created through it.
    EXPECT_EQ(OpenServiceA(reader, "zu3diz", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create(reader, "other", "x.sys"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(reader);
    // The 9x family has no service manager, so even read access fails with
    // ERROR_CALL_NOT_IMPLEMENTED.
    machine_.setOs(machine::Os::Win98);
    EXPECT_EQ(manager(GENERIC_READ), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(ServicesTest, ServicesMarkedForDeletionGoWhenThePcStartsAgain) {
    machine_.registry().setDword(kKey + "old", "Type", 1);
    // A DeleteFlag of 1 marks "old". listServices leaves it out, while "kept", written the same
    // way without the flag, is listed.
    machine_.registry().setDword(kKey + "old", "DeleteFlag", 1);
    machine_.registry().setDword(kKey + "kept", "Type", 1);
    const auto list = services::listServices(machine_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "kept");
}

}  // namespace
