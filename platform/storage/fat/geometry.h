// The boot sector's BIOS parameter block of a FAT12/FAT16 volume, checked against
// the device it sits on. Everything the file system later computes from it (FAT,
// root folder and cluster positions) stays inside the volume once parse() has
// accepted it.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "platform/storage/fat/fs_types.h"

namespace storage::fatfs {

struct Geometry {
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t totalSectors = 0;
    std::uint32_t fatSectors = 0;      // the size of one FAT copy as the boot sector gives it
    std::uint32_t fatSectorsUsed = 0;  // the part of each copy that holds entries
    std::uint32_t rootStart = 0, rootSectors = 0;
    std::uint32_t dataStart = 0;
    std::uint32_t clusterCount = 0;  // data clusters: numbers 2 .. clusterCount + 1
    int fatBits = 0;                 // 12 or 16, from the cluster count alone
    bool extendedFields = false;     // boot signature 0x29: serial and label present
    std::uint32_t serial = 0;
    std::array<std::uint8_t, 11> label{};

    std::uint32_t clusterBytes() const { return sectorsPerCluster * kSectorBytes; }
    std::uint32_t maxCluster() const { return clusterCount + 1; }
    std::uint64_t clusterSector(std::uint32_t cluster) const {
        return dataStart + std::uint64_t(cluster - 2) * sectorsPerCluster;
    }

    // `sector` is sector 0 of the volume; `deviceSectors` the device's size.
    static Result<Geometry> parse(std::span<const std::uint8_t> sector, std::uint64_t deviceSectors);
};

// Offsets of the boot sector fields the file system rewrites.
constexpr std::size_t kExtendedFieldsOffset = 36;  // drive number, reserved, signature, serial, label
constexpr std::size_t kBootSignatureOffset = 38;   // 0x29 when serial and label follow
constexpr std::uint8_t kExtendedBootSignature = 0x29;
constexpr std::size_t kBootLabelOffset = 43;

}  // namespace storage::fatfs
