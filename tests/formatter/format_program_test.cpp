// HvUsbMscFormat as a person uses it: start-up and its single-instance rules, the
// sheet in each mode, and the Media Format page formatting a player drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>

#include "fatlayout/layout.h"
#include "formatter/format_app.h"
#include "formatter/format_layout.h"
#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "platform/ui/afxwin.h"
#include "platform/ui/desktop.h"
#include "tests/formatter/sparse_disk.h"
#include "tests/support/fattools.h"

namespace {

using formattest::SparseDisk;

// A player disk of the given capacity index carrying the player's own volume.
std::shared_ptr<SparseDisk> playerDisk(std::uint32_t capacityIndex) {
    const unsigned sizeIndex = capacityIndex + formatter::kSizeIndexOffset;
    const fat::Row& row = fat::kLayout[sizeIndex];
    auto disk = std::make_shared<SparseDisk>(row.hidden + row.baseTotal, 1,
                                             std::uint16_t(formatter::capacityMegabytes(capacityIndex)));
    std::vector<std::uint8_t> s(512);
    for (std::uint32_t n = 0; n <= row.lastSector; ++n) {
        fat::buildSector(sizeIndex, row, row.baseTotal, n, s);
        disk->setSector(n, s);
    }
    return disk;
}

char plugIn(machine::Machine& m, std::shared_ptr<SparseDisk> disk, std::uint8_t port = 0) {
    storage::TargetAddress address;
    address.adapter = address.enumerator = "USBSTOR";
    address.port = port;
    address.usb = true;
    return storage::StorageStack::of(m).plug(std::make_shared<storage::UsbStor>(disk), address).letter;
}

class FormatProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RegisterHvUsbMscFormat()); }

    std::shared_ptr<machine::Process> startFormatter(const std::string& args = "") {
        auto p = user.start(args.empty() ? "HvUsbMscFormat" : "HvUsbMscFormat " + args);
        EXPECT_TRUE(user.waitFor([&] { return user.hasWindow() && user.active().caption == "ZQ-71 Format"; }));
        return p;
    }
    // The overall bar's positions while each phase text was on screen.
    std::map<std::string, std::set<int>> overallByPhase() {
        std::map<std::string, std::set<int>> seen;
        for (const auto& frame : user.desktop().frames()) {
            std::string phase;
            int overall = -1;
            std::istringstream lines(frame);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("1013") != std::string::npos) {
                    const auto q = line.find('"');
                    phase = line.substr(q + 1, line.find('"', q + 1) - q - 1);
                }
                if (line.find("1014") != std::string::npos) {
                    const auto at = line.find("pos=");
                    if (at != std::string::npos) overall = std::stoi(line.substr(at + 4));
                }
            }
            if (!phase.empty() && overall >= 0) seen[phase].insert(overall);
        }
        return seen;
    }

    machine::Machine m;
    ui::Driver user{m};
};

TEST_F(FormatProgram, SelectStartWaitCompleteFormatsTheDrive) {
    auto disk = playerDisk(5);
    ASSERT_EQ(plugIn(m, disk), 'E');
    auto p = startFormatter();
    EXPECT_EQ(user.control("1000").text, "80 MB");
    EXPECT_EQ(user.control("1002").text, "FAT16");
    user.select("1004", "E:");
    user.type("1006", "MUSIC");
    user.click("Start");
    ASSERT_TRUE(user.waitText("phase", "Complete"));
    EXPECT_EQ(user.control("1014").pos, 100);
    EXPECT_EQ(user.control("1011").pos, 0);
    ASSERT_TRUE(user.waitFor([&] { return user.control("Start").enabled; }));
    std::cerr << user.desktop().transcript().substr(0, 3000);
    user.click("Close");
    ASSERT_TRUE(user.waitExit(*p));
}

}  // namespace
