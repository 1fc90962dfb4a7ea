// zq71 player LAB export-volume: the FAT volume as FAT tools read it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "labtools/volume_export.h"
#include "sim/nand.h"
#include "tools/zq71/commands.h"

namespace zq71 {

// Returns 0 on success and reports every failure by throwing Failure, never by exit status.
// wholeDisk picks whether the image starts at the master boot record or at the partition boot
// record, as the summary line states.
int cmdExportVolume(const std::string& lab, const std::string& out, bool wholeDisk, const Common& c) {
    // The flash is read as it lies in the lab: no machine, no driver.
    const fs::path root = labPath(lab);
    const fs::path flash = root / "player" / "flash.nand";
    if (!fs::is_directory(root)) throw Failure("lab '" + lab + "' not found");
    // The image must not land on the lab's own player files.
    std::error_code ec;
    // weakly_canonical resolves the path even when the image file does not exist yet, so a
    // relative or dotted spelling of the player folder is still recognised; if resolution fails,
    // ec is set and the guard below is skipped.
    const fs::path outDir = fs::weakly_canonical(fs::path(out), ec).parent_path();
    // The exists test comes first so that equivalent is only asked about a player folder that is
    // there.
    if (!ec && fs::exists(root / "player") && fs::equivalent(outDir, root / "player", ec))
        throw Failure("'" + out + "' is inside the lab's player folder; write the image elsewhere");
    std::string error;
    auto nand = sim::Nand::load(flash.string(), &error);
    if (!nand) throw Failure(error);
    labtools::ExportReport report;
    // ChipPages is built on the loaded chip by reference, so nand must outlive the export call.
    labtools::ChipPages pages(*nand);
    if (!labtools::exportVolume(pages, out, {.wholeDisk = wholeDisk}, &report, &error)) throw Failure(error);
    if (c.json) {
        nlohmann::json j = {{"image", out},
                            {"first_sector", report.firstSector},
                            {"sectors", report.sectorCount},
                            {"partition_start", report.partitionStart},
                            {"partition_sectors", report.partitionSectors},
                            {"unmapped_sectors", report.unmappedSectors},
                            {"corrected_pages", report.correctedPages.size()}};
        printJson(j);
        return 0;
    }
    std::printf("wrote %s: %llu sectors from logical sector %llu (%s)\n", out.c_str(),
                static_cast<unsigned long long>(report.sectorCount),
                static_cast<unsigned long long>(report.firstSector),
                wholeDisk ? "master boot record first" : "partition boot record first");
    // Text output names each page whose single-bit error was corrected during the read; the JSON
    // form carries only their count.
    for (const auto& p : report.correctedPages)
        std::printf("corrected a single-bit error in block %u, page %u\n", p.block, p.page);
    return 0;
}

}  // namespace zq71
