/*
 * Reads the BIOS parameter block of sector 0, rejects any value that would put the FATs, root
 * folder or data area outside the volume or the device, and derives the layout the rest of the
 * file system uses. Each check runs in dependency order: a derived position is computed only after
 * the fields it uses are known to be non-zero, and each failure returns a Corrupt status naming
 * the offending field. Only FAT12 and FAT16 are accepted.
 */
#include "platform/storage/fat/geometry.h"

#include <string>

namespace storage::fatfs {

namespace {

// Little-endian reads: bytes 0x00 0x02 at offset 11 give 512.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return get16(b, at) | std::uint32_t(get16(b, at + 2)) << 16;
}

// Cluster counts that decide the FAT type: fewer than 4085 clusters is FAT12,
// fewer than 65525 FAT16, more is FAT32, which this file system does not handle.
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;

// Every parse failure is Corrupt and carries the "boot sector: " prefix.
FsStatus bad(const std::string& what) { return FsStatus::fail(FsError::Corrupt, "boot sector: " + what); }

}  // namespace

Result<Geometry> Geometry::parse(std::span<const std::uint8_t> b, std::uint64_t deviceSectors) {
    if (b.size() < kSectorBytes) return bad("short read");
    Geometry g;
    std::uint32_t bytesPerSector = get16(b, 11);
    if (bytesPerSector != kSectorBytes)
        return bad("bytes per sector " + std::to_string(bytesPerSector) + " (offset 11), only 512 is handled");
    g.sectorsPerCluster = b[13];
    // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0 and
    // passes, 6 & 5 is 4 and fails.
    if (g.sectorsPerCluster == 0 || (g.sectorsPerCluster & (g.sectorsPerCluster - 1)) != 0)
        return bad("sectors per cluster " + std::to_string(g.sectorsPerCluster) + " (offset 13) is not a power of two");
    g.reservedSectors = get16(b, 14);
    if (g.reservedSectors == 0) return bad("no reserved sector (offset 14)");
    g.fatCount = b[16];
    if (g.fatCount == 0) return bad("no FAT (offset 16)");
    g.rootEntries = get16(b, 17);
    if (g.rootEntries == 0) return bad("no root folder entries (offset 17): FAT32 is not handled");
    std::uint32_t total16 = get16(b, 19), total32 = get32(b, 32);
    // The 16-bit count wins when non-zero; the 32-bit one is read only when it is 0.
    g.totalSectors = total16 != 0 ? total16 : total32;
    if (g.totalSectors == 0) return bad("total sectors 0 (offsets 19 and 32)");
    if (g.totalSectors > deviceSectors)
        return bad("total sectors " + std::to_string(g.totalSectors) + " exceed the device's " +
                   std::to_string(deviceSectors));
    g.fatSectors = get16(b, 22);
    if (g.fatSectors == 0) return bad("sectors per FAT 0 (offset 22): FAT32 is not handled");

    // Rounds up to whole sectors: 224 entries of 32 bytes are 7168 bytes, 14 sectors.
    g.rootSectors = (g.rootEntries * 32 + kSectorBytes - 1) / kSectorBytes;
    g.rootStart = g.reservedSectors + g.fatCount * g.fatSectors;
    g.dataStart = g.rootStart + g.rootSectors;
    // Also keeps the subtraction below from wrapping. For a 1.44 MB floppy (1 reserved, 2 FATs of
    // 9, 224 root entries) the data start is 1 + 18 + 14 = 33 of 2880 sectors.
    if (g.dataStart >= g.totalSectors)
        return bad("FATs and root folder (" + std::to_string(g.dataStart) + " sectors) fill the whole volume");
    // A partial cluster at the end is dropped; the floppy above gives 2847 clusters, so FAT12.
    g.clusterCount = (g.totalSectors - g.dataStart) / g.sectorsPerCluster;
    if (g.clusterCount == 0) return bad("no data cluster");
    if (g.clusterCount > kMaxFat16Clusters)
        return bad(std::to_string(g.clusterCount) + " clusters make a FAT32 volume, which is not handled");
    g.fatBits = g.clusterCount <= kMaxFat12Clusters ? 12 : 16;
    // Entries 0 and 1 are reserved, hence the + 2. FAT12 packs 1.5 bytes per entry, rounded up:
    // (2849 * 3 + 1) / 2 = 4274 bytes, 9 sectors, which fits the floppy's 9.
    std::uint64_t fatBytes =
        g.fatBits == 12 ? ((std::uint64_t(g.clusterCount) + 2) * 3 + 1) / 2 : (std::uint64_t(g.clusterCount) + 2) * 2;
    g.fatSectorsUsed = std::uint32_t((fatBytes + kSectorBytes - 1) / kSectorBytes);
    if (g.fatSectorsUsed > g.fatSectors)
        return bad("FAT of " + std::to_string(g.fatSectors) + " sectors (offset 22) is too small for " +
                   std::to_string(g.clusterCount) + " clusters of FAT" + std::to_string(g.fatBits) + " (" +
                   std::to_string(g.fatSectorsUsed) + " needed)");
    // Without the signature, serial stays 0 and the label stays all zero bytes.
    g.extendedFields = b[kBootSignatureOffset] == 0x29;
    if (g.extendedFields) {
        g.serial = get32(b, 39);
        for (std::size_t i = 0; i < g.label.size(); ++i) g.label[i] = b[kBootLabelOffset + i];
    }
    return g;
}

}  // namespace storage::fatfs
