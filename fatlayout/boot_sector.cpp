/*
 * Fills in the boot-record fields and FAT start shared by the flash and card volumes; callers zero
 * a 512-byte sector, add their own jump, geometry and total, then call these.
 */
#include "fatlayout/boot_sector.h"

#include <algorithm>
#include <cstring>

#include "protocol/bytes.h"

namespace fat {

// Also writes the 55 AA signature, so callers need not.
void writeCommonBootFields(const CommonBootFields& fields, std::span<std::uint8_t> out) {
    std::fill_n(out.begin() + bpb::kOemName, 8, std::uint8_t(' '));
    le::put16(out, bpb::kBytesPerSector, kSectorBytes);
    out[bpb::kSectorsPerCluster] = fields.sectorsPerCluster;
    le::put16(out, bpb::kReservedSectors, kReservedSectors);
    out[bpb::kFatCount] = kFatCount;
    le::put16(out, bpb::kRootEntries, kRootEntries);
    out[bpb::kMedia] = kMediaFixedDisk;
    le::put16(out, bpb::kSectorsPerFat, fields.sectorsPerFat);
    std::memcpy(out.data() + bpb::kFileSystemType, fatTypeLabel(fields.fatType), 8);
    writeBootSignature(out);
}

void writeBootSignature(std::span<std::uint8_t> out) {
    out[bpb::kSignature] = 0x55;
    out[bpb::kSignature + 1] = 0xAA;
}

void writeFatFirstSector(FatType type, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    out[0] = kMediaFixedDisk;
    out[1] = 0xFF;
    out[2] = 0xFF;
    // FAT12 packs entries 0 and 1 into three bytes; FAT16's two-byte entries need a fourth FF.
    if (type == FatType::Fat16) out[3] = 0xFF;
}

}  // namespace fat
