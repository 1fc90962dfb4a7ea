// The slot-table ways of finding the miniport driver's volumes: product id,
// mounted devices and SetupAPI, on two players and on registry and device
// states that the tests set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelocate/drive_slots.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/winioctl.h"
#include "tests/drivelocate/locate_fixture.h"

namespace {

using machine::Os;

// A caller's slot table: every name buffer its own 3-byte allocation and the
// arrays exactly `count` long, so that a write past any of them is caught.
struct Slots {
    explicit Slots(unsigned n = kDriveSlots) : count(n), targets(n, 0xEE), units(n, 0xEE) {
        for (unsigned i = 0; i < n; ++i) {
            buffers.push_back(std::make_unique<char[]>(kDriveNameBytes));
            std::memcpy(buffers.back().get(), "##", 3);
            names.push_back(buffers.back().get());
        }
    }
    // "E:0/1" per filled slot (letter, target id / unit), "?:" per empty one.
    std::vector<std::string> table() const {
        std::vector<std::string> out;
        for (unsigned i = 0; i < count; ++i) {
            std::string s = names[i];
            if (s != "?:")
                s += std::to_string(targets[i]) + "/" + std::to_string(units[i]);
            else if (units[i] != kEmptyUnit)
                s += "unit?";
            out.push_back(s);
        }
        return out;
    }
    std::vector<std::string> filled() const {
        auto t = table();
        t.erase(std::remove(t.begin(), t.end(), "?:"), t.end());
        return t;
    }
    unsigned count;
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<char*> names;
    std::vector<BYTE> targets, units;
};

using Way = bool (*)(char**, BYTE*, BYTE*, unsigned);
bool run(Way way, Slots& s) { return way(s.names.data(), s.targets.data(), s.units.data(), s.count); }

constexpr char kMounted[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices";

class SlotsTest : public testsupport::LocateTest {
protected:
    // Two players, unit 1 arriving first: unit 1 flash E:, unit 0 flash F:,
    // unit 0 memory card G:.
    void plugTwoPlayers() {
        plugMiniport(1, 0, 'E');
        plugMiniport(0, 0, 'F');
        plugMiniport(0, 1, 'G');
    }
    std::string ntInstanceOf(unsigned unit) {
        const std::string key =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_ZQ-71___&Prod_ZQ-71______U" +
            std::to_string(unit) + "_D0&Rev_";
        const auto instances = machine_.registry().subkeys(key);
        EXPECT_EQ(instances.size(), 1u) << key;
        return instances.empty() ? key : key + "\\" + instances[0];
    }
};

TEST_F(SlotsTest, EachWayFillsTheSlotsInItsOwnOrder) {
    struct Case {
        Os os;
        bool administrator;
        Way way;
        bool found;
        std::vector<std::string> filled;
    } const cases[] = {
        // By drive letter; the memory card (target 1) is not looked for.
        {Os::WinXP, true, LocateDrivesByProductId, true, {"E:0/1", "F:0/0"}},
        {Os::WinXP, false, LocateDrivesByProductId, false, {}},  // volumes cannot be opened
        // By unit number, with or without rights.
        {Os::WinXP, true, LocateDrivesByRegistry, true, {"F:0/0", "E:0/1"}},
        {Os::WinXP, false, LocateDrivesByRegistry, true, {"F:0/0", "E:0/1"}},
        {Os::Win2000, false, LocateDrivesByRegistry, true, {"F:0/0", "E:0/1"}},
        // In the order SetupAPI lists the disks, every target.
        {Os::Win98, true, LocateDrivesBySetupApi, true, {"E:0/1", "F:0/0", "G:1/0"}},
        {Os::WinMe, true, LocateDrivesBySetupApi, true, {"E:0/1", "F:0/0", "G:1/0"}},
        {Os::WinXP, true, LocateDrivesBySetupApi, false, {}},  // NT names its disks otherwise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << machine::osName(c.os) << (c.administrator ? " admin " : " user ")
                                        << c.filled.size());
        machine::Machine m(machine::Clock::Mode::Virtual, c.os);
        m.setAdministrator(c.administrator);
        auto& stack = storage::StorageStack::of(m);
        for (auto [unit, target] : {std::pair{1, 0}, {0, 0}, {0, 1}}) {
            char product[20];
            std::snprintf(product, sizeof product, "ZQ-71______U%d_D%d", unit, target);
            auto disk = std::make_shared<testsupport::RamDisk>(playerImage(), "ZQ-71___", product, "");
            ASSERT_TRUE(stack.plug(disk, address(std::uint8_t(unit), std::uint8_t(target))).letter);
        }
        Slots slots;
        EXPECT_EQ(run(c.way, slots), c.found);
        EXPECT_EQ(slots.filled(), c.filled);
        for (unsigned i = unsigned(c.filled.size()); i < kDriveSlots; ++i) EXPECT_EQ(slots.table()[i], "?:");
    }
}

TEST_F(SlotsTest, ProductIdWayLooksFromCAndStopsWhenTheSlotsAreFull) {
    plugTwoPlayers();
    Slots one(1);
    EXPECT_TRUE(run(LocateDrivesByProductId, one));
    EXPECT_EQ(one.table(), std::vector<std::string>{"E:0/1"});
    const auto attempts = machine_.openAttempts();
    for (const char* never : {"\\\\.\\A:", "\\\\.\\B:", "\\\\.\\F:"})
        EXPECT_EQ(std::count(attempts.begin(), attempts.end(), never), 0) << never;
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), "\\\\.\\C:"), 1);
    EXPECT_NE(debugText().find("\\\\.\\E:\nProduct ID: ZQ-71______U1_D0\nGot one!\n"), std::string::npos);

    Slots none(0);  // no slot at all: nothing is written
    EXPECT_FALSE(run(LocateDrivesByProductId, none));
    EXPECT_FALSE(run(LocateDrivesBySetupApi, none));
}

// A volume device at "\\.\K:" answering the property query with a product
// text of the test's choice.
class ProductTextTest : public testsupport::LocateTest {
protected:
    void offer(const std::string& product, DWORD offsetShift = 0) {
        stack();
        machine_.addLink("\\\\.\\K:", std::make_shared<testsupport::ScriptedDevice>(
                                          [=](std::uint32_t code, std::span<const std::uint8_t>,
                                              std::span<std::uint8_t> out, std::uint32_t& returned) -> std::uint32_t {
                                              if (code != IOCTL_STORAGE_QUERY_PROPERTY) return ERROR_INVALID_FUNCTION;
                                              std::vector<std::uint8_t> d(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
                                              const DWORD at = DWORD(d.size()) + offsetShift;
                                              d.insert(d.end(), product.begin(), product.end());
                                              d.push_back(0);
                                              std::memcpy(&d[offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset)], &at,
                                                          4);
                                              returned = std::uint32_t(std::min(d.size(), out.size()));
                                              std::memcpy(out.data(), d.data(), returned);
                                              return 0;
                                          }));
    }
};

TEST_F(ProductTextTest, ProductTextIsComparedAsAPrefixAndNeverOverrunsItsBuffer) {
    struct Case {
        std::string product;
        DWORD offsetShift;
        bool found;
        BYTE unit;
    } const cases[] = {
        {"ZQ-71______U3_D0", 0, true, 3},
        {"ZQ-71______U3_D0 and more", 0, true, 3},  // a prefix match
        {"ZQ-71______U3_D1", 0, false, 0},          // the memory card
        {"zq-71______U3_D0", 0, false, 0},          // case matters here
        {"ZQ-71______U3_D", 0, false, 0},
        {"", 0, false, 0},
        {"ZQ-71______U3_D0" + std::string(300, 'x'), 0, false, 0},  // longer than the 260-byte buffer
        {"ZQ-71______U4_D0" + std::string(243, 'x'), 0, true, 4},   // 259 characters: fits with its NUL
        {"ZQ-71______U3_D0", 600, false, 0},                        // offset past the returned bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product.substr(0, 24) + " (" + std::to_string(c.product.size()) + ")");
        offer(c.product, c.offsetShift);
        machine_.clearDebugLines();
        BYTE target = 0xEE, unit = 0xEE;
        EXPECT_EQ(QueryVolumeProductId('K', &target, &unit), c.found);
        if (c.found) {
            EXPECT_EQ(target, 0);
            EXPECT_EQ(unit, c.unit);
        } else {
            EXPECT_EQ(unit, 0xEE);
        }
    }
    offer(std::string(300, 'x'));
    machine_.clearDebugLines();
    BYTE target = 0, unit = 0;
    QueryVolumeProductId('K', &target, &unit);
    EXPECT_TRUE(debugSaid("Product ID too long\n"));
}

TEST_F(SlotsTest, RegistryWayNeedsAPresentInstanceAndABinaryMountPoint) {
    plugMiniport(0, 0, 'E');
    const std::string instance = ntInstanceOf(0);
    auto& reg = machine_.registry();
    const auto mountData = reg.value(kMounted, "\\DosDevices\\E:");
    ASSERT_TRUE(mountData);
    auto letterOf = [&] {
        char name[3] = "?:";
        return FindMountedDriveLetter(name, 0, 0) ? std::string(name) : std::string("none");
    };
    EXPECT_EQ(letterOf(), "E:");

    // A value too long for the buffers, listed first and naming the prefix
    // within its first bytes, is skipped rather than read half.
    std::vector<std::uint8_t> longData = mountData->data;
    longData.resize(300, 0x41);
    reg.deleteValue(kMounted, "\\DosDevices\\E:");
    reg.setValue(kMounted, "\\DosDevices\\R:", {machine::kRegBinary, longData});
    reg.setValue(kMounted, "\\DosDevices\\E:", *mountData);
    EXPECT_EQ(letterOf(), "E:");

    // The mount point as text is not the device name.
    reg.deleteValue(kMounted, "\\DosDevices\\R:");
    reg.deleteValue(kMounted, "\\DosDevices\\E:");
    reg.setValue(kMounted, "\\DosDevices\\S:", {machine::kRegSz, mountData->data});
    EXPECT_EQ(letterOf(), "none");
    reg.setValue(kMounted, "\\DosDevices\\E:", *mountData);
    EXPECT_EQ(letterOf(), "E:");

    // An instance that is not present has no Control key: no prefix, and the
    // search ends before MountedDevices is read.
    reg.deleteKey(instance + "\\Control");
    machine_.clearDebugLines();
    EXPECT_EQ(letterOf(), "none");
    EXPECT_TRUE(debugSaid("No device\n"));
    EXPECT_FALSE(debugSaid("Key opened\n"));
    EXPECT_EQ(debugText().find("STORAGE#RemovableMedia"), std::string::npos);

    // No device key at all.
    machine_.clearDebugLines();
    char name[3] = "?:";
    EXPECT_FALSE(FindMountedDriveLetter(name, 0, 7));
    EXPECT_TRUE(debugSaid("No key\n"));
    EXPECT_STREQ(name, "?:");
}

TEST_F(SlotsTest, EnumInstanceWithTheGreatestDriverNumberGivesTheLetter) {
    machine_.setOs(Os::Win98);
    const std::string device = "HKEY_LOCAL_MACHINE\\Enum\\SCSI\\ZQ-71___ZQ-71______U0_D0_";
    const std::string tooLong(300, '9');
    struct Instance {
        const char* name;
        const char* driver;  // null: no value
        const char* letter;  // null: no value
    };
    struct Case {
        std::vector<Instance> instances;
        std::string letter;
    } const cases[] = {
        {{{"A", "DiskDrive\\0002", "H"}, {"B", "DiskDrive\\0005", "K"}}, "K"},
        {{{"A", "DiskDrive\\0005", "K"}, {"B", "DiskDrive\\0002", "H"}}, "K"},  // the lower number comes later
        {{{"A", "DiskDrive\\0002", "H"}, {"B", "DiskDrive\\0005", nullptr}}, "H"},
        {{{"A", "DiskDrive\\0000", "H"}}, "none"},
        {{{"A", nullptr, "H"}}, "none"},
        {{{"A", "7", "J"}}, "J"},  // shorter than four characters: its whole text
        {{{"A", "DiskDrive\\0003", "H"}, {"B", tooLong.c_str(), "Q"}}, "H"},  // too long to read
    };
    for (const auto& c : cases) {
        machine_.registry().deleteKey(device);
        for (const auto& i : c.instances) {
            const std::string key = device + "\\" + i.name;
            machine_.registry().createKey(key);
            if (i.driver) machine_.registry().setString(key, "Driver", i.driver);
            if (i.letter) machine_.registry().setString(key, "CurrentDriveLetterAssignment", i.letter);
        }
        char name[3] = "?:";
        const bool found = FindEnumDriveLetter(name, "ZQ-71___ZQ-71______U0_D0_");
        EXPECT_EQ(found ? std::string(1, name[0]) : "none", c.letter) << c.instances[0].driver;
    }
    char name[3] = "?:";
    EXPECT_FALSE(FindEnumDriveLetter(name, std::string(400, 'Z').c_str()));  // no key can have such a name
}

TEST_F(SlotsTest, SetupApiWayReadsTheDescriptionAndSkipsWhatItCannotRead) {
    machine_.setOs(Os::Win98);
    plugMiniport(5, 5, 'E');  // "U5_D5": reads as nothing parsed
    plugMiniport(5, 0, 'F');
    plugMiniport(2, 0, 'G');
    // Devices of other drivers: no hardware ID; a hardware ID of 300 bytes
    // that names a player the registry does not know.
    setupapi::addForeignDiskDevice(machine_, {{}, "nothing"});
    setupapi::addForeignDiskDevice(machine_, {{"ZQ-71___" + std::string(292, 'L')}, "ZQ-71___ ZQ-71______U7_D0"});
    Slots slots;
    EXPECT_TRUE(run(LocateDrivesBySetupApi, slots));
    EXPECT_EQ(slots.filled(), (std::vector<std::string>{"F:0/5", "G:0/2"}));
    const std::string text = debugText();
    EXPECT_NE(text.find("Hardware ID: ZQ-71___" + std::string(292, 'L') + "\n"), std::string::npos);
    EXPECT_NE(text.find("DeviceDesc: ZQ-71___ ZQ-71______U5_D0\nGot one:"), std::string::npos);
    EXPECT_EQ(text.find("EnumDeviceInfo failed"), std::string::npos);
}

TEST_F(SlotsTest, SetupApiWayFillsAtMostTheSlotsItIsGiven) {
    machine_.setOs(Os::Win98);
    for (unsigned unit = 0; unit < 10; ++unit) plugMiniport(unit, 0);
    plugMiniport(3, 1);
    Slots slots;
    EXPECT_TRUE(run(LocateDrivesBySetupApi, slots));
    const auto filled = slots.filled();
    ASSERT_EQ(filled.size(), kDriveSlots);
    EXPECT_EQ(filled.front(), "E:0/0");
    EXPECT_EQ(filled.back(), "N:0/9");  // the eleventh disk, O:, had no slot left
    Slots three(3);
    EXPECT_EQ(EnumeratePlayerDisks(three.names.data(), three.targets.data(), three.units.data(), 3), 3u);
}

}  // namespace
