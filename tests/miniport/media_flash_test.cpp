// The flash command set: identification and geometry, reserved blocks and
// capacity, the power check, frame flags by device code version, and the step
// engine's handling of sends that complete at once or fail at once.
#include <gtest/gtest.h>

#include "miniport/flash_media.h"
#include "tests/miniport/media_harness.h"

namespace {

using mediatest::Completion;
using mediatest::Harness;

// Builds a player around a NAND that answers identification with the given maker and device codes.
std::unique_ptr<sim::Player> playerWith(sim::NandId id, sim::PlayerConfig config = {}) {
    return std::make_unique<sim::Player>(std::make_unique<sim::Nand>(id), config);
}

// Known maker and code pairs, and codes with maker 0, map to geometry rows. Unlisted pairs give
// kGeometryRowUnknown, including 0xEC with 0x24, even though maker 0 with 0x24 selects row 9.
TEST(FlashGeometry, IdentificationCodesSelectTheirRow) {
    struct Case {
        UCHAR maker, code;
        ULONG row;
    };
    const Case cases[] = {
        {0xEC, 0xE6, 0}, {0x98, 0x73, 1}, {0xEC, 0x75, 2}, {0xEC, 0x76, 4}, {0x01, 0x79, 8},
        {0xEC, 0x24, kGeometryRowUnknown},  // a size code is no device code
        {0, 2, 0},       {0, 4, 1},       {0, 0x24, 9},    {0, 0x80, 32},   {0, 6, kGeometryRowUnknown},
        {0, 0, kGeometryRowUnknown},        {0, 0x84, kGeometryRowUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FlashGeometryRow(c.maker, c.code), c.row) << std::hex << int(c.maker) << " " << int(c.code);
    // Makers map to fixed indices: 0x98 to 0, 0xEC to 1, and 0x20 to 2.
    EXPECT_EQ(FlashMakerIndex(0x98), 0u);
    EXPECT_EQ(FlashMakerIndex(0xEC), 1u);
    EXPECT_EQ(FlashMakerIndex(0x20), 2u);
}

TEST(FlashGeometry, RowsFollowTheChips) {
    struct Case {
        ULONG row, pages, physical, logical;
    };
    // In every row the logical block count is below the physical one, for example 1000 of 1024.
    // Each 528-byte page carries 16 bytes beyond its 512 data bytes.
    for (const Case& c : {Case{0, 16, 1024, 1000}, Case{1, 32, 1024, 1000}, Case{4, 32, 4096, 4000},
                          Case{9, 32, 9126, 9000}, Case{32, 32, 32768, 32000}}) {
        const FlashGeometry& g = kFlashGeometry[c.row];
        EXPECT_EQ(g.pagesPerBlock, c.pages) << c.row;
        EXPECT_EQ(g.physicalBlocks, c.physical) << c.row;
        EXPECT_EQ(g.logicalBlocks, c.logical) << c.row;
        EXPECT_EQ(g.pageSize, 528u);
        EXPECT_EQ(g.dataSize, 512u);
    }
}

TEST(FlashQuery, IdentifiesTheFlashForEitherPurpose) {
    // 0xEC with 0x76 selects row 4, as in the table test. Both query purposes must identify it the
    // same way and echo their purpose.
    Harness h(playerWith({0xEC, 0x76}));
    for (ULONG purpose : {kQueryReadCapacity, kQueryTestUnitReady}) {
        const Completion c = h.query(purpose);
        EXPECT_EQ(c.kind, Completion::Query);
        EXPECT_EQ(c.purpose, purpose);
        EXPECT_EQ(c.status, MEDIA_OK);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.row, 4u);
        EXPECT_FALSE(c.changed);
    }
}

// Device code 0x102 and later reports a changed medium, whose serial number
// the driver then reads; older device code has its changed byte ignored.
TEST(FlashQuery, AChangedMediumHasItsSerialNumberRead) {
    struct Case {
        ULONG version;
        bool reported;
    };
    // With device code 0x102 the change is reported and the serial number is read. With 0x101 the
    // change byte is ignored.
    for (const Case& c : {Case{0x102, true}, Case{0x101, false}}) {
        sim::PlayerConfig config;
        config.deviceCodeVersion = c.version;
        config.flashSerial = "SERIAL-0123456789-ABCDEF";  // longer than the adapter keeps
        Harness h(playerWith({0xEC, 0x76}, config));
        // The driver's device information and the simulated player must agree on the version.
        h.deviceInfo[1] = c.version;
        h.player->markFlashChanged();
        const Completion first = h.query();
        EXPECT_EQ(first.status, MEDIA_OK) << h.player->lastProtocolError();
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.row, 4u);
        EXPECT_EQ(first.changed, c.reported) << std::hex << c.version;
        if (c.reported) {
            ASSERT_EQ(h.serials.size(), 1u);
            EXPECT_EQ(h.serials[0].kind, 1u);
            EXPECT_EQ(h.serials[0].unit, 0u);
            const std::string kept(h.serials[0].bytes.begin(), h.serials[0].bytes.end());
            // Twenty characters of the 24-character serial are kept: "SERIAL-" (7), ten digits
            // (17), "-AB" (20).
            EXPECT_EQ(kept, "SERIAL-0123456789-AB");
            ASSERT_EQ(h.transfers.size(), 4u);
            // The serial number read adds a third frame and its reply, making four transfers
            // instead of two.
            EXPECT_EQ(h.transfers[2].head, (std::vector<std::uint8_t>{0x0D, 0x01, 0x00, 0, 0, 0}));
        } else {
            EXPECT_TRUE(h.serials.empty());
            EXPECT_EQ(h.transfers.size(), 2u);
        }
        // Reported once: the next identification finds the same medium.
        h.transfers.clear();
        EXPECT_FALSE(h.query().changed);
        EXPECT_EQ(h.transfers.size(), 2u);
    }
}

TEST(FlashQuery, ARefusedIdentificationIsNotIdentified) {
    sim::PlayerConfig config;
    // A nonzero identification status makes the player refuse. The query still completes with
    // MEDIA_OK, but ok is false and no row is chosen, even though 0 with 0x24 would select row 9.
    config.readIdStatus = 1;
    Harness h(playerWith({0, 0x24}, config));
    const Completion c = h.query();
    EXPECT_EQ(c.status, MEDIA_OK);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.row, kGeometryRowUnknown);
}

TEST(FlashQuery, FramesCarryTheirFlagOnlyForNewerDeviceCode) {
    for (ULONG version : {0x100u, 0x101u}) {
        sim::PlayerConfig config;
        config.deviceCodeVersion = version;
        // Maker 0 with code 0x10 identifies as row 4 here, which the map call below relies on.
        Harness h(playerWith({0, 0x10}, config));
        h.deviceInfo[1] = version;
        const Completion q = h.query();
        ASSERT_EQ(q.status, MEDIA_OK) << h.player->lastProtocolError();
        EXPECT_EQ(q.row, 4u);
        ASSERT_FALSE(h.transfers.empty());
        // The identification frame is six bytes long, and its third byte carries the flag.
        EXPECT_EQ(h.transfers[0].length, 6u);
        EXPECT_EQ(h.transfers[0].head[2], version == 0x100 ? 0x00 : 0x80) << std::hex << version;
        ASSERT_EQ(h.map(4).status, MEDIA_OK) << h.player->lastProtocolError();
        h.transfers.clear();
        ASSERT_EQ(h.write(0, 40, mediatest::pattern(0, 40, 1)).status, MEDIA_OK) << h.player->lastProtocolError();
        std::vector<std::uint8_t> out;
        ASSERT_EQ(h.read(0, 40, &out).status, MEDIA_OK) << h.player->lastProtocolError();
        EXPECT_EQ(out, mediatest::pattern(0, 40, 1));
        // The read's frames: 0x000103 or 0x800103.
        const auto& read = h.transfers[h.transfers.size() - 4];
        EXPECT_EQ(read.length, 21u);
        EXPECT_EQ(read.head[0], 0x03);
        EXPECT_EQ(read.head[2], version == 0x100 ? 0x00 : 0x80);
    }
}

TEST(FlashCapacity, ReservedBlocksComeOffWhenTheFirmwareAreaIsThere) {
    struct Case {
        std::optional<std::uint32_t> reservedKb;
        ULONG row;
        BOOLEAN systemArea;
        ULONG blocks;
    };
    const Case cases[] = {
        {1000, 4, TRUE, 32 * (4000 - 63)},  // 1000 KB in 16 KB blocks: 62.5, so 63
        {1000, 4, FALSE, 32 * 4000},
        {1000, 0, TRUE, 16 * (1000 - 125)},  // 8 KB blocks
        {std::nullopt, 4, TRUE, 32 * 4000},
        {0, 4, TRUE, 32 * 4000},
        {16, 1, TRUE, 32 * 999},
    };
    for (const Case& c : cases) {
        Harness h(playerWith({0xEC, 0x76}), c.reservedKb);
        ULONG blocks = 0, blockSize = 0, pageSize = 0;
        // FlashCapacity is called directly on the harness's flash object, with the row and
        // system-area flag taken from the case.
        FlashCapacity(h.flash, c.row, c.systemArea, &blocks, &blockSize, &pageSize);
        EXPECT_EQ(blocks, c.blocks) << "row " << c.row << ", reserved " << c.reservedKb.value_or(0);
        EXPECT_EQ(blockSize, 512u);
        EXPECT_EQ(pageSize, 528u);
    }
}

TEST(FlashPower, ThePlayerSaysWhetherItHasEnoughPower) {
    // A power value of 0 from the player means enough power. Any other value reports ok false
    // without failing the status.
    for (std::uint32_t power : {0u, 1u}) {
        sim::PlayerConfig config;
        config.power = power;
        Harness h(playerWith({0xEC, 0x76}, config));
        const Completion c = h.power();
        EXPECT_EQ(c.kind, Completion::Power);
        EXPECT_EQ(c.status, MEDIA_OK);
        EXPECT_EQ(c.ok, power == 0);
        // The power check is a single three-byte frame.
        EXPECT_EQ(h.transfers[0].length, 3u);
        EXPECT_EQ(h.transfers[0].head, (std::vector<std::uint8_t>{0x0A, 0, 0}));
    }
}

// A send the lower driver completes at once has queued its completion all the
// same: each step advances once. A send refused at once ends the operation
// with exactly one completion.
TEST(FlashSteps, EachCompletionAdvancesOnceAndEveryOperationEndsOnce) {
    Harness h(sim::Player::makeFresh(3, {}, {}));
    // Every send completes inside the send call. A step must still advance only once per
    // completion.
    h.sendsCompleteAtOnce = true;
    ASSERT_EQ(h.map(0).status, MEDIA_OK);
    ASSERT_EQ(h.write(3, 30, mediatest::pattern(3, 30, 1)).status, MEDIA_OK);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h.read(3, 30, &out).status, MEDIA_OK);
    EXPECT_EQ(out, mediatest::pattern(3, 30, 1));
    // Three operations have run, so a single recorded completion shows that the harness keeps
    // those of the last operation only.
    EXPECT_EQ(h.completions.size(), 1u);
    h.sendsCompleteAtOnce = false;

    // Refused at the first, second, ... send of each operation.
    for (int refuseAfter = 0; refuseAfter < 12; ++refuseAfter) {
        h.refuseSendAfter = refuseAfter;
        h.write(3, 30, mediatest::pattern(3, 30, 2));
        EXPECT_EQ(h.completions.size(), 1u) << "write refused after " << refuseAfter;
        h.refuseSendAfter = refuseAfter;
        h.query();
        EXPECT_EQ(h.completions.size(), 1u) << "query refused after " << refuseAfter;
        h.refuseSendAfter = -1;
        EXPECT_EQ(h.map(0).status, MEDIA_OK);
    }
    h.refuseSendAfter = 0;
    // When the very first send is refused, the read fails with MEDIA_USB_NOT_READY and is
    // completed once.
    EXPECT_EQ(h.read(0, 8, nullptr).status, MEDIA_USB_NOT_READY);
    EXPECT_EQ(h.completions.size(), 1u);
}

TEST(FlashSteps, AReadThePlayerNeverAnswersEndsStuckWhenCancelled) {
    Harness h(sim::Player::makeFresh(3, {}, {}));
    ASSERT_EQ(h.map(0).status, MEDIA_OK);
    ASSERT_EQ(h.write(0, 16, mediatest::pattern(0, 16, 1)).status, MEDIA_OK);
    // The player loses the frame: the data read that follows stays pending.
    h.completions.clear();
    h.player->setMode(sim::PlayerMode::Normal);
    // FlashRead is called directly with the layer's own transfer buffer, so the harness does not
    // wait for a completion.
    FlashRead(h.flash, FlashTransferBuffer(h.flash), 0, 16, 0, 0);
    h.player->transferCancelled();  // drops the reply the frame produced
    // With the reply dropped, the pending read never completes, and the harness reports it as
    // stuck with no completion.
    h.pump();
    ASSERT_TRUE(h.stuck);
    EXPECT_TRUE(h.completions.empty());
    // Only the timeout's cancellation ends the read, exactly once, with MEDIA_STUCK.
    h.timeOut();
    ASSERT_EQ(h.completions.size(), 1u);
    EXPECT_EQ(h.completions[0].status, MEDIA_STUCK);
}

}  // namespace
