#include "fatlayout/card.h"

#include <algorithm>
#include <optional>

#include "fatlayout/boot_sector.h"
#include "protocol/bytes.h"

namespace fat {

namespace {

constexpr std::uint32_t kMaxSectorsPerFat = 0xFFFF;  // a 16-bit field of the boot record

// The formula's FAT size: one entry per cluster-sized piece of the partition,
// rounded up to whole sectors.
std::uint32_t formulaSectorsPerFat(FatType type, std::uint32_t total) {
    const std::uint64_t entries = (std::uint64_t(total) + kCardSectorsPerCluster - 1) / kCardSectorsPerCluster;
    const std::uint64_t bytes = type == FatType::Fat12 ? (entries * 3 + 1) / 2 : entries * 2;
    return std::uint32_t((bytes + kSectorBytes - 1) / kSectorBytes);
}

// Starting from the formula's FAT size, the smallest FAT of `type` that covers every
// cluster. Each sector more takes two sectors from the data area and gives hundreds of
// entries, so this ends within a sector or two; nullopt when the cluster count does
// not belong to `type` (growing the FAT would not bring it back for FAT16 and would
// waste the card for FAT12).
std::optional<std::uint32_t> coveringSectorsPerFat(FatType type, std::uint32_t total) {
    for (std::uint32_t spf = formulaSectorsPerFat(type, total); spf <= kMaxSectorsPerFat; ++spf) {
        const std::uint32_t clusters = dataClusters(total, spf, kCardSectorsPerCluster);
        if (!clustersMatchType(type, clusters)) return std::nullopt;
        if (fatEntryCapacity(type, spf) >= std::uint64_t(clusters) + kReservedFatEntries) return spf;
    }
    return std::nullopt;
}

CardLayout makeLayout(FatType type, std::uint32_t total, std::uint32_t spf) {
    return CardLayout{true, type == FatType::Fat16, total, spf, dataClusters(total, spf, kCardSectorsPerCluster)};
}

void buildCardMbr(const CardLayout& layout, std::span<std::uint8_t> out) {
    out[mbr::kBootIndicator] = kActivePartition;
    out[mbr::kPartitionType] = layout.fat16 ? kPartitionFat16 : kPartitionFat12;
    le::put32(out, mbr::kRelativeStart, kCardPartitionStart);
    le::put32(out, mbr::kSectorCount, layout.total);
    writeBootSignature(out);
}

void buildCardBootRecord(const CardLayout& layout, std::span<std::uint8_t> out) {
    // A short jump and a NOP, as most readers expect to find.
    out[bpb::kJump] = 0xEB;
    out[bpb::kJump + 1] = 0x00;
    out[bpb::kJump + 2] = 0x90;
    writeCommonBootFields({layout.fatType(), std::uint8_t(kCardSectorsPerCluster), std::uint16_t(layout.sectorsPerFat)},
                          out);
    if (layout.total <= 0xFFFF)
        le::put16(out, bpb::kTotal16, std::uint16_t(layout.total));
    else
        le::put32(out, bpb::kTotal32, layout.total);
    le::put16(out, bpb::kSectorsPerTrack, 1);
    le::put16(out, bpb::kHeads, 1);
    le::put32(out, bpb::kHiddenSectors, kCardPartitionStart);
    // Extended boot signature with serial number 0 and a blank label.
    out[bpb::kExtendedSignature] = 0x29;
    std::fill_n(out.begin() + bpb::kVolumeLabel, 11, std::uint8_t(' '));
}

}  // namespace

CardLayout cardLayout(std::uint32_t sectors) {
    CardLayout unusable{false, false, 0, 0, 0};
    if (sectors <= kCardPartitionStart) return unusable;
    const std::uint32_t total = sectors - kCardPartitionStart;
    const FatType formulaType = total <= kCardFat12MaxTotal ? FatType::Fat12 : FatType::Fat16;
    const FatType otherType = formulaType == FatType::Fat12 ? FatType::Fat16 : FatType::Fat12;
    unusable.total = total;
    for (FatType type : {formulaType, otherType})
        if (auto spf = coveringSectorsPerFat(type, total)) return makeLayout(type, total, *spf);
    return unusable;
}

bool buildCardSector(const CardLayout& layout, std::uint32_t sector, std::span<std::uint8_t> out) {
    if (out.size() != kSectorBytes || !layout.usable || sector > layout.lastSector()) return false;
    std::fill(out.begin(), out.end(), 0);
    if (sector == 0)
        buildCardMbr(layout, out);
    else if (sector == kCardPartitionStart)
        buildCardBootRecord(layout, out);
    else if (sector == layout.fat1() || sector == layout.fat2())
        writeFatFirstSector(layout.fatType(), out);
    return true;
}

std::uint32_t cardAreaSectors(std::uint32_t sectors) {
    // 64-bit so that cards of 8 GB and more do not wrap to a small size.
    const std::uint64_t megabytes = std::uint64_t(sectors) * kSectorBytes >> 20;
    std::uint32_t area = 128;
    if (megabytes == 1)
        area = 32;
    else if (megabytes <= 4)
        area = 48;
    else if (megabytes <= 32)
        area = 64;
    else if (megabytes <= 64)
        area = 96;
    return std::min(area, sectors);
}

}  // namespace fat
