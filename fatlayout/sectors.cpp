// The sectors of the flash volume as the quick format writes them.
#include <algorithm>

#include "fatlayout/boot_sector.h"
#include "fatlayout/layout.h"
#include "protocol/bytes.h"

namespace fat {

namespace {

// Copies the three bytes unchanged in head, sector, cylinder order; no packing is done here, so
// the row's sector byte must already hold the cylinder's high bits.
void putChs(std::span<std::uint8_t> out, std::size_t at, const Chs& chs) {
    out[at] = chs.head;
    out[at + 1] = chs.sector;
    out[at + 2] = chs.cylinder;
}

}  // namespace

bool buildMbr(const Row& row, std::uint32_t total, std::span<std::uint8_t> out) {
    if (out.size() != kSectorBytes) return false;
    // Zeroing first leaves every byte not set below at 0.
    std::fill(out.begin(), out.end(), 0);
    out[mbr::kBootIndicator] = kActivePartition;
    putChs(out, mbr::kStartChs, row.start);
    out[mbr::kPartitionType] = row.partitionType;
    putChs(out, mbr::kEndChs, row.end);
    le::put32(out, mbr::kRelativeStart, row.hidden);
    // The count is the total passed in, not the row's base total, so a quick or counted total
    // reaches the MBR as it is.
    le::put32(out, mbr::kSectorCount, total);
    writeBootSignature(out);
    return true;
}

bool buildPbr(unsigned sizeIndex, const Row& row, std::uint32_t total, std::span<std::uint8_t> out) {
    if (out.size() != kSectorBytes || sizeIndex >= kSizeIndexCount) return false;
    // Refusing a total too large for the 16-bit field before the fill is what leaves `out`
    // untouched on failure.
    const bool shortTotal = sizeIndex < kFirstSizeWithLongTotal;
    if (shortTotal && total > 0xFFFF) return false;
    std::fill(out.begin(), out.end(), 0);
    // A near jump with a zero displacement; the volume carries no boot code.
    out[bpb::kJump] = 0xE9;
    writeCommonBootFields({row.fatType, row.sectorsPerCluster, row.sectorsPerFat}, out);
    le::put16(out, bpb::kSectorsPerTrack, row.sectorsPerTrack);
    le::put16(out, bpb::kHeads, row.heads);
    le::put32(out, bpb::kHiddenSectors, row.hidden);
    if (shortTotal)
        le::put16(out, bpb::kTotal16, std::uint16_t(total));
    else
        le::put32(out, bpb::kTotal32, total);
    // No drive number, extended boot signature, serial number or label: bytes 36..53
    // stay 0.
    return true;
}

bool buildFatFirstSector(const Row& row, std::span<std::uint8_t> out) {
    if (out.size() != kSectorBytes) return false;
    writeFatFirstSector(row.fatType, out);
    return true;
}

bool buildSector(unsigned sizeIndex, const Row& row, std::uint32_t total, std::uint32_t sectorNumber,
                 std::span<std::uint8_t> out) {
    if (out.size() != kSectorBytes || sizeIndex >= kSizeIndexCount || sectorNumber > row.lastSector) return false;
    // Hidden is never 0 in the table, so the MBR and PBR cannot collide; every sector other than
    // 0, Hidden, Fat1 and Fat2 comes back zeroed, including the rest of both FATs and the root
    // directory.
    if (sectorNumber == 0) return buildMbr(row, total, out);
    if (sectorNumber == row.hidden) return buildPbr(sizeIndex, row, total, out);
    if (sectorNumber == row.fat1 || sectorNumber == row.fat2) return buildFatFirstSector(row, out);
    std::fill(out.begin(), out.end(), 0);
    return true;
}

}  // namespace fat
