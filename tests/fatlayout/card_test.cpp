// The memory card's FAT volume: its layout for cards of several sizes, checked by
// fsck.fat and mtools, and the mended layouts where the size formula falls short.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "fatlayout/card.h"
#include "protocol/bytes.h"
#include "tests/fatlayout/volume_images.h"
#include "tests/support/fattools.h"

namespace fat {
namespace {

constexpr const char* kToolsMissing = "fsck.fat (dosfstools) and mdir (mtools) are needed to check FAT volumes";
using Sector = std::array<std::uint8_t, kSectorBytes>;

struct CardCase {
    const char* name;
    std::uint32_t sectors;
    bool fat16;
    std::uint32_t sectorsPerFat;
    std::uint32_t clusters;
};

void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name << " (" << c.sectors << " sectors)"; }

// Formula: FAT12 up to T = 131072; F = ceil(ceil(T / 32) x 1.5 or 2 / 512).
const CardCase kCards[] = {
    {"8 MB, formula kept", 16384, false, 2, 511},
    {"16 MB, FAT grown from 3", 32768, false, 4, 1023},
    {"32 MB, FAT grown from 6", 65536, false, 7, 2047},
    {"61 MB, formula kept", 125440, false, 12, 3918},
    {"64 MB, FAT16 for 4094 clusters (formula: FAT12, 12 sectors)", 131072, true, 16, 4094},
    {"128 MB, formula kept", 262144, true, 32, 8189},
    {"512 MB, formula kept", 1048576, true, 128, 32759},
    {"smallest card with a data cluster", 52, false, 1, 1},
    {"last FAT12 size below the unusable gap", 130761, false, 12, 4084},
    {"first size above the gap", 130770, true, 16, 4085},
};

class CardVolume : public ::testing::TestWithParam<CardCase> {
protected:
    void SetUp() override { ASSERT_TRUE(toolsAvailable()) << kToolsMissing; }
    ScopedTempDir dir;
};

TEST_P(CardVolume, HasASoundLayoutThatFsckAndMtoolsAccept) {
    const CardCase& c = GetParam();
    const CardLayout layout = cardLayout(c.sectors);
    ASSERT_TRUE(layout.usable);
    EXPECT_EQ(layout.fat16, c.fat16);
    EXPECT_EQ(layout.total, c.sectors - 1);
    EXPECT_EQ(layout.sectorsPerFat, c.sectorsPerFat);
    EXPECT_EQ(layout.clusters, c.clusters);

    const testing::VolumeImages images = testing::writeCardVolume(dir, c.sectors, layout);
    const FsckVerdict verdict = checkVolume(images.partition);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_EQ(verdict.clusters, c.clusters);

    const ToolResult listing = mdir(images.disk, kCardPartitionStart * kSectorBytes);
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CardVolume, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<CardCase>& info) {
                             return "sectors" + std::to_string(info.param.sectors);
                         });

// The layouts the formula alone gives where it falls short: fsck.fat rejects both, so
// the mended layouts above are needed.
TEST(CardFormula, UnmendedLayoutsAreRejectedByFsck) {
    ASSERT_TRUE(toolsAvailable()) << kToolsMissing;
    ScopedTempDir dir;
    const CardLayout thirtyTwoMB{true, false, 65535, 6, 2047};    // FAT one entry short
    const CardLayout sixtyFourMB{true, false, 131071, 12, 4094};  // "FAT12" with 4094 clusters
    for (auto [sectors, layout] : {std::pair{65536u, thirtyTwoMB}, std::pair{131072u, sixtyFourMB}}) {
        const FsckVerdict verdict = checkVolume(testing::writeCardVolume(dir, sectors, layout).partition);
        EXPECT_FALSE(verdict.clean) << sectors << " sectors:\n" << verdict.output;
    }
}

TEST(CardLayout, NoSoundVolumeMeansUnusable) {
    // Too small for one data cluster; the few sizes where FAT12 has one cluster too many
    // and FAT16 one too few; more clusters than FAT16 allows (over 1 GB).
    for (std::uint32_t sectors : {0u, 1u, 2u, 51u, 130762u, 130769u, 2200000u, 0xFFFFFFFFu}) {
        const CardLayout layout = cardLayout(sectors);
        EXPECT_FALSE(layout.usable) << sectors << " sectors";
        Sector s{};
        EXPECT_FALSE(buildCardSector(layout, 0, s)) << sectors << " sectors";
    }
}

TEST(CardLayout, BootRecordAndMbrFields) {
    struct Case {
        std::uint32_t sectors;
        std::uint8_t partitionType;
        std::uint32_t total16, total32;
        const char* label;
    };
    for (const Case& c : {Case{65536, 0x01, 65535, 0, "FAT12   "}, Case{262144, 0x06, 0, 262143, "FAT16   "}}) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors");
        const CardLayout layout = cardLayout(c.sectors);
        Sector mbr{}, boot{};
        ASSERT_TRUE(buildCardSector(layout, 0, mbr));
        ASSERT_TRUE(buildCardSector(layout, 1, boot));

        EXPECT_EQ(mbr[446], 0x80);
        EXPECT_EQ(mbr[450], c.partitionType);
        EXPECT_EQ(le::get32(mbr, 454), 1u);
        EXPECT_EQ(le::get32(mbr, 458), c.sectors - 1);
        EXPECT_EQ(le::get16(mbr, 510), 0xAA55);

        const std::string bytes(reinterpret_cast<const char*>(boot.data()), boot.size());
        EXPECT_EQ(bytes.substr(0, 11), std::string("\xEB\x00\x90        ", 11));
        EXPECT_EQ(le::get16(boot, 11), 512);
        EXPECT_EQ(boot[13], 32);
        EXPECT_EQ(le::get16(boot, 14), 1);
        EXPECT_EQ(boot[16], 2);
        EXPECT_EQ(le::get16(boot, 17), 256);
        EXPECT_EQ(le::get16(boot, 19), c.total16);
        EXPECT_EQ(boot[21], 0xF8);
        EXPECT_EQ(le::get16(boot, 22), layout.sectorsPerFat);
        EXPECT_EQ(le::get16(boot, 24), 1);
        EXPECT_EQ(le::get16(boot, 26), 1);
        EXPECT_EQ(le::get32(boot, 28), 1u);
        EXPECT_EQ(le::get32(boot, 32), c.total32);
        EXPECT_EQ(boot[38], 0x29);
        EXPECT_EQ(le::get32(boot, 39), 0u) << "serial number";
        EXPECT_EQ(bytes.substr(43, 11), std::string(11, ' '));
        EXPECT_EQ(bytes.substr(54, 8), c.label);
        EXPECT_EQ(le::get16(boot, 510), 0xAA55);
    }
}

TEST(CardLayout, SectorsAfterTheFatsAreTheRootDirectoryAndTheFormatEndsThere) {
    // 32 MB: FATs at 2 and 9 (7 sectors each), root directory 16..31.
    const CardLayout layout = cardLayout(65536);
    EXPECT_EQ(layout.fat1(), 2u);
    EXPECT_EQ(layout.fat2(), 9u);
    EXPECT_EQ(layout.rootDirectory(), 16u);
    EXPECT_EQ(layout.lastSector(), 31u);
    Sector s{};
    EXPECT_FALSE(buildCardSector(layout, 32, s));
    std::array<std::uint8_t, 513> longer{};
    EXPECT_FALSE(buildCardSector(layout, 0, longer));
}

TEST(CardAreaSectors, FollowsTheCardSizeInMegabytes) {
    struct Case {
        std::uint32_t sectors, area;
    };
    const Case cases[] = {
        {40, 40},           // smaller than the area: never past the card's end
        {1024, 48},         // under 1 MB
        {2048, 32},         // 1 MB
        {8192, 48},         // 4 MB
        {10239, 48},        // just under 5 MB
        {10240, 64},        // 5 MB
        {65536, 64},        // 32 MB
        {131072, 96},       // 64 MB
        {133120, 128},      // 65 MB
        {1048576, 128},     // 512 MB
        {0x01000000, 128},  // 8 GB: the size in MB must not wrap to 0
    };
    for (const Case& c : cases) EXPECT_EQ(cardAreaSectors(c.sectors), c.area) << c.sectors << " sectors";
}

}  // namespace
}  // namespace fat
