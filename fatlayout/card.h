// The FAT volume written on a memory card: an MBR in sector 0 and one partition from
// sector 1 to the card's end (T = sectors - 1 sectors), 32-sector clusters.
//   0              MBR
//   1              boot record
//   2 .. F+1       first FAT   (F sectors per FAT)
//   F+2 .. 2F+1    second FAT
//   2F+2 .. 2F+17  root directory (256 entries), then the data area
// The FAT type and size come from T: FAT12 up to T = 131072, FAT16 above, and
// F = ceil(ceil(T / 32) x (1.5 or 2) / 512). That F counts one entry per 32 sectors
// of the whole partition and forgets the two entries in front of the first cluster,
// so for some cards (16 MB and 32 MB among them) it is one sector short; and a FAT12
// card just under 64 MB has too many clusters for FAT12. Where the formula's volume
// is not sound the layout is mended: first the FAT grows to the smallest size that
// covers every cluster, and when the cluster count belongs to the other FAT type that
// type is used. Every card the formula serves keeps the formula's layout.
#pragma once
#include <cstdint>
#include <span>

#include "fatlayout/geometry.h"

namespace fat {

inline constexpr std::uint32_t kCardSectorsPerCluster = 32;
inline constexpr std::uint32_t kCardPartitionStart = 1;
// T at or below this is FAT12 in the formula.
inline constexpr std::uint32_t kCardFat12MaxTotal = 131072;

struct CardLayout {
    bool usable;  // false: no sound FAT12/FAT16 volume fits the card; write nothing
    bool fat16;
    std::uint32_t total;  // T: sectors of the partition
    std::uint32_t sectorsPerFat;
    std::uint32_t clusters;

    FatType fatType() const { return fat16 ? FatType::Fat16 : FatType::Fat12; }
    std::uint32_t fat1() const { return kCardPartitionStart + kReservedSectors; }
    std::uint32_t fat2() const { return fat1() + sectorsPerFat; }
    std::uint32_t rootDirectory() const { return fat2() + sectorsPerFat; }
    // The format writes sectors 0..lastSector(): 2F + 17.
    std::uint32_t lastSector() const { return rootDirectory() + kRootDirSectors - 1; }
};

CardLayout cardLayout(std::uint32_t sectors);

// Sector `sector` (0 .. 2F+17) of the card format: MBR, boot record, zeros, the FAT
// first sectors at 2 and F+2, zeros for the root directory. `out` must be exactly 512
// bytes; false (and `out` untouched) otherwise, for an unusable layout, or a sector
// past lastSector().
bool buildCardSector(const CardLayout& layout, std::uint32_t sector, std::span<std::uint8_t> out);

// Sectors the file system area erase clears at the start of a card: by the card's
// size in whole MB, 32 for 1 MB, 48 up to 4 MB, 64 up to 32 MB, 96 up to 64 MB, 128
// above; never more than the card has.
std::uint32_t cardAreaSectors(std::uint32_t sectors);

}  // namespace fat
