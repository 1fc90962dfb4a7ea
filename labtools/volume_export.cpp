/*
 * Writes the FAT volume of a flash image to a sparse file. It maps the logical blocks, reads the
 * partition bounds from the master boot record, and then copies sector by sector through
 * readLogicalSector. Writes go to a fileio::AtomicFile that is committed only after every sector
 * has been read, so any failure leaves the report unset.
 */
#include "labtools/volume_export.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "fileio/atomic_file.h"

namespace labtools {

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kRelativeStartAt = 454;  // first partition entry: relative start
constexpr std::size_t kSectorCountAt = 458;    // first partition entry: sector count
constexpr std::array<std::uint8_t, kSector> kZeroSector{};

// Little-endian: bytes 0x00 0x10 0x00 0x00 at `at` give 4096.
std::uint32_t le32(const std::array<std::uint8_t, kSector>& s, std::size_t at) {
    return std::uint32_t(s[at]) | std::uint32_t(s[at + 1]) << 8 | std::uint32_t(s[at + 2]) << 16 |
           std::uint32_t(s[at + 3]) << 24;
}

bool fail(std::string* error, std::string what) {
    if (error) *error = std::move(what);
    return false;
}

// The partition the master boot record in logical sector 0 describes.
bool readPartition(PageReader& flash, const LogicalMap& map, ExportReport& report, std::string* error) {
    std::array<std::uint8_t, kSector> mbr{};
    SectorRead read;
    if (!readLogicalSector(flash, map, 0, mbr, &read, error)) return false;
    if (!read.mapped)
        return fail(error, "no physical block holds logical block 0: the flash carries no master boot record");
    const std::string place = "master boot record (logical sector 0, physical block " + std::to_string(read.at.block) +
                              " page " + std::to_string(read.at.page) + ")";
    // Only the mapped sector 0 gets this far; its last two bytes must hold the signature.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return fail(error, place + ": no 0x55 0xAA signature at offset 510");
    report.partitionStart = le32(mbr, kRelativeStartAt);
    report.partitionSectors = le32(mbr, kSectorCountAt);
    if (report.partitionStart == 0) return fail(error, place + ": the partition's relative start (offset 454) is 0");
    if (report.partitionSectors == 0) return fail(error, place + ": the partition's sector count (offset 458) is 0");
    const std::uint64_t end = std::uint64_t(report.partitionStart) + report.partitionSectors;
    // The sum is taken in 64 bits, so a large start plus count cannot wrap past the bounds check.
    if (end > map.logicalSectors())
        return fail(error, place + ": the partition (sectors " + std::to_string(report.partitionStart) + " to " +
                               std::to_string(end - 1) + ") runs past the flash's " +
                               std::to_string(map.logicalSectors()) + " logical sectors");
    return true;
}

}  // namespace

bool exportVolume(PageReader& flash, const std::string& outPath, const ExportOptions& options, ExportReport* report,
                  std::string* error) {
    ExportReport r;
    if (!mapLogicalBlocks(flash, &r.map, error)) return false;
    if (!readPartition(flash, r.map, r, error)) return false;
    // With a start of 32 and 1000 sectors, wholeDisk gives first 0 and count 1032; otherwise first
    // 32 and count 1000.
    r.firstSector = options.wholeDisk ? 0 : r.partitionStart;
    r.sectorCount = std::uint64_t(r.partitionStart) + r.partitionSectors - r.firstSector;

    fileio::AtomicFile file(outPath);
    if (!file.ok()) return fail(error, file.error());
    // The file is sized up front, so skipped sectors and blocks read back as zeros without being
    // written.
    if (!file.setLength(r.sectorCount * kSector)) return fail(error, file.error());

    const std::uint64_t end = r.firstSector + r.sectorCount;
    const std::uint32_t perBlock = r.map.pagesPerBlock;
    std::array<std::uint8_t, kSector> sector{};
    for (std::uint64_t s = r.firstSector; s < end;) {
        // This ends at the current logical block's last sector or at the export end, whichever
        // comes first. E.g. with 32 pages per block, s=40 gives 64.
        const std::uint64_t blockEnd = std::min<std::uint64_t>(end, (s / perBlock + 1) * perBlock);
        // A whole unmapped block is skipped at once and counted, with no page reads.
        if (!r.map.physical[std::size_t(s / perBlock)]) {
            r.unmappedSectors += blockEnd - s;
            s = blockEnd;
            continue;
        }
        for (; s < blockEnd; ++s) {
            SectorRead read;
            if (!readLogicalSector(flash, r.map, s, sector, &read, error)) return false;
            if (read.corrected) r.correctedPages.push_back(read.at);
            // Zero sectors stay holes of the sparse file.
            if (std::memcmp(sector.data(), kZeroSector.data(), kSector) == 0) continue;
            if (!file.writeAt((s - r.firstSector) * kSector, sector)) return fail(error, file.error());
        }
    }
    // Until commit, the destination path is not replaced by the partial file.
    if (!file.commit()) return fail(error, file.error());
    // The report is set only after a successful commit.
    if (report) *report = std::move(r);
    return true;
}

}  // namespace labtools
