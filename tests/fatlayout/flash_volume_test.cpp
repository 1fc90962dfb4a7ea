// Every flash volume the quick format can lay out, checked by fsck.fat and read back
// by mtools; and the reserved amounts at which a FAT16 volume turns into something
// readers take for FAT12.
#include <gtest/gtest.h>

#include <string>

#include "fatlayout/layout.h"
#include "tests/fatlayout/volume_images.h"
#include "tests/support/fattools.h"

namespace fat {
namespace {

using testing::VolumeImages;

constexpr const char* kToolsMissing = "fsck.fat (dosfstools) and mdir (mtools) are needed to check FAT volumes";

std::uint32_t pagesPerBlock(unsigned size) { return size <= 2 ? 8 : size == 3 ? 16 : 32; }
// 2048 KB on 32-page blocks; nothing for the sizes with smaller blocks.
std::uint32_t typicalReservedBlocks(unsigned size) { return size <= 3 ? 0 : 128; }

std::string describe(const FsckVerdict& v) {
    std::string text = "fsck.fat complaints:\n";
    for (const std::string& line : v.complaints) text += "  " + line + "\n";
    return text + "full output:\n" + v.output;
}

void expectEmptyRootListed(const std::string& image, std::uint64_t offsetBytes) {
    const ToolResult listing = mdir(image, offsetBytes);
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
}

class FlashVolume : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { ASSERT_TRUE(toolsAvailable()) << kToolsMissing; }
    ScopedTempDir dir;
};

TEST_P(FlashVolume, PassesFsckAndListsAnEmptyRoot) {
    const unsigned size = GetParam();
    const Row& row = kLayout[size];
    const std::uint32_t total = quickTotal(size, pagesPerBlock(size), typicalReservedBlocks(size));
    ASSERT_TRUE(clustersFitType(row, total));
    const VolumeImages images = testing::writeFlashVolume(dir, size, total);

    const FsckVerdict verdict = checkVolume(images.partition);
    EXPECT_TRUE(verdict.clean) << describe(verdict);
    // fsck.fat decides the FAT type from its own cluster count.
    EXPECT_EQ(verdict.clusters, clusterCount(row, total));
    EXPECT_EQ(verdict.files, 0u);

    // mtools finds the volume where the MBR says the partition starts.
    const std::uint32_t partitionStart = testing::readImage32(images.disk, 0, 454);
    EXPECT_EQ(partitionStart, row.hidden);
    expectEmptyRootListed(images.disk, std::uint64_t(partitionStart) * kSectorBytes);
}

INSTANTIATE_TEST_SUITE_P(EverySizeIndex, FlashVolume, ::testing::Range(0u, kSizeIndexCount));

// The smallest reserved area (in 32-page blocks) for which the FAT16 volume of `size`
// is refused.
std::uint32_t smallestRefusedReservedBlocks(unsigned size) {
    std::uint32_t blocks = 0;
    while (clustersFitType(kLayout[size], quickTotal(size, 32, blocks))) ++blocks;
    return blocks;
}

class Fat16ReservedBoundary : public FlashVolume {};

// The refusal starts exactly where fsck.fat stops seeing the volume as the FAT16 it is
// labelled: one block less still leaves 4085 clusters and a clean volume.
TEST_P(Fat16ReservedBoundary, RefusalStartsWhereReadersTakeTheVolumeForFat12) {
    const unsigned size = GetParam();
    const Row& row = kLayout[size];
    const std::uint32_t refused = smallestRefusedReservedBlocks(size);
    ASSERT_GT(refused, 0u);
    const std::uint32_t lastSound = quickTotal(size, 32, refused - 1);
    const std::uint32_t firstRefused = quickTotal(size, 32, refused);
    EXPECT_EQ(clusterCount(row, lastSound), kFat16MinClusters);
    EXPECT_LT(clusterCount(row, firstRefused), kFat16MinClusters);

    const FsckVerdict sound = checkVolume(testing::writeFlashVolume(dir, size, lastSound).partition);
    EXPECT_TRUE(sound.clean) << describe(sound);
    EXPECT_EQ(sound.clusters, kFat16MinClusters);

    // What the quick format would have written without the refusal: fsck.fat reads its
    // FAT as FAT12 and finds the FAT16 end marker as a stray cluster chain.
    const FsckVerdict misread = checkVolume(testing::writeFlashVolume(dir, size, firstRefused).partition);
    EXPECT_FALSE(misread.clean) << misread.output;
}

INSTANTIATE_TEST_SUITE_P(EveryFat16Size, Fat16ReservedBoundary, ::testing::Range(8u, kSizeIndexCount));

TEST(ReservedArea, Size8IsRefusedFrom913BlocksAndSize35From27906) {
    // 913 blocks of 16 KB: from 14593 KB reserved on; 16384 KB (1024 blocks) is refused.
    EXPECT_EQ(smallestRefusedReservedBlocks(8), 913u);
    EXPECT_EQ(smallestRefusedReservedBlocks(35), 27906u);
}

}  // namespace
}  // namespace fat
