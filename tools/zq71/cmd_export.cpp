// zq71 player LAB export-volume: the FAT volume as FAT tools read it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "labtools/volume_export.h"
#include "sim/nand.h"
#include "tools/zq71/commands.h"

namespace zq71 {

int cmdExportVolume(const std::string& lab, const std::string& out, bool wholeDisk, const Common& c) {
    // The flash is read as it lies in the lab: no machine, no driver.
    const fs::path flash = fs::path(lab) / "player" / "flash.nand";
    if (!fs::is_directory(lab)) throw Failure("lab '" + lab + "' not found");
    std::string error;
    auto nand = sim::Nand::load(flash.string(), &error);
    if (!nand) throw Failure(error);
    labtools::ExportReport report;
    if (!labtools::exportVolume(*nand, out, {.wholeDisk = wholeDisk}, &report, &error)) throw Failure(error);
    if (c.json) {
        nlohmann::json j = {{"image", out},
                            {"first_sector", report.firstSector},
                            {"sectors", report.sectorCount},
                            {"partition_start", report.partitionStart},
                            {"partition_sectors", report.partitionSectors},
                            {"unmapped_sectors", report.unmappedSectors},
                            {"corrected_pages", report.correctedPages.size()}};
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
    std::printf("wrote %s: %llu sectors from logical sector %llu (%s)\n", out.c_str(),
                static_cast<unsigned long long>(report.sectorCount), static_cast<unsigned long long>(report.firstSector),
                wholeDisk ? "master boot record first" : "partition boot record first");
    for (const auto& p : report.correctedPages)
        std::printf("corrected a single-bit error in block %u, page %u\n", p.block, p.page);
    return 0;
}

}  // namespace zq71
