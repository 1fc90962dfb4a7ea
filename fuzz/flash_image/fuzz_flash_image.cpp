// libFuzzer target: a flash image as a player may hold it after cuts, faults or
// anything else, read by the two readers of a whole flash: the lab's volume export
// (the logical map, then every sector of the volume) and the player's own
// translation layer (its mount, then reads and a write of the first sectors).
// The input is a list of pages written over an erased flash of 1024 blocks of 16
// pages: per page, 2 bytes of block, 1 of page, then up to 528 bytes of contents
// (the rest stays erased). Both readers must end with a result or an error, never
// crash, and the export must never leave a partial image behind.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "labtools/volume_export.h"
#include "sim/msc_ftl.h"
#include "sim/nand.h"

namespace {

constexpr unsigned kSizeIndex = 3;  // 1024 blocks of 16 pages
constexpr std::size_t kRecordHeader = 3;
constexpr std::size_t kPageBytes = 528;

const std::string& imagePath() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("flash-image-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return (dir / "volume.img").string();
    }();
    return path;
}

void writePages(sim::Nand& nand, const std::uint8_t* data, std::size_t size) {
    const auto& g = nand.geometry();
    std::size_t at = 0;
    while (size - at >= kRecordHeader) {
        const std::uint32_t block = (std::uint32_t(data[at]) << 8 | data[at + 1]) % g.blocks;
        const std::uint32_t page = data[at + 2] % g.pagesPerBlock;
        at += kRecordHeader;
        std::array<std::uint8_t, kPageBytes> contents;
        contents.fill(0xFF);
        const std::size_t n = std::min(kPageBytes, size - at);
        std::copy(data + at, data + at + n, contents.begin());
        at += n;
        nand.programPage(block, page, contents);  // a page programmed twice keeps the AND of both
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sim::NandId id = *sim::Nand::idForSizeIndex(kSizeIndex);
    {
        sim::Nand nand(id);
        writePages(nand, data, size);
        labtools::ChipPages pages(nand);
        const std::string& image = imagePath();
        std::filesystem::remove(image);
        std::string error;
        labtools::ExportReport report;
        const bool exported = labtools::exportVolume(pages, image, {}, &report, &error);
        if (!exported && error.empty()) std::abort();  // a failure says why
        if (!exported && std::filesystem::exists(image)) std::abort();
    }
    {
        sim::Nand nand(id);
        writePages(nand, data, size);
        sim::MscFtl ftl(nand);
        if (ftl.mount() != sim::FtlStatus::Ok) return 0;
        std::array<std::uint8_t, 512 * 4> sectors{};
        const std::uint64_t total = ftl.logicalSectors();
        for (std::uint64_t s = 0; s + 4 <= total && s < 64; s += 4) ftl.read(s, 4, sectors);
        if (total >= 4) ftl.write(0, 4, sectors);
    }
    return 0;
}
