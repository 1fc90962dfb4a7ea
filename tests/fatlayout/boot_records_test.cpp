// The MBR, PBR and FAT first sectors of the flash volume, field by field, against the
// layout rows written out here by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fatlayout/layout.h"
#include "protocol/bytes.h"

namespace fat {
namespace {

using Sector = std::array<std::uint8_t, kSectorBytes>;

// The length is taken as given, so embedded NUL bytes stay part of the string.
std::string text(const Sector& s, std::size_t at, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(s.data() + at), length);
}

// True when every byte in the half-open range [from, to) is zero.
bool zeros(const Sector& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (s[i] != 0) return false;
    return true;
}

// One hand-written row per size index. hidden is both the partition's start sector in the MBR and
// the PBR's Hidden field.
struct Expected {
    unsigned size;
    std::uint32_t total;
    const char* fatLabel;
    std::uint32_t hidden, sectorsPerCluster, sectorsPerFat, heads, sectorsPerTrack;
    std::array<std::uint8_t, 3> startChs, endChs;
    std::uint8_t partitionType;
    std::uint32_t total16, total32;  // the PBR's two Total fields
};

// Size 5's total of 63965 fits in 16 bits, so it goes in total16 and total32 stays 0. Size 6's
// total of 95939 is over 65535, so total16 is 0 and total32 holds it.
const Expected kExpected[] = {
    {0, 1987, "FAT12   ", 13, 8, 1, 4, 4, {3, 2, 0}, {3, 4, 124}, 0x01, 1987, 0},
    {5, 63965, "FAT12   ", 35, 32, 6, 8, 16, {2, 4, 0}, {7, 80, 243}, 0x01, 63965, 0},      // 16-bit Total
    {6, 95939, "FAT12   ", 61, 32, 9, 8, 16, {3, 14, 0}, {7, 144, 237}, 0x01, 0, 95939},    // first 32-bit Total
    {7, 123849, "FAT12   ", 55, 32, 12, 8, 32, {1, 24, 0}, {7, 96, 243}, 0x01, 0, 123849},  // 2048 KB reserved
    {12, 287961, "FAT16   ", 39, 32, 36, 16, 16, {2, 8, 0}, {15, 160, 49}, 0x06, 0, 287961},
    {35, 1019851, "FAT16   ", 53, 32, 125, 32, 32, {1, 22, 0}, {31, 224, 231}, 0x06, 0, 1019851},
};

TEST(BootRecords, MbrAndPbrCarryTheRowsFields) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE("size index " + std::to_string(e.size));
        const Row& row = kLayout[e.size];
        Sector mbr{}, pbr{};
        // Sector 0 is built as the MBR and sector row.hidden as the PBR. Both go through the same
        // buildSector dispatcher.
        ASSERT_TRUE(buildSector(e.size, row, e.total, 0, mbr));
        ASSERT_TRUE(buildSector(e.size, row, e.total, row.hidden, pbr));

        EXPECT_EQ(mbr[446], 0x80);
        EXPECT_EQ((std::array{mbr[447], mbr[448], mbr[449]}), e.startChs);
        EXPECT_EQ(mbr[450], e.partitionType);
        EXPECT_EQ((std::array{mbr[451], mbr[452], mbr[453]}), e.endChs);
        EXPECT_EQ(le::get32(mbr, 454), e.hidden);
        EXPECT_EQ(le::get32(mbr, 458), e.total);
        // Only the first partition entry (bytes 446 to 461) and the signature may be non-zero.
        EXPECT_TRUE(zeros(mbr, 0, 446) && zeros(mbr, 462, 510));
        EXPECT_EQ(le::get16(mbr, 510), 0xAA55);

        EXPECT_EQ(text(pbr, 0, 3), std::string("\xE9\0\0", 3));
        EXPECT_EQ(text(pbr, 3, 8), "        ");
        EXPECT_EQ(le::get16(pbr, 11), 512);
        EXPECT_EQ(pbr[13], e.sectorsPerCluster);
        EXPECT_EQ(le::get16(pbr, 14), 1);
        EXPECT_EQ(pbr[16], 2);
        EXPECT_EQ(le::get16(pbr, 17), 256);
        EXPECT_EQ(le::get16(pbr, 19), e.total16);
        EXPECT_EQ(pbr[21], 0xF8);
        EXPECT_EQ(le::get16(pbr, 22), e.sectorsPerFat);
        EXPECT_EQ(le::get16(pbr, 24), e.sectorsPerTrack);
        EXPECT_EQ(le::get16(pbr, 26), e.heads);
        EXPECT_EQ(le::get32(pbr, 28), e.hidden);
        EXPECT_EQ(le::get32(pbr, 32), e.total32);
        EXPECT_TRUE(zeros(pbr, 36, 54)) << "no drive number, extended signature, serial or label";
        EXPECT_EQ(text(pbr, 54, 8), e.fatLabel);
        EXPECT_TRUE(zeros(pbr, 62, 510));
        EXPECT_EQ(le::get16(pbr, 510), 0xAA55);
    }
}

TEST(BootRecords, QuickTotalOfSize7With2048KBReservedGoesInThe32BitField) {
    // 123849 is over 65535, so it must land in the 32-bit Total with the 16-bit field left at 0.
    const std::uint32_t total = quickTotal(7, 32, 128);
    Sector pbr{};
    ASSERT_TRUE(buildPbr(7, kLayout[7], total, pbr));
    EXPECT_EQ(le::get32(pbr, 32), 123849u);
    EXPECT_EQ(le::get16(pbr, 19), 0);
}

// A FAT12 first sector starts F8 FF FF followed by zero; a FAT16 one starts F8 FF FF FF. Size 7 is
// checked through its second FAT and size 8 through its first.
TEST(BootRecords, FatFirstSectorsHoldTheMediaByteAndEndMarker) {
    Sector fat12{}, fat16{};
    ASSERT_TRUE(buildSector(7, kLayout[7], kLayout[7].baseTotal, kLayout[7].fat2, fat12));
    ASSERT_TRUE(buildSector(8, kLayout[8], kLayout[8].baseTotal, kLayout[8].fat1, fat16));
    EXPECT_EQ(text(fat12, 0, 4), std::string("\xF8\xFF\xFF\0", 4));
    EXPECT_EQ(text(fat16, 0, 4), std::string("\xF8\xFF\xFF\xFF", 4));
    EXPECT_TRUE(zeros(fat12, 4, 512) && zeros(fat16, 4, 512));
}

TEST(BootRecords, EverySectorUpToLastSectorIsBuiltAndOnlyFourCarryData) {
    for (unsigned size = 0; size < kSizeIndexCount; ++size) {
        const Row& row = kLayout[size];
        std::vector<std::uint32_t> withData;
        for (std::uint32_t u = 0; u <= row.lastSector; ++u) {
            Sector s;
            // The 0xA5 fill shows whether a builder leaves any byte untouched. Every sector other
            // than 0, hidden, fat1 and fat2 must come back all zero.
            s.fill(0xA5);
            ASSERT_TRUE(buildSector(size, row, row.baseTotal, u, s)) << "size " << size << " sector " << u;
            if (!zeros(s, 0, kSectorBytes)) withData.push_back(u);
        }
        EXPECT_EQ(withData, (std::vector{0u, row.hidden, row.fat1, row.fat2})) << "size " << size;
    }
}

// Buffers that are not exactly one sector long, size index 36, a 0x10000 total at size 5, and a
// sector past lastSector are all refused, and a refusal leaves the output unchanged. 0xFFFF still
// fits size 5, and size 6 takes 0x10000 in its 32-bit field.
TEST(BootRecords, BuildersRefuseWhatTheyCannotEncode) {
    const Row& row = kLayout[5];
    std::array<std::uint8_t, 513> longer{};
    std::array<std::uint8_t, 511> shorter{};
    Sector s;
    s.fill(0xA5);
    const Sector untouched = s;
    EXPECT_FALSE(buildMbr(row, 100, longer));
    EXPECT_FALSE(buildPbr(5, row, 100, shorter));
    EXPECT_FALSE(buildFatFirstSector(row, std::span<std::uint8_t>(longer)));
    EXPECT_FALSE(buildSector(5, row, 100, 0, shorter));
    EXPECT_FALSE(buildPbr(36, row, 100, s)) << "unknown size index";
    EXPECT_FALSE(buildSector(36, row, 100, 0, s));
    EXPECT_FALSE(buildPbr(5, row, 0x10000, s)) << "a Total the 16-bit field would cut short";
    EXPECT_FALSE(buildSector(5, row, 0x10000, row.hidden, s));
    EXPECT_FALSE(buildSector(5, row, 63965, row.lastSector + 1, s)) << "past the sectors the format writes";
    EXPECT_EQ(s, untouched);
    EXPECT_TRUE(buildPbr(5, row, 0xFFFF, s));
    EXPECT_TRUE(buildPbr(6, kLayout[6], 0x10000, s));
}

}  // namespace
}  // namespace fat
