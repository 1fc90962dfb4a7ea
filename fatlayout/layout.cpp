/*
 * Derives the quick-format volume's sector count from a size index and the flash's block figures,
 * and checks a total against a row through the shared geometry arithmetic. Both total forms return
 * 0 rather than a total that would have wrapped or gone negative, so a 0 means there is no volume.
 */
#include "fatlayout/layout.h"

#include <limits>

namespace fat {

std::uint32_t quickTotal(unsigned sizeIndex, std::uint32_t pagesPerBlock, std::uint32_t reservedBlocks) {
    const Row* row = layoutRow(sizeIndex);
    if (row == nullptr) return 0;
    if (sizeIndex < kFirstSizeWithReservedArea) return row->baseTotal;
    // 64-bit so that a large reserved area cannot wrap around into a plausible total.
    const std::uint64_t reservedSectors = std::uint64_t(pagesPerBlock) * reservedBlocks;
    if (reservedSectors >= row->baseTotal) return 0;
    return std::uint32_t(row->baseTotal - reservedSectors);
}

std::uint32_t countedTotal(unsigned sizeIndex, std::uint32_t logicalBlocks, std::uint32_t systemBlockCount,
                           std::uint32_t pagesPerBlock) {
    const Row* row = layoutRow(sizeIndex);
    if (row == nullptr) return 0;
    if (sizeIndex < kFirstSizeWithReservedArea) return row->baseTotal;
    if (systemBlockCount >= logicalBlocks) return 0;
    // The difference cannot wrap after the check above, and widening before the multiply keeps a
    // large page count from overflowing ahead of the 32-bit test.
    const std::uint64_t sectors = std::uint64_t(logicalBlocks - systemBlockCount) * pagesPerBlock;
    if (sectors <= row->hidden) return 0;
    const std::uint64_t total = sectors - row->hidden;
    if (total > std::numeric_limits<std::uint32_t>::max()) return 0;
    return std::uint32_t(total);
}

std::uint32_t clusterCount(const Row& row, std::uint32_t total) {
    return dataClusters(total, row.sectorsPerFat, row.sectorsPerCluster);
}

bool clustersFitType(const Row& row, std::uint32_t total) {
    return volumeSound(row.fatType, total, row.sectorsPerFat, row.sectorsPerCluster);
}

}  // namespace fat
