// Zone arithmetic of the flash's logical format: physical blocks form zones of
// 1024, each zone holds up to 1000 logical blocks, and a block address field
// names a logical block within its zone. So physical block b lies in zone
// b / 1024, and logical block L lives in zone L / 1000 at address L % 1000.
#pragma once
#include <cstdint>

namespace sim::zones {

inline constexpr std::uint32_t kZoneBlocks = 1024;
inline constexpr std::uint32_t kLogicalBlocksPerZone = 1000;

constexpr std::uint32_t zoneOfPhysical(std::uint32_t block) { return block / kZoneBlocks; }
constexpr std::uint32_t zoneOfLogical(std::uint32_t logical) { return logical / kLogicalBlocksPerZone; }
constexpr std::uint16_t addressInZone(std::uint32_t logical) {
    return std::uint16_t(logical % kLogicalBlocksPerZone);
}
constexpr std::uint32_t logicalBlock(std::uint32_t zone, std::uint32_t address) {
    return zone * kLogicalBlocksPerZone + address;
}
// Zones of a flash of `blocks` physical blocks; a partial last zone counts whole.
constexpr std::uint32_t zoneCount(std::uint32_t blocks) { return (blocks + kZoneBlocks - 1) / kZoneBlocks; }
constexpr std::uint32_t logicalBlocks(std::uint32_t blocks) { return zoneCount(blocks) * kLogicalBlocksPerZone; }

}  // namespace sim::zones
