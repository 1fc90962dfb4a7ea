// The formatter's two layouts, checked against the published figures of every
// fixed row and, for the volumes themselves, against fsck.fat.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fatlayout/boot_sector.h"
#include "formatter/format_layout.h"
#include "protocol/bytes.h"
#include "tests/support/fattools.h"

namespace formatter {
namespace {

using fat::FatType;

// The fixed layouts the formatter writes, one per capacity index.
struct FixedRow {
    // Absolute sectors: boot is the partition boot record and the partition's first sector, fat1
    // and fat2 start the two FAT copies, and end is the first sector buildFixedSector refuses. In
    // row 0 they are 25, 26, 29 and 63.
    std::uint32_t boot, fat1, fat2, end;
    // The partition type byte of the first MBR entry, 1 for the FAT12 rows and 6 for the FAT16
    // rows.
    std::uint8_t type;
    // The three CHS bytes of the first MBR entry, compared byte for byte at offsets 447 and 451.
    std::array<std::uint8_t, 3> startChs, endChs;
    FatType fat;
    // Sectors per cluster, sectors per FAT, sectors per track and heads, as expected in the boot
    // record's BPB.
    std::uint8_t spc;
    std::uint16_t spf, spt, heads;
};
// clang-format off
constexpr FixedRow kFixed[kCapacityIndexCount] = {
    {25, 26, 29, 63, 1, {0x01, 0x0A, 0x00}, {0x03, 0x10, 0xF9}, FatType::Fat12, 16, 3, 16, 4},
    {41, 42, 45, 95, 1, {0x02, 0x0A, 0x00}, {0x03, 0x50, 0xF3}, FatType::Fat12, 32, 3, 16, 4},
    {35, 36, 42, 95, 1, {0x02, 0x04, 0x00}, {0x07, 0x50, 0xF3}, FatType::Fat12, 32, 6, 16, 8},
    {61, 62, 71, 127, 1, {0x03, 0x0E, 0x00}, {0x07, 0x90, 0xED}, FatType::Fat12, 32, 9, 16, 8},
    {55, 56, 68, 127, 1, {0x01, 0x18, 0x00}, {0x07, 0x60, 0xF3}, FatType::Fat12, 32, 12, 32, 8},
    {39, 40, 60, 127, 1, {0x01, 0x08, 0x00}, {0x07, 0xA0, 0x70}, FatType::Fat16, 32, 20, 32, 8},
    {63, 64, 88, 160, 1, {0x02, 0x00, 0x00}, {0x07, 0xA0, 0xED}, FatType::Fat16, 32, 24, 32, 8},
    {55, 56, 84, 160, 6, {0x01, 0x18, 0x00}, {0x07, 0xE0, 0x6A}, FatType::Fat16, 32, 28, 32, 8},
    {47, 48, 80, 160, 6, {0x01, 0x10, 0x00}, {0x0F, 0x60, 0xF3}, FatType::Fat16, 32, 32, 32, 16},
    {39, 40, 76, 160, 6, {0x02, 0x08, 0x00}, {0x0F, 0xA0, 0x31}, FatType::Fat16, 32, 36, 16, 16},
    {63, 64, 104, 192, 6, {0x02, 0x00, 0x00}, {0x0F, 0xA0, 0x70}, FatType::Fat16, 32, 40, 32, 16},
    {57, 58, 101, 192, 6, {0x01, 0x1A, 0x00}, {0x0F, 0xA0, 0xAE}, FatType::Fat16, 32, 43, 32, 16},
    {49, 50, 97, 192, 6, {0x01, 0x12, 0x00}, {0x0F, 0xA0, 0xED}, FatType::Fat16, 32, 47, 32, 16},
    {41, 42, 93, 192, 6, {0x01, 0x0A, 0x00}, {0x0F, 0xE0, 0x2B}, FatType::Fat16, 32, 51, 32, 16},
    {33, 34, 89, 192, 6, {0x01, 0x02, 0x00}, {0x0F, 0xE0, 0x6A}, FatType::Fat16, 32, 55, 32, 16},
    {57, 58, 117, 224, 6, {0x01, 0x1A, 0x00}, {0x0F, 0xE0, 0xA8}, FatType::Fat16, 32, 59, 32, 16},
    {49, 50, 113, 224, 6, {0x01, 0x12, 0x00}, {0x0F, 0xE0, 0xE7}, FatType::Fat16, 32, 63, 32, 16},
    {41, 42, 109, 224, 6, {0x01, 0x0A, 0x00}, {0x0F, 0xE0, 0x25}, FatType::Fat16, 32, 67, 32, 16},
    {33, 34, 105, 224, 6, {0x01, 0x02, 0x00}, {0x1F, 0xA0, 0x31}, FatType::Fat16, 32, 71, 32, 32},
    {57, 58, 133, 256, 6, {0x01, 0x1A, 0x00}, {0x1F, 0xA0, 0x50}, FatType::Fat16, 32, 75, 32, 32},
    {49, 50, 129, 256, 6, {0x01, 0x12, 0x00}, {0x1F, 0xA0, 0x70}, FatType::Fat16, 32, 79, 32, 32},
    {43, 44, 126, 256, 6, {0x01, 0x0C, 0x00}, {0x1F, 0xA0, 0x8F}, FatType::Fat16, 32, 82, 32, 32},
    {35, 36, 122, 256, 6, {0x01, 0x04, 0x00}, {0x1F, 0xA0, 0xAE}, FatType::Fat16, 32, 86, 32, 32},
    {59, 60, 150, 288, 6, {0x01, 0x1C, 0x00}, {0x1F, 0xA0, 0xCD}, FatType::Fat16, 32, 90, 32, 32},
    {51, 52, 146, 288, 6, {0x01, 0x14, 0x00}, {0x1F, 0xA0, 0xED}, FatType::Fat16, 32, 94, 32, 32},
    {43, 44, 142, 288, 6, {0x01, 0x0C, 0x00}, {0x1F, 0xE0, 0x0C}, FatType::Fat16, 32, 98, 32, 32},
    {35, 36, 138, 288, 6, {0x01, 0x04, 0x00}, {0x1F, 0xE0, 0x2B}, FatType::Fat16, 32, 102, 32, 32},
    {59, 60, 166, 320, 6, {0x01, 0x1C, 0x00}, {0x1F, 0xE0, 0x4A}, FatType::Fat16, 32, 106, 32, 32},
    {51, 52, 162, 320, 6, {0x01, 0x14, 0x00}, {0x1F, 0xE0, 0x6A}, FatType::Fat16, 32, 110, 32, 32},
    {43, 44, 158, 320, 6, {0x01, 0x0C, 0x00}, {0x1F, 0xE0, 0x89}, FatType::Fat16, 32, 114, 32, 32},
    {35, 36, 154, 320, 6, {0x01, 0x04, 0x00}, {0x1F, 0xE0, 0xA8}, FatType::Fat16, 32, 118, 32, 32},
    {61, 62, 183, 352, 6, {0x01, 0x1E, 0x00}, {0x1F, 0xE0, 0xC7}, FatType::Fat16, 32, 121, 32, 32},
    {53, 54, 179, 352, 6, {0x01, 0x16, 0x00}, {0x1F, 0xE0, 0xE7}, FatType::Fat16, 32, 125, 32, 32},
};
// clang-format on

// The disk size the player reports for a capacity index: its partition is the row's
// base total.
std::uint32_t playerBlockCount(std::uint32_t index) {
    // Capacity indexes are shifted by kSizeIndexOffset into fat::kLayout, so index 0 reads a later
    // row of that table.
    const fat::Row& row = fat::kLayout[index + kSizeIndexOffset];
    // The hidden sectors come before the partition, so a disk exactly this size leaves the
    // partition baseTotal sectors long.
    return row.hidden + row.baseTotal;
}

std::vector<std::uint8_t> fixedSector(std::uint32_t index, std::uint32_t blockCount, std::uint32_t sector) {
    // Prefilling with 0xCC makes any byte the builder leaves untouched visible, for example in the
    // all-zero last sector checked below.
    std::vector<std::uint8_t> s(512, 0xCC);
    // The check sits inside the helper so that a refusal names the index and sector at fault. The
    // vector is still returned and compared.
    EXPECT_TRUE(buildFixedSector(index, blockCount, sector, s)) << "index " << index << " sector " << sector;
    return s;
}

// For each capacity index, the test rebuilds the MBR, the partition boot record, both FAT starts
// and the rewrite's last sector, and compares them with the row in kFixed. The disk size is the
// one the player itself reports.
TEST(FixedLayout, EveryRowWritesTheFiguresOfItsCapacity) {
    for (std::uint32_t i = 0; i < kCapacityIndexCount; ++i) {
        SCOPED_TRACE("capacity index " + std::to_string(i));
        const FixedRow& want = kFixed[i];
        const std::uint32_t blocks = playerBlockCount(i);
        const auto layout = fixedLayout(i);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->endSector, want.end);

        const auto mbr = fixedSector(i, blocks, 0);
        EXPECT_EQ(mbr[446], 0x80);
        EXPECT_EQ((std::array<std::uint8_t, 3>{mbr[447], mbr[448], mbr[449]}), want.startChs);
        EXPECT_EQ(mbr[450], want.type);
        EXPECT_EQ((std::array<std::uint8_t, 3>{mbr[451], mbr[452], mbr[453]}), want.endChs);
        EXPECT_EQ(le::get32(&mbr[454]), want.boot);
        // The partition runs from boot to the disk's end, so its length is blocks - boot.
        EXPECT_EQ(le::get32(&mbr[458]), blocks - want.boot);
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);

        const auto pbr = fixedSector(i, blocks, want.boot);
        EXPECT_EQ(pbr[0], 0xE9);
        EXPECT_EQ(pbr[1], 0);
        EXPECT_EQ(pbr[2], 0);
        EXPECT_EQ(std::string(pbr.begin() + 3, pbr.begin() + 11), "        ");
        EXPECT_EQ(le::get16(&pbr[11]), 512);
        EXPECT_EQ(pbr[13], want.spc);
        EXPECT_EQ(le::get16(&pbr[14]), 1);
        EXPECT_EQ(pbr[16], 2);
        EXPECT_EQ(le::get16(&pbr[17]), 256);
        // The BPB total also excludes the sectors before the partition. The first three rows put
        // it in the 16-bit field at 19, and the rest put it in the 32-bit field at 32, with the
        // other field zero.
        const std::uint32_t total = blocks - want.boot;
        EXPECT_EQ(le::get16(&pbr[19]), i < 3 ? total : 0u);
        EXPECT_EQ(le::get32(&pbr[32]), i < 3 ? 0u : total);
        EXPECT_EQ(pbr[21], 0xF8);
        EXPECT_EQ(le::get16(&pbr[22]), want.spf);
        EXPECT_EQ(le::get16(&pbr[24]), want.spt);
        EXPECT_EQ(le::get16(&pbr[26]), want.heads);
        EXPECT_EQ(le::get32(&pbr[28]), want.boot);
        EXPECT_EQ(pbr[38], 0) << "no extended boot signature";
        EXPECT_EQ(std::string(pbr.begin() + 54, pbr.begin() + 62),
                  want.fat == FatType::Fat12 ? "FAT12   " : "FAT16   ");

        // Each FAT copy starts with the media byte and 0xFF padding. In FAT16, byte 3 completes
        // the 16-bit second entry as 0xFF. In FAT12, three bytes already hold two 12-bit entries,
        // so byte 3 belongs to the next entry and stays 0.
        for (std::uint32_t fatStart : {want.fat1, want.fat2}) {
            const auto fat = fixedSector(i, blocks, fatStart);
            EXPECT_EQ(fat[0], 0xF8);
            EXPECT_EQ(fat[2], 0xFF);
            EXPECT_EQ(fat[3], want.fat == FatType::Fat16 ? 0xFF : 0x00);
        }
        // The copies are adjacent: in row 0, 26 + 3 = 29.
        EXPECT_EQ(want.fat2, want.fat1 + want.spf);
        // Sector end - 1 is the last one the rewrite covers and must be wholly zero. Sector end
        // itself is refused.
        EXPECT_EQ(fixedSector(i, blocks, want.end - 1), std::vector<std::uint8_t>(512, 0));
        std::vector<std::uint8_t> past(512);
        EXPECT_FALSE(buildFixedSector(i, blocks, want.end, past));
    }
}

// A capacity the row's FAT cannot cover, or that is read as the other FAT type, is
// refused: the volume would be corrupt.
TEST(FixedLayout, RefusesCapacitiesItsFatCannotCover) {
    struct Case {
        const char* what;
        std::uint32_t index;
        std::int64_t extraSectors;  // beyond the player's own capacity
        std::uint32_t blockSize;
        bool fits;
    };
    // The rows for the 8, 80 and 512 MB cases below.
    const fat::Row& r8 = fat::kLayout[3];
    const fat::Row& r80 = fat::kLayout[8];
    const fat::Row& r512 = fat::kLayout[35];
    // Spare FAT entries at the player's own size, after the reserved entries and the clusters the
    // base total already uses, times sectors per cluster: this gives how many sectors the disk may
    // grow before the 8 MB FAT runs out.
    const std::int64_t roomAt8 = std::int64_t(fat::fatEntryCapacity(r8.fatType, r8.sectorsPerFat) -
                                              fat::kReservedFatEntries - fat::clusterCount(r8, r8.baseTotal)) *
                                 r8.sectorsPerCluster;
    // Adding spc - 1 sectors to roomAt8 does not complete another cluster, so it still fits.
    // Adding a full spc needs one FAT entry too many. Negative extras shrink the disk: the last
    // case leaves 40 sectors, fewer than the 63 the index-0 rewrite spans.
    const Case cases[] = {
        {"8 MB as the player reports it", 0, 0, 512, true},
        {"8 MB with room for its last FAT entry", 0, roomAt8 + r8.sectorsPerCluster - 1, 512, true},
        {"8 MB one cluster beyond its FAT", 0, roomAt8 + r8.sectorsPerCluster, 512, false},
        {"16 MB row on a 32 MB disk", 1, 32768, 512, false},
        {"80 MB row so small it reads as FAT12", 5, -std::int64_t(r80.baseTotal) + 4000 * 32, 512, false},
        {"512 MB row on a 1 GB disk", 32, std::int64_t(r512.baseTotal), 512, false},
        {"disk ending inside the rewrite", 0, -std::int64_t(r8.baseTotal + r8.hidden) + 40, 512, false},
        {"2048-byte sectors", 0, 0, 2048, false},
    };
    for (const Case& c : cases) {
        // extraSectors may be negative, so the sum is formed in 64 bits before narrowing.
        const std::uint32_t blocks = std::uint32_t(std::int64_t(playerBlockCount(c.index)) + c.extraSectors);
        EXPECT_EQ(fixedLayoutFits(c.index, blocks, c.blockSize), c.fits) << c.what;
        std::vector<std::uint8_t> s(512);
        // buildFixedSector takes a 512-byte buffer here, so the 2048-byte case is checked only
        // through fixedLayoutFits.
        if (c.blockSize == 512) {
            EXPECT_EQ(buildFixedSector(c.index, blocks, 0, s), c.fits) << c.what;
        }
    }
    // kCapacityIndexCount is one past the last valid index.
    EXPECT_FALSE(fixedLayoutFits(kCapacityIndexCount, 1u << 20, 512));
}

TEST(CapacityIndex, FromInquiryAndFromSize) {
    struct FromMb {
        std::uint32_t mb, index;
    };
    // Only listed sizes map to an index. 24 and 100 MB fall between sizes, and 528 MB lies beyond
    // the largest, 512 MB.
    for (const FromMb& c : {FromMb{8, 0}, {16, 1}, {48, 3}, {80, 5}, {512, 32}, {0, kNoCapacityIndex},
                            {100, kNoCapacityIndex}, {24, kNoCapacityIndex}, {528, kNoCapacityIndex}})
        EXPECT_EQ(capacityIndexFromInquiry(c.mb), c.index) << c.mb << " MB";

    struct FromSize {
        std::uint32_t blocks, blockSize, index;
    };
    const std::uint32_t mb = 2048;  // 512-byte sectors per MB
    // Sizes that are not listed take the next larger index, so 9 MB gives 1 and 65 MB gives 8,
    // while one sector short of 8 MB gives none. 4104 MB in 512-byte sectors overflows 32 bits of
    // bytes to exactly 8 MB, and expecting none shows that no such wrap happens. With 2048-byte
    // sectors, 4096 blocks make 8 MB, giving index 0.
    for (const FromSize& c : {FromSize{8 * mb, 512, 0}, {8 * mb - 1, 512, kNoCapacityIndex}, {9 * mb, 512, 1},
                              {16 * mb, 512, 1}, {17 * mb, 512, 2}, {33 * mb, 512, 4}, {64 * mb, 512, 4},
                              {65 * mb, 512, 8}, {256 * mb, 512, 16}, {512 * mb, 512, 32},
                              {513 * mb, 512, kNoCapacityIndex}, {4, 0x40000000, kNoCapacityIndex},
                              {4096 * mb + 8 * mb, 512, kNoCapacityIndex}, {4 * mb, 2048, 1}, {4096, 2048, 0}})
        EXPECT_EQ(capacityIndexFromSize(c.blocks, c.blockSize), c.index) << c.blocks << " x " << c.blockSize;

    // Codes 16 to 19, 32 and 33 are the computed kinds, 1 is the fixed kind, and every other
    // tested code is other.
    for (std::uint8_t code = 0; code < 255; ++code) {
        const bool computed = code == 16 || code == 17 || code == 18 || code == 19 || code == 32 || code == 33;
        EXPECT_EQ(mediaKindOf(code), computed ? kMediaKindComputed : code == 1 ? kMediaKindFixed : kMediaKindOther)
            << int(code);
    }
}

// Writes a computed volume (without its master boot record) into a sparse image
// and lets fsck.fat judge it.
fat::FsckVerdict checkComputed(const ComputedLayout& l) {
    fat::ScopedTempDir dir;
    // The image holds only the partition. Unwritten sectors read as zeros, which serve as an empty
    // root directory and data area.
    fat::SparseImage image(dir.file("volume.img"), std::uint64_t(l.totalSectors) * l.blockSize);
    std::vector<std::uint8_t> sector(l.blockSize, 0);
    // Sector 0 gets the boot sector. Sectors 1 and 1 + sectorsPerFat get the first FAT sector,
    // which assumes one reserved sector. Only the first 512 bytes are filled even when blocks are
    // larger.
    EXPECT_TRUE(buildComputedBootSector(l, sector));
    image.write(0, sector);
    std::fill(sector.begin(), sector.end(), 0);
    fat::writeFatFirstSector(l.fatType, std::span(sector).first(512));
    image.write(std::uint64_t(1) * l.blockSize, sector);
    image.write(std::uint64_t(1 + l.sectorsPerFat) * l.blockSize, sector);
    return fat::checkVolume(image.path());
}

// Each size is sized twice. Where the classic sizing is unsound (16, 32 and 64 MB), computedLayout
// departs from it and clears classicSizing. Elsewhere both must agree. Either way, fsck.fat must
// pass the volume and count the same clusters as computedClusters.
TEST(ComputedLayout, EverySizeGivesASoundVolumeKeepingTheClassicOnesExact) {
    ASSERT_TRUE(fat::toolsAvailable());
    struct Case {
        std::uint32_t megabytes;
        bool classicSound;
        FatType type;
        std::uint32_t sectorsPerFat;
    };
    const Case cases[] = {
        {8, true, FatType::Fat12, 2},     {16, false, FatType::Fat12, 4},    {31, true, FatType::Fat12, 6},
        {32, false, FatType::Fat12, 7},   {33, true, FatType::Fat12, 7},    {63, true, FatType::Fat12, 12},
        {64, false, FatType::Fat16, 16},  {65, true, FatType::Fat16, 17},   {128, true, FatType::Fat16, 32},
        {256, true, FatType::Fat16, 64},  {512, true, FatType::Fat16, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.megabytes) + " MB");
        const std::uint32_t blocks = c.megabytes * 2048;
        const auto classic = classicComputedLayout(blocks, 512);
        const auto layout = computedLayout(blocks, 512);
        ASSERT_TRUE(classic);
        ASSERT_TRUE(layout);
        EXPECT_EQ(computedLayoutSound(*classic), c.classicSound);
        EXPECT_EQ(layout->classicSizing, c.classicSound);
        if (c.classicSound) {
            EXPECT_EQ(layout->fatType, classic->fatType);
            EXPECT_EQ(layout->sectorsPerFat, classic->sectorsPerFat);
        }
        EXPECT_EQ(layout->fatType, c.type);
        EXPECT_EQ(layout->sectorsPerFat, c.sectorsPerFat);
        EXPECT_TRUE(computedLayoutSound(*layout));
        const fat::FsckVerdict verdict = checkComputed(*layout);
        EXPECT_TRUE(verdict.clean) << verdict.output;
        EXPECT_EQ(verdict.clusters, computedClusters(*layout));
    }
}

// Around the classic FAT12/FAT16 switch and the cluster-count boundary every size in
// a window gives a sound layout, whichever side it falls on.
TEST(ComputedLayout, BoundariesOfTypeAndTotalField) {
    // The last sector number sets the type: 0x20000 still gives FAT12, and one sector more gives
    // FAT16.
    const auto at = classicComputedLayout(0x20001, 512);  // last = 0x20000
    const auto above = classicComputedLayout(0x20002, 512);
    ASSERT_TRUE(at && above);
    EXPECT_EQ(at->fatType, FatType::Fat12);
    EXPECT_EQ(above->fatType, FatType::Fat16);

    // This window spans 131072 = 0x20000 on both sides.
    for (std::uint32_t blocks = 130600; blocks <= 131200; ++blocks) {
        const auto l = computedLayout(blocks, 512);
        ASSERT_TRUE(l) << blocks;
        EXPECT_TRUE(computedLayoutSound(*l)) << blocks;
    }

    std::vector<std::uint8_t> boot(512);
    // The partition starts at sector 1, so the volume has blocks - 1 sectors. 0x10000 blocks give
    // 0xFFFF, which still fits the 16-bit field, while 0x10001 gives 0x10000, which moves to the
    // 32-bit field.
    for (std::uint32_t blocks : {0x10000u, 0x10001u, 0x10002u}) {
        const auto l = computedLayout(blocks, 512);
        ASSERT_TRUE(l && buildComputedBootSector(*l, boot));
        const bool small = blocks <= 0x10000;
        EXPECT_EQ(le::get16(&boot[19]), small ? blocks - 1 : 0u) << blocks;
        EXPECT_EQ(le::get32(&boot[32]), small ? 0u : blocks - 1) << blocks;
    }
    // A single block leaves no room for a volume, and a block size of 0 is refused.
    EXPECT_FALSE(computedLayout(1, 512));
    EXPECT_FALSE(computedLayout(65536, 0));
    EXPECT_FALSE(computedLayout(65536, 520)) << "a root directory of 8192 bytes needs whole sectors";
    // 4u << 21 is 8388608 sectors of 512 bytes.
    EXPECT_FALSE(computedLayout(4u << 21, 512)) << "4 GB: more clusters than FAT16 holds";
}

// A 64 MB disk gives a FAT16 computed layout, as the sizing test above expects.
TEST(ComputedLayout, SectorsCarryTheLayout) {
    const auto l = computedLayout(64 * 2048, 512);
    ASSERT_TRUE(l);
    std::vector<std::uint8_t> mbr(512), boot(512);
    ASSERT_TRUE(buildComputedMbr(*l, mbr));
    ASSERT_TRUE(buildComputedBootSector(*l, boot));
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 6) << "the partition type follows the chosen FAT type";
    // Unlike the fixed rows, the computed partition starts at sector 1, runs to the disk's end,
    // and leaves every CHS byte zero.
    EXPECT_EQ(le::get32(&mbr[454]), 1u);
    EXPECT_EQ(le::get32(&mbr[458]), 64u * 2048 - 1);
    EXPECT_EQ(mbr[447] | mbr[448] | mbr[449] | mbr[451] | mbr[452] | mbr[453], 0);
    // A short jump, unlike the fixed layout's near jump. The geometry is one sector per track and
    // one head, with one hidden sector.
    EXPECT_EQ((std::array<std::uint8_t, 3>{boot[0], boot[1], boot[2]}), (std::array<std::uint8_t, 3>{0xEB, 0, 0x90}));
    EXPECT_EQ(boot[13], 32);
    EXPECT_EQ(le::get16(&boot[22]), l->sectorsPerFat);
    EXPECT_EQ(le::get16(&boot[24]), 1);
    EXPECT_EQ(le::get16(&boot[26]), 1);
    EXPECT_EQ(le::get32(&boot[28]), 1u);
    // This layout carries an extended boot signature with a zero serial, a blank 11-byte label and
    // the FAT type name.
    EXPECT_EQ(boot[38], 0x29);
    EXPECT_EQ(le::get32(&boot[39]), 0u);
    EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 62), std::string(11, ' ') + "FAT16   ");
    // The buffer must match the layout's block size, here 512, so 1024 bytes are refused.
    std::vector<std::uint8_t> wrongSize(1024);
    EXPECT_FALSE(buildComputedBootSector(*l, wrongSize));
}

}  // namespace
}  // namespace formatter
