// A PC with RAM disks that answer as the player does: as a USB mass-storage
// device ("Varneth " / "ZQ-71") or as a disk of the miniport driver
// ("ZQ-71___" / "ZQ-71______U<unit>_D<target>"), and a scripted device to put
// in place of a system device when a test needs answers the real one never
// gives.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/device.h"
#include "platform/win32/windows.h"
#include "tests/platform/storage/storage_fixture.h"

namespace testsupport {

class LocateTest : public StorageTest {
protected:
    // The player in mass-storage mode on its own USB adapter `port`: media type
    // `mediaType`, medium size `sizeMb` (bytes 41-42, most significant first).
    std::shared_ptr<RamDisk> plugMsc(std::uint8_t port, char expectLetter = 0, const std::string& vendor = "Varneth ",
                                     const std::string& product = "ZQ-71", std::uint8_t mediaType = 1,
                                     std::uint16_t sizeMb = 0x0180) {
        auto disk = std::make_shared<RamDisk>(playerImage(), vendor, product, "1.00");
        disk->setInquiryByte(36, 'V');
        disk->setInquiryByte(40, mediaType);
        disk->setInquiryByte(41, std::uint8_t(sizeMb >> 8));
        disk->setInquiryByte(42, std::uint8_t(sizeMb));
        storage::TargetAddress a;
        a.adapter = "USBSTOR";
        a.enumerator = "USBSTOR";
        a.port = port;
        a.usb = true;
        auto arrival = stack().plug(disk, a);
        EXPECT_TRUE(arrival.disk) << arrival.error;
        if (expectLetter) {
            EXPECT_EQ(arrival.letter, expectLetter);
        }
        return disk;
    }
    // A volume of the miniport driver: unit `unit`, target `target`; the
    // revision field is left unwritten, as the driver leaves it.
    std::shared_ptr<RamDisk> plugMiniport(unsigned unit, std::uint8_t target, char expectLetter = 0) {
        char product[32];
        std::snprintf(product, sizeof product, "ZQ-71______U%u_D%u", unit, unsigned(target));
        auto disk = std::make_shared<RamDisk>(playerImage(), "ZQ-71___", product, "");
        for (std::size_t i = 32; i < 36; ++i) disk->setInquiryByte(i, 0);
        auto arrival = stack().plug(disk, address(std::uint8_t(unit), target));
        EXPECT_TRUE(arrival.disk) << arrival.error;
        if (expectLetter) {
            EXPECT_EQ(arrival.letter, expectLetter);
        }
        return disk;
    }
    bool debugSaid(const std::string& line) {
        for (const auto& l : machine_.debugLines())
            if (l == line) return true;
        return false;
    }
    std::string debugText() {
        std::string all;
        for (const auto& l : machine_.debugLines()) all += l;
        return all;
    }
    machine::Millis now() { return machine_.clock().now(); }
};

// A device whose control requests a test answers: every request is recorded,
// and `answer` fills the output and returns the Win32 result.
class ScriptedDevice : public machine::Device {
public:
    using Answer = std::function<std::uint32_t(std::uint32_t code, std::span<const std::uint8_t> in,
                                               std::span<std::uint8_t> out, std::uint32_t& returned)>;
    explicit ScriptedDevice(Answer answer) : answer_(std::move(answer)) {}
    bool ignoresDisposition() const override { return true; }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::uint32_t& returned) override {
        return answer_(code, in, out, returned);
    }
    machine::TransferResult write(std::span<const std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }
    machine::TransferResult read(std::span<std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }

private:
    Answer answer_;
};

}  // namespace testsupport
