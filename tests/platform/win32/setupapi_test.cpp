// SetupAPI over the Enum tree of each family, device removal, and the INF store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/setupapi/setupapi.h"
#include "platform/storage/pnp_names.h"
#include "platform/win32/files.h"
#include "tests/platform/win32/win32_fixture.h"

namespace {

using win32test::PcTest;

// The USB class as the string kept in ClassGUID values. The GUID on the next line is the same
// class as a struct, for comparing what SetupAPI parses from the string.
constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr GUID kUsbClassGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// One device written into the Enum tree by record. An empty classGuid or driver means that value
// is not written.
struct Recorded {
    std::string key;  // below the Enum root
    std::vector<std::string> ids;
    std::string classGuid, driver;
};

class DevicesTest : public PcTest {
protected:
    // The XP family unless a subclass passes another one, as Devices98Test does.
    explicit DevicesTest(machine::Os os = machine::Os::WinXP) : PcTest(os) {}
    // A platformId of 2 is the NT family, which keeps Enum under CurrentControlSet. The 9x family
    // keeps it directly under HKEY_LOCAL_MACHINE.
    std::string enumRoot() const {
        return machine::versionOf(machine_.os()).platformId == 2
                   ? "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\"
                   : "HKEY_LOCAL_MACHINE\\Enum\\";
    }
    // Driver keys are named relative to this root. Its NT and 9x paths differ in the same way as
    // the Enum root.
    std::string classRoot() const {
        return machine::versionOf(machine_.os()).platformId == 2
                   ? "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                   : "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\";
    }
    // On NT, HardwareID is a REG_MULTI_SZ built from the ids. On 9x it is one string with the ids
    // joined by commas, so {"VENDPROD1", "GenDisk"} becomes "VENDPROD1,GenDisk".
    void record(const Recorded& d) {
        auto& reg = machine_.registry();
        const std::string key = enumRoot() + d.key;
        if (machine::versionOf(machine_.os()).platformId == 2) {
            reg.setValue(key, "HardwareID", {machine::kRegMultiSz, storage::pnp::multiSz(d.ids)});
        } else {
            std::string joined;
            for (const auto& id : d.ids) joined += (joined.empty() ? "" : ",") + id;
            reg.setString(key, "HardwareID", joined);
        }
        if (!d.classGuid.empty()) reg.setString(key, "ClassGUID", d.classGuid);
        // Besides the Driver value, the device's driver key is created with a DriverDesc, so
        // removal has a key to delete.
        if (!d.driver.empty()) {
            reg.setString(key, "Driver", d.driver);
            reg.setString(classRoot() + d.driver, "DriverDesc", "x");
        }
    }
    // The first hardware id of each device of a set.
    std::vector<std::string> firstIds(HDEVINFO set) {
        std::vector<std::string> out;
        // cbSize is the first member and is set to the structure's size, as SetupAPI requires
        // before the structure is passed.
        SP_DEVINFO_DATA d{sizeof(SP_DEVINFO_DATA)};
        // Indexes go up from 0 until SetupDiEnumDeviceInfo fails. A property that cannot be read
        // adds "-". Because the hardware ids come as a multi-string, the zeroed buffer read as C
        // text holds only the first id.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
            char buf[256] = {};
            out.push_back(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr,
                                                            reinterpret_cast<PBYTE>(buf), sizeof buf, nullptr)
                              ? buf
                              : "-");
        }
        // The list must end with ERROR_NO_MORE_ITEMS. Any other failure ends the loop early and
        // fails the test here.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        return out;
    }
};

TEST_F(DevicesTest, SetsChooseRecordedDevicesByClassAndEnumerator) {
    // Two USB devices, one of them in the disk class, and one SCSI disk. The filters below each
    // pick a subset of them.
    record({"USB\\VID_1&PID_2\\5&1", {"USB\\VID_1&PID_2&REV_1", "USB\\VID_1&PID_2"}, kUsbClass, ""});
    record({"USB\\VID_3&PID_4\\5&2", {"USB\\VID_3&PID_4"}, storage::pnp::kDiskClassGuid, ""});
    record({"SCSI\\Disk&Ven_A\\1", {"SCSI\\DiskA"}, storage::pnp::kDiskClassGuid, ""});
    struct Case {
        const GUID* cls;
        const char* enumerator;
        DWORD flags;
        std::vector<std::string> ids;
    } cases[] = {
        {nullptr, nullptr, DIGCF_ALLCLASSES, {"SCSI\\DiskA", "USB\\VID_1&PID_2&REV_1", "USB\\VID_3&PID_4"}},
        {nullptr, "usb", DIGCF_ALLCLASSES, {"USB\\VID_1&PID_2&REV_1", "USB\\VID_3&PID_4"}},
        {&kUsbClassGuid, nullptr, 0, {"USB\\VID_1&PID_2&REV_1"}},
        {&GUID_DEVCLASS_DISKDRIVE, "SCSI", 0, {"SCSI\\DiskA"}},
    };
    for (const auto& c : cases) {
        HDEVINFO set = SetupDiGetClassDevsA(c.cls, c.enumerator, nullptr, c.flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        EXPECT_EQ(firstIds(set), c.ids) << (c.enumerator ? c.enumerator : "all");
        SetupDiDestroyDeviceInfoList(set);
    }
    // Present devices are the disks the PC has now (its own hard disk), not the recorded ones.
    HDEVINFO present = SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
    const auto ids = firstIds(present);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "SCSI\\DiskA"), 0);
    SetupDiDestroyDeviceInfoList(present);
}

TEST_F(DevicesTest, PropertiesWithTheirSizesAndMissingOnes) {
    // The first device has two ids, a class and a driver key. The second is written from an empty
    // id list, with the class only.
    record({"USB\\VID_1&PID_2\\5&1",
            {"USB\\VID_1&PID_2&REV_1", "USB\\VID_1&PID_2"},
            kUsbClass,
            "{36FC9E60-C465-11CF-8056-444553540000}\\0003"});
    machine_.registry().setString(enumRoot() + "USB\\VID_1&PID_2\\5&1", "LocationInformation", "Port 1");
    record({"USB\\VID_5&PID_6\\1", {}, kUsbClass, ""});
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA d{sizeof(SP_DEVINFO_DATA)};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    // The device's ClassGuid is parsed from its ClassGUID string.
    EXPECT_TRUE(d.ClassGuid == kUsbClassGuid);
    BYTE small[8];
    DWORD required = 0, type = 0;
    // 8 bytes are too few. The call fails but sets required to the full size, so the caller can
    // size its buffer.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, small, sizeof small, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Each id ends with its zero, and one more zero closes the list: 22 + 16 + 1 = 39 bytes, which
    // required must match.
    const std::string expected = std::string("USB\\VID_1&PID_2&REV_1") + '\0' + "USB\\VID_1&PID_2" + '\0' + '\0';
    EXPECT_EQ(required, expected.size());
    std::vector<BYTE> buf(required);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, buf.data(), required, nullptr));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), expected);
    char text[80];
    // The string properties come back as zero-terminated text, each the value written by record or
    // set above.
    for (auto [property, value] : {std::pair<DWORD, const char*>{SPDRP_CLASSGUID, kUsbClass},
                                   {SPDRP_DRIVER, "{36FC9E60-C465-11CF-8056-444553540000}\\0003"},
                                   {SPDRP_LOCATION_INFORMATION, "Port 1"}}) {
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, property, nullptr, reinterpret_cast<PBYTE>(text),
                                                      sizeof text, nullptr));
        EXPECT_STREQ(text, value);
    }
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
    // The second device's HardwareID was written from an empty list. It fails with
    // ERROR_INVALID_DATA, just like the Driver and LocationInformation it never had.
    for (DWORD property : {SPDRP_HARDWAREID, SPDRP_DRIVER, SPDRP_LOCATION_INFORMATION}) {
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, property, nullptr, reinterpret_cast<PBYTE>(text),
                                                       sizeof text, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DevicesTest, RemovalTakesTheInstanceItsDriverKeyAndAnEmptyDeviceKey) {
    const std::string driver = std::string(kUsbClass) + "\\0001";
    record({"USB\\VID_1&PID_2\\A", {"USB\\VID_1&PID_2"}, kUsbClass, driver});
    record({"USB\\VID_1&PID_2\\B", {"USB\\VID_1&PID_2"}, kUsbClass, ""});
    // A driver key of another device under the same class. Removal must leave it.
    machine_.registry().setString(classRoot() + kUsbClass + "\\0002", "DriverDesc", "another device's");
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA d{sizeof(SP_DEVINFO_DATA)};
    auto& reg = machine_.registry();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    // Removing A deletes its instance key and its own driver key. The device key above A remains,
    // since B is still below it.
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &d));
    EXPECT_FALSE(reg.keyExists(enumRoot() + "USB\\VID_1&PID_2\\A"));
    EXPECT_FALSE(reg.keyExists(classRoot() + driver));
    EXPECT_TRUE(reg.keyExists(classRoot() + kUsbClass + "\\0002"));
    EXPECT_TRUE(reg.keyExists(enumRoot() + "USB\\VID_1&PID_2"));
    // The same entry removed again has no instance left, so the error is ERROR_NO_SUCH_DEVINST.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    // Index 1 is still B after A's removal, so entries of the set keep their indexes.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &d));
    // B was the last instance, so the empty device key goes with it. The enumerator key USB stays.
    EXPECT_FALSE(reg.keyExists(enumRoot() + "USB\\VID_1&PID_2"));
    EXPECT_TRUE(reg.keyExists(enumRoot() + "USB"));
    SetupDiDestroyDeviceInfoList(set);
}

class Devices98Test : public DevicesTest {
protected:
    // The same tests as DevicesTest, on a machine of the 9x family.
    Devices98Test() : DevicesTest(machine::Os::Win98) {}
};

TEST_F(Devices98Test, TheEnumTreeOf9xWithCommaSeparatedIds) {
    // On 9x the ids are one comma string, there is no ClassGUID, and the driver key lives under
    // the 9x class root.
    record({"SCSI\\VENDPROD1\\HVSCSI&00&000000&00", {"VENDPROD1", "GenDisk"}, "", "DiskDrive\\0001"});
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "SCSI", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA d{sizeof(SP_DEVINFO_DATA)};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    char ids[64] = {};
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(ids),
                                                  sizeof ids, &required));
    // The comma string comes back as a multi-string: 10 + 8 + 1 = 19 bytes, which is the required
    // value.
    EXPECT_EQ(std::string(ids, required), std::string("VENDPROD1") + '\0' + "GenDisk" + '\0' + '\0');
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &d));
    EXPECT_FALSE(machine_.registry().keyExists(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\DiskDrive\\0001"));
    // The instance was the only one under SCSI\VENDPROD1, so that key goes too, just as an emptied
    // device key does on NT.
    EXPECT_FALSE(machine_.registry().keyExists(enumRoot() + "SCSI\\VENDPROD1"));
    SetupDiDestroyDeviceInfoList(set);
}

// ---- The INF store -----------------------------------------------------

std::string inf(const char* driverVer) {
    // The smallest INF these tests need: a [Version] section with an NT signature and the given
    // DriverVer, with CRLF line ends.
    return std::string("[Version]\r\nSignature=\"$Windows NT$\"\r\nDriverVer=") + driverVer + "\r\n";
}

class InfStoreTest : public PcTest {};

TEST_F(InfStoreTest, CopyStylesAgainstTheStore) {
    put("setup/a.inf", inf("06/14/2004,2.10.0.3"));
    put("setup/b.inf", inf("01/01/2004"));
    char dest[MAX_PATH];
    LPSTR component = nullptr;
    // The first INF copied into the store becomes oem0.inf in C:\WINDOWS\inf. component points at
    // the file name within dest.
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\setup\\a.inf", "C:\\setup\\", SPOST_PATH, SP_COPY_NOOVERWRITE, dest, sizeof dest,
                                 nullptr, &component));
    EXPECT_STREQ(dest, "C:\\WINDOWS\\inf\\oem0.inf");
    EXPECT_STREQ(component, "oem0.inf");
    // The next INF gets the next number, oem1.inf.
    ASSERT_TRUE(SetupCopyOEMInfA("C:\\setup\\b.inf", nullptr, SPOST_PATH, 0, dest, sizeof dest, nullptr, nullptr));
    EXPECT_STREQ(dest, "C:\\WINDOWS\\inf\\oem1.inf");
    struct Case {
        const char* source;
        const char* text;  // written to the source first, when given
        DWORD style;
        DWORD error;  // 0: succeeds
    } cases[] = {
        {"C:\\setup\\a.inf", nullptr, SP_COPY_NOOVERWRITE, ERROR_FILE_EXISTS},
        {"C:\\setup\\c.inf", "", SP_COPY_NOOVERWRITE, ERROR_FILE_NOT_FOUND},  // no such file
        {"C:\\setup\\a.inf", "06/14/2004,2.10.0.2", SP_COPY_REPLACEONLY | SP_COPY_NEWER, ERROR_FILE_EXISTS},  // older
        {"C:\\setup\\a.inf", "06/14/2004,2.10.0.4", SP_COPY_REPLACEONLY | SP_COPY_NEWER, 0},
        {"C:\\setup\\a.inf", "07/01/2004,1.0.0.0", SP_COPY_REPLACEONLY | SP_COPY_NEWER, 0},  // the date first
        {"C:\\setup\\d.inf", "01/01/2005", SP_COPY_REPLACEONLY | SP_COPY_NEWER, ERROR_FILE_NOT_FOUND},  // not stored
    };
    for (const auto& c : cases) {
        // c.source + 9 skips "C:\setup\" (9 characters), so the file written is setup/ followed by
        // the source's own name.
        if (c.text && *c.text) put(std::string("setup/") + (c.source + 9), inf(c.text));
        const BOOL ok = SetupCopyOEMInfA(c.source, nullptr, SPOST_PATH, c.style, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(ok, c.error == 0) << c.source << " " << (c.text ? c.text : "");
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error) << c.source;
        }
    }
    // No case added a third file, so the accepted replacements rewrote oem0.inf in place.
    EXPECT_FALSE(exists("WINDOWS/inf/oem2.inf"));
    std::string stored;
    ASSERT_EQ(win32::driveCReadFile("C:\\WINDOWS\\inf\\oem0.inf", &stored), ERROR_SUCCESS);
    // oem0.inf holds the text of the last accepted replacement.
    EXPECT_EQ(stored, inf("07/01/2004,1.0.0.0"));
}

TEST_F(InfStoreTest, NotAnInfAndNoRights) {
    // A file without a [Version] section is refused as ERROR_WRONG_INF_STYLE.
    put("setup/x.inf", "[Strings]\r\nA=1\r\n");
    EXPECT_FALSE(SetupCopyOEMInfA("C:\\setup\\x.inf", nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WRONG_INF_STYLE);
    put("setup/a.inf", inf("01/01/2004"));
    machine_.setAdministrator(false);
    // A user is refused with ERROR_ACCESS_DENIED, and the store stays empty.
    EXPECT_FALSE(SetupCopyOEMInfA("C:\\setup\\a.inf", nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(exists("WINDOWS/inf/oem0.inf"));
}

}  // namespace
