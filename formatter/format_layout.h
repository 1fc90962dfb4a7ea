// The two FAT layouts the formatter writes onto a player drive, as pure data and
// sector builders (the engine in drive_parameters.h does the I/O).
//
// Fixed layout: media reporting type code 1 (or an unknown code) get one of 33 fixed
// layouts chosen by capacity index (0 = 8 MB, k = 16 x k MB). The geometry of each is
// the library's quick-format row for size index capacity index + 3, so that what the
// formatter writes is the volume the player's own firmware lays out; the formatter
// adds where its rewrite ends and, for 80 and 96 MB, its own partition type byte.
// Sector numbers are absolute (0 = master boot record). The layout is only sound for
// a capacity whose data clusters its FAT covers: fixedLayoutFits() says so, and the
// engine refuses any other capacity before it writes.
//
// Computed layout: media of kind 16 get a volume computed from their size, starting
// at disk sector 1 (one hidden sector), 32 sectors per cluster, a 256-entry root
// directory. The FAT type follows the cluster count and each FAT covers every cluster
// plus the two reserved entries; where the classic sizing (FAT12 up to 0x20000
// sectors, FAT entries for ceil(last / 32) clusters) is already sound it is kept
// sector for sector.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fatlayout/layout.h"

namespace formatter {

inline constexpr std::uint32_t kNoCapacityIndex = 0xFFFF;
inline constexpr std::uint32_t kCapacityIndexCount = 33;  // 8 MB, then 16 .. 512 MB
// The library's size index of a capacity index.
inline constexpr unsigned kSizeIndexOffset = 3;
// Below this capacity index the fixed layout is FAT12.
inline constexpr std::uint32_t kFirstFat16CapacityIndex = 5;

// Media kinds from the media type code of the player's INQUIRY data (byte 40).
inline constexpr std::uint8_t kMediaKindFixed = 1;
inline constexpr std::uint8_t kMediaKindComputed = 16;
inline constexpr std::uint8_t kMediaKindOther = 0;
std::uint8_t mediaKindOf(std::uint8_t typeCode);

// Megabytes of a capacity index (8, 16, 32, ... 512); 0 for none.
std::uint32_t capacityMegabytes(std::uint32_t capacityIndex);
// Capacity index of a medium of `megabytes` as its INQUIRY data reports it (fixed
// kinds): 8 gives 0, 16 x k gives k; anything else none.
std::uint32_t capacityIndexFromInquiry(std::uint32_t megabytes);
// Capacity index of a computed-layout medium from its READ CAPACITY answer: the size
// in whole MB rounded up to the next step (9..16 -> 1, 17..32 -> 2, 33..64 -> 4, ...
// 257..512 -> 32); below 8 MB or above 512 MB none.
std::uint32_t capacityIndexFromSize(std::uint32_t blockCount, std::uint32_t blockSize);

// ---- fixed layout ----------------------------------------------------------------

inline constexpr std::uint32_t kFixedSectorBytes = 512;

struct FixedLayout {
    const fat::Row* row;         // geometry: hidden (= boot sector), FATs, CHS, heads ...
    std::uint32_t endSector;     // first sector the format no longer rewrites
    std::uint8_t partitionType;  // the partition table's type byte
};
// nullopt for an index of 33 or more.
std::optional<FixedLayout> fixedLayout(std::uint32_t capacityIndex);

// True when a drive of `blockCount` sectors of `blockSize` bytes carries the fixed
// layout of `capacityIndex` soundly: 512-byte sectors, the whole rewrite inside the
// medium, and a partition (blockCount - boot sector) whose data clusters are read as
// the row's FAT type and all have FAT entries.
bool fixedLayoutFits(std::uint32_t capacityIndex, std::uint32_t blockCount, std::uint32_t blockSize);

// The content of absolute sector `sector` (below endSector) of the fixed layout:
// the master boot record at 0, the boot sector at the row's hidden sector, the
// first sector of each FAT, zeros elsewhere. False when the layout does not fit
// (fixedLayoutFits), the sector is out of range or `out` is not 512 bytes.
bool buildFixedSector(std::uint32_t capacityIndex, std::uint32_t blockCount, std::uint32_t sector,
                      std::span<std::uint8_t> out);

// ---- computed layout -------------------------------------------------------------

inline constexpr std::uint32_t kComputedSectorsPerCluster = 32;
inline constexpr std::uint32_t kComputedHidden = 1;
inline constexpr std::uint32_t kRootDirBytes = 256 * 32;

struct ComputedLayout {
    fat::FatType fatType;
    std::uint32_t blockSize;
    std::uint32_t totalSectors;  // the volume's sectors: blockCount - 1
    std::uint32_t sectorsPerFat;
    std::uint32_t rootSectors;
    bool classicSizing;  // true when the classic formula gave this layout unchanged
};

// The classic sizing, exactly as the formula gives it (sound or not): FAT16 when
// blockCount - 1 is above 0x20000, FAT entries for ceil((blockCount - 1) / 32)
// clusters. nullopt when the sizes cannot be used at all (see computedLayout).
std::optional<ComputedLayout> classicComputedLayout(std::uint32_t blockCount, std::uint32_t blockSize);

// The layout the formatter writes: the classic one when it is sound, else the FAT
// type chosen by cluster count with FATs covering every cluster plus two entries.
// nullopt when no sound FAT12/FAT16 volume with 32-sector clusters fits, or the
// sector size is not a power of two from 512 to 4096 bytes (the root directory must
// fill whole sectors).
std::optional<ComputedLayout> computedLayout(std::uint32_t blockCount, std::uint32_t blockSize);

// True when every reader takes the layout's volume for its FAT type and the FAT has
// an entry for every cluster.
bool computedLayoutSound(const ComputedLayout& layout);

// Whole data clusters of the layout's volume.
std::uint32_t computedClusters(const ComputedLayout& layout);

// Sector contents, `out` exactly blockSize bytes. The master boot record (written
// on the NT family only, disk sector 0) and the boot sector (volume sector 0).
bool buildComputedMbr(const ComputedLayout& layout, std::span<std::uint8_t> out);
bool buildComputedBootSector(const ComputedLayout& layout, std::span<std::uint8_t> out);

}  // namespace formatter
