// Export of the FAT volume a flash image holds: the logical sectors, read through
// the flash's logical format (see logical_map.h), written to a flat image file that
// FAT tools can check (fsck.fat, mtools).
//
// The image holds the partition by default: its first byte is the partition boot
// record, found at the relative start the master boot record names (offset 454 of
// logical sector 0), and it is as long as the partition's sector count (offset 458).
// With `wholeDisk` it starts at the master boot record (logical sector 0) and ends
// with the partition. Logical blocks no physical block holds read as zeros and are
// left as holes of the sparse image file. The file is written to a temporary name
// next to `outPath` and renamed over it when complete, so a failed export leaves any
// earlier file untouched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "labtools/logical_map.h"

namespace labtools {

struct ExportOptions {
    bool wholeDisk = false;
};

struct ExportReport {
    LogicalMap map;
    std::uint32_t partitionStart = 0;     // "Hidden": the MBR's relative start of the partition
    std::uint32_t partitionSectors = 0;   // the MBR's sector count of the partition
    std::uint64_t firstSector = 0;        // logical sector at the image's byte 0
    std::uint64_t sectorCount = 0;        // sectors in the image
    std::uint64_t unmappedSectors = 0;    // sectors of the image no physical block holds
    std::vector<PageRef> correctedPages;  // pages of the image whose single-bit error was repaired
};

// False with `error` naming what failed and where: a page that cannot be read or is
// uncorrectable (with its physical block and page), a missing or implausible master
// boot record, or a file that cannot be written.
bool exportVolume(PageReader& flash, const std::string& outPath, const ExportOptions& options, ExportReport* report,
                  std::string* error);

}  // namespace labtools
