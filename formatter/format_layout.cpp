/*
 * Describes the FAT layouts the formatter writes. A fixed layout per capacity index comes from the
 * shared table and is rewritten up to an end sector. A computed layout is derived from the
 * medium's block count and size, first by classic sizing and then by the smallest sound FAT16 or
 * FAT12 FAT. The sector builders check that the layout fits and fill a caller's buffer of exactly
 * one sector.
 */
#include "formatter/format_layout.h"

#include <algorithm>
#include <cstring>

#include "fatlayout/boot_sector.h"
#include "protocol/bytes.h"

namespace formatter {

namespace {

// Where the formatter's rewrite of each fixed layout ends (first sector left alone).
// It reaches past the root directory, so stale directory sectors are cleared too.
constexpr std::array<std::uint32_t, kCapacityIndexCount> kFixedEnd{
    63,  95,  95,  127, 127, 127, 160, 160, 160, 160, 192, 192, 192, 192, 192, 224, 224,
    224, 224, 256, 256, 256, 256, 288, 288, 288, 288, 320, 320, 320, 320, 352, 352,
};

// The 80 and 96 MB volumes are FAT16 but their partition entry says FAT12 (type 1),
// as on the player's own media of those sizes; every other size takes the row's type.
constexpr std::uint8_t partitionTypeOf(std::uint32_t capacityIndex) {
    return capacityIndex == 5 || capacityIndex == 6 ? fat::kPartitionFat12
                                                    : fat::kLayout[capacityIndex + kSizeIndexOffset].partitionType;
}

// Checked at compile time for each capacity index: the rewrite reaches past the second FAT and the
// root directory, and rows are FAT16 exactly from kFirstFat16CapacityIndex on.
constexpr bool fixedEndsConsistent() {
    for (std::uint32_t i = 0; i < kCapacityIndexCount; ++i) {
        const fat::Row& row = fat::kLayout[i + kSizeIndexOffset];
        if (kFixedEnd[i] < row.fat2 + row.sectorsPerFat + fat::kRootDirSectors) return false;
        if ((row.fatType == fat::FatType::Fat16) != (i >= kFirstFat16CapacityIndex)) return false;
    }
    return true;
}
static_assert(fixedEndsConsistent(), "every fixed rewrite covers its root directory");

bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// FAT entries one FAT of `sectors` sectors of `blockSize` bytes holds.
std::uint64_t fatEntries(fat::FatType type, std::uint32_t sectors, std::uint32_t blockSize) {
    const std::uint64_t bytes = std::uint64_t(sectors) * blockSize;
    // FAT12 spends 1.5 bytes per entry and FAT16 spends two, so one 512-byte sector holds 341
    // FAT12 or 256 FAT16 entries.
    return type == fat::FatType::Fat12 ? bytes * 2 / 3 : bytes / 2;
}

std::uint32_t clustersOf(std::uint32_t total, std::uint32_t sectorsPerFat, std::uint32_t rootSectors) {
    // A volume no larger than its reserved sectors, FATs and root directory has 0 clusters;
    // otherwise the remainder is divided down to whole clusters.
    const std::uint64_t front = fat::kReservedSectors + std::uint64_t(fat::kFatCount) * sectorsPerFat + rootSectors;
    if (total <= front) return 0;
    return std::uint32_t((total - front) / kComputedSectorsPerCluster);
}

bool usableBlockSize(std::uint32_t blockSize) {
    return isPowerOfTwo(blockSize) && blockSize >= 512 && blockSize <= 4096;
}

// The smallest FAT of `type` that covers every cluster of the volume plus the two
// reserved entries (the clusters shrink as the FAT grows); for FAT12 also small
// enough in clusters to be read as FAT12, growing the FAT when that takes it.
std::optional<std::uint32_t> smallestFat(fat::FatType type, std::uint32_t total, std::uint32_t blockSize,
                                         std::uint32_t rootSectors) {
    // Clusters shrink as the FAT grows, so the first size that covers them is the smallest. A
    // FAT12 with too many clusters keeps growing until the count drops below the FAT16 minimum.
    // The search ends once the FAT leaves no cluster or passes the 16-bit limit.
    for (std::uint32_t spf = 1; spf <= 0xFFFF; ++spf) {
        const std::uint32_t clusters = clustersOf(total, spf, rootSectors);
        if (clusters == 0) return std::nullopt;
        if (fatEntries(type, spf, blockSize) < std::uint64_t(clusters) + fat::kReservedFatEntries) continue;
        if (type == fat::FatType::Fat12 && clusters >= fat::kFat16MinClusters) continue;
        return spf;
    }
    return std::nullopt;
}

}  // namespace

// Type code 1 selects the fixed family, and codes 16 to 19, 32 and 33 select the computed one; any
// other code is kMediaKindOther.
std::uint8_t mediaKindOf(std::uint8_t typeCode) {
    switch (typeCode) {
        case 1: return kMediaKindFixed;
        case 16:
        case 17:
        case 18:
        case 19:
        case 32:
        case 33: return kMediaKindComputed;
        default: return kMediaKindOther;
    }
}

std::uint32_t capacityMegabytes(std::uint32_t capacityIndex) {
    if (capacityIndex >= kCapacityIndexCount) return 0;
    // Index 0 is 8 MB and index n is 16·n MB, so index 5 is 80 MB and index 6 is 96 MB.
    return capacityIndex == 0 ? 8 : 16 * capacityIndex;
}

std::uint32_t capacityIndexFromInquiry(std::uint32_t megabytes) {
    if (megabytes == 8) return 0;
    // Only 8 MB, or a multiple of 16 from 16 to 512, maps to an index: 80 gives 5, 512 gives 32,
    // and 24 gives none.
    if (megabytes % 16 == 0 && megabytes >= 16 && megabytes <= 512) return megabytes / 16;
    return kNoCapacityIndex;
}

std::uint32_t capacityIndexFromSize(std::uint32_t blockCount, std::uint32_t blockSize) {
    // 64-bit, so that a medium of 4 GB or more cannot wrap around into a small size.
    const std::uint64_t megabytes = (std::uint64_t(blockCount) * blockSize) >> 20;
    if (megabytes < 8 || megabytes > 512) return kNoCapacityIndex;
    if (megabytes == 8) return 0;
    // A size is rounded up to the next of 16, 32, 64, 128, 256 or 512 MB; for example, 100 MB
    // gives index 8 (128 MB) and 9 MB gives index 1.
    for (std::uint32_t index : {1u, 2u, 4u, 8u, 16u, 32u})
        if (megabytes <= 16u * index) return index;
    return kNoCapacityIndex;
}

std::optional<FixedLayout> fixedLayout(std::uint32_t capacityIndex) {
    if (capacityIndex >= kCapacityIndexCount) return std::nullopt;
    return FixedLayout{&fat::kLayout[capacityIndex + kSizeIndexOffset], kFixedEnd[capacityIndex],
                       partitionTypeOf(capacityIndex)};
}

bool fixedLayoutFits(std::uint32_t capacityIndex, std::uint32_t blockCount, std::uint32_t blockSize) {
    const auto layout = fixedLayout(capacityIndex);
    // The medium must use the fixed sector size and reach the end of the rewrite, and the sectors
    // after the hidden ones must give a cluster count the row's FAT type allows.
    if (!layout || blockSize != kFixedSectorBytes || blockCount < layout->endSector) return false;
    return fat::clustersFitType(*layout->row, blockCount - layout->row->hidden);
}

bool buildFixedSector(std::uint32_t capacityIndex, std::uint32_t blockCount, std::uint32_t sector,
                      std::span<std::uint8_t> out) {
    const auto layout = fixedLayout(capacityIndex);
    if (!layout || out.size() != kFixedSectorBytes || sector >= layout->endSector ||
        !fixedLayoutFits(capacityIndex, blockCount, kFixedSectorBytes))
        return false;
    const fat::Row& row = *layout->row;
    const std::uint32_t total = blockCount - row.hidden;
    const unsigned sizeIndex = capacityIndex + kSizeIndexOffset;
    if (sector == 0) {
        if (!fat::buildMbr(row, total, out)) return false;
        // The partition type buildMbr wrote is replaced by the one partitionTypeOf chose.
        out[fat::mbr::kPartitionType] = layout->partitionType;
        return true;
    }
    if (sector == row.hidden) return fat::buildPbr(sizeIndex, row, total, out);
    if (sector == row.fat1 || sector == row.fat2) return fat::buildFatFirstSector(row, out);
    // Every other sector before endSector, the root directory included, is written as zeros.
    std::fill(out.begin(), out.end(), 0);
    return true;
}

std::optional<ComputedLayout> classicComputedLayout(std::uint32_t blockCount, std::uint32_t blockSize) {
    if (blockCount < 2 || !usableBlockSize(blockSize)) return std::nullopt;
    ComputedLayout l{};
    l.blockSize = blockSize;
    l.totalSectors = blockCount - 1;
    l.rootSectors = kRootDirBytes / blockSize;
    // More than 0x20000 sectors, which is 64 MB at 512 bytes, selects FAT16.
    l.fatType = l.totalSectors > 0x20000 ? fat::FatType::Fat16 : fat::FatType::Fat12;
    // Clusters are counted over the whole volume, reserved and FAT sectors included, so the FAT
    // can come out larger than needed. For FAT12, 1000 clusters take (3000 + 1) / 2 = 1500 bytes,
    // which is 3 sectors of 512 bytes.
    const std::uint64_t clusters = (std::uint64_t(l.totalSectors) + kComputedSectorsPerCluster - 1) /
                                   kComputedSectorsPerCluster;
    // ceil(clusters x 2 / blockSize) or ceil(clusters x 1.5 / blockSize), in integers.
    const std::uint64_t fatBytes = l.fatType == fat::FatType::Fat16 ? clusters * 2 : (clusters * 3 + 1) / 2;
    const std::uint64_t spf = (fatBytes + blockSize - 1) / blockSize;
    // The boot sector keeps sectors per FAT in 16 bits, so a larger FAT has no layout.
    if (spf > 0xFFFF) return std::nullopt;
    l.sectorsPerFat = std::uint32_t(spf);
    l.classicSizing = true;
    return l;
}

std::uint32_t computedClusters(const ComputedLayout& layout) {
    return clustersOf(layout.totalSectors, layout.sectorsPerFat, layout.rootSectors);
}

bool computedLayoutSound(const ComputedLayout& layout) {
    const std::uint32_t clusters = computedClusters(layout);
    return fat::clustersMatchType(layout.fatType, clusters) &&
           fatEntries(layout.fatType, layout.sectorsPerFat, layout.blockSize) >=
               std::uint64_t(clusters) + fat::kReservedFatEntries;
}

std::optional<ComputedLayout> computedLayout(std::uint32_t blockCount, std::uint32_t blockSize) {
    auto classic = classicComputedLayout(blockCount, blockSize);
    if (!classic) return std::nullopt;
    // A sound classic result is returned as it is, and classicSizing tells it apart from a
    // searched one.
    if (computedLayoutSound(*classic)) return classic;
    ComputedLayout l = *classic;
    l.classicSizing = false;
    // FAT16 when its smallest covering FAT leaves a FAT16 cluster count; else FAT12.
    if (auto spf = smallestFat(fat::FatType::Fat16, l.totalSectors, blockSize, l.rootSectors)) {
        l.fatType = fat::FatType::Fat16;
        l.sectorsPerFat = *spf;
        if (computedLayoutSound(l)) return l;
    }
    if (auto spf = smallestFat(fat::FatType::Fat12, l.totalSectors, blockSize, l.rootSectors)) {
        l.fatType = fat::FatType::Fat12;
        l.sectorsPerFat = *spf;
        if (computedLayoutSound(l)) return l;
    }
    return std::nullopt;
}

bool buildComputedMbr(const ComputedLayout& layout, std::span<std::uint8_t> out) {
    if (out.size() != layout.blockSize || out.size() < fat::kSectorBytes) return false;
    std::fill(out.begin(), out.end(), 0);
    out[fat::mbr::kBootIndicator] = fat::kActivePartition;
    out[fat::mbr::kPartitionType] =
        layout.fatType == fat::FatType::Fat16 ? fat::kPartitionFat16 : fat::kPartitionFat12;
    // The partition starts kComputedHidden sectors in and spans totalSectors, matching the hidden
    // count written into the boot sector.
    le::put32(out, fat::mbr::kRelativeStart, kComputedHidden);
    le::put32(out, fat::mbr::kSectorCount, layout.totalSectors);
    fat::writeBootSignature(out);
    return true;
}

bool buildComputedBootSector(const ComputedLayout& layout, std::span<std::uint8_t> out) {
    if (out.size() != layout.blockSize || out.size() < fat::kSectorBytes) return false;
    std::fill(out.begin(), out.end(), 0);
    // A short jump to no boot code: EB 00 90.
    out[fat::bpb::kJump] = 0xEB;
    out[fat::bpb::kJump + 2] = 0x90;
    std::fill_n(out.begin() + fat::bpb::kOemName, 8, std::uint8_t(' '));
    le::put16(out, fat::bpb::kBytesPerSector, layout.blockSize);
    out[fat::bpb::kSectorsPerCluster] = kComputedSectorsPerCluster;
    le::put16(out, fat::bpb::kReservedSectors, fat::kReservedSectors);
    out[fat::bpb::kFatCount] = fat::kFatCount;
    le::put16(out, fat::bpb::kRootEntries, fat::kRootEntries);
    // Below 0x10000 the count fits the 16-bit field; a volume of 70000 sectors goes into the
    // 32-bit field instead, and the 16-bit field is left at 0.
    if (layout.totalSectors < 0x10000)
        le::put16(out, fat::bpb::kTotal16, layout.totalSectors);
    else
        le::put32(out, fat::bpb::kTotal32, layout.totalSectors);
    out[fat::bpb::kMedia] = fat::kMediaFixedDisk;
    le::put16(out, fat::bpb::kSectorsPerFat, layout.sectorsPerFat);
    le::put16(out, fat::bpb::kSectorsPerTrack, 1);
    le::put16(out, fat::bpb::kHeads, 1);
    le::put32(out, fat::bpb::kHiddenSectors, kComputedHidden);
    // 0x29 marks the extended fields, here the blank label and the file system type, as present;
    // the serial number stays 0.
    out[fat::bpb::kExtendedSignature] = 0x29;
    std::fill_n(out.begin() + fat::bpb::kVolumeLabel, 11, std::uint8_t(' '));
    std::memcpy(out.data() + fat::bpb::kFileSystemType, fat::fatTypeLabel(layout.fatType), 8);
    fat::writeBootSignature(out);
    return true;
}

}  // namespace formatter
