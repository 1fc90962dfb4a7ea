// The quick format of the internal flash, checked on the chip itself: where each
// logical block goes, what the boot records carry, the refusals that come before any
// write, and the failures during the build. (The volumes it writes are judged by
// fsck.fat and mtools through the volume export, in tests/labtools.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "devlib/flash.h"
#include "fatlayout/layout.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"
#include "tests/devlib/flash_support.h"
#include "tests/support/phase_watcher.h"

namespace {

using flashtest::Page;

constexpr std::uint32_t kReservedSectors = 4096;  // the fixture's 2048 KB

std::uint32_t le32(const Page& p, std::size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t(p[at + 3]) << 24;
}
std::uint32_t le16(const Page& p, std::size_t at) { return p[at] | p[at + 1] << 8; }

using testsupport::PhaseWatcher;

class QuickFormat : public flashtest::FlashTest {
protected:
    PROGRAM_MEDIA_STATUS quickFormat(int quick = 1, void* event = nullptr) {
        return HvMp3QuickFormatDrox(sizes_, 0, quick, &files_, event);
    }
    // The logical block a block's page 0 carries, or -1.
    int logicalBlockOf(std::uint32_t block) {
        const auto lba = sm::pageBlockAddress(spareOf(nandPage(block, 0)));
        return lba ? int(*lba) : -1;
    }
    std::uint64_t writesAndErases() {
        const sim::NandCounters c = player().nand().counters();
        return c.programs + c.erases;
    }
};

TEST_F(QuickFormat, LogicalBlocksGoIntoTheFirstFreeBlocks) {
    struct Case {
        unsigned size;
        std::uint32_t logicalBlocks;  // (LastSector + 1) sectors in blocks, the last one perhaps partly
        std::uint32_t pbrBlock, pbrPage;
    } cases[] = {
        {3, 4, 2, 9},    // 16 pages per block: sectors 0-15, 16-31, ... up to 63; PBR sector 25
        {9, 6, 2, 31},   // LastSector 160 opens logical block 5 and writes its first sector only
        {11, 4, 2, 15},  // LastSector 127 is the last sector of the root directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size index " + std::to_string(c.size));
        open({.sizeIndex = c.size});
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        ASSERT_EQ(quickFormat(), PROGRAM_MEDIA_OK);
        const fat::Row& row = fat::kLayout[c.size];
        const std::uint32_t ppb = geometry().pagesPerBlock;
        const std::uint32_t total = row.baseTotal - kReservedSectors;

        EXPECT_EQ(mapOf(0), sm::BLOCK_CIS);
        const Page cis = nandPage(0, 0);
        const std::array<std::uint8_t, 512> cisImage = sm::cisPage();
        EXPECT_TRUE(std::equal(cisImage.begin(), cisImage.end(), cis.begin()));
        EXPECT_EQ(spareOf(cis)[6], 0x00);
        EXPECT_EQ(spareOf(cis)[12], 0x00);
        for (std::uint32_t b = 1; b <= c.logicalBlocks; ++b) {
            EXPECT_EQ(mapOf(b), sm::BLOCK_ASSIGNED) << b;
            EXPECT_EQ(logicalBlockOf(b), int(b - 1));
        }
        EXPECT_EQ(mapOf(c.logicalBlocks + 1), sm::BLOCK_FREE);
        EXPECT_TRUE(blockErased(c.logicalBlocks + 1));

        std::array<std::uint8_t, 512> expected;
        for (std::uint32_t u = 0; u <= row.lastSector; ++u) {
            Page p = nandPage(1 + u / ppb, u % ppb);
            ASSERT_TRUE(fat::buildSector(c.size, row, total, u, expected));
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), p.begin())) << "sector " << u;
            const sm::DataPageCheck check = sm::checkDataPage(std::span(p).first(512), spareOf(p));
            EXPECT_EQ(check.ecc, sm::EccResult::Clean) << "sector " << u;
            EXPECT_EQ(check.lba, u / ppb) << "sector " << u;
        }
        // Nothing past LastSector: the rest of its block stays erased.
        if ((row.lastSector + 1) % ppb != 0) {
            const Page after = nandPage(1 + (row.lastSector + 1) / ppb, (row.lastSector + 1) % ppb);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xFF; }));
        }
        const Page pbr = nandPage(c.pbrBlock, c.pbrPage);
        EXPECT_EQ(pbr[0], 0xE9);
        EXPECT_EQ(le32(pbr, 28), row.hidden);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(QuickFormat, FormattingTheSameMapAgainLeavesOneBlockPerLogicalBlock) {
    open({.sizeIndex = 7});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(HvMp3QuickFormatDrox(sizes_, 0, 1, &files_, nullptr), PROGRAM_MEDIA_OK);
    ASSERT_EQ(HvMp3QuickFormatDrox(sizes_, 0, 1, &files_, nullptr), PROGRAM_MEDIA_OK);
    std::map<std::uint16_t, int> holders;
    for (std::uint32_t b = 0; b < 1024; ++b)
        if (auto lba = sm::pageBlockAddress(spareOf(nandPage(b, 0)))) ++holders[*lba];
    EXPECT_EQ(holders.size(), 4u);  // sectors 0..127 of 32-page blocks
    for (auto [lba, n] : holders) EXPECT_EQ(n, 1) << "logical block " << lba;
}

TEST_F(QuickFormat, TotalGoesIntoTheFieldOfItsSize) {
    struct Case {
        unsigned size;
        int quick;
        std::uint32_t total;
        bool shortField;  // the PBR's 16-bit total at offset 19, else the 32-bit one at 32
    } cases[] = {
        {7, 1, 127945 - 4096, false},  // 128 reserved blocks of 32 pages
        {5, 1, 63965 - 4096, true},
        {7, 0, 4000 * 32 - 55, false},  // counted form, no system blocks on a fresh flash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size index " + std::to_string(c.size) + (c.quick ? " quick" : " counted"));
        open({.sizeIndex = c.size});
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        ASSERT_EQ(quickFormat(c.quick), PROGRAM_MEDIA_OK);
        const fat::Row& row = fat::kLayout[c.size];
        EXPECT_EQ(le32(nandPage(1, 0), 458), c.total);  // MBR: logical block 0 in block 1
        const Page pbr = nandPage(2, row.hidden % 32);  // logical block 1 in block 2
        EXPECT_EQ(le16(pbr, 19), c.shortField ? c.total : 0u);
        EXPECT_EQ(le32(pbr, 32), c.shortField ? 0u : c.total);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

// The smallest reserved area, in 32-page blocks, for which the volume of `size` no
// longer has the cluster count of its FAT type.
std::uint32_t firstUnsoundReservedBlocks(unsigned size) {
    std::uint32_t blocks = 0;
    while (fat::clustersFitType(fat::kLayout[size], fat::quickTotal(size, 32, blocks))) ++blocks;
    return blocks;
}

TEST_F(QuickFormat, RefusesAVolumeReadersWouldMisreadBeforeWritingAnything) {
    const std::uint32_t unsound = firstUnsoundReservedBlocks(8);
    ASSERT_GT(unsound, 0u);
    struct Case {
        unsigned size;
        std::uint32_t reservedKb;
        PROGRAM_MEDIA_STATUS expected;
    } cases[] = {
        {8, (unsound - 1) * 16, PROGRAM_MEDIA_OK},  // 16 KB per block: the last sound FAT16 volume
        {8, unsound * 16, PROGRAM_MEDIA_NOT_SUPPORTED},
        {8, 16384, PROGRAM_MEDIA_NOT_SUPPORTED},  // about 3973 clusters in a volume labelled FAT16
        {3, 16384, PROGRAM_MEDIA_NOT_SUPPORTED},  // the reserved area is larger than the volume
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size index " + std::to_string(c.size) + ", " + std::to_string(c.reservedKb) + " KB");
        open({.sizeIndex = c.size}, c.reservedKb);
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        HvMp3SetPhase(2, 0.0, nullptr);
        const std::uint64_t before = writesAndErases();
        machine().clearDebugLines();
        EXPECT_EQ(quickFormat(), c.expected);
        if (c.expected != PROGRAM_MEDIA_OK) {
            EXPECT_EQ(writesAndErases(), before);
            EXPECT_EQ(usb().userData().formatStatus, 0u);
            unsigned long phase = 0;
            HvMp3GetProgress(nullptr, &phase);
            EXPECT_EQ(phase, 2u) << "no phase was entered";
            const auto lines = machine().debugLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find("clusters"), std::string::npos) << lines.back();
        }
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(QuickFormat, ArgumentsAndAMissingMapAreRefusedBeforeAnyWrite) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        PROGRAM_MEDIA_STATUS expected;
    } cases[] = {
        {"unknown size", [this] { sizes_[0] = 36; }, PROGRAM_MEDIA_NOT_SUPPORTED},
        {"flash with 256-byte pages", [this] { sizes_[0] = 2; }, PROGRAM_MEDIA_NOT_SUPPORTED},
        {"no scan", [] { HvMp3FreeMemoryDevice(0); }, PROGRAM_MEDIA_DEVICE_ERROR},
        {"map of another size", [this] { sizes_[0] = 8; }, PROGRAM_MEDIA_DEVICE_ERROR},
        {"device version unreadable",
         [this] { usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_VERSION, zu3diz::IoctlFault::Fail); },
         PROGRAM_MEDIA_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open({.sizeIndex = 7});
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        c.setUp();
        const std::uint64_t before = writesAndErases();
        EXPECT_EQ(quickFormat(), c.expected);
        EXPECT_EQ(writesAndErases(), before);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
    EXPECT_EQ(HvMp3QuickFormatDrox(nullptr, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_NOT_SUPPORTED);
}

// The counted form on a flash without system blocks: the volume of two sizes would
// have clusters its FAT cannot number, and the format refuses them before writing.
TEST(CountedForm, SizesWhoseFatWouldNotCoverEveryClusterAreRefused) {
    std::vector<unsigned> refused;
    for (unsigned size = fat::kFirstSizeWithReservedArea; size <= 35; ++size) {
        hvmp3::Geometry g;
        ASSERT_TRUE(hvmp3::GeometryOf(size, &g));
        const std::uint32_t total = fat::countedTotal(size, g.logicalBlocks, 0, g.pagesPerBlock);
        if (!fat::clustersFitType(*fat::layoutRow(size), total)) refused.push_back(size);
    }
    EXPECT_EQ(refused, (std::vector<unsigned>{24, 34}));
}

TEST_F(QuickFormat, ErasePhaseThenBuildPhaseThenTheFormatStatus) {
    open({.sizeIndex = 7});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    {
        PhaseWatcher watcher(0, nullptr);
        EXPECT_EQ(quickFormat(1, watcher.event()), PROGRAM_MEDIA_OK);
        std::vector<unsigned long> seen = watcher.phases();
        std::erase_if(seen, [](unsigned long p) { return p != 7 && p != 8; });
        EXPECT_EQ(seen, (std::vector<unsigned long>{8, 7}));
    }
    double total = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&total, &phase);
    EXPECT_EQ(phase, 7u);
    EXPECT_EQ(total, 100.0);
    EXPECT_EQ(usb().userData().formatStatus, 1u);

    // The volume is written, but the player is not told: the format failed.
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    open({.sizeIndex = 7});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    usb().injectIoctlFault(wire::IOCTL_MP3_SET_USER_DATA, zu3diz::IoctlFault::Fail);
    EXPECT_EQ(quickFormat(), PROGRAM_MEDIA_FORMAT_FAILED);
    EXPECT_EQ(logicalBlockOf(1), 0);
}

TEST_F(QuickFormat, BlocksThatFailAreLeftBehind) {
    struct Case {
        const char* what;
        std::function<void(sim::Nand&)> fault;
        std::vector<std::uint32_t> placement;  // physical block of logical blocks 0..3
        std::vector<std::uint32_t> bad;
    } cases[] = {
        // A zone block that cannot be erased is mapped bad and never used.
        {"erase failure in the zone", [](sim::Nand& n) { n.faults().setEraseFailure(2); }, {1, 3, 4, 5}, {2}},
        // Pages that do not take the data read back differently: the block is retired.
        {"program failure", [](sim::Nand& n) { n.faults().setProgramFailure(1); }, {2, 3, 4, 5}, {1}},
        // LastSector (127) is the last page of logical block 3; a difference there
        // still sends the whole logical block into the next free block.
        {"a difference on LastSector",
         [](sim::Nand& n) {
             n.faults().addReadBitFlip({4, 31, 100, 2, false});
         },
         {1, 2, 3, 5},
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open({.sizeIndex = 7});
        c.fault(player().nand());
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        ASSERT_EQ(quickFormat(), PROGRAM_MEDIA_OK);
        for (std::uint32_t lb = 0; lb < c.placement.size(); ++lb) {
            EXPECT_EQ(logicalBlockOf(c.placement[lb]), int(lb));
            EXPECT_EQ(mapOf(c.placement[lb]), sm::BLOCK_ASSIGNED);
        }
        for (std::uint32_t b : c.bad) EXPECT_EQ(mapOf(b), sm::BLOCK_BAD) << b;
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(QuickFormat, FailuresDuringTheBuild) {
    std::vector<std::uint32_t> allButTheFirstThree;
    for (std::uint32_t b = 3; b < 1024; ++b) allButTheFirstThree.push_back(b);
    struct Case {
        const char* what;
        testsupport::PlayerOptions player;
        std::function<void(sim::Nand&)> fault;
        std::function<void(sim::Nand&)> atBuild;  // when the build phase starts
    } cases[] = {
        {"the CIS block cannot be erased", {.sizeIndex = 7}, [](sim::Nand& n) { n.faults().setEraseFailure(0); }, {}},
        {"a block that read back differently cannot be erased",
         {.sizeIndex = 7},
         [](sim::Nand& n) { n.faults().addFlakyProgram(1, 0); },  // the MBR
         [](sim::Nand& n) { n.faults().setEraseFailure(1); }},
        {"no memory for the sector buffers",
         {.sizeIndex = 7},
         {},
         [this](sim::Nand&) { machine().failAllocationsAfter(0); }},
        {"no free block left", {.sizeIndex = 3, .factoryBad = allButTheFirstThree}, {}, {}},
        // Blocks of the second zone are free but were not erased, and an address there
        // would name another logical block: the volume stays in the first zone.
        {"no free block left in the zone", {.sizeIndex = 5, .factoryBad = allButTheFirstThree}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.player);
        if (c.fault) c.fault(player().nand());
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        {
            PhaseWatcher watcher(7, [&] {
                if (c.atBuild) c.atBuild(player().nand());
            });
            EXPECT_EQ(quickFormat(1, watcher.event()), PROGRAM_MEDIA_FORMAT_FAILED);
        }
        machine().failAllocationsAfter(-1);
        EXPECT_EQ(usb().userData().formatStatus, 0u);
        // Every block is written from page 0 on: nothing went beyond the zone.
        for (std::uint32_t b = 1024; b < geometry().blocks; ++b) ASSERT_EQ(logicalBlockOf(b), -1) << b;
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

}  // namespace
