// Other flash shapes than the 16 MB one: 16-page blocks (size index 3) and the
// 144 MB flash whose last zone is short (size index 12, 9126 blocks). The disk
// reports their capacities and sizes, and a write into the last zone lands there.
#include <gtest/gtest.h>

#include <string>

#include "labtools/logical_map.h"
#include "sim/msc_zones.h"
#include "tests/msc/msc_support.h"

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
        EXPECT_EQ(scsi::decodeCapacity(capacity), (scsi::Capacity10{sim::mscCapacitySectors(size) - 1, 512}));
        ASSERT_TRUE(run(scsi::encode(scsi::InquiryCdb{false, 0, 96}), inquiry).good());
        EXPECT_EQ(scsi::sizeMb(*scsi::decodeInquiry(inquiry)), size == 3 ? 8 : 144);

        const sim::NandGeometry& g = player().nand().geometry();
        const std::uint32_t lastZone = sim::zones::zoneCount(g.blocks) - 1;
        const std::uint32_t logical = sim::zones::logicalBlock(lastZone, 5);
        const Bytes data = msctest::pattern(size, g.pagesPerBlock);
        ASSERT_TRUE(write(logical * g.pagesPerBlock, data).good());
        Bytes back;
        ASSERT_TRUE(read(logical * g.pagesPerBlock, std::uint16_t(g.pagesPerBlock), &back).good());
        EXPECT_EQ(back, data);

        labtools::LogicalMap map;
        std::string error;
        ASSERT_TRUE(labtools::mapLogicalBlocks(msctest::Pages(player().nand()).ref(), &map, &error)) << error;
        ASSERT_TRUE(map.physical[logical]);
        EXPECT_EQ(sim::zones::zoneOfPhysical(*map.physical[logical]), lastZone);
    }
}

}  // namespace
