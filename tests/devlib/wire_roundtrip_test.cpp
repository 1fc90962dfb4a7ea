// The library and the simulated player speak through the one frame codec: every
// device and flash frame the library sends arrives with the values it meant, and
// every reply comes back with the values the player gave. (The frames' bytes
// themselves are judged against hand-written literals in the protocol tests, and
// the player against hand-made frames in its own tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "devlib/channel.h"
#include "protocol/wire.h"
#include "tests/devlib/flash_support.h"

namespace {

class WireRoundTrip : public flashtest::FlashTest {
protected:
    bool erased(std::uint32_t block, std::uint32_t page) {
        const flashtest::Page p = nandPage(block, page);
        return std::all_of(p.begin(), p.end(), [](std::uint8_t b) { return b == 0xFF; });
    }
};

TEST_F(WireRoundTrip, DeviceQueriesCarryThePlayersValues) {
    sim::PlayerConfig c;
    c.chip = wire::kChip2600;
    c.deviceCodeVersion = 0x1A2;
    c.infoKind0 = 0x200;
    c.power = 0x0A0B0C;
    open({.sizeIndex = 9, .config = c});
    EXPECT_EQ(hvmp3::DeviceCodeVersion(), 0x1A2u);
    unsigned long power = 0;
    ASSERT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 0x0A0B0Cul);
    EXPECT_EQ(HvMp3GetChipId(1), wire::kChipId2600);
    unsigned long sizes[1] = {};
    unsigned long failed = 1;
    ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
    EXPECT_EQ(sizes[0], 9ul);
    EXPECT_EQ(failed, 0ul);
}

TEST_F(WireRoundTrip, FlashFramesReachThePagesAndBlocksTheyName) {
    open({.sizeIndex = 4, .factoryBad = {300}});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(mapOf(300), sm::BLOCK_BAD) << "spare info of a block beyond the first 256";
    const hvmp3::Geometry g = geometry();

    // Three system pages in one CMD_WRITE_PAGES, read back with one CMD_READ_PAGES.
    std::vector<std::uint8_t> data(3 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13 + 1);
    ASSERT_EQ(hvmp3::WriteSystemPages(data.data(), 3, hvmp3::PageAddress(g, 517, 4), 'Q', 0), 1);
    for (std::uint32_t p = 0; p < 3; ++p) {
        const flashtest::Page page = nandPage(517, 4 + p);
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + 512, data.begin() + p * 512)) << p;
        EXPECT_EQ(spareOf(page), sm::systemPageSpare(p, 'Q')) << p;  // marks count the pages of the write
    }
    EXPECT_TRUE(erased(517, 3));
    EXPECT_TRUE(erased(517, 7));
    std::vector<std::uint8_t> back(3 * 512);
    ASSERT_EQ(hvmp3::ReadPages(back.data(), 3, hvmp3::PageAddress(g, 517, 4), 0), 1);
    EXPECT_EQ(back, data);

    // One page with CMD_WRITE_PAGE, then the block erased with CMD_ERASE_BLOCK.
    ASSERT_EQ(hvmp3::WriteMarkerPage(hvmp3::PageAddress(g, 518, 9), 0x1234, 0), 1);
    EXPECT_EQ(spareOf(nandPage(518, 9)), sm::markerPageSpare(0x1234));
    std::uint32_t status = 7;
    ASSERT_EQ(hvmp3::EraseBlock(hvmp3::PageAddress(g, 518, 0), 0, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(player().nand().eraseCount(518), 1u);
    EXPECT_EQ(player().nand().eraseCount(517), 0u);
    EXPECT_EQ(player().lastProtocolError(), "");
}

}  // namespace
