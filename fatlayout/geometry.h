// Arithmetic shared by every FAT12/FAT16 volume this system writes: one reserved
// sector (the boot record), two FATs and a 256-entry root directory in front of the
// data area. Readers decide the FAT type from the cluster count alone, so a volume
// is only sound when its count lies in its type's range and its FAT has an entry
// for every cluster.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fat {

enum class FatType : std::uint8_t { Fat12, Fat16 };

inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::uint32_t kReservedSectors = 1;
inline constexpr std::uint32_t kFatCount = 2;
inline constexpr std::uint32_t kRootEntries = 256;
inline constexpr std::uint32_t kRootDirSectors = kRootEntries * 32 / kSectorBytes;  // 16

// Readers take fewer than 4085 clusters for FAT12 and 4085 or more for FAT16.
inline constexpr std::uint32_t kFat16MinClusters = 4085;
inline constexpr std::uint32_t kFat16MaxClusters = 65524;
// FAT entries 0 and 1 hold the media byte and the end marker, not clusters.
inline constexpr std::uint32_t kReservedFatEntries = 2;

// Sectors in front of the data area.
constexpr std::uint64_t metadataSectors(std::uint32_t sectorsPerFat) {
    return kReservedSectors + std::uint64_t(kFatCount) * sectorsPerFat + kRootDirSectors;
}

// Whole clusters of the data area of a volume of `total` sectors; 0 when the volume
// ends before its data area or sectorsPerCluster is 0.
constexpr std::uint32_t dataClusters(std::uint32_t total, std::uint32_t sectorsPerFat,
                                     std::uint32_t sectorsPerCluster) {
    const std::uint64_t front = metadataSectors(sectorsPerFat);
    if (sectorsPerCluster == 0 || total <= front) return 0;
    return std::uint32_t((total - front) / sectorsPerCluster);
}

// Number of entries one FAT of `sectorsPerFat` sectors holds (12 or 16 bits each).
constexpr std::uint64_t fatEntryCapacity(FatType type, std::uint32_t sectorsPerFat) {
    const std::uint64_t bytes = std::uint64_t(sectorsPerFat) * kSectorBytes;
    return type == FatType::Fat12 ? bytes * 2 / 3 : bytes / 2;
}

constexpr bool clustersMatchType(FatType type, std::uint32_t clusters) {
    if (clusters == 0) return false;
    return type == FatType::Fat12 ? clusters < kFat16MinClusters
                                  : clusters >= kFat16MinClusters && clusters <= kFat16MaxClusters;
}

// True when every reader sees the volume as `type` and finds a FAT entry for every
// cluster.
constexpr bool volumeSound(FatType type, std::uint32_t total, std::uint32_t sectorsPerFat,
                           std::uint32_t sectorsPerCluster) {
    const std::uint32_t clusters = dataClusters(total, sectorsPerFat, sectorsPerCluster);
    return clustersMatchType(type, clusters) &&
           fatEntryCapacity(type, sectorsPerFat) >= std::uint64_t(clusters) + kReservedFatEntries;
}

// "FAT12   " / "FAT16   " at byte 54 of the boot record.
constexpr const char* fatTypeLabel(FatType type) { return type == FatType::Fat12 ? "FAT12   " : "FAT16   "; }

}  // namespace fat
