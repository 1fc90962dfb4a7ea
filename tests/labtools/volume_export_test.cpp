// The volume export on flash images written page by page here, without the library:
// the logical map from block address fields (zones included), the ECC on the way
// out, the blocks that hold no logical block, and the failures with their places.
#include "labtools/volume_export.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "fatlayout/layout.h"
#include "sim/nand.h"
#include "smartmedia/smartmedia.h"
#include "tests/support/fattools.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

constexpr unsigned kSize = 5;  // 2048 blocks of 32 pages: two zones
const fat::Row& kRow = fat::kLayout[kSize];
const std::uint32_t kTotal = fat::quickTotal(kSize, 32, 0);

// Where the hand-made volume puts things: blocks 0 and 1 are factory bad, so block 2
// is the CIS block; the logical blocks lie scattered over the first zone, and logical
// block 1005 (address 5 of the second zone) holds a marked sector.
constexpr std::uint32_t kCis = 2;
constexpr std::uint32_t kPlacement[3] = {9, 4, 1000};  // physical block of logical blocks 0, 1, 2
constexpr std::uint32_t kSecondZoneBlock = 1030;
constexpr std::uint64_t kMarkedSector = 1005 * 32;

Sector marked() {
    Sector s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 13 + 1);
    return s;
}

Sector volumeSector(std::uint32_t n) {
    Sector s{};
    EXPECT_TRUE(fat::buildSector(kSize, kRow, kTotal, n, s));
    return s;
}

class HandFormattedFlash {
public:
    HandFormattedFlash() : nand(*sim::Nand::idForSizeIndex(kSize), {0, 1}) {}

    void program(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> data, const sm::Spare& spare) {
        std::array<std::uint8_t, sm::kPage> raw;
        std::copy(data.begin(), data.end(), raw.begin());
        std::copy(spare.begin(), spare.end(), raw.begin() + sm::kData);
        ASSERT_TRUE(nand.programPage(block, page, raw)) << block << "/" << page;
    }
    void programData(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> data,
                     std::optional<std::uint16_t> address) {
        program(block, page, data, sm::dataPageSpare(data, address));
    }
    // Sectors 0..LastSector as the quick format writes them, logical block by logical block.
    void writeVolume() {
        programData(kCis, 0, sm::cisPage(), std::nullopt);
        for (std::uint32_t n = 0; n <= kRow.lastSector; ++n)
            programData(kPlacement[n / 32], n % 32, volumeSector(n), std::uint16_t(n / 32));
        programData(kSecondZoneBlock, 0, marked(), 5);
    }

    sim::Nand nand;
};

Sector imageSector(const std::string& path, std::uint64_t sector) {
    Sector s{};
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(sector * 512));
    in.read(reinterpret_cast<char*>(s.data()), s.size());
    EXPECT_TRUE(in.good()) << path << " sector " << sector;
    return s;
}

std::string describe(const fat::FsckVerdict& v) {
    std::string text;
    for (const std::string& line : v.complaints) text += "  " + line + "\n";
    return text + v.output;
}

class VolumeExport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fat::toolsAvailable()) << "fsck.fat and mdir are needed"; }
    // Exports, expecting success, and has the real tools check the volume.
    labtools::ExportReport exportChecked(sim::Nand& nand, bool wholeDisk = false) {
        labtools::ExportReport report;
        std::string error;
        labtools::ChipPages pages(nand);
        EXPECT_TRUE(labtools::exportVolume(pages, image, {.wholeDisk = wholeDisk}, &report, &error)) << error;
        const std::uint64_t offset = wholeDisk ? std::uint64_t(report.partitionStart) * 512 : 0;
        if (!wholeDisk) {
            const fat::FsckVerdict verdict = fat::checkVolume(image);
            EXPECT_TRUE(verdict.clean) << describe(verdict);
        }
        const fat::ToolResult listing = fat::mdir(image, offset);
        EXPECT_EQ(listing.status, 0) << listing.output;
        EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
        return report;
    }
    std::string exportFailure(sim::Nand& nand, bool wholeDisk = false) {
        std::string error;
        labtools::ChipPages pages(nand);
        EXPECT_FALSE(labtools::exportVolume(pages, image, {.wholeDisk = wholeDisk}, nullptr, &error));
        return error;
    }

    fat::ScopedTempDir dir;
    std::string image = dir.file("volume.img");
};

TEST_F(VolumeExport, PartitionByDefaultWholeDiskOnRequest) {
    HandFormattedFlash flash;
    flash.writeVolume();

    const labtools::ExportReport part = exportChecked(flash.nand);
    EXPECT_EQ(part.partitionStart, kRow.hidden);
    EXPECT_EQ(part.partitionSectors, kTotal);
    EXPECT_EQ(part.firstSector, kRow.hidden);
    EXPECT_EQ(part.sectorCount, kTotal);
    EXPECT_EQ(std::filesystem::file_size(image), std::uint64_t(kTotal) * 512);
    EXPECT_EQ(imageSector(image, 0), volumeSector(kRow.hidden));
    EXPECT_EQ(imageSector(image, kRow.fat2 - kRow.hidden), volumeSector(kRow.fat2));
    // The second zone's address 5 is logical block 1005.
    EXPECT_EQ(imageSector(image, kMarkedSector - kRow.hidden), marked());
    EXPECT_EQ(part.map.cisBlock, kCis);
    EXPECT_EQ(part.map.badBlocks, 2u);
    EXPECT_EQ(part.map.mappedBlocks(), 4u);
    EXPECT_EQ(part.map.physical[1], kPlacement[1]);
    EXPECT_EQ(part.map.physical[1005], kSecondZoneBlock);
    EXPECT_TRUE(part.map.duplicates.empty());
    EXPECT_TRUE(part.correctedPages.empty());
    // Only logical blocks 0-2 (less the MBR's 35 sectors) and 1005 lie on the flash.
    EXPECT_EQ(part.unmappedSectors, kTotal - (3 * 32 - kRow.hidden) - 32);

    const labtools::ExportReport disk = exportChecked(flash.nand, true);
    EXPECT_EQ(disk.firstSector, 0u);
    EXPECT_EQ(disk.sectorCount, kRow.hidden + kTotal);
    EXPECT_EQ(imageSector(image, 0), volumeSector(0));
    EXPECT_EQ(imageSector(image, kRow.hidden), volumeSector(kRow.hidden));
    EXPECT_EQ(imageSector(image, kMarkedSector), marked());
}

TEST_F(VolumeExport, EccRepairsSingleBitsAndRefusesMore) {
    // The PBR (sector 35) is page 3 of logical block 1, which lies in physical block 4.
    const std::uint32_t block = kPlacement[1], page = kRow.hidden % 32;
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> flips;  // byte of the raw page, bit
        bool repaired;
    } cases[] = {
        {"one data bit", {{0, 0}}, true},
        {"one data bit of the upper half", {{300, 6}}, true},
        {"one bit of the stored ECC", {{sm::kData + sm::kEccLowerHalfAt, 4}}, true},
        {"two data bits of one half", {{0, 0}, {17, 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandFormattedFlash flash;
        flash.writeVolume();
        for (auto [byte, bit] : c.flips)
            ASSERT_TRUE(flash.nand.faults().addReadBitFlip({block, page, byte, bit, true}));
        if (c.repaired) {
            const labtools::ExportReport report = exportChecked(flash.nand);
            EXPECT_EQ(imageSector(image, 0), volumeSector(kRow.hidden));
            ASSERT_EQ(report.correctedPages.size(), 1u);
            EXPECT_EQ(report.correctedPages[0], (labtools::PageRef{block, page}));
        } else {
            EXPECT_EQ(exportFailure(flash.nand),
                      "physical block 4 page 3 (logical sector 35): uncorrectable ECC error");
        }
    }
}

TEST_F(VolumeExport, BlocksWithoutALogicalBlockAreLeftOut) {
    HandFormattedFlash flash;
    flash.writeVolume();
    Sector junk;
    junk.fill(0x5A);
    // A block marked bad whose other spare bytes still claim logical block 1.
    sm::Spare badButAddressed = sm::dataPageSpare(junk, 1);
    badButAddressed[sm::kBlockStatusAt] = 0;
    flash.program(10, 0, junk, badButAddressed);
    flash.program(11, 0, junk, sm::systemPageSpare(0, 'P'));
    flash.programData(12, 0, junk, 1010);          // beyond a zone's 1000 logical blocks
    flash.programData(13, 0, junk, std::nullopt);  // written, but without an address
    // A block a cut left half erased: one address field of its remains still reads as
    // logical block 7, which no other block holds; the other field and the ECC do not.
    sm::Spare halfErased = sm::dataPageSpare(Sector{}, 7);
    halfErased[sm::kAddressField2At] |= 0x6C;
    flash.program(14, 0, junk, halfErased);
    // A copy of logical block 8 whose page 0, programmed last, a cut tore: its later
    // pages are whole, but the copy never committed.
    for (std::uint32_t page = 1; page < 4; ++page) flash.programData(15, page, Sector{}, 8);
    sm::Spare torn = sm::dataPageSpare(Sector{}, 8);
    torn[sm::kAddressField1At] |= 0x6C;
    torn[sm::kAddressField2At] |= 0x6C;
    flash.program(15, 0, Sector{}, torn);
    // A committed copy of logical block 9 whose one address field went bad: its
    // later pages confirm the other.
    sm::Spare oneFieldBad = sm::dataPageSpare(Sector{}, 9);
    oneFieldBad[sm::kAddressField2At] |= 0x6C;
    flash.program(16, 0, Sector{}, oneFieldBad);
    flash.programData(16, 1, Sector{}, 9);
    // A later block with logical block 2's address wins, as in the player's driver.
    flash.programData(1020, 0, Sector{}, 2);

    const labtools::ExportReport report = exportChecked(flash.nand);
    EXPECT_EQ(report.map.badBlocks, 3u);
    EXPECT_EQ(report.map.systemBlocks, 1u);
    EXPECT_EQ(report.map.physical[1], kPlacement[1]);
    EXPECT_EQ(report.map.physical[2], 1020u);
    EXPECT_EQ(report.map.duplicates, (std::vector<labtools::DuplicateClaim>{{2, 1020, kPlacement[2]}}));
    EXPECT_FALSE(report.map.physical[7]);
    EXPECT_FALSE(report.map.physical[8]);
    EXPECT_EQ(report.map.physical[9], 16u);
    ASSERT_EQ(report.map.notes.size(), 4u);
    EXPECT_NE(report.map.notes[0].find("physical block 12 carries address 1010"), std::string::npos);
    EXPECT_NE(report.map.notes[1].find("physical block 13 holds data but no readable block address"),
              std::string::npos);
    EXPECT_NE(report.map.notes[2].find("physical block 14 holds data but no readable block address"),
              std::string::npos);
    EXPECT_NE(report.map.notes[3].find("physical block 15 holds data but no readable block address"),
              std::string::npos);
}

TEST_F(VolumeExport, FailuresNameWhatAndWhere) {
    struct Case {
        const char* what;
        std::function<void(HandFormattedFlash&)> setUp;
        bool wholeDisk;
        std::string error;
    } cases[] = {
        {"empty flash", [](HandFormattedFlash&) {}, false,
         "no physical block holds logical block 0: the flash carries no master boot record"},
        {"no boot signature",
         [](HandFormattedFlash& f) {
             f.programData(kCis, 0, sm::cisPage(), std::nullopt);
             f.programData(5, 0, Sector{}, 0);
         },
         false, "master boot record (logical sector 0, physical block 5 page 0): no 0x55 0xAA signature at offset 510"},
        {"partition past the flash",
         [](HandFormattedFlash& f) {
             f.programData(kCis, 0, sm::cisPage(), std::nullopt);
             Sector mbr{};
             fat::buildMbr(kRow, 2000 * 32, mbr);
             f.programData(5, 0, mbr, 0);
         },
         false,
         "master boot record (logical sector 0, physical block 5 page 0): the partition (sectors 35 to 64034) runs "
         "past the flash's 64000 logical sectors"},
        {"a page claiming another logical block",
         [](HandFormattedFlash& f) {
             f.programData(kCis, 0, sm::cisPage(), std::nullopt);
             for (std::uint32_t n = 0; n <= kRow.lastSector; ++n) {
                 const bool stray = n == kRow.fat2;
                 f.programData(kPlacement[n / 32], n % 32, volumeSector(n), std::uint16_t(stray ? 7 : n / 32));
             }
         },
         false,
         "physical block 4 page 10 (logical sector 42): the page's address field names block 7 of its zone, but "
         "its block holds block 1"},
        {"a damaged data status",
         [](HandFormattedFlash& f) {
             f.writeVolume();
             ASSERT_TRUE(f.nand.faults().addReadBitFlip({kPlacement[0], 0, sm::kData + sm::kDataStatusAt, 0, true}));
             ASSERT_TRUE(f.nand.faults().addReadBitFlip({kPlacement[0], 0, sm::kData + sm::kDataStatusAt, 1, true}));
             ASSERT_TRUE(f.nand.faults().addReadBitFlip({kPlacement[0], 0, sm::kData + sm::kDataStatusAt, 2, true}));
             ASSERT_TRUE(f.nand.faults().addReadBitFlip({kPlacement[0], 0, sm::kData + sm::kDataStatusAt, 3, true}));
         },
         true, "physical block 9 page 0 (logical sector 0): data status 0xF0 is damaged"},
        {"no power",
         [](HandFormattedFlash& f) {
             f.writeVolume();
             f.nand.faults().cutPowerAfter(0);
         },
         false, "cannot read physical block 0 page 0: the flash has no power"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandFormattedFlash flash;
        c.setUp(flash);
        EXPECT_EQ(exportFailure(flash.nand, c.wholeDisk), c.error);
    }
}

TEST_F(VolumeExport, AFailedExportLeavesTheEarlierFileAlone) {
    HandFormattedFlash flash;
    flash.writeVolume();
    ASSERT_TRUE(flash.nand.faults().addReadBitFlip({kPlacement[2], 5, 0, 0, true}));
    ASSERT_TRUE(flash.nand.faults().addReadBitFlip({kPlacement[2], 5, 1, 0, true}));
    std::ofstream(image) << "earlier export";
    EXPECT_NE(exportFailure(flash.nand).find("physical block 1000 page 5"), std::string::npos);
    std::ifstream in(image);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "earlier export");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const std::string missing = dir.file("no-such-folder/volume.img");
    std::string error;
    labtools::ChipPages pages(flash.nand);
    EXPECT_FALSE(labtools::exportVolume(pages, missing, {}, nullptr, &error));
    EXPECT_NE(error.find("cannot create a temporary file next to " + missing), std::string::npos) << error;
}

}  // namespace
