// Other flash shapes than the 16 MB one: 16-page blocks (size index 3) and the
// 144 MB flash whose last zone is short (size index 12, 9126 blocks). The disk
// reports their capacities and sizes, and a write into the last zone lands there.
#include <gtest/gtest.h>

#include <string>

#include "fatlayout/layout.h"
#include "labtools/logical_map.h"
#include "smartmedia/zones.h"
#include "tests/sim/msc_support.h"

namespace {

using msctest::Bytes;
using msctest::MscTest;

TEST_F(MscTest, CapacityAndLastZoneOfOtherGeometries) {
    for (const unsigned size : {3u, 12u}) {
        SCOPED_TRACE("size index " + std::to_string(size));
        fullUpdate(size, 512);
        bootAndSettle();
        Bytes capacity(8), inquiry(96);
        ASSERT_TRUE(run(scsi::encode(scsi::ReadCapacity10Cdb{}), capacity).good());
        // Hidden + the base total less the 512 KB reserved area: the library's
        // partition. The 144 MB flash's last zone has 934 blocks, fewer than the
        // partition's logical blocks there and a spare: the disk is shorter.
        const std::uint32_t ppb = player().nand().geometry().pagesPerBlock;
        const std::uint32_t partition = fat::kLayout[size].hidden + fat::quickTotal(size, ppb, 1024 / ppb);
        ASSERT_TRUE(scsi::decodeCapacity(capacity));
        const scsi::Capacity10 reported = *scsi::decodeCapacity(capacity);
        EXPECT_EQ(reported.blockBytes, 512u);
        if (size == 3)
            EXPECT_EQ(reported.lastLba + 1, partition);
        else
            EXPECT_LT(reported.lastLba + 1, partition);
        // Every sector it reports can be written.
        ASSERT_TRUE(write(reported.lastLba, msctest::pattern(size, 1)).good());
        ASSERT_TRUE(run(scsi::encode(scsi::InquiryCdb{false, 0, 96}), inquiry).good());
        EXPECT_EQ(scsi::sizeMb(*scsi::decodeInquiry(inquiry)), size == 3 ? 8 : 144);

        const sim::NandGeometry& g = player().nand().geometry();
        const std::uint32_t lastZone = sm::zoneCount(g.blocks) - 1;
        const std::uint32_t logical = sm::logicalBlock(lastZone, 5);
        const Bytes data = msctest::pattern(size, g.pagesPerBlock);
        ASSERT_TRUE(write(logical * g.pagesPerBlock, data).good());
        Bytes back;
        ASSERT_TRUE(read(logical * g.pagesPerBlock, std::uint16_t(g.pagesPerBlock), &back).good());
        EXPECT_EQ(back, data);

        labtools::LogicalMap map;
        std::string error;
        labtools::ChipPages pages(player().nand());
        ASSERT_TRUE(labtools::mapLogicalBlocks(pages, &map, &error)) << error;
        ASSERT_TRUE(map.physical[logical]);
        EXPECT_EQ(sm::zoneOfPhysical(*map.physical[logical]), lastZone);
    }
}

}  // namespace
