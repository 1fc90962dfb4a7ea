// Total sectors of the flash volume and whether a total gives a volume that readers
// take for the row's FAT type.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fatlayout/layout.h"

namespace fat {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

struct QuickCase {
    unsigned size;
    std::uint32_t pagesPerBlock;
    std::uint32_t reservedBlocks;
    std::uint32_t total;
};

TEST(QuickTotal, SubtractsTheReservedAreaFromSize3On) {
    const QuickCase cases[] = {
        {7, 32, 128, 123849},                        // 2048 KB reserved on 32-page blocks
        {3, 16, 256, 11879},                         // 15975 - 16 x 256
        {35, 32, 0, 1023947},                        // nothing reserved: the base total
        {0, 8, 1000, 1987},                          // sizes 0..2 keep the base total whatever is reserved
        {2, 8, 1000, 7973},      {7, 1, 127945, 0},  // the reserved area takes the whole volume
        {7, 32, 4000, 0},                            // ... or more
        {35, 32, 0x08000000, 0},                     // 32 x 2^27 = 2^32: must not wrap around to 0 reserved
        {35, kMax, kMax, 0},     {36, 32, 0, 0},     // unknown size index
    };
    for (const QuickCase& c : cases)
        EXPECT_EQ(quickTotal(c.size, c.pagesPerBlock, c.reservedBlocks), c.total)
            << "size " << c.size << ", " << c.pagesPerBlock << " pages per block, " << c.reservedBlocks << " reserved";
}

struct CountedCase {
    unsigned size;
    std::uint32_t logicalBlocks;
    std::uint32_t systemBlocks;
    std::uint32_t pagesPerBlock;
    std::uint32_t total;
};

TEST(CountedTotal, CountsTheLogicalBlocksOutsideTheSystemArea) {
    const CountedCase cases[] = {
        {7, 4000, 128, 32, 123849},  // (4000 - 128) x 32 - 55
        {8, 5000, 0, 32, 159961},    // no system area: the base total of a size no cylinder cuts
        {14, 11000, 0, 32, 351943},  // 14 is cut to whole cylinders in the table; the count is not
        {1, 250, 100, 8, 3989},      // sizes 0..2 keep the base total
        {7, 4000, 4000, 32, 0},      // the system area takes every logical block
        {7, 100, 4000, 32, 0},       // ... or more than there are
        {7, 1, 0, 32, 0},            // fewer sectors than Hidden
        {35, kMax, 0, kMax, 0},      // wider than 32 bits
        {36, 4000, 0, 32, 0},
    };
    for (const CountedCase& c : cases)
        EXPECT_EQ(countedTotal(c.size, c.logicalBlocks, c.systemBlocks, c.pagesPerBlock), c.total)
            << "size " << c.size << ", " << c.logicalBlocks << " logical, " << c.systemBlocks << " system blocks";
}

TEST(ClustersFitType, EveryRowFitsItsTypeWithItsBaseTotal) {
    for (unsigned size = 0; size < kSizeIndexCount; ++size)
        EXPECT_TRUE(clustersFitType(kLayout[size], kLayout[size].baseTotal)) << "size " << size;
}

TEST(ClustersFitType, RefusesAFat16VolumeShrunkBelow4085Clusters) {
    // 16384 KB reserved on 32-page blocks is 1024 blocks: about 3973 clusters in a volume
    // labelled FAT16, which every reader takes for FAT12.
    const Row& row = kLayout[8];
    const std::uint32_t total = quickTotal(8, 32, 1024);
    EXPECT_EQ(clusterCount(row, total), 3973u);
    EXPECT_FALSE(clustersFitType(row, total));
    // The last sound amount leaves exactly the first FAT16 cluster count.
    EXPECT_EQ(clusterCount(row, quickTotal(8, 32, 912)), 4085u);
    EXPECT_TRUE(clustersFitType(row, quickTotal(8, 32, 912)));
    EXPECT_FALSE(clustersFitType(row, quickTotal(8, 32, 913)));
}

TEST(ClustersFitType, AFat12VolumeNeedsADataArea) {
    // Size 7 has 41 sectors in front of its data area and 32-sector clusters.
    const Row& row = kLayout[7];
    EXPECT_EQ(quickTotal(7, 32, 3996), 73u);
    EXPECT_EQ(clusterCount(row, 73), 1u);
    EXPECT_TRUE(clustersFitType(row, 73));
    EXPECT_FALSE(clustersFitType(row, 72));  // the one cluster is cut short
    EXPECT_FALSE(clustersFitType(row, 41));  // metadata only
    EXPECT_FALSE(clustersFitType(row, 0));
}

TEST(ClustersFitType, RefusesMoreClustersThanTheFatHolds) {
    // Size 35's FAT holds 32000 entries: clusters 2..31999, so 31998 clusters.
    Row row = kLayout[35];
    const std::uint32_t front = 1 + 2 * 125 + 16;
    EXPECT_TRUE(clustersFitType(row, front + 31998 * 32));
    EXPECT_FALSE(clustersFitType(row, front + 31999 * 32));
    // And FAT16 ends at 65524 clusters whatever the FAT holds.
    row.sectorsPerFat = 300;
    const std::uint32_t bigFront = 1 + 2 * 300 + 16;
    EXPECT_TRUE(clustersFitType(row, bigFront + 65524u * 32));
    EXPECT_FALSE(clustersFitType(row, bigFront + 65525u * 32));
}

}  // namespace
}  // namespace fat
