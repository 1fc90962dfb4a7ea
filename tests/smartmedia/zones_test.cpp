// Zone arithmetic at the zone edges, where an off-by-one would send a logical block
// to the wrong zone or past the map.
#include "smartmedia/zones.h"

#include <gtest/gtest.h>

namespace {

TEST(Zones, PhysicalBlockAndAddressGiveTheLogicalBlock) {
    struct Case {
        std::uint32_t physical;
        std::uint16_t address;
        std::optional<std::uint32_t> logical;
    };
    // A zone spans 1024 physical blocks but holds 1000 logical numbers. Block 2047 is in zone 1,
    // so address 3 gives 1000 + 3 = 1003, and 2048 starts zone 2, giving 2003. An address of 1000
    // or more names no block.
    const Case cases[] = {
        {0, 0, 0},           {1023, 999, 999},        {1024, 0, 1000},
        {1030, 5, 1005},     {2047, 3, 1003},         {2048, 3, 2003},
        {32767, 999, 31999}, {5, 1000, std::nullopt}, {1024, 1023, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sm::logicalBlockOf(c.physical, c.address), c.logical) << c.physical << " / " << c.address;
}

TEST(Zones, LogicalBlockSplitsIntoZoneAndAddress) {
    for (const std::uint32_t n : {0u, 999u, 1000u, 1003u, 1999u, 2000u, 31999u}) {
        const std::uint32_t zone = sm::zoneOfLogical(n);
        const std::uint16_t address = sm::addressInZone(n);
        EXPECT_LT(address, sm::kLogicalBlocksPerZone);
        // Any block of that zone carrying the address holds n again.
        EXPECT_EQ(sm::logicalBlockOf(sm::firstBlockOfZone(zone), address), n);
        // The last physical block of the zone must land on n too, which catches a zone edge that
        // is off by one.
        EXPECT_EQ(sm::logicalBlockOf(sm::firstBlockOfZone(zone) + sm::kZoneBlocks - 1, address), n);
    }
    EXPECT_EQ(sm::addressInZone(1003), sm::addressInZone(3));
}

TEST(Zones, PartialLastZoneKeepsAllItsLogicalNumbers) {
    struct Case {
        std::uint32_t blocks, zones, logical;
    };
    // Logical numbers are counted by whole zones: 256 blocks still give 1000, and 1025 blocks
    // round up to two zones and 2000.
    const Case cases[] = {{256, 1, 1000}, {1024, 1, 1000}, {1025, 2, 2000}, {2048, 2, 2000}, {32768, 32, 32000}};
    for (const Case& c : cases) {
        EXPECT_EQ(sm::zoneCount(c.blocks), c.zones) << c.blocks;
        EXPECT_EQ(sm::logicalBlockCount(c.blocks), c.logical) << c.blocks;
    }
    EXPECT_EQ(sm::zoneOfPhysical(1023), 0u);
    EXPECT_EQ(sm::zoneOfPhysical(1024), 1u);
}

}  // namespace
