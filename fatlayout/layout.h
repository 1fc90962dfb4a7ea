// The FAT volume that the quick format lays out on the player's internal flash, one
// fixed row per size index, and the sectors it writes (0 to LastSector). Sector
// numbers are logical sectors of 512 bytes from the start of the flash's logical
// space:
//   0                      master boot record
//   Hidden                 partition boot record (the partition starts here)
//   Fat1 .. Fat2-1         first FAT           (Fat1 = Hidden + 1)
//   Fat2 .. Fat2+spf-1     second FAT
//   next 16 sectors        root directory (256 entries), then the data area
// The rows are used as they are: their CHS values are not recomputed (for sizes 12, 20
// and 21 they do not describe the base total exactly), and for some sizes the base
// total is cut to whole cylinders below logical blocks x pages per block - Hidden.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "fatlayout/geometry.h"

namespace fat {

// A CHS address as stored in a partition entry: the sector byte holds the sector
// number in bits 0-5 and cylinder bits 8-9 in bits 6-7.
struct Chs {
    std::uint8_t head;
    std::uint8_t sector;
    std::uint8_t cylinder;
};

struct Row {
    FatType fatType;
    std::uint32_t hidden;  // partition start, also the PBR's sector
    std::uint32_t fat1;
    std::uint32_t fat2;
    std::uint32_t lastSector;  // the format initialises sectors 0..lastSector
    std::uint8_t sectorsPerCluster;
    std::uint16_t sectorsPerFat;
    std::uint16_t heads;
    std::uint16_t sectorsPerTrack;
    Chs start;
    Chs end;
    std::uint8_t partitionType;  // 0x01 FAT12, 0x06 FAT16
    std::uint32_t baseTotal;
};

inline constexpr unsigned kSizeIndexCount = 36;
// Below this size index Total goes into the 16-bit field of the PBR.
inline constexpr unsigned kFirstSizeWithLongTotal = 6;
// Size indexes 0..2 always use the base total; the others subtract the reserved area.
inline constexpr unsigned kFirstSizeWithReservedArea = 3;

// clang-format off
inline constexpr std::array<Row, kSizeIndexCount> kLayout{{
    // FAT type, Hidden, Fat1, Fat2, LastSector, sectors per cluster, sectors per FAT, heads,
    // sectors per track, start CHS, end CHS, partition type, base total    // size index
    {FatType::Fat12, 13, 14, 15, 31, 8, 1, 4, 4, {3, 2, 0}, {3, 4, 124}, 0x01, 1987},  // 0
    {FatType::Fat12, 11, 12, 14, 31, 8, 2, 4, 8, {1, 4, 0}, {3, 8, 124}, 0x01, 3989},  // 1
    {FatType::Fat12, 27, 28, 30, 47, 16, 2, 4, 8, {3, 4, 0}, {3, 8, 249}, 0x01, 7973},  // 2
    {FatType::Fat12, 25, 26, 29, 63, 16, 3, 4, 16, {1, 10, 0}, {3, 16, 249}, 0x01, 15975},  // 3
    {FatType::Fat12, 41, 42, 45, 95, 32, 3, 4, 16, {2, 10, 0}, {3, 80, 243}, 0x01, 31959},  // 4
    {FatType::Fat12, 35, 36, 42, 95, 32, 6, 8, 16, {2, 4, 0}, {7, 80, 243}, 0x01, 63965},  // 5
    {FatType::Fat12, 61, 62, 71, 127, 32, 9, 8, 16, {3, 14, 0}, {7, 144, 237}, 0x01, 95939},  // 6
    {FatType::Fat12, 55, 56, 68, 127, 32, 12, 8, 32, {1, 24, 0}, {7, 96, 243}, 0x01, 127945},  // 7
    {FatType::Fat16, 39, 40, 60, 127, 32, 20, 8, 32, {1, 8, 0}, {7, 160, 112}, 0x06, 159961},  // 8
    {FatType::Fat16, 63, 64, 88, 160, 32, 24, 8, 32, {2, 0, 0}, {7, 160, 237}, 0x06, 191937},  // 9
    {FatType::Fat16, 55, 56, 84, 160, 32, 28, 8, 32, {1, 24, 0}, {7, 224, 106}, 0x06, 223945},  // 10
    {FatType::Fat16, 47, 48, 80, 127, 32, 32, 16, 32, {1, 16, 0}, {15, 96, 243}, 0x06, 255953},  // 11
    {FatType::Fat16, 39, 40, 76, 160, 32, 36, 16, 16, {2, 8, 0}, {15, 160, 49}, 0x06, 287961},  // 12
    {FatType::Fat16, 63, 64, 104, 192, 32, 40, 16, 32, {2, 0, 0}, {15, 160, 112}, 0x06, 319937},  // 13
    {FatType::Fat16, 57, 58, 101, 192, 32, 43, 16, 32, {1, 26, 0}, {15, 160, 174}, 0x06, 351687},  // 14
    {FatType::Fat16, 49, 50, 97, 192, 32, 47, 16, 32, {1, 18, 0}, {15, 160, 237}, 0x06, 383951},  // 15
    {FatType::Fat16, 41, 42, 93, 192, 32, 51, 16, 32, {1, 10, 0}, {15, 224, 43}, 0x06, 415703},  // 16
    {FatType::Fat16, 33, 34, 89, 192, 32, 55, 16, 32, {1, 2, 0}, {15, 224, 106}, 0x06, 447967},  // 17
    {FatType::Fat16, 57, 58, 117, 224, 32, 59, 16, 32, {1, 26, 0}, {15, 224, 168}, 0x06, 479687},  // 18
    {FatType::Fat16, 49, 50, 113, 224, 32, 63, 16, 32, {1, 18, 0}, {15, 224, 231}, 0x06, 511951},  // 19
    {FatType::Fat16, 41, 42, 109, 224, 32, 67, 16, 32, {1, 10, 0}, {15, 224, 37}, 0x06, 543703},  // 20
    {FatType::Fat16, 33, 34, 105, 224, 32, 71, 32, 32, {1, 2, 0}, {31, 160, 49}, 0x06, 575967},  // 21
    {FatType::Fat16, 57, 58, 133, 256, 32, 75, 32, 32, {1, 26, 0}, {31, 160, 80}, 0x06, 607175},  // 22
    {FatType::Fat16, 49, 50, 129, 256, 32, 79, 32, 32, {1, 18, 0}, {31, 160, 112}, 0x06, 639951},  // 23
    {FatType::Fat16, 43, 44, 126, 256, 32, 82, 32, 32, {1, 12, 0}, {31, 160, 143}, 0x06, 671701},  // 24
    {FatType::Fat16, 35, 36, 122, 256, 32, 86, 32, 32, {1, 4, 0}, {31, 160, 174}, 0x06, 703453},  // 25
    {FatType::Fat16, 59, 60, 150, 288, 32, 90, 32, 32, {1, 28, 0}, {31, 160, 205}, 0x06, 735173},  // 26
    {FatType::Fat16, 51, 52, 146, 288, 32, 94, 32, 32, {1, 20, 0}, {31, 160, 237}, 0x06, 767949},  // 27
    {FatType::Fat16, 43, 44, 142, 288, 32, 98, 32, 32, {1, 12, 0}, {31, 224, 12}, 0x06, 799701},  // 28
    {FatType::Fat16, 35, 36, 138, 288, 32, 102, 32, 32, {1, 4, 0}, {31, 224, 43}, 0x06, 831453},  // 29
    {FatType::Fat16, 59, 60, 166, 320, 32, 106, 32, 32, {1, 28, 0}, {31, 224, 74}, 0x06, 863173},  // 30
    {FatType::Fat16, 51, 52, 162, 320, 32, 110, 32, 32, {1, 20, 0}, {31, 224, 106}, 0x06, 895949},  // 31
    {FatType::Fat16, 43, 44, 158, 320, 32, 114, 32, 32, {1, 12, 0}, {31, 224, 137}, 0x06, 927701},  // 32
    {FatType::Fat16, 35, 36, 154, 320, 32, 118, 32, 32, {1, 4, 0}, {31, 224, 168}, 0x06, 959453},  // 33
    {FatType::Fat16, 61, 62, 183, 352, 32, 121, 32, 32, {1, 30, 0}, {31, 224, 199}, 0x06, 991171},  // 34
    {FatType::Fat16, 53, 54, 179, 352, 32, 125, 32, 32, {1, 22, 0}, {31, 224, 231}, 0x06, 1023947},  // 35
}};
// clang-format on

// The table's own consistency: one reserved sector, the second FAT right after the
// first, the root directory inside the initialised sectors, and every row sound with
// its base total.
constexpr bool rowConsistent(const Row& row) {
    return row.fat1 == row.hidden + 1 && row.fat2 == row.fat1 + row.sectorsPerFat &&
           row.fat2 + row.sectorsPerFat + kRootDirSectors - 1 <= row.lastSector &&
           row.partitionType == (row.fatType == FatType::Fat12 ? 0x01 : 0x06) &&
           volumeSound(row.fatType, row.baseTotal, row.sectorsPerFat, row.sectorsPerCluster);
}
constexpr bool tableConsistent() {
    for (const Row& row : kLayout)
        if (!rowConsistent(row)) return false;
    return true;
}
static_assert(tableConsistent());

// nullptr for a size index of 36 or more.
constexpr const Row* layoutRow(unsigned sizeIndex) {
    return sizeIndex < kSizeIndexCount ? &kLayout[sizeIndex] : nullptr;
}

// Total sectors of the volume, quick form: the base total for sizes 0..2, else the
// base total less the reserved area (pagesPerBlock x reservedBlocks). 0 when the
// size index is unknown or the reserved area is at least as large as the volume.
std::uint32_t quickTotal(unsigned sizeIndex, std::uint32_t pagesPerBlock, std::uint32_t reservedBlocks);

// Total sectors, counted form: the base total for sizes 0..2, else
// (logicalBlocks - systemBlockCount) x pagesPerBlock - Hidden. 0 when the size index
// is unknown or the result would be negative or wider than 32 bits.
std::uint32_t countedTotal(unsigned sizeIndex, std::uint32_t logicalBlocks, std::uint32_t systemBlockCount,
                           std::uint32_t pagesPerBlock);

// Whole clusters in the data area of the row's volume with `total` sectors.
std::uint32_t clusterCount(const Row& row, std::uint32_t total);

// True when a volume of `total` sectors is read as the row's FAT type by every reader
// (FAT12 below 4085 clusters, FAT16 from 4085 to 65524) and its FAT holds an entry for
// every cluster; false also when there is no data area. A format must refuse a total
// for which this is false: the volume would be misread.
bool clustersFitType(const Row& row, std::uint32_t total);

// Sector builders. `out` must be exactly 512 bytes; each returns false (and leaves
// `out` alone) when it is not, or when the request cannot be encoded.
bool buildMbr(const Row& row, std::uint32_t total, std::span<std::uint8_t> out);
// False also for an unknown size index, or a total above 0xFFFF for a size index
// that keeps Total in the 16-bit field (it would be cut short).
bool buildPbr(unsigned sizeIndex, const Row& row, std::uint32_t total, std::span<std::uint8_t> out);
bool buildFatFirstSector(const Row& row, std::span<std::uint8_t> out);
// Sector `sectorNumber` (0..lastSector) as the quick format writes it: MBR at 0, PBR at
// Hidden, the first sector of a FAT at Fat1 and Fat2, zeros elsewhere. False for a
// sector past lastSector.
bool buildSector(unsigned sizeIndex, const Row& row, std::uint32_t total, std::uint32_t sectorNumber,
                 std::span<std::uint8_t> out);

}  // namespace fat
