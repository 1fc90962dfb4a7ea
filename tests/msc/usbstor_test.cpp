// The USB mass-storage driver stand-in: it forwards commands to the device on the
// bus, refuses transfers longer than its 64 KB, and finds no device once unplugged.
#include "platform/storage/usbstor.h"

#include <gtest/gtest.h>

#include <vector>

#include "scsi/scsi.h"
#include "tests/msc/msc_support.h"

namespace {

// Records how many requests reach it and the data length of the last one, and reports the whole
// buffer as transferred. Its own limit of 0xFFFF pages of 512 bytes is far above 64 KB, so every
// refusal in the test comes from the driver.
class CountingTarget : public storage::ScsiTarget {
public:
    storage::ScsiResult execute(const storage::ScsiRequest& r) override {
        ++calls;
        lastData = r.data.size();
        storage::ScsiResult out;
        out.transferred = std::uint32_t(r.data.size());
        return out;
    }
    std::uint32_t maxTransferBytes() const override { return 0xFFFF * 512; }
    int calls = 0;
    std::size_t lastData = 0;
};

TEST(UsbStor, CarriesCommandsUpTo64KbAndNothingAfterUnplug) {
    auto device = std::make_shared<CountingTarget>();
    storage::UsbStor usb(device);
    // The driver reports 64 KB even though the target it wraps reports a larger limit.
    EXPECT_EQ(usb.maxTransferBytes(), 64u * 1024);
    std::vector<std::uint8_t> buffer(128 * 1024);
    const auto cdb = scsi::encode(scsi::Rw10Cdb{scsi::Op::Read10, 0, 0, 128});

    storage::ScsiRequest r{cdb, storage::DataDirection::In, std::span(buffer).first(64 * 1024)};
    EXPECT_TRUE(usb.execute(r).good());
    EXPECT_EQ(device->lastData, 64u * 1024);

    // The whole 128 KB buffer is over the limit: the driver returns a transport error without
    // calling the target, so the call count stays at one.
    r.data = buffer;
    EXPECT_EQ(usb.execute(r).transport, storage::Transport::Error);
    EXPECT_EQ(device->calls, 1);

    // After unplug, even a 512-byte request is answered with NoDevice and never reaches the
    // target.
    usb.unplug();
    r.data = std::span(buffer).first(512);
    EXPECT_EQ(usb.execute(r).transport, storage::Transport::NoDevice);
    EXPECT_EQ(device->calls, 1);
}

class UsbStorPlayer : public msctest::MscTest {};

TEST_F(UsbStorPlayer, ThePlayersDiskThroughTheDriver) {
    fullUpdate(4);
    ASSERT_TRUE(msc_->powerOn());
    storage::UsbStor usb(msc_);
    std::vector<std::uint8_t> inquiry(96);
    ASSERT_TRUE(runOn(usb, scsi::encode(scsi::InquiryCdb{false, 0, 96}), inquiry).good());
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 32), "Varneth ZQ-71           ");
    // The first TEST UNIT READY after power-on returns the medium-changed sense and the second one
    // succeeds, so the order of these two calls matters.
    EXPECT_EQ(senseOf(runOn(usb, scsi::encode(scsi::TestUnitReadyCdb{}))), scsi::sense::kMediumChanged);
    EXPECT_TRUE(runOn(usb, scsi::encode(scsi::TestUnitReadyCdb{})).good());
    usb.unplug();
    EXPECT_EQ(runOn(usb, scsi::encode(scsi::TestUnitReadyCdb{})).transport, storage::Transport::NoDevice);
}

}  // namespace
