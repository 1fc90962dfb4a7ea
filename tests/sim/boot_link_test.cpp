// The player's boot ROM as the PC meets it through the USB driver: the device
// status, the links, the presence notice, and a player that stops answering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devlib/HvMp3.h"
#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "platform/win32/windows.h"
#include "tests/support/player_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes deviceCodeImage() {
    const std::string text = fw::MakeSampleSRecord(3, 30000, {});
    fw::Image image;
    EXPECT_EQ(fw::BuildBootImage(Bytes(text.begin(), text.end()), text.size() * 3,
                                 {.fill = 0x30, .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress},
                                 &image),
              fw::ImageError::None);
    return image.bytes;
}

// Writes the image through the open link in chunks; false at the first failed write.
bool download(Bytes image, std::size_t chunk) {
    for (std::size_t at = 0; at < image.size(); at += chunk)
        if (!HvMp3DDWrite(image.data() + at, std::min(chunk, image.size() - at))) return false;
    return true;
}

class BootLink : public testsupport::PlayerTest {
protected:
    void TearDown() override { HvMp3DDCloseDriver(); }
    bool hasLink(const std::string& name) { return machine().findLink(name) != nullptr; }
    std::string normalLink() { return zu3diz::normalLinkName(machine().os(), 0); }
    std::string recoveryLink() { return zu3diz::recoveryLinkName(0); }
};

TEST_F(BootLink, ARecoveryPlayerLoadedThroughItsLinkComesBackAsANormalDevice) {
    attach({.config = {.mode = sim::PlayerMode::Recovery}});
    EXPECT_TRUE(hasLink(recoveryLink()));
    EXPECT_FALSE(hasLink(normalLink()));
    ASSERT_EQ(HvMp3DDOpenDriver(0, 0, DEVICE_STATUS_RECOVERY), 1);
    EXPECT_EQ(HvMp3DDGetDeviceStatus(), DEVICE_STATUS_RECOVERY);

    // A damaged image: the write that completes it fails, nothing changes.
    Bytes damaged = deviceCodeImage();
    damaged[damaged.size() / 3] ^= 0x01;
    EXPECT_FALSE(download(damaged, 4096));
    EXPECT_EQ(player().refusedLoadImages(), 1u);
    EXPECT_EQ(HvMp3DDGetDeviceStatus(), DEVICE_STATUS_RECOVERY);
    EXPECT_TRUE(hasLink(recoveryLink()));

    ASSERT_TRUE(download(deviceCodeImage(), 4096)) << player().lastProtocolError();
    EXPECT_EQ(HvMp3DDGetDeviceStatus(), DEVICE_STATUS_NORMAL);
    HvMp3DDCloseDriver();
    EXPECT_FALSE(hasLink(recoveryLink()));
    EXPECT_TRUE(hasLink(normalLink()));
    EXPECT_EQ(player().mode(), sim::PlayerMode::Normal);
    EXPECT_EQ(player().nand().counters().programs + player().nand().counters().erases, 0u);

    // The library finds a normal device there.
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    unsigned long power = 99;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 0u);
    HvMp3CloseDriver();
}

TEST_F(BootLink, TheDriversDownloadStartsTheDeviceCodeAndThePresenceFollowsIt) {
    attach();
    std::vector<bool> presence;
    player().setDeviceCodeListener([&presence](bool running) { presence.push_back(running); });
    player().powerOnIntoBootRom();
    EXPECT_EQ(presence, std::vector<bool>{false});
    presence.clear();
    ASSERT_EQ(HvMp3DDOpenDriver(0, 0, DEVICE_STATUS_NORMAL), 1);
    // In its boot ROM the player reports no device code, and frames are no load image.
    EXPECT_EQ(HvMp3DDGetDeviceStatus(), DEVICE_STATUS_RECOVERY);
    std::uint8_t frame[3] = {0x0A, 0x00, 0x00};
    EXPECT_EQ(HvMp3DDWrite(frame, sizeof frame), 0);
    EXPECT_EQ(player().refusedLoadImages(), 1u);

    const Bytes image = deviceCodeImage();
    ASSERT_GT(image.size(), 16896u);
    ASSERT_TRUE(download(image, 16896)) << player().lastProtocolError();
    EXPECT_EQ(HvMp3DDGetDeviceStatus(), DEVICE_STATUS_NORMAL);
    EXPECT_EQ(presence, std::vector<bool>{true});

    // Switched off, the device code is gone; the listener slot can be cleared.
    player().setMode(sim::PlayerMode::Off);
    EXPECT_EQ(presence, (std::vector<bool>{true, false}));
    player().setDeviceCodeListener({});
    player().setMode(sim::PlayerMode::Normal);
    EXPECT_EQ(presence.size(), 2u);
}

TEST_F(BootLink, APlayerThatStopsAnsweringFromItsNthTransferOn) {
    attach();
    ASSERT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
    usb().clearTransferLog();
    // Two transfers (one exchange) get through; every later one stalls.
    usb().injectTransferFault(zu3diz::TransferFault::Stall, zu3diz::UsbFunction::kEveryTransfer, 2);
    unsigned long power = 99;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(usb().cancelledTransfers(), 3u);
    usb().clearTransferFaults();
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    HvMp3CloseDriver();
}

}  // namespace
