// A machine with its storage stack and RAM disks to plug in.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "tests/support/ram_disk.h"

namespace testsupport {

class StorageTest : public ::testing::Test {
protected:
    // One mkfs.fat image per test program: 4 MB with the volume from sector 32.
    static const std::vector<std::uint8_t>& playerImage() {
        static const std::vector<std::uint8_t> image = diskImage();
        return image;
    }
    storage::StorageStack& stack() { return storage::StorageStack::of(machine_); }

    static storage::TargetAddress address(std::uint8_t port, std::uint8_t target = 0) {
        storage::TargetAddress a;
        a.port = port;
        a.target = target;
        return a;
    }
    // Plugs a RAM disk with the player image at adapter `port`; expects a letter.
    std::shared_ptr<RamDisk> plugPlayer(std::uint8_t port = 0, char expectLetter = 0,
                                        const std::string& product = "ZQ-71") {
        auto disk = std::make_shared<RamDisk>(playerImage(), "Varneth ", product);
        auto arrival = stack().plug(disk, address(port));
        EXPECT_TRUE(arrival.disk) << arrival.error;
        if (expectLetter) {
            EXPECT_EQ(arrival.letter, expectLetter);
        }
        return disk;
    }

    machine::Machine machine_;
};

}  // namespace testsupport
