// Removing the player's devices, volume entries and remnants.
#include "tests/installhelper/setupaid_fixture.h"

namespace {

using namespace setupaidtest;

// Class GUIDs written into the fake registry. Devices of kUsbFunction are the ones the USB cleanup
// matches, kOtherClass mostly marks devices that must survive, and kDiskClass serves both as a
// ClassGUID and as a driver class key name.
constexpr char kUsbFunction[] = "{4fee5e97-3eb8-48ae-8bfd-513d936e70dd}";
constexpr char kOtherClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr char kDiskClass[] = "{4D36E967-E325-11CE-BFC1-08002BE10318}";

// PadName always writes eleven characters and a terminator: short names are filled with '_', and
// longer ones are cut.
TEST(SetupAidPadName, ElevenCharactersFilledOrCut) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"ZQ-71", "ZQ-71______"},
                 {"", "___________"},
                 {"ABCDEFGHIJK", "ABCDEFGHIJK"},
                 {"ABCDEFGHIJKLM", "ABCDEFGHIJK"}};
    for (const auto& c : cases) {
        char out[12];
        // Filling with '#' first lets EXPECT_STREQ prove that the terminator lands at index 11 and
        // that no character was left unwritten.
        std::memset(out, '#', sizeof out);
        setupaid::PadName(out, c.in);
        EXPECT_STREQ(out, c.out);
    }
}

class Cleanup98Test : public SetupAidTest {
protected:
    // Windows 98 keeps devices under HKLM\Enum and driver keys under the 9x class path, which
    // playerEntries fills.
    Cleanup98Test() : SetupAidTest(machine::Os::Win98) {}
    // The player's entries as Windows 98 keeps them, and a USB device of another class.
    void playerEntries() {
        // Builds a SCSI disk whose Driver names a DiskDrive class key, an entry under the player's
        // own enumerator, two USB device keys of class kUsbFunction, and a second instance of
        // another class under the first USB key.
        const std::string e = kHklm + "Enum\\";
        reg().setString(e + "SCSI\\ZQ-71___ZQ-71______U0_D01\\HVSCSI&00&000000&00", "HardwareID",
                        "ZQ-71___ZQ-71______U0_D01,GenDisk");
        reg().setString(e + "SCSI\\ZQ-71___ZQ-71______U0_D01\\HVSCSI&00&000000&00", "Driver", "DiskDrive\\0001");
        reg().setString(k9xClass + "DiskDrive\\0001", "DriverDesc", "Disk drives");
        reg().setString(e + "ZQ-71\\VEN_0F2C&DEV_500E\\0000", "HardwareID", "ZQ-71\\VEN_0F2C&DEV_500E");
        for (const char* pid : {"500E", "500D"}) {
            const std::string usb = e + "USB\\VID_0F2C&PID_" + pid + "\\1";
            reg().setString(usb, "HardwareID", std::string("USB\\VID_0F2C&PID_") + pid);
            reg().setString(usb, "ClassGUID", kUsbFunction);
        }
        reg().setString(e + "USB\\VID_0F2C&PID_500E\\2", "HardwareID", "USB\\VID_0F2C&PID_500E");
        reg().setString(e + "USB\\VID_0F2C&PID_500E\\2", "ClassGUID", kOtherClass);
    }
};

TEST_F(Cleanup98Test, RemoveDeviceRegEntriesTakesThePlayersDevicesOnly) {
    playerEntries();
    // Everything belonging to the player goes, its driver key included, and the call returns 0.
    EXPECT_EQ(RemoveDeviceRegEntries(), 0);
    const std::string e = kHklm + "Enum\\";
    EXPECT_FALSE(reg().keyExists(e + "SCSI\\ZQ-71___ZQ-71______U0_D01"));
    EXPECT_FALSE(reg().keyExists(k9xClass + "DiskDrive\\0001"));
    EXPECT_FALSE(reg().keyExists(e + "ZQ-71"));
    EXPECT_FALSE(reg().keyExists(e + "USB\\VID_0F2C&PID_500D"));
    // The device of another class stays, and with it the device key it is in.
    EXPECT_FALSE(reg().keyExists(e + "USB\\VID_0F2C&PID_500E\\1"));
    // Instance 2 has kOtherClass, so it stays and keeps its parent key, while instance 1 beside it
    // goes; the trace records the mismatch.
    EXPECT_TRUE(reg().keyExists(e + "USB\\VID_0F2C&PID_500E\\2"));
    EXPECT_NE(trace().find("Mismatched\n"), std::string::npos);
}

TEST_F(Cleanup98Test, TypeFourOn98ReturnsOneAndTouchesNothing) {
    playerEntries();
    reg().setString(kHklm + "Enum\\USB\\VID_0F2C&PID_500E\\3", "ClassGUID", "{81D0A487-3B19-46C1-A5EB-BAC692D4C9C8}");
    // A text snapshot of the whole registry shows that type 4 leaves every key and value exactly
    // as it was.
    const std::string before = reg().toRegText();
    EXPECT_EQ(RemoveDeviceForDeviceType("USB\\VID_0F2C", 4), 1);
    EXPECT_EQ(reg().toRegText(), before);
}

TEST_F(Cleanup98Test, EarlierMiniportAdaptersGoWithoutSkippingAny) {
    const std::string adapters = k9xClass + "SCSIAdapter\\";
    const char* ports[] = {"ZQ71scsi.mpd", "zq71S.MPD", "esdi_506.pdr", "ZQ71scsi.mpd"};
    // Keys 0000, 0001 and 0003 name player port drivers, in differing case; 0002 names another
    // driver.
    for (int i = 0; i < 4; ++i) reg().setString(adapters + "000" + std::to_string(i), "PortDriver", ports[i]);
    EXPECT_EQ(RemovePlayerRemnants(), 1);
    // Only 0002 may be left: removing 0000 must not make the loop pass over 0001, which follows it
    // directly, and 0003 after the kept key must go too.
    EXPECT_EQ(reg().subkeys(k9xClass + "SCSIAdapter"), std::vector<std::string>{"0002"});
}

class CleanupTest : public SetupAidTest {
protected:
    explicit CleanupTest(machine::Os os = machine::Os::WinXP) : SetupAidTest(os) {}
};

TEST_F(CleanupTest, RemoveDeviceRegEntriesChangesNothingOnXpOrMe) {
    reg().setString(kNtEnum + "USB\\VID_0F2C&PID_500E\\1", "ClassGUID", kUsbFunction);
    reg().setString(kHklm + "Enum\\ZQ-71\\VEN_0F2C&DEV_500E\\0000", "HardwareID", "ZQ-71\\VEN_0F2C&DEV_500E");
    const std::string before = reg().toRegText();
    // The same registry is checked under three systems in turn, and under none of them does this
    // cleanup change anything.
    for (machine::Os os : {machine::Os::WinXP, machine::Os::WinMe, machine::Os::Win2000}) {
        machine_.setOs(os);
        EXPECT_EQ(RemoveDeviceRegEntries(), 0);
        EXPECT_EQ(reg().toRegText(), before) << machine::osName(os);
    }
}

TEST_F(CleanupTest, RemoveDeviceForDeviceTypeTakesDevicesAndTheirDriverKeys) {
    const std::string key = kNtEnum + "SCSI\\Disk&Ven_ZQ-71&Prod_ZQ-71_U0_D0\\4&1&0&000";
    // The device's HardwareID list begins with the type prefix passed below, and its Driver value
    // points at class key 0001.
    reg().setValue(key, "HardwareID", ids({"SCSI\\DiskZQ-71___ZQ-71______U0_D0____", "GenDisk"}));
    reg().setString(key, "ClassGUID", kDiskClass);
    reg().setString(key, "Driver", std::string(kDiskClass) + "\\0001");
    reg().setString(kNtClass + kDiskClass + "\\0001", "DriverDesc", "Disk drive");
    const std::string other = kNtEnum + "SCSI\\Disk&Ven_Other\\1";
    reg().setValue(other, "HardwareID", ids({"SCSI\\DiskOther"}));
    reg().setString(other, "ClassGUID", kDiskClass);
    // A device whose "Driver" names no driver key of its own.
    const std::string odd = kNtEnum + "SCSI\\Disk&Ven_ZQ-71&Prod_Odd\\1";
    reg().setValue(odd, "HardwareID", ids({"SCSI\\DiskZQ-71___Odd"}));
    reg().setString(odd, "ClassGUID", kDiskClass);
    reg().setString(odd, "Driver", "");
    // An empty Driver must not lead to any class key: 0000 stays even though the odd device goes.
    reg().setString(kNtClass + kDiskClass + "\\0000", "DriverDesc", "Disk drive");
    // Type 2 with this prefix removes both matching device keys, up to their device-level parent,
    // and class key 0001; the non-matching device stays.
    EXPECT_EQ(RemoveDeviceForDeviceType("SCSI\\DiskZQ-71___", 2), 0);
    EXPECT_FALSE(reg().keyExists(kNtEnum + "SCSI\\Disk&Ven_ZQ-71&Prod_ZQ-71_U0_D0"));
    EXPECT_FALSE(reg().keyExists(kNtEnum + "SCSI\\Disk&Ven_ZQ-71&Prod_Odd"));
    EXPECT_FALSE(reg().keyExists(kNtClass + kDiskClass + "\\0001"));
    EXPECT_TRUE(reg().keyExists(kNtClass + kDiskClass + "\\0000"));
    EXPECT_TRUE(reg().keyExists(other));
    // Prefix "x" with type 9 returns 1 and records a GetClassDevs failure in the trace.
    EXPECT_EQ(RemoveDeviceForDeviceType("x", 9), 1);
    EXPECT_NE(trace().find("GetClassDevs failed\n"), std::string::npos);
}

TEST_F(CleanupTest, EnumAndDestroyKeys) {
    const std::string base = kNtEnum + "USB\\VID_1";
    reg().setString(base + "\\a", "ClassGUID", kOtherClass);
    reg().setString(base + "\\b\\Device Parameters\\deep", "x", "1");
    reg().setString(base + "\\c", "ClassGUID", kOtherClass);
    const std::string before = reg().toRegText();
    // No subkey carries the class: nothing goes.
    EXPECT_EQ(
        setupaid::EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB", "VID_1", kUsbFunction),
        LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reg().toRegText(), before);
    // One carries it (in another case): everything goes, nested keys too, on the NT family.
    EXPECT_EQ(setupaid::EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USB", "VID_1",
                                           "{36fc9e60-c465-11cf-8056-444553540000}"),
              LONG(ERROR_SUCCESS));
    // The whole VID_1 key goes, including b's nested keys, which carry no class at all, while the
    // USB key above it stays.
    EXPECT_FALSE(reg().keyExists(base));
    EXPECT_TRUE(reg().keyExists(kNtEnum + "USB"));
    // A path beyond its buffer is refused.
    EXPECT_EQ(setupaid::EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, std::string(300, 'p').c_str(), "k", nullptr),
              LONG(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(CleanupTest, EnumAndDestroySCSIKeysTakesEveryMatchingKey) {
    for (const char* k : {"QUILLONXQX-MP3_____1", "QuillonxQX-MP3_____2", "OTHERDISK", "QUILLONXQX-MP3_____3"})
        reg().setString(kNtEnum + "SCSI\\" + k + "\\inst", "x", "1");
    // Two matching keys sit side by side, and the second differs in letter case; both go with the
    // third, and only the key that does not match is left.
    setupaid::EnumAndDestroySCSIKeys("QUILLONXQX-MP3_____");
    EXPECT_EQ(reg().subkeys(kNtEnum + "SCSI"), std::vector<std::string>{"OTHERDISK"});
}

TEST_F(CleanupTest, RemoveVolumeRegEntriesCleansOnlyTheFirstDevice) {
    const std::string usbstor = kNtEnum + "USBSTOR\\";
    const std::string media = kNtEnum + "STORAGE\\RemovableMedia\\";
    // Each device's ParentIdPrefix 7&n links it to the media key 7&n&RM, whose Driver names the
    // volume class key 000n.
    int n = 0;
    for (const char* device : {"Disk&Ven_Varneth&Prod_ZQ-71&Rev_1.00", "Disk&Ven_Varneth&Prod_ZQ-71&Rev_2.00"}) {
        const std::string prefix = "7&" + std::to_string(++n);
        const std::string driver = std::string("{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\000") + std::to_string(n);
        reg().setString(usbstor + device + "\\serial", "ParentIdPrefix", prefix);
        reg().setString(media + prefix + "&RM", "Driver", driver);
        reg().setString(media + prefix + "&RM\\Control", "ActiveService", "x");
        reg().setString(media + prefix + "&RM\\LogConf", "x", "1");
        reg().setString(kNtClass + driver, "DriverDesc", "Generic volume");
    }
    // Only the first USBSTOR device is followed: its media key and class key go, while device 2's
    // keys, nested Control included, stay; the call returns 0.
    EXPECT_EQ(RemoveVolumeRegEntries(), 0);
    EXPECT_FALSE(reg().keyExists(media + "7&1&RM"));
    EXPECT_FALSE(reg().keyExists(kNtClass + "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0001"));
    EXPECT_TRUE(reg().keyExists(media + "7&2&RM\\Control"));
    EXPECT_TRUE(reg().keyExists(kNtClass + "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\0002"));
    EXPECT_NE(trace().find("Key closed.  Returning\n"), std::string::npos);
}

TEST_F(CleanupTest, RemovePlayerRemnantsTakesOurRegistrationAndBlanksTheMenuHandler) {
    const std::string clsid = "{41BAD023-93C0-43C3-B197-81EAB1A0E5B0}";
    // The registration sits under both HKEY_CLASSES_ROOT\CLSID and HKLM's SOFTWARE\Classes, and
    // the Approved key holds it beside another value.
    reg().setString("HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InProcServer32", "", "C:\\x\\droxhook.dll");
    reg().setString(kHklm + "SOFTWARE\\Classes\\" + clsid + "\\InProcServer32", "", "C:\\x\\droxhook.dll");
    reg().setString(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", clsid, "x");
    reg().setString(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", "{other}", "y");
    reg().setString("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\Menu", "", clsid);
    for (const char* app : {"Hvmp3Format.exe", "HvUsbMscUpdate.exe", "Other.exe"})
        reg().setString(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + app, "", "x");
    reg().setString(
        "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start "
        "Menu\\Programs\\Varneth ZQ-71",
        "Order", "x");
    // Both CLSID keys and the Approved value go while the other value stays. The drive
    // context-menu key keeps its default value, now an empty string. The two player App Paths keys
    // and the Start Menu order key are removed.
    EXPECT_EQ(RemovePlayerRemnants(), 1);
    EXPECT_FALSE(reg().keyExists("HKEY_CLASSES_ROOT\\CLSID\\" + clsid));
    EXPECT_FALSE(reg().keyExists(kHklm + "SOFTWARE\\Classes\\" + clsid));
    EXPECT_EQ(reg().valueNames(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"),
              std::vector<std::string>{"{other}"});
    EXPECT_EQ(reg().value("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\Menu", ""),
              machine::RegValue::string(""));
    EXPECT_EQ(reg().subkeys(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths"),
              std::vector<std::string>{"Other.exe"});
    EXPECT_FALSE(
        reg().keyExists("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\"
                        "Start Menu\\Programs\\Varneth ZQ-71"));
    EXPECT_NE(trace().find("Completed remnant search\n"), std::string::npos);
}

}  // namespace
