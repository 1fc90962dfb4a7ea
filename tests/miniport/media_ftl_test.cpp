// The flash translation layer: mapping, reads with ECC, and writes that never
// put sectors the host did not write at risk.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "miniport/flash_media.h"
#include "sim/msc_ftl.h"
#include "smartmedia/block_address.h"
#include "smartmedia/block_map.h"
#include "smartmedia/spare.h"
#include "tests/miniport/media_harness.h"

namespace {

using mediatest::Completion;
using mediatest::Harness;
using mediatest::pattern;

constexpr unsigned kSmallIndex = 3;  // 1024 blocks of 16 pages: geometry row 0
constexpr ULONG kSmallRow = 0;
constexpr ULONG kPpb = 16;
constexpr ULONG kSectors = 1000 * kPpb;

std::unique_ptr<sim::Player> smallPlayer(std::vector<std::uint32_t> factoryBad = {}) {
    return sim::Player::makeFresh(kSmallIndex, std::move(factoryBad), {});
}

// Page 0 of a block carrying `spare` (data all 0xFF but for the first byte).
void programPage0(sim::Nand& nand, std::uint32_t block, const sm::Spare& spare) {
    std::array<std::uint8_t, 528> page{};
    page.fill(0xFF);
    page[0] = std::uint8_t(block);
    std::memcpy(page.data() + 512, spare.data(), spare.size());
    ASSERT_TRUE(nand.programPage(block, 0, page));
}

sm::Spare claimOf(std::uint16_t lba) {
    std::array<std::uint8_t, 512> data{};
    data.fill(0xFF);
    return sm::dataPageSpare(data, lba);
}

sm::Spare systemSpare(char a, char b) {
    sm::Spare s;
    s.fill(0xFF);
    s[sm::kDataStatusAt] = 0;
    s[sm::kBlockStatusAt] = 0;
    s[sm::kAddressField1At] = std::uint8_t(a);
    s[sm::kAddressField1At + 1] = std::uint8_t(b);
    return s;
}

class Ftl : public ::testing::Test {
protected:
    void SetUp() override { h = std::make_unique<Harness>(smallPlayer()); }
    void TearDown() override {
        h.reset();
        // (the kernel goes with the harness; its pool was checked there)
    }
    sim::Nand& nand() { return h->player->nand(); }
    ULONG physicalOf(ULONG logical) { return h->flash->logicalMap[logical]; }
    std::vector<std::uint8_t> readAll(ULONG first, ULONG count) {
        std::vector<std::uint8_t> all, part;
        for (ULONG s = first; s < first + count; s += 128) {
            const ULONG n = std::min<ULONG>(128, first + count - s);
            EXPECT_EQ(h->read(s, n, &part).status, MEDIA_OK) << "sector " << s;
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    // Frames sent, by opcode (class 1).
    int framesOf(std::uint8_t opcode) {
        int n = 0;
        for (const auto& t : h->transfers)
            if (t.toDevice && t.head.size() >= 3 && t.head.size() <= 24 && t.head[1] == 1 && t.head[0] == opcode &&
                t.length <= 24)
                ++n;
        return n;
    }
    std::unique_ptr<Harness> h;
};

// ---- Mapping ----------------------------------------------------------------------

TEST_F(Ftl, FreshFlashMapsEveryLogicalBlockAndReadsErased) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    EXPECT_EQ(h->flash->usedMap[0], sm::BLOCK_CIS);
    for (ULONG n = 0; n < 1000; ++n) ASSERT_NE(physicalOf(n), kNoBlock) << n;
    EXPECT_NE(physicalOf(0), 0u);  // the CIS block is never mapped
    // Four spare batches of 256 blocks; nothing read for blocks no block claims.
    EXPECT_EQ(framesOf(0x0C), 4);
    h->transfers.clear();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->read(100, 40, &out).status, MEDIA_OK);
    EXPECT_EQ(out, std::vector<std::uint8_t>(40 * 512, 0xFF));
    EXPECT_TRUE(h->transfers.empty());
}

TEST_F(Ftl, MappingFollowsTheBlocksOnTheFlash) {
    // Blocks 0-2 factory bad: block 3 is the CIS block. Block 10 and then 20
    // claim logical block 5; block 30 is firmware ("MP"), 31 only unusable
    // ("AB"); block 40 carries an address of 1000 or more.
    h->player = smallPlayer({0, 1, 2});
    programPage0(nand(), 10, claimOf(5));
    programPage0(nand(), 20, claimOf(5));
    programPage0(nand(), 30, systemSpare('M', 'P'));
    programPage0(nand(), 31, systemSpare('A', 'B'));
    sm::Spare wide = claimOf(5);
    wide[6] = wide[11] = 0x17, wide[7] = wide[12] = 0xFE;  // address 1023
    programPage0(nand(), 40, wide);

    const Completion c = h->map(kSmallRow);
    ASSERT_EQ(c.status, MEDIA_OK);
    EXPECT_TRUE(c.systemArea);
    for (ULONG b : {0u, 1u, 2u}) EXPECT_EQ(h->flash->usedMap[b], sm::BLOCK_BAD) << b;
    EXPECT_EQ(h->flash->usedMap[3], sm::BLOCK_CIS);
    EXPECT_EQ(physicalOf(5), 20u);  // the later scanned claimant wins
    // The other is erased before it counts as free (and mapping may then give
    // it to a logical block no block claims).
    EXPECT_NE(h->flash->blockFacts[10] & kBlockKnownErased, 0);
    std::array<std::uint8_t, 528> page;
    ASSERT_TRUE(nand().readPage(10, 0, page));
    EXPECT_EQ(page[512 + 6], 0xFF);
    EXPECT_EQ(h->flash->usedMap[30], sm::BLOCK_BAD);
    EXPECT_EQ(h->flash->usedMap[31], sm::BLOCK_BAD);
    EXPECT_EQ(h->flash->usedMap[40], sm::BLOCK_BAD);  // not entered anywhere
    for (ULONG n = 0; n < 1000; ++n) EXPECT_NE(physicalOf(n), 40u);

    // A superseded claimant that refuses its erase is marked bad on the flash.
    h->player = smallPlayer();
    programPage0(nand(), 10, claimOf(5));
    programPage0(nand(), 20, claimOf(5));
    nand().faults().setEraseFailure(10);
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    EXPECT_EQ(physicalOf(5), 20u);
    EXPECT_EQ(h->flash->usedMap[10], sm::BLOCK_BAD);
    ASSERT_TRUE(nand().readPage(10, 0, page));
    EXPECT_EQ(page[512 + sm::kBlockStatusAt], 0);

    // Only "AB": no firmware area.
    h->player = smallPlayer();
    programPage0(nand(), 31, systemSpare('A', 'B'));
    EXPECT_FALSE(h->map(kSmallRow).systemArea);
}

TEST_F(Ftl, TooFewFreeBlocksFailUnlessTheFirmwareAreaStandsForThem) {
    // 1024 blocks: CIS + 24 bad leave 999 for 1000 logical blocks.
    std::vector<std::uint32_t> bad;
    for (std::uint32_t b = 1000; b < 1024; ++b) bad.push_back(b);
    h->player = smallPlayer(bad);
    EXPECT_EQ(h->map(kSmallRow).status, MEDIA_BAD_SECTOR);
    // The same with one of them a firmware block.
    h->player = smallPlayer(bad);
    nand().eraseBlock(1000);
    programPage0(nand(), 1000, systemSpare('H', 'V'));
    const Completion c = h->map(kSmallRow);
    EXPECT_EQ(c.status, MEDIA_OK);
    EXPECT_TRUE(c.systemArea);
}

TEST(FindFreeBlock, SearchesTheZoneFromAfterLogicalBlockZero) {
    Harness h(sim::Player::makeFresh(5, {}, {}));  // 2048 blocks: row 2
    ASSERT_EQ(h.map(2).status, MEDIA_OK);
    FlashMedia* f = h.flash;
    std::memset(f->usedMap, sm::BLOCK_ASSIGNED, 2048);
    f->usedMap[3] = f->usedMap[700] = f->usedMap[1030] = f->usedMap[1500] = sm::BLOCK_FREE;
    f->logicalMap[0] = 500;
    EXPECT_EQ(FindFreeBlock(f, 7, 2, 0), 700);  // from 501 on, wrapping
    f->logicalMap[0] = 800;
    EXPECT_EQ(FindFreeBlock(f, 7, 2, 0), 3);
    EXPECT_EQ(FindFreeBlock(f, 1001, 2, 0), 1030);  // zone 1 from its start
    f->usedMap[1030] = sm::BLOCK_ASSIGNED;
    EXPECT_EQ(FindFreeBlock(f, 1999, 2, 0), 1500);
    f->usedMap[1500] = sm::BLOCK_ASSIGNED;
    EXPECT_EQ(FindFreeBlock(f, 1999, 2, 0), kNoBlock);
}

// ---- Reads and ECC -------------------------------------------------------------------

TEST_F(Ftl, WritesReadBackAcrossBlocks) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    const auto data = pattern(5, 100, 1);
    ASSERT_EQ(h->write(5, 100, data).status, MEDIA_OK);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->read(5, 100, &out).status, MEDIA_OK);
    EXPECT_EQ(out, data);
    // Around the write: still erased.
    ASSERT_EQ(h->read(0, 5, &out).status, MEDIA_OK);
    EXPECT_EQ(out, std::vector<std::uint8_t>(5 * 512, 0xFF));
    // One page read per block touched: sectors 5-104 lie in blocks 0-6.
    h->transfers.clear();
    ASSERT_EQ(h->read(5, 100, &out).status, MEDIA_OK);
    EXPECT_EQ(framesOf(0x03), 7);
    // A map built again from the flash finds the same contents.
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    ASSERT_EQ(h->read(5, 100, &out).status, MEDIA_OK);
    EXPECT_EQ(out, data);
}

TEST_F(Ftl, EccRepairsOneBitAndRefusesTwo) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    const auto data = pattern(0, kPpb, 2);
    ASSERT_EQ(h->write(0, kPpb, data).status, MEDIA_OK);
    const ULONG block = physicalOf(0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> flips;  // (byte of the page, bit)
        MediaStatus status;
    };
    const Case cases[] = {
        {"one data bit, first half", {{0, 0}}, MEDIA_OK},
        {"one data bit, second half", {{300, 5}}, MEDIA_OK},
        {"one data bit, last byte", {{511, 7}}, MEDIA_OK},
        {"stored ECC of the first half", {{512 + 13, 2}}, MEDIA_OK},
        {"stored ECC of the second half", {{512 + 9, 6}}, MEDIA_OK},
        {"two bits in one half", {{10, 1}, {200, 4}}, MEDIA_BAD_SECTOR},
        {"two bits in the other half", {{256, 0}, {257, 0}}, MEDIA_BAD_SECTOR},
    };
    for (const Case& c : cases) {
        for (std::uint32_t page : {0u, 7u, 15u}) {
            for (const auto& [byte, bit] : c.flips) nand().faults().addReadBitFlip({block, page, byte, bit, false});
            std::vector<std::uint8_t> out;
            EXPECT_EQ(h->read(0, kPpb, &out).status, c.status) << c.what << ", page " << page;
            if (c.status == MEDIA_OK) {
                EXPECT_EQ(out, data) << c.what << ", page " << page;
            }
            nand().faults().clear();
        }
    }
}

TEST_F(Ftl, APageOfABadBlockEndsTheReadAsNoMedia) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    ASSERT_EQ(h->write(0, kPpb, pattern(0, kPpb, 3)).status, MEDIA_OK);
    // The block status byte of page 3 worn to 0x7F; data status worn in 4 bits.
    for (auto [byte, bit] : {std::pair{512u + 5u, std::uint8_t(7)}}) {
        nand().faults().addReadBitFlip({physicalOf(0), 3, byte, bit, true});
        EXPECT_EQ(h->read(0, kPpb, nullptr).status, MEDIA_NO_MEDIA);
        nand().faults().clear();
    }
    for (std::uint8_t bit = 0; bit < 4; ++bit) nand().faults().addReadBitFlip({physicalOf(0), 3, 512 + 4, bit, true});
    EXPECT_EQ(h->read(0, kPpb, nullptr).status, MEDIA_NO_MEDIA);
    nand().faults().clear();
    for (std::uint8_t bit = 0; bit < 3; ++bit) nand().faults().addReadBitFlip({physicalOf(0), 3, 512 + 4, bit, true});
    EXPECT_EQ(h->read(0, kPpb, nullptr).status, MEDIA_OK);  // three worn bits are acceptable
}

// ---- Writes ------------------------------------------------------------------------------

TEST_F(Ftl, AWriteGoesToAFreeBlockAndFreesTheOldOne) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    ASSERT_EQ(h->write(0, 2 * kPpb, pattern(0, 2 * kPpb, 1)).status, MEDIA_OK);
    const ULONG before = physicalOf(1);
    // Sectors 10-13 of the first block, as the host overwrites a few sectors.
    h->transfers.clear();
    const ULONG old0 = physicalOf(0);
    auto expected = pattern(0, 2 * kPpb, 1);
    const auto patch = pattern(10, 4, 2);
    std::copy(patch.begin(), patch.end(), expected.begin() + 10 * 512);
    ASSERT_EQ(h->write(10, 4, patch).status, MEDIA_OK);
    EXPECT_NE(physicalOf(0), old0);
    EXPECT_EQ(h->flash->usedMap[old0], sm::BLOCK_FREE);
    EXPECT_EQ(physicalOf(1), before);  // untouched
    EXPECT_EQ(framesOf(0x03), 1);      // the old block read back
    EXPECT_EQ(framesOf(0x01), 2);      // pages 1-15, then page 0
    std::array<std::uint8_t, 528> page;
    ASSERT_TRUE(nand().readPage(old0, 0, page));
    EXPECT_EQ(page[512 + 6], 0xFF);  // the old copy is gone from the flash
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->read(0, 2 * kPpb, &out).status, MEDIA_OK);
    EXPECT_EQ(out, expected);

    // Two whole blocks: no read-back.
    h->transfers.clear();
    ASSERT_EQ(h->write(32, 32, pattern(32, 32, 4)).status, MEDIA_OK);
    EXPECT_EQ(framesOf(0x03), 0);
}

// The player's own translation layer (its mass-storage mode) reads what the
// driver wrote, overwrites included, and the driver reads what it wrote.
TEST_F(Ftl, ThePlayersTranslationLayerAgreesOnTheFormat) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    auto expected = pattern(0, 64, 1);
    ASSERT_EQ(h->write(0, 64, expected).status, MEDIA_OK);
    const auto patch = pattern(20, 30, 2);
    ASSERT_EQ(h->write(20, 30, patch).status, MEDIA_OK);
    std::copy(patch.begin(), patch.end(), expected.begin() + 20 * 512);
    sim::MscFtl msc(nand());
    ASSERT_EQ(msc.mount(), sim::FtlStatus::Ok);
    std::vector<std::uint8_t> out(64 * 512);
    ASSERT_EQ(msc.read(0, 64, out), sim::FtlStatus::Ok);
    EXPECT_TRUE(out == expected);
    const auto theirs = pattern(40, 40, 3);
    ASSERT_EQ(msc.write(40, 40, theirs), sim::FtlStatus::Ok);
    expected.resize(80 * 512);
    std::copy(theirs.begin(), theirs.end(), expected.begin() + 40 * 512);
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    ASSERT_EQ(h->read(0, 80, &out).status, MEDIA_OK);
    EXPECT_TRUE(out == expected);
}

// A flash laid out as the library leaves a lab's: the firmware area's system
// blocks at the top of the flash and the boot manager's copy in the three
// blocks after the CIS block, with the registry's reserved kilobytes to match.
constexpr std::uint32_t kLabReservedKb = 2048;
constexpr std::uint32_t kLabReservedBlocks = kLabReservedKb * 1024 / (kPpb * 512);  // 256

std::unique_ptr<Harness> labLikeHarness() {
    auto player = smallPlayer();
    for (std::uint32_t b = 1; b <= 3; ++b) programPage0(player->nand(), b, systemSpare('H', 'V'));
    for (std::uint32_t b = 1024 - kLabReservedBlocks; b < 1024; ++b)
        programPage0(player->nand(), b, systemSpare('H', 'V'));
    return std::make_unique<Harness>(std::move(player), kLabReservedKb);
}

// The free blocks a write of logical block `logical` would try, in order.
std::vector<USHORT> freeBlocksInOrder(FlashMedia* f, ULONG logical) {
    std::vector<USHORT> order;
    for (USHORT b; (b = FindFreeBlock(f, logical, kSmallRow, 0)) != kNoBlock;) {
        order.push_back(b);
        f->usedMap[b] = sm::BLOCK_ASSIGNED;
    }
    for (USHORT b : order) f->usedMap[b] = sm::BLOCK_FREE;
    return order;
}

// The capacity leaves every zone a free block for the writes' new copies:
// mapping gives no free block to the logical blocks beyond it. On a lab's flash
// (1024 - 1 - 3 - 256 = 764 blocks for the 744 logical blocks shown) the rest
// stay free; where a zone has exactly as many blocks as logical blocks, the
// capacity shows one block fewer.
TEST_F(Ftl, TheCapacityKeepsAFreeBlockInEveryZone) {
    h.reset();
    h = labLikeHarness();
    const Completion lab = h->map(kSmallRow);
    ASSERT_EQ(lab.status, MEDIA_OK);
    EXPECT_TRUE(lab.systemArea);
    ULONG blocks, blockSize, pageSize;
    FlashCapacity(h->flash, kSmallRow, TRUE, &blocks, &blockSize, &pageSize);
    EXPECT_EQ(blocks, (1000 - kLabReservedBlocks) * kPpb);
    EXPECT_EQ(freeBlocksInOrder(h->flash, 0).size(), 764u - (1000 - kLabReservedBlocks));

    // CIS + 23 bad blocks leave exactly 1000 blocks for 1000 logical blocks.
    std::vector<std::uint32_t> bad;
    for (std::uint32_t b = 1000; b < 1023; ++b) bad.push_back(b);
    h.reset();
    h = std::make_unique<Harness>(smallPlayer(bad));
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    FlashCapacity(h->flash, kSmallRow, FALSE, &blocks, &blockSize, &pageSize);
    EXPECT_EQ(blocks, 999 * kPpb);
    EXPECT_EQ(freeBlocksInOrder(h->flash, 0).size(), 1u);
}

// A block that refuses its erase or its program is marked bad and the write
// goes on in the next free block of the zone, however many fail; only when the
// zone has none left does the write fail, as a medium error, with the old copy
// as it was.
TEST_F(Ftl, FailingBlocksAreRetiredUntilTheZoneRunsOut) {
    h.reset();
    h = labLikeHarness();
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    const auto oldData = pattern(0, 2 * kPpb, 1);
    ASSERT_EQ(h->write(0, 2 * kPpb, oldData).status, MEDIA_OK);
    const std::vector<USHORT> order = freeBlocksInOrder(h->flash, 0);
    ASSERT_GE(order.size(), 8u);
    for (std::size_t i = 0; i < 6; ++i) {
        if (i % 2)
            nand().faults().setEraseFailure(order[i]);
        else
            nand().faults().setProgramFailure(order[i]);
    }
    auto expected = oldData;
    const auto patch = pattern(5, 3, 2);
    std::copy(patch.begin(), patch.end(), expected.begin() + 5 * 512);
    ASSERT_EQ(h->write(5, 3, patch).status, MEDIA_OK);
    EXPECT_EQ(physicalOf(0), order[6]);
    std::array<std::uint8_t, 528> page;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(h->flash->usedMap[order[i]], sm::BLOCK_BAD) << "block " << order[i];
        // The blocks that refused erasing carry the bad mark on the flash.
        ASSERT_TRUE(nand().readPage(order[i], 0, page));
        if (i % 2) {
            EXPECT_EQ(page[512 + sm::kBlockStatusAt], 0) << "block " << order[i];
        }
    }
    std::vector<std::uint8_t> out;
    ASSERT_EQ(h->read(0, 2 * kPpb, &out).status, MEDIA_OK);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);  // the marks hold across a mapping
    for (std::size_t i = 1; i < 6; i += 2) EXPECT_EQ(h->flash->usedMap[order[i]], sm::BLOCK_BAD);

    // Every free block left refuses programs: the write is refused.
    for (USHORT b : freeBlocksInOrder(h->flash, 0)) nand().faults().setProgramFailure(b);
    const ULONG before = physicalOf(0);
    EXPECT_EQ(h->write(20, 4, pattern(20, 4, 3)).status, MEDIA_BAD_SECTOR);
    EXPECT_EQ(physicalOf(0), before);
    EXPECT_EQ(FindFreeBlock(h->flash, 0, kSmallRow, 0), kNoBlock);
    ASSERT_EQ(h->read(0, 2 * kPpb, &out).status, MEDIA_OK);
    EXPECT_EQ(out, expected);
    // Nor does the zone rewrite a block in place once it has none.
    nand().faults().clear();
    EXPECT_EQ(h->write(20, 4, pattern(20, 4, 3)).status, MEDIA_BAD_SECTOR);
    ASSERT_EQ(h->read(0, 2 * kPpb, &out).status, MEDIA_OK);
    EXPECT_EQ(out, expected);
}

TEST_F(Ftl, ARequestLongerThanTheTransferBufferIsRefused) {
    ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
    EXPECT_EQ(h->read(0, 129, nullptr).status, MEDIA_INVALID_COMMAND);
    EXPECT_EQ(h->write(0, 129, {}).status, MEDIA_INVALID_COMMAND);
    EXPECT_EQ(h->read(0, 0, nullptr).status, MEDIA_OK);
    EXPECT_EQ(h->read(kSectors, 1, nullptr).status, MEDIA_BAD_SECTOR);  // beyond the logical blocks
}

// A power cut at every flash operation of a write that overwrites the middle
// of data larger than a block, between operations and in the middle of one:
// after mapping again, sectors the write did not cover read back unchanged,
// sectors it covered hold their old or their new contents, and no read fails.
TEST_F(Ftl, APowerCutAtAnyPointOfAWriteLosesNothing) {
    constexpr ULONG kFirst = 0, kCount = 4 * kPpb;   // the data: four blocks
    constexpr ULONG kWriteAt = 8, kWriteCount = 33;  // partial, whole, partial block
    constexpr ULONG kChecked = 8 * kPpb;             // and the blocks after them
    const auto oldData = pattern(kFirst, kCount, 1);
    const auto newData = pattern(kWriteAt, kWriteCount, 2);
    auto prepare = [&] {
        h->player = smallPlayer();
        ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
        ASSERT_EQ(h->write(kFirst, kCount, oldData).status, MEDIA_OK);
        nand().resetCounters();
    };
    prepare();
    ASSERT_EQ(h->write(kWriteAt, kWriteCount, newData).status, MEDIA_OK);
    const auto c = nand().counters();
    const std::uint64_t operations = c.reads + c.programs + c.erases;
    ASSERT_GT(operations, 50u);

    for (std::uint64_t point = 0; point < 2 * operations; ++point) {
        // Each point twice: the cut between two operations, and in the middle of
        // one, leaving a page partly programmed or a block partly erased.
        const std::uint64_t cut = point / 2;
        const bool torn = point % 2 == 1;
        SCOPED_TRACE(torn ? "power cut during flash operation " + std::to_string(cut + 1)
                          : "power cut after " + std::to_string(cut) + " flash operations");
        prepare();
        if (torn)
            nand().faults().cutPowerDuring(cut + 1);
        else
            nand().faults().cutPowerAfter(cut);
        EXPECT_NE(h->write(kWriteAt, kWriteCount, newData).status, MEDIA_OK);
        nand().restorePower();
        nand().faults().cancelPowerCut();
        ASSERT_EQ(h->map(kSmallRow).status, MEDIA_OK);
        const auto got = readAll(0, kChecked);
        for (ULONG s = 0; s < kChecked; ++s) {
            const auto sector = std::vector<std::uint8_t>(got.begin() + s * 512, got.begin() + (s + 1) * 512);
            const auto oldSector =
                s < kCount ? std::vector<std::uint8_t>(oldData.begin() + s * 512, oldData.begin() + (s + 1) * 512)
                           : std::vector<std::uint8_t>(512, 0xFF);
            if (s >= kWriteAt && s < kWriteAt + kWriteCount) {
                const auto newSector = std::vector<std::uint8_t>(newData.begin() + (s - kWriteAt) * 512,
                                                                 newData.begin() + (s - kWriteAt + 1) * 512);
                EXPECT_TRUE(sector == oldSector || sector == newSector) << "sector " << s << " holds neither";
            } else {
                EXPECT_TRUE(sector == oldSector) << "sector " << s << " changed";
            }
        }
        // The flash stays usable: the write done again completes.
        ASSERT_EQ(h->write(kWriteAt, kWriteCount, newData).status, MEDIA_OK);
        std::vector<std::uint8_t> out;
        ASSERT_EQ(h->read(kWriteAt, kWriteCount, &out).status, MEDIA_OK);
        EXPECT_EQ(out, newData);
        if (HasFailure()) break;
    }
}

}  // namespace
