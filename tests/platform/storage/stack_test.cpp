// Arrival and removal of disks: drive letters, device links, the Plug and Play
// registry of both system families, and SetupAPI's disk-drive class.
#include <gtest/gtest.h>

#include "platform/setupapi/setupapi.h"
#include "platform/storage/pnp_names.h"
#include "platform/win32/windows.h"
#include "tests/platform/storage/storage_fixture.h"

namespace {

using machine::Os;

constexpr char kEnumScsi[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\SCSI";
constexpr char kMounted[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices";
constexpr char k9xEnumScsi[] = "HKEY_LOCAL_MACHINE\\Enum\\SCSI";

std::string text(const std::optional<machine::RegValue>& v) {
    if (!v || v->data.empty()) return "<none>";
    return std::string(v->data.begin(), v->data.end() - 1);
}

class StackTest : public testsupport::StorageTest {};

// The C: and D: results hold before any plug, so they come from the fixture's machine. "F:"
// without a backslash still counts as a root. "F" alone does not name one, so it reports
// DRIVE_NO_ROOT_DIR.
TEST_F(StackTest, PlayersTakeLettersFromEAfterTheCdromAndGiveThemBack) {
    EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("d:\\"), DRIVE_CDROM);
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
    plugPlayer(0, 'E');
    plugPlayer(1, 'F');
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeA("F:"), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeA("F"), DRIVE_NO_ROOT_DIR);
    EXPECT_TRUE(machine_.findLink("\\\\.\\E:"));

    // The second unplug at the same address returns false because no disk is left there. After the
    // first unplug, E: loses both its drive type and its device link, so opening the raw volume
    // fails.
    ASSERT_TRUE(stack().unplug(address(0)));
    EXPECT_FALSE(stack().unplug(address(0)));
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_FALSE(machine_.findLink("\\\\.\\E:"));
    HANDLE h =
        CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // A third player takes the free E:; the second keeps F:.
    plugPlayer(2, 'E');
    // The player at address 1 and the new one at address 2 are the two disks left; the one
    // unplugged from address 0 is no longer listed.
    EXPECT_EQ(stack().disks().size(), 2u);
    // The same address twice is refused.
    auto again = stack().plug(std::make_shared<testsupport::RamDisk>(playerImage()), address(1));
    EXPECT_FALSE(again.disk);
    EXPECT_EQ(again.error, "a disk is already present at this address");
}

TEST_F(StackTest, NtRegistryKeepsTheInstanceAndMountPointPresentOnlyWhilePluggedIn) {
    plugPlayer(0, 'E', "ZQ-71______U0_D0");
    auto& reg = machine_.registry();
    // The device key is built from the inquiry vendor, product and revision ("Varneth", the
    // product given to plugPlayer, "1.00"). Exactly one instance subkey is expected under it.
    const std::string device = std::string(kEnumScsi) + "\\Disk&Ven_Varneth&Prod_ZQ-71______U0_D0&Rev_1.00";
    const auto instances = reg.subkeys(device);
    ASSERT_EQ(instances.size(), 1u);
    const std::string instance = device + "\\" + instances[0];
    EXPECT_TRUE(reg.keyExists(instance + "\\Control"));
    const std::string prefix = text(reg.value(instance, "ParentIdPrefix"));
    EXPECT_EQ(prefix.substr(0, 2), "7&");
    EXPECT_EQ(text(reg.value(instance, "Driver")), "{4D36E967-E325-11CE-BFC1-08002BE10318}\\0001");
    EXPECT_EQ(text(reg.value(instance, "FriendlyName")), "Varneth ZQ-71______U0_D0 SCSI Disk Device");

    auto mount = reg.value(kMounted, "\\DosDevices\\E:");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, machine::kRegBinary);
    std::string narrow;  // the UTF-16 device name, as a locator reads it
    // The data is UTF-16 little-endian, so every even byte is the character, e.g. 0x5C 0x00 gives
    // '\'. The i + 1 < size bound skips a trailing odd byte.
    for (std::size_t i = 0; i + 1 < mount->data.size(); i += 2) narrow += char(mount->data[i]);
    EXPECT_EQ(narrow, "\\??\\STORAGE#RemovableMedia#" + prefix + "&RM#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}");

    // Unplugging keeps the instance key but drops its Control subkey, and it leaves the
    // MountedDevices entry in place.
    ASSERT_TRUE(stack().unplug(address(0)));
    EXPECT_TRUE(reg.keyExists(instance));
    EXPECT_FALSE(reg.keyExists(instance + "\\Control"));
    EXPECT_TRUE(reg.value(kMounted, "\\DosDevices\\E:"));  // remembered, as Windows does

    // While it was away another disk took E:; on return the player gets F:,
    // its old mount point goes, and the class instance stays the same.
    plugPlayer(1, 'E', "OTHER DISK");
    plugPlayer(0, 'F', "ZQ-71______U0_D0");
    EXPECT_TRUE(reg.keyExists(instance + "\\Control"));
    EXPECT_EQ(text(reg.value(instance, "Driver")), "{4D36E967-E325-11CE-BFC1-08002BE10318}\\0001");
    // The player's remembered device name has moved from E: to F:. E: now holds the other disk's
    // data.
    EXPECT_EQ(reg.value(kMounted, "\\DosDevices\\F:")->data, mount->data);
    EXPECT_NE(reg.value(kMounted, "\\DosDevices\\E:")->data, mount->data);
}

TEST_F(StackTest, NtRegistryMountPointIsRememberedAcrossMachines) {
    machine::Registry saved;
    {
        machine::Machine first;
        auto& s = storage::StorageStack::of(first);
        // On the first machine the other disk is plugged first and takes E:, which pushes the
        // player to F:.
        s.plug(std::make_shared<testsupport::RamDisk>(playerImage(), "Varneth ", "OTHER"), address(1));
        s.plug(std::make_shared<testsupport::RamDisk>(playerImage()), address(0));  // F:
        saved = first.registry();
    }
    machine::Machine second;
    // Only the registry is copied to the second machine. E: is free there, yet the player gets F:
    // from its remembered mount point.
    second.registry() = saved;
    auto arrival =
        storage::StorageStack::of(second).plug(std::make_shared<testsupport::RamDisk>(playerImage()), address(0));
    EXPECT_EQ(arrival.letter, 'F');
}

TEST_F(StackTest, Win9xRegistryHasTheDriverAndTheCurrentDriveLetter) {
    machine_.setOs(Os::Win98);
    plugPlayer(0, 'E');
    plugPlayer(1, 'F', "ZQ-71______U1_D0");
    auto& reg = machine_.registry();
    // The Win9x hardware ID is the 8-byte vendor, the 16-byte product and the first revision
    // character, with spaces turned to '_'. For example, "Varneth " + "ZQ-71" padded to 16 + '1'
    // gives this name.
    const std::string key = std::string(k9xEnumScsi) + "\\Varneth_ZQ-71___________1";
    const auto instances = reg.subkeys(key);
    ASSERT_EQ(instances.size(), 1u);
    const std::string instance = key + "\\" + instances[0];
    // The first field of the instance name follows the disk's address: 00 here, 01 for the second
    // player. Driver numbers follow plug order: 0001, then 0002.
    EXPECT_EQ(instances[0], "HVSCSI&00&00&00");
    EXPECT_EQ(text(reg.value(instance, "Driver")), "DiskDrive\\0001");
    EXPECT_EQ(text(reg.value(instance, "CurrentDriveLetterAssignment")), "E");
    EXPECT_EQ(text(reg.value(instance, "DeviceDesc")), "Varneth ZQ-71");
    EXPECT_TRUE(reg.value(instance, "Int13"));
    EXPECT_TRUE(reg.value(instance, "PModeInt13"));
    const std::string second = std::string(k9xEnumScsi) + "\\Varneth_ZQ-71______U1_D01\\HVSCSI&01&00&00";
    EXPECT_EQ(text(reg.value(second, "Driver")), "DiskDrive\\0002");
    EXPECT_EQ(text(reg.value(second, "CurrentDriveLetterAssignment")), "F");

    // On unplug, only the current drive letter is removed; the Driver value stays.
    stack().unplug(address(0));
    EXPECT_FALSE(reg.value(instance, "CurrentDriveLetterAssignment"));
    EXPECT_EQ(text(reg.value(instance, "Driver")), "DiskDrive\\0001");
}

TEST(PnpNames, NamesFromInquiryFields) {
    // The inquiry fields sit at bytes 8–15 (vendor), 16–31 (product) and 32–35 (revision). Unset
    // bytes stay zero.
    std::array<std::uint8_t, 96> inq{};
    auto put = [&](std::size_t at, const char* s) { std::memcpy(&inq[at], s, std::strlen(s)); };
    put(8, "ZQ-71___");
    put(16, "ZQ-71______U3_D0");  // revision bytes left zero, as the miniport leaves them
    EXPECT_EQ(storage::pnp::ntDeviceKey(inq), "Disk&Ven_ZQ-71___&Prod_ZQ-71______U3_D0&Rev_");
    EXPECT_EQ(storage::pnp::win9xHardwareId(inq), "ZQ-71___ZQ-71______U3_D0_");
    EXPECT_EQ(storage::pnp::deviceDescription(inq), "ZQ-71___ ZQ-71______U3_D0");
    put(8, "A, b    ");
    put(16, "Disk  2         ");
    put(32, "0.1 ");
    // Trailing spaces are dropped and inner spaces and commas become '_', so "A, b    " becomes
    // "A__b".
    EXPECT_EQ(storage::pnp::ntDeviceKey(inq), "Disk&Ven_A__b&Prod_Disk__2&Rev_0.1");
    // The hardware ID keeps the full field widths, padding with '_': "A__b____" (8) +
    // "Disk__2_________" (16) + "0.1_" (4).
    EXPECT_EQ(storage::pnp::ntHardwareIds(inq)[0], "SCSI\\DiskA__b____Disk__2_________0.1_");
}

// SetupAPI's disk drives, read the way a locator reads them.
struct Listed {
    std::string firstHardwareId;
    std::string description;
};
// Only present devices are listed. The first property call deliberately uses an 8-byte buffer to
// exercise the size query before the real read.
std::vector<Listed> listDiskDrives() {
    std::vector<Listed> out;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA)};
    DWORD i = 0;
    for (; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        std::vector<BYTE> id(8);
        DWORD need = 0, type = 0;
        // Too small first: the call reports the size it needs.
        EXPECT_FALSE(
            SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, id.data(), DWORD(id.size()), &need));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        id.assign(need, 0);
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, id.data(), need, &need));
        EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
        EXPECT_EQ(id.back(), 0);
        EXPECT_EQ(id[id.size() - 2], 0);  // a double NUL ends the list
        char desc[64] = {};
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, nullptr,
                                                      reinterpret_cast<BYTE*>(desc), sizeof desc, nullptr));
        // Building the string from id.data() stops at the first NUL, so only the first hardware ID
        // of the list is kept.
        out.push_back({reinterpret_cast<const char*>(id.data()), desc});
    }
    // Enumeration ends when SetupDiEnumDeviceInfo fails at index i, and it leaves
    // ERROR_NO_MORE_ITEMS as the reason.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Destroying the list a second time fails because the handle is already freed.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    return out;
}

TEST_F(StackTest, SetupApiListsThePresentDiskDrivesOn98) {
    machine_.setOs(Os::Win98);
    const std::size_t handles = machine_.openHandleCount();
    plugPlayer(0, 'E', "ZQ-71______U0_D0");
    plugPlayer(1, 'F', "ZQ-71______U1_D0");
    stack().unplug(address(0));
    const auto drives = listDiskDrives();
    // The unplugged player is not listed even though its Win9x registry key remains. The PC's own
    // disk comes first, at index 0.
    ASSERT_EQ(drives.size(), 2u);  // the PC's own disk and the player still present
    EXPECT_EQ(drives[1].firstHardwareId, "Varneth_ZQ-71______U1_D01");
    EXPECT_EQ(drives[1].description, "Varneth ZQ-71______U1_D0");
    // The hardware ID names the instance's registry key.
    EXPECT_TRUE(machine_.registry().keyExists(std::string(k9xEnumScsi) + "\\" + drives[1].firstHardwareId));
    // Listing and destroying the set leaves the machine's open handle count where it started.
    EXPECT_EQ(machine_.openHandleCount(), handles);
}

TEST_F(StackTest, SetupApiOnXpAndOtherClasses) {
    plugPlayer(0, 'E');
    const auto drives = listDiskDrives();
    ASSERT_EQ(drives.size(), 2u);
    // On XP the first hardware ID is "SCSI\Disk", then vendor, product and revision padded to 8,
    // 16 and 4 with '_'. The description is a fixed text, not the inquiry strings as on Win98.
    EXPECT_EQ(drives[1].firstHardwareId, "SCSI\\DiskVarneth_ZQ-71___________1.00");
    EXPECT_EQ(drives[1].description, "Disk drive");

    const GUID other = {0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    // A class with no present devices still gives a valid set, which simply enumerates nothing. A
    // null class GUID with only DIGCF_PRESENT is refused outright.
    HDEVINFO set = SetupDiGetClassDevsA(&other, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA)};
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

}  // namespace
