// Finding an earlier player and removing its installation.
#include "installhelper/legacy_players.h"
#include "tests/installhelper/setupaid_fixture.h"

namespace {

using namespace setupaidtest;
using setupaid::kLegacyPlayerTable;

// Each row's uninstallKey is appended to this root.
const std::string kUninstall = kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class LegacyTest : public SetupAidTest {
protected:
    // Defaults to XP; Legacy98Test passes Win98 instead.
    explicit LegacyTest(machine::Os os = machine::Os::WinXP) : SetupAidTest(os) {}
    // Marks a row as installed by writing DisplayName under its uninstall key. The display text
    // can differ from the row's product name.
    void installed(unsigned row, const std::string& display) {
        reg().setString(kUninstall + kLegacyPlayerTable[row].uninstallKey, "DisplayName", display);
    }
};

TEST(LegacyTable, RowsAreWellFormed) {
    // Pins the row layout at 102 bytes, so any change to a field's size fails at compile time.
    static_assert(sizeof(setupaid::LegacyPlayer) == 102);
    for (const auto& row : kLegacyPlayerTable) {
        EXPECT_EQ(std::strlen(row.scsiVendor), 8u) << row.product;
        EXPECT_TRUE(std::strlen(row.uninstallKey) == 38 || std::strlen(row.uninstallKey) == 36) << row.product;
        EXPECT_EQ(std::strlen(row.deviceClass), 38u) << row.product;
        EXPECT_TRUE(setupaid::IsPlainName(row.product));
    }
}

TEST_F(LegacyTest, FindLegacyPlayersLeavesItsOutputsWhenNothingIsFound) {
    // The sentinel values 0xBEEF and the '#' fill reveal any write to the outputs.
    WORD row = 0xBEEF;
    char name[setupaid::kNameBytes];
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(FindLegacyPlayers(&row, name), 0);
    EXPECT_EQ(row, 0xBEEF);
    EXPECT_EQ(name[0], '#');
    // A display name beyond its buffer is refused, not read.
    installed(4, std::string(200, 'N'));
    EXPECT_EQ(FindLegacyPlayers(&row, name), 0);
    EXPECT_EQ(name[0], '#');
}

TEST_F(LegacyTest, FindLegacyPlayersReportsTheFirstRowAndItsFullName) {
    // Row 9 is written first, yet row 2 is reported: the lowest row index wins, not the order the
    // keys were written.
    installed(9, "Vantoric VT-Sonic2");
    installed(2, "Brevimar BV-200");
    WORD row = 0;
    char name[setupaid::kNameBytes] = {};
    EXPECT_EQ(FindLegacyPlayers(&row, name), 1);
    EXPECT_EQ(row, 2);
    // The name returned is the row's full product name, not the shorter DisplayName.
    EXPECT_STREQ(name, "Brevimar BV-200 Digital Audio Player");
}

TEST_F(LegacyTest, RemoveInstalledLegacyPlayerKeepsToItsOwnFolders) {
    // The player's keys sit under its short name: the full name is mapped back.
    installed(2, "Brevimar BV-200");
    const std::string product = kHklm + "SOFTWARE\\Brevimar\\Brevimar BV-200";
    reg().setString(product + "\\Params", "Install Folder", "C:\\Program Files\\Brevimar\\BV-200");
    reg().setString(product + "\\Params", "Uninstall Folder", "C:\\WINDOWS");  // not a folder of its own
    reg().setString(product + "\\params\\2600", "x", "1");
    reg().setString(product + "\\1.00.000", "x", "1");
    put("Program Files/Brevimar/BV-200/player.exe", "x");
    put("Program Files/Brevimar/readme.txt", "x");
    put("WINDOWS/notepad.exe", "x");
    // These driver and hook files are removed by name from the system folders.
    put("WINDOWS/system32/drivers/zu3diz.sys", "x");
    put("WINDOWS/system32/drivers/hvscsi.sys", "x");
    put("WINDOWS/system32/droxhook.dll", "x");
    put("Documents and Settings/All Users/Start Menu/Programs/Brevimar BV-200/BV-200.lnk", "x");
    reg().setString(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Hvmp3format.exe", "", "x");
    EXPECT_EQ(RemoveInstalledLegacyPlayer(2, "Brevimar BV-200 Digital Audio Player"), 1);
    EXPECT_FALSE(reg().keyExists(kUninstall + kLegacyPlayerTable[2].uninstallKey));
    EXPECT_FALSE(reg().keyExists(kHklm + "SOFTWARE\\Brevimar"));
    EXPECT_FALSE(reg().keyExists(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Hvmp3format.exe"));
    EXPECT_FALSE(exists("Program Files/Brevimar"));
    EXPECT_FALSE(exists("Documents and Settings/All Users/Start Menu/Programs/Brevimar BV-200"));
    for (const char* f : {"WINDOWS/system32/drivers/zu3diz.sys", "WINDOWS/system32/drivers/hvscsi.sys",
                          "WINDOWS/system32/droxhook.dll"})
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_TRUE(exists("WINDOWS/notepad.exe"));
    const std::string t = trace();
    EXPECT_NE(t.find("\nFound Brevimar BV-200 Digital Audio Player\n"), std::string::npos);
    // The trace splits the full name into company and model.
    EXPECT_NE(t.find("\t\tCompany: Brevimar  Model: BV-200\n"), std::string::npos);
}

TEST_F(LegacyTest, NamesThatDoNotFitOrLeadElsewhereAreRefused) {
    put("Program Files/x.txt", "x");
    const std::string before = reg().toRegText();
    // An overlong name and names that climb out with "..\" or "../" are refused. The result is
    // still 1, and the file and registry stay unchanged.
    for (const std::string& name :
         {std::string(200, 'N'), std::string("Evil ..\\..\\Program Files"), std::string("Evil ../x")})
        EXPECT_EQ(RemoveInstalledLegacyPlayer(0, name.c_str()), 1);
    EXPECT_EQ(RemoveInstalledLegacyPlayer(38, "Quillonex QX-MP3"), 1);
    // Row 38 with this name returns 1 and its remnants 0, and both also leave the registry as it
    // was.
    EXPECT_EQ(RemoveLegacyPlayerRemnants(38), 0);
    EXPECT_EQ(reg().toRegText(), before);
    EXPECT_TRUE(exists("Program Files/x.txt"));
}

TEST_F(LegacyTest, TheExtraKeysGoWithTheirPlayer) {
    // Row 4's full name ends in "Music Manager". Its Install Folder points at a folder that does
    // not exist, and removal still succeeds.
    installed(4, "Tessaryn TS3");
    reg().setString(kHklm + "SOFTWARE\\Tessaryn\\Tessaryn TS3 Music Manager\\Params", "Install Folder", "C:\\nowhere");
    reg().setString(kHklm + "SOFTWARE\\TessarynMedia", "x", "1");
    reg().setString(kHklm + "SOFTWARE\\TessarynSync", "x", "1");
    WORD row = 0;
    char name[setupaid::kNameBytes] = {};
    ASSERT_EQ(FindLegacyPlayers(&row, name), 1);
    EXPECT_STREQ(name, "Tessaryn TS3 Music Manager");
    EXPECT_EQ(RemoveInstalledLegacyPlayer(row, name), 1);
    // The company key goes, and so do both sibling keys whose names start with the company name.
    for (const char* k : {"Tessaryn", "TessarynMedia", "TessarynSync"})
        EXPECT_FALSE(reg().keyExists(kHklm + "SOFTWARE\\" + k)) << k;
}

// The hook's CLSID key goes from both class roots, and its Approved value is removed. The drive
// context-menu key stays, with its default value set to an empty string.
TEST_F(LegacyTest, RemoveLegacyPlayerHookLeavesTheMenuKeyWithAnEmptyDefault) {
    const std::string hook = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
    reg().setString("HKEY_CLASSES_ROOT\\CLSID\\" + hook + "\\InProcServer32", "", "x");
    reg().setString(kHklm + "SOFTWARE\\Classes\\" + hook + "\\InProcServer32", "", "x");
    reg().setString(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", hook, "x");
    reg().setString("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\Menu", "", hook);
    EXPECT_EQ(RemoveLegacyPlayerHook(), 1);
    EXPECT_FALSE(reg().keyExists("HKEY_CLASSES_ROOT\\CLSID\\" + hook));
    EXPECT_FALSE(reg().keyExists(kHklm + "SOFTWARE\\Classes\\" + hook));
    EXPECT_TRUE(
        reg().valueNames(kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved").empty());
    EXPECT_EQ(reg().value("HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers\\Menu", ""),
              machine::RegValue::string(""));
}

TEST_F(LegacyTest, RemoveLegacyPlayerDriversOnXp) {
    // Each service key gets at least one subkey; only "Other" has none and is not a player's.
    for (const char* k : {"Hvscsi\\Enum", "Hvscsi\\Parameters\\Device", "Hvscsi\\Security", "Zu3Diz\\Enum", "Other"})
        reg().setString(kServices + k, "x", "1");
    const std::string cls = kNtClass + kLegacyPlayerTable[5].deviceClass;
    reg().setString(cls, "Class", "TSUSB");
    reg().setString(cls + "\\0000", "DriverDesc", "x");
    const std::string kept = kNtClass + kLegacyPlayerTable[6].deviceClass;
    reg().setString(kept, "InfPath", "oem3.inf");  // a class that names its INF keeps its drivers
    reg().setString(kept + "\\0000", "DriverDesc", "x");
    EXPECT_EQ(RemoveLegacyPlayerDrivers(), 1);
    // Hvscsi and Zu3Diz go with all their subkeys; only "Other" is left under Services.
    EXPECT_EQ(reg().subkeys(kHklm + "SYSTEM\\CurrentControlSet\\Services"), std::vector<std::string>{"Other"});
    EXPECT_FALSE(reg().keyExists(cls));
    EXPECT_TRUE(reg().keyExists(kept + "\\0000"));
    EXPECT_NE(trace().find("\t\tZu3Diz OEM Name: oem3.inf\n"), std::string::npos);
}

class Legacy98Test : public LegacyTest {
protected:
    Legacy98Test() : LegacyTest(machine::Os::Win98) {}
};

// Adapters are picked by PortDriver, compared without regard to case, at indexes 0005, 0017 and
// 0037. Those at 0000 and 0020 stay. Row 0's class key and the class named by its "Class" value
// are removed too.
TEST_F(Legacy98Test, RemoveLegacyPlayerDriversTakesOnlyHvScsiAdaptersAtAnyIndex) {
    const std::string adapters = k9xClass + "SCSIAdapter\\";
    struct Slot {
        const char *index, *port;
    } slots[] = {{"0000", "esdi_506.pdr"},
                 {"0005", "HvScsi.MPD"},
                 {"0017", "hvscsi.mpd"},
                 {"0037", "HVSCSI.MPD"},
                 {"0020", "ZQ71scsi.mpd"}};
    for (const auto& s : slots) reg().setString(adapters + s.index, "PortDriver", s.port);
    reg().setString(k9xClass + kLegacyPlayerTable[0].deviceClass, "Class", "QXUSB");
    reg().setString(k9xClass + "QXUSB\\0000", "DriverDesc", "x");
    EXPECT_EQ(RemoveLegacyPlayerDrivers(), 1);
    EXPECT_EQ(reg().subkeys(k9xClass + "SCSIAdapter"), (std::vector<std::string>{"0000", "0020"}));
    EXPECT_FALSE(reg().keyExists(k9xClass + kLegacyPlayerTable[0].deviceClass));
    EXPECT_FALSE(reg().keyExists(k9xClass + "QXUSB"));
}

// Only row 0's devices go: its product Enum key, the SCSI device and USB instance "a" whose
// ClassGUID is row 0's class. Instance "b" has row 1's class and stays.
TEST_F(Legacy98Test, RemoveLegacyPlayerRemnantsTakesOneRowsDevices) {
    const auto& row = kLegacyPlayerTable[0];
    const auto& other = kLegacyPlayerTable[1];
    const std::string e = kHklm + "Enum\\";
    reg().setString(e + row.product + "\\VEN_0C7D&DEV_2600\\0000", "HardwareID",
                    std::string(row.product) + "\\VEN_0C7D&DEV_2600");
    reg().setString(e + "SCSI\\QUILLONXQX-MP3_____1\\HVSCSI&00", "HardwareID", "QUILLONXQX-MP3_____1,GenDisk");
    reg().setString(e + "USB\\Vid_0C7D&Pid_2600\\a", "HardwareID", "USB\\Vid_0C7D&Pid_2600");
    reg().setString(e + "USB\\Vid_0C7D&Pid_2600\\a", "ClassGUID", row.deviceClass);
    reg().setString(e + "USB\\Vid_0C7D&Pid_2600\\b", "HardwareID", "USB\\Vid_0C7D&Pid_2600");
    reg().setString(e + "USB\\Vid_0C7D&Pid_2600\\b", "ClassGUID", other.deviceClass);
    EXPECT_EQ(RemoveLegacyPlayerRemnants(0), 0);
    EXPECT_FALSE(reg().keyExists(e + row.product + "\\VEN_0C7D&DEV_2600"));
    // The whole SCSI device key goes, not just its HVSCSI&00 instance.
    EXPECT_FALSE(reg().keyExists(e + "SCSI\\QUILLONXQX-MP3_____1"));
    EXPECT_FALSE(reg().keyExists(e + "USB\\Vid_0C7D&Pid_2600\\a"));
    EXPECT_TRUE(reg().keyExists(e + "USB\\Vid_0C7D&Pid_2600\\b"));
}

}  // namespace
