// Zones: how the flash's logical format numbers logical blocks.
//
// Physical blocks are grouped in zones of 1024: physical block b lies in zone
// b / 1024. Each zone holds up to 1000 logical blocks, and the block address field
// of a data page names a logical block within its zone (0-999), never across zones:
//
//   logical block n   lies in zone n / 1000, at address n % 1000 of that zone
//   physical block b  carrying address a holds logical block (b / 1024) x 1000 + a
//
// A flash whose block count is not a multiple of 1024 ends with a partial zone; the
// logical numbering still reserves all 1000 numbers of that zone (fewer physical
// blocks may hold them). Addresses of 1000 and above (the field has 10 bits) name no
// block: entering one would reach into the next zone's logical blocks, so
// logicalBlockOf refuses it.
//
// This is arithmetic only: which block of a zone holds which logical block, and
// which blocks are bad, free or part of the firmware area, is for the reader of the
// spare areas to decide.
#pragma once
#include <cstdint>
#include <optional>

namespace sm {

inline constexpr std::uint32_t kZoneBlocks = 1024;            // physical blocks per zone
inline constexpr std::uint32_t kLogicalBlocksPerZone = 1000;  // logical blocks per zone

constexpr std::uint32_t zoneOfPhysical(std::uint32_t physicalBlock) { return physicalBlock / kZoneBlocks; }
constexpr std::uint32_t zoneOfLogical(std::uint32_t logicalBlock) { return logicalBlock / kLogicalBlocksPerZone; }

// The zone-relative address a block holding logical block n carries in its block
// address field.
constexpr std::uint16_t addressInZone(std::uint32_t logicalBlock) {
    return std::uint16_t(logicalBlock % kLogicalBlocksPerZone);
}

// First physical block of a zone; the zone runs to the next zone's first block or
// the end of the flash, whichever comes first.
constexpr std::uint32_t firstBlockOfZone(std::uint32_t zone) { return zone * kZoneBlocks; }

// Zones of a flash with this many physical blocks, a partial last zone included.
constexpr std::uint32_t zoneCount(std::uint32_t physicalBlocks) {
    return physicalBlocks / kZoneBlocks + (physicalBlocks % kZoneBlocks != 0);
}

// Logical block numbers of a flash with this many physical blocks: 1000 for every
// zone, a partial last zone included.
constexpr std::uint32_t logicalBlockCount(std::uint32_t physicalBlocks) {
    return zoneCount(physicalBlocks) * kLogicalBlocksPerZone;
}

// The logical block at zone-relative address a of zone z.
constexpr std::uint32_t logicalBlock(std::uint32_t zone, std::uint32_t address) {
    return zone * kLogicalBlocksPerZone + address;
}

// The logical block that physical block b holds when it carries zone-relative
// address a; nullopt when a is 1000 or more.
constexpr std::optional<std::uint32_t> logicalBlockOf(std::uint32_t physicalBlock, std::uint16_t address) {
    if (address >= kLogicalBlocksPerZone) return std::nullopt;
    return zoneOfPhysical(physicalBlock) * kLogicalBlocksPerZone + address;
}

}  // namespace sm
