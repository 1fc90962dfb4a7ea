// The memory card target: detection, block frames, data phases split into
// transfers of at most 16896 bytes, and addresses the frame cannot carry.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/card.h"
#include "tests/miniport/media_harness.h"

namespace {

using mediatest::Completion;
using mediatest::Harness;

// Before each test, a fresh player gets an inserted card of 20000 sectors.
class Card : public ::testing::Test {
protected:
    void SetUp() override {
        h = std::make_unique<Harness>(sim::Player::makeFresh(3, {}, {}));
        card = std::make_shared<sim::Card>(sim::CardConfig{.sectors = 20000});
        h->player->insertCard(card);
    }
    // The multi-block frame is 15 bytes long, so keeping only transfers longer than 15 drops
    // frames and short replies and leaves the data phases.
    std::vector<std::uint32_t> dataTransfers() {
        std::vector<std::uint32_t> sizes;
        for (const auto& t : h->transfers)
            if (t.length > 15) sizes.push_back(t.length);
        return sizes;
    }
    std::unique_ptr<Harness> h;
    std::shared_ptr<sim::Card> card;
};

TEST_F(Card, QueryReportsTheCardAndItsSize) {
    // The block count reported is the card's sector count.
    const Completion c = h->cardQuery(kQueryReadCapacity);
    EXPECT_EQ(c.kind, Completion::CardQuery);
    EXPECT_EQ(c.purpose, kQueryReadCapacity);
    EXPECT_EQ(c.status, MEDIA_OK);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.blockCount, 20000u);
    EXPECT_EQ(h->transfers[0].head, (std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));

    // With the card removed, the query still succeeds but returns ok false, so a missing card is
    // not an error status.
    h->player->removeCard();
    const Completion none = h->cardQuery();
    EXPECT_EQ(none.status, MEDIA_OK);
    EXPECT_FALSE(none.ok);
}

// A changed card (one just inserted) reports the change, with its serial
// number read, when the device code's card version is 0x101 or later.
TEST_F(Card, AChangedCardIsReportedWithItsSerialNumber) {
    for (ULONG version : {0x100u, 0x101u}) {  // the flag of a slot stays as last stored
        h->deviceInfo[2] = version;
        h->player->removeCard();
        h->player->insertCard(card);
        h->serials.clear();
        h->transfers.clear();
        const Completion c = h->cardQuery();
        EXPECT_EQ(c.status, MEDIA_OK) << h->player->lastProtocolError();
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.changed, version >= 0x101) << std::hex << version;
        if (version >= 0x101) {
            ASSERT_EQ(h->serials.size(), 1u);
            EXPECT_EQ(h->serials[0].kind, 2u);
            // A reported change adds the serial number's frame and reply, which takes the count
            // from two transfers to four. The serial frame is the third transfer.
            EXPECT_EQ(h->transfers.size(), 4u);
            EXPECT_EQ(h->transfers[2].head, (std::vector<std::uint8_t>{0x0B, 0x02, 0x00, 0, 0, 0}));
        } else {
            EXPECT_TRUE(h->serials.empty());
            EXPECT_EQ(h->transfers.size(), 2u);
        }
    }
}

TEST_F(Card, OneBlockAndSeveralBlocksUseTheirFrames) {
    // Two blocks of pattern, 1024 bytes. The later read of block 8 must return the second half.
    const auto data = mediatest::pattern(7, 2, 1);
    h->transfers.clear();
    ASSERT_EQ(h->cardWrite(7, 2, data).status, MEDIA_OK) << h->player->lastProtocolError();
    // 15-byte frame: 0x400209, slot 0, byte address 7 x 512, count 2.
    const std::vector<std::uint8_t> multi{0x09, 0x02, 0x40, 0, 0, 0, 0x00, 0x0E, 0, 0, 0, 0, 2, 0, 0};
    // 7 × 512 = 3584 = 0x0E00, which appears little-endian as 00 0E in the address field.
    EXPECT_EQ(h->transfers[0].head, multi);
    h->transfers.clear();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->cardRead(8, 1, &out).status, MEDIA_OK);
    // By the same layout, block 8 gives byte address 8 × 512 = 4096 = 0x1000, seen as 00 10.
    const std::vector<std::uint8_t> single{0x06, 0x02, 0x80, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(h->transfers[0].head, single);
    EXPECT_EQ(out, std::vector<std::uint8_t>(data.begin() + 512, data.end()));
}

TEST_F(Card, DataMovesInTransfersOfAtMost16896Bytes) {
    // 64 blocks make 32768 bytes, which split into 16896 (33 blocks) and 15872 (31 blocks).
    const auto data = mediatest::pattern(100, 64, 3);
    h->machine.clearDebugLines();
    h->transfers.clear();
    const Completion w = h->cardWrite(100, 64, data);
    ASSERT_EQ(w.status, MEDIA_OK) << h->player->lastProtocolError();
    EXPECT_EQ(dataTransfers(), (std::vector<std::uint32_t>{16896, 15872}));
    h->transfers.clear();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->cardRead(100, 64, &out).status, MEDIA_OK) << h->player->lastProtocolError();
    EXPECT_EQ(dataTransfers(), (std::vector<std::uint32_t>{16896, 15872}));
    EXPECT_EQ(out, data);
    // The driver logs each data phase's size, so both halves of the write and of the read must
    // appear.
    const auto lines = h->machine.debugLines();
    for (const char* line : {"MmcWriteData: DataSize = 16896\n", "MmcWriteData: DataSize = 15872\n",
                             "MmcReadData: DataSize = 16896\n", "MmcReadData: DataSize = 15872\n"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(Card, BlocksBeyondTheFramesAddressAreRefused) {
    // Block 2^23 would wrap onto block 0 in the 32-bit byte address.
    h->transfers.clear();
    // 2^23 × 512 = 2^32, which wraps to byte address 0.
    EXPECT_EQ(h->cardWrite(1u << 23, 1, mediatest::pattern(0, 1, 1)).status, MEDIA_INVALID_COMMAND);
    // Block 2^23 − 1 plus two blocks reaches block 2^23. A count of 129 is refused as well, and
    // none of these requests reaches the channel.
    EXPECT_EQ(h->cardRead((1u << 23) - 1, 2, nullptr).status, MEDIA_INVALID_COMMAND);
    EXPECT_EQ(h->cardRead(0, 129, nullptr).status, MEDIA_INVALID_COMMAND);
    EXPECT_TRUE(h->transfers.empty());
}

TEST_F(Card, LowerFailuresEndTheOperation) {
    // One send is taken and the next is refused. The operation fails with MEDIA_USB_NOT_READY and
    // is completed exactly once.
    h->refuseSendAfter = 1;
    EXPECT_EQ(h->cardRead(0, 4, nullptr).status, MEDIA_USB_NOT_READY);
    EXPECT_EQ(h->completions.size(), 1u);
    h->refuseSendAfter = 0;
    // With the very first send refused, the query also fails and reports ok false.
    const Completion c = h->cardQuery();
    EXPECT_EQ(c.status, MEDIA_USB_NOT_READY);
    EXPECT_FALSE(c.ok);
}

}  // namespace
