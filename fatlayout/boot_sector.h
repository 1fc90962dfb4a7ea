// Pieces common to the boot records and FATs of the flash volume and the card volume.
#pragma once
#include <cstdint>
#include <span>

#include "fatlayout/geometry.h"

namespace fat {

// Offsets of the boot record fields this system writes.
namespace bpb {
inline constexpr std::size_t kJump = 0;
inline constexpr std::size_t kOemName = 3;
inline constexpr std::size_t kBytesPerSector = 11;
inline constexpr std::size_t kSectorsPerCluster = 13;
inline constexpr std::size_t kReservedSectors = 14;
inline constexpr std::size_t kFatCount = 16;
inline constexpr std::size_t kRootEntries = 17;
inline constexpr std::size_t kTotal16 = 19;
inline constexpr std::size_t kMedia = 21;
inline constexpr std::size_t kSectorsPerFat = 22;
inline constexpr std::size_t kSectorsPerTrack = 24;
inline constexpr std::size_t kHeads = 26;
inline constexpr std::size_t kHiddenSectors = 28;
inline constexpr std::size_t kTotal32 = 32;
inline constexpr std::size_t kExtendedSignature = 38;
inline constexpr std::size_t kVolumeLabel = 43;
inline constexpr std::size_t kFileSystemType = 54;
inline constexpr std::size_t kSignature = 510;
}  // namespace bpb

// Offsets in the master boot record's first partition entry.
namespace mbr {
inline constexpr std::size_t kEntry = 446;
inline constexpr std::size_t kBootIndicator = 446;
inline constexpr std::size_t kStartChs = 447;
inline constexpr std::size_t kPartitionType = 450;
inline constexpr std::size_t kEndChs = 451;
inline constexpr std::size_t kRelativeStart = 454;
inline constexpr std::size_t kSectorCount = 458;
}  // namespace mbr

inline constexpr std::uint8_t kMediaFixedDisk = 0xF8;
inline constexpr std::uint8_t kActivePartition = 0x80;
inline constexpr std::uint8_t kPartitionFat12 = 0x01;
inline constexpr std::uint8_t kPartitionFat16 = 0x06;

// The fields both boot records share; the caller adds the jump, geometry, the total
// and anything particular to it. `out` is 512 bytes and has been zeroed.
struct CommonBootFields {
    FatType fatType;
    std::uint8_t sectorsPerCluster;
    std::uint16_t sectorsPerFat;
};
void writeCommonBootFields(const CommonBootFields& fields, std::span<std::uint8_t> out);

// 0x55 0xAA at 510.
void writeBootSignature(std::span<std::uint8_t> out);

// First sector of a FAT: the media byte in entry 0 and end-of-chain in entry 1,
// F8 FF FF for FAT12 and F8 FF FF FF for FAT16; the rest 0.
void writeFatFirstSector(FatType type, std::span<std::uint8_t> out);

}  // namespace fat
