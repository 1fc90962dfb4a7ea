// Volumes written by the library's quick format, exported from the player's flash
// and judged by the real FAT tools: every size index, the counted form, and a block
// that does not hold what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "devlib/HvMp3.h"
#include "devlib/media.h"
#include "fatlayout/layout.h"
#include "fwimage/sample.h"
#include "labtools/volume_export.h"
#include "sim/nand.h"
#include "smartmedia/smartmedia.h"
#include "tests/support/fattools.h"
#include "tests/support/player_fixture.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

constexpr const char* kParams = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params";
// 2048 KB is 4096 sectors whatever the block size.
constexpr std::uint32_t kReservedKb = 2048, kReservedSectors = 4096;

// Reads a little-endian 16-bit value, low byte first: bytes 0x55, 0xAA at offset 510 give 0xAA55,
// the value the signature checks expect.
std::uint32_t le16(const Sector& s, std::size_t at) { return s[at] | s[at + 1] << 8; }
// Joins two 16-bit halves, the low one at `at` and the high one at `at + 2`; bytes 00 10 00 00
// give 0x1000.
std::uint32_t le32(const Sector& s, std::size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// The MBR and PBR fields of the layout table's row, one by one.
void expectBootRecords(unsigned size, const Sector& mbr, const Sector& pbr, std::uint32_t total) {
    SCOPED_TRACE("size index " + std::to_string(size));
    const fat::Row& row = fat::kLayout[size];
    // Bytes 446 to 461 are the first partition entry: the 0x80 active flag, the start CHS, the
    // type, the end CHS, the first LBA and the sector count.
    EXPECT_EQ(mbr[446], 0x80);
    // Orders a row's CHS fields as the entry's three bytes are compared: head, sector, cylinder.
    const auto chs = [](const fat::Chs& c) { return std::array{c.head, c.sector, c.cylinder}; };
    EXPECT_EQ((std::array{mbr[447], mbr[448], mbr[449]}), chs(row.start));
    EXPECT_EQ(mbr[450], row.partitionType);
    EXPECT_EQ((std::array{mbr[451], mbr[452], mbr[453]}), chs(row.end));
    // The first LBA of the partition is the row's hidden count, which the PBR repeats at offset
    // 28.
    EXPECT_EQ(le32(mbr, 454), row.hidden);
    EXPECT_EQ(le32(mbr, 458), total);
    EXPECT_EQ(le16(mbr, 510), 0xAA55u);

    // The PBR begins with 0xE9 and two zero bytes, and its eight-byte OEM name is all spaces.
    EXPECT_EQ((std::array{pbr[0], pbr[1], pbr[2]}), (std::array<std::uint8_t, 3>{0xE9, 0, 0}));
    EXPECT_EQ(std::string(pbr.begin() + 3, pbr.begin() + 11), "        ");
    // These are the BPB fields: 512 bytes a sector, the row's sectors per cluster, one reserved
    // sector, two FATs and 256 root entries.
    EXPECT_EQ(le16(pbr, 11), 512u);
    EXPECT_EQ(pbr[13], row.sectorsPerCluster);
    EXPECT_EQ(le16(pbr, 14), 1u);
    EXPECT_EQ(pbr[16], 2);
    EXPECT_EQ(le16(pbr, 17), 256u);
    // Exactly one total-sectors field is set: the 16-bit one for size indices up to 5, and the
    // 32-bit one at offset 32 from index 6 on.
    EXPECT_EQ(le16(pbr, 19), size <= 5 ? total : 0u);
    EXPECT_EQ(pbr[21], 0xF8);
    EXPECT_EQ(le16(pbr, 22), row.sectorsPerFat);
    EXPECT_EQ(le16(pbr, 24), row.sectorsPerTrack);
    EXPECT_EQ(le16(pbr, 26), row.heads);
    EXPECT_EQ(le32(pbr, 28), row.hidden);
    EXPECT_EQ(le32(pbr, 32), size <= 5 ? 0u : total);
    // Bytes 36 to 53 must be zero; the stream message names the first byte that is not.
    for (std::size_t i = 36; i < 54; ++i) EXPECT_EQ(pbr[i], 0) << "byte " << i;
    // The type string is FAT12 for size indices up to 7 and FAT16 above, padded with spaces to
    // eight characters.
    EXPECT_EQ(std::string(pbr.begin() + 54, pbr.begin() + 62), size <= 7 ? "FAT12   " : "FAT16   ");
    EXPECT_EQ(le16(pbr, 510), 0xAA55u);
}

// Formats a fresh player through the driver calls, then exports its flash and has fsck.fat and
// mdir judge the image.
class QuickFormattedVolume : public testsupport::PlayerTest {
protected:
    void SetUp() override { ASSERT_TRUE(fat::toolsAvailable()) << "fsck.fat and mdir are needed"; }
    // Runs close() after every test, so a test that stops at a failed assertion still frees device
    // 0 and closes the driver.
    void TearDown() override { close(); }

    // A fresh player, prepared by `prepare` (faults, earlier contents), then opened,
    // scanned and quick-formatted.
    PROGRAM_MEDIA_STATUS format(testsupport::PlayerOptions options, int quick = 1,
                                const std::function<void(sim::Nand&)>& prepare = {}) {
        // `prepare` runs after attach and before the driver opens, so its faults and contents are
        // on the chip when the scan reads it.
        attach(options);
        if (prepare) prepare(player().nand());
        // 2048 KB are reserved, so a quick-formatted volume holds the row's baseTotal less 4096
        // sectors.
        machine().registry().setDword(kParams, "TotalKiloBytesReserved", kReservedKb);
        // The open call reports success as 1; any other value is returned as a device error.
        if (HvMp3OpenDriver(DEVICE_STATUS_NORMAL) != 1) return PROGRAM_MEDIA_DEVICE_ERROR;
        // Kept in the fixture because exportAndCheck later picks the layout row from sizes[0].
        sizes[0] = options.sizeIndex;
        // The block scan must come before the format; if it fails, its status is returned
        // unchanged.
        const PROGRAM_MEDIA_STATUS scanned = HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr);
        if (scanned != PROGRAM_MEDIA_OK) return scanned;
        return HvMp3QuickFormatDrox(sizes, 0, quick, &files, nullptr);
    }
    void close() {
        // Frees device 0 before the driver is closed.
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }

    // Exports the partition and has fsck.fat and mdir check it; returns the report.
    labtools::ExportReport exportAndCheck(std::uint32_t expectedTotal) {
        labtools::ExportReport report;
        std::string error;
        labtools::ChipPages pages(player().nand());
        EXPECT_TRUE(labtools::exportVolume(pages, image, {}, &report, &error)) << error;
        EXPECT_EQ(report.partitionSectors, expectedTotal);
        // A freshly formatted flash should export with no duplicate claims and no ECC-corrected
        // pages.
        EXPECT_TRUE(report.map.duplicates.empty());
        EXPECT_TRUE(report.correctedPages.empty());
        const fat::FsckVerdict verdict = fat::checkVolume(image);
        std::string complaints;
        for (const std::string& line : verdict.complaints) complaints += "  " + line + "\n";
        EXPECT_TRUE(verdict.clean) << complaints << verdict.output;
        EXPECT_EQ(verdict.files, 0u);
        const fat::Row& row = fat::kLayout[sizes[0]];
        // fsck's cluster count must equal the one computed from the row and the expected total.
        EXPECT_EQ(verdict.clusters, fat::clusterCount(row, expectedTotal));
        const fat::ToolResult listing = fat::mdir(image);
        EXPECT_EQ(listing.status, 0) << listing.output;
        EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
        return report;
    }
    // Reads logical sector n through the export's block map; sector 0 is the MBR and
    // report.partitionStart is the PBR.
    Sector logicalSector(const labtools::ExportReport& report, std::uint64_t n) {
        Sector s{};
        std::string error;
        labtools::ChipPages pages(player().nand());
        EXPECT_TRUE(labtools::readLogicalSector(pages, report.map, n, s, nullptr, &error)) << error;
        return s;
    }

    unsigned long sizes[1] = {0};
    // Zero-filled, so it declares no binary files unless a test fills it before format().
    _BinaryFilesInformation files{};
    fat::ScopedTempDir dir;
    // `dir` is declared first, so it exists before the image path is taken from it.
    std::string image = dir.file("volume.img");
};

TEST_F(QuickFormattedVolume, EverySizePassesFsckWithTheTablesBootRecords) {
    for (unsigned size = 3; size < fat::kSizeIndexCount; ++size) {
        SCOPED_TRACE("size index " + std::to_string(size));
        ASSERT_EQ(format({.sizeIndex = size}), PROGRAM_MEDIA_OK);
        // For example, the expected total is baseTotal − 4096, the reserved 2048 KB.
        const std::uint32_t total = fat::kLayout[size].baseTotal - kReservedSectors;
        const labtools::ExportReport report = exportAndCheck(total);
        expectBootRecords(size, logicalSector(report, 0), logicalSector(report, report.partitionStart), total);
        // Closes before the next iteration, because format() attaches a new player and opens the
        // driver again.
        close();
    }
}

TEST_F(QuickFormattedVolume, CountedFormLeavesOutTheSystemBlocks) {
    // Three system blocks at the top of a 4096-block flash, recognised by the file tag 'P'.
    files.NumberOfBinaryFiles = 1;
    files.FileTag[0] = 'P';
    const auto systemBlocksOnTop = [](sim::Nand& nand) {
        for (std::uint32_t block = 4093; block < 4096; ++block)
            for (std::uint32_t page = 0; page < 2; ++page) {
                // Each page is 0xFF data followed by a system spare for page 0 or page 1 carrying
                // tag 'P', written after the kData data bytes.
                std::array<std::uint8_t, sm::kPage> raw;
                raw.fill(0xFF);
                const sm::Spare spare = sm::systemPageSpare(page, 'P');
                std::copy(spare.begin(), spare.end(), raw.begin() + sm::kData);
                ASSERT_TRUE(nand.programPage(block, page, raw));
            }
    };
    // The 0 for `quick` selects the counted form.
    ASSERT_EQ(format({.sizeIndex = 7}, 0, systemBlocksOnTop), PROGRAM_MEDIA_OK);
    ASSERT_EQ(hvmp3::State(0)->systemBlockCount, 3u);
    // The counted total comes from 4000 blocks less the three system blocks, 3997 × 32 = 127904
    // sectors, less the row's hidden sectors.
    const labtools::ExportReport report = exportAndCheck((4000 - 3) * 32 - fat::kLayout[7].hidden);
    EXPECT_EQ(report.map.systemBlocks, 3u);
}

TEST_F(QuickFormattedVolume, ABlockThatReadsBackDifferentlyIsRetired) {
    // Fresh flash: block 0 is the CIS block, logical blocks 0, 1, ... go to blocks 1, 2, ...
    // The PBR (sector 55) is page 23 of logical block 1, in block 2.
    const auto flakyPbrPage = [](sim::Nand& nand) { ASSERT_TRUE(nand.faults().addFlakyProgram(2, 23)); };
    ASSERT_EQ(format({.sizeIndex = 7}, 1, flakyPbrPage), PROGRAM_MEDIA_OK);

    // An empty fault list means the flaky program of block 2 page 23 was actually performed.
    EXPECT_TRUE(player().nand().faults().flakyPrograms().empty()) << "the fault was not reached";
    // Block 2 is marked bad and block 3 takes logical block 1.
    EXPECT_EQ(hvmp3::State(0)->blockMap[2], sm::BLOCK_BAD);
    EXPECT_EQ(hvmp3::State(0)->blockMap[3], sm::BLOCK_ASSIGNED);
    std::array<std::uint8_t, sm::kPage> raw;
    ASSERT_TRUE(player().nand().readPage(2, 0, raw));
    EXPECT_EQ(raw, (std::array<std::uint8_t, sm::kPage>{})) << "the retired block is zero-filled";
    ASSERT_TRUE(player().nand().readPage(3, 0, raw));
    EXPECT_EQ(raw[sm::kData + sm::kAddressField1At], 0x10);  // logical block 1 again
    EXPECT_EQ(raw[sm::kData + sm::kAddressField1At + 1], 0x02);
    const auto lines = machine().debugLines();
    // The match is exact, trailing space and newline included.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Bad Block: verify failed \n"), lines.end());

    const labtools::ExportReport report = exportAndCheck(fat::kLayout[7].baseTotal - kReservedSectors);
    // Logical block 0 stays in block 1; logical blocks 1 onward move one block later, skipping
    // retired block 2.
    EXPECT_EQ(report.map.physical[0], 1u);
    EXPECT_EQ(report.map.physical[1], 3u);
    EXPECT_EQ(report.map.physical[2], 4u);
    EXPECT_EQ(report.map.physical[3], 5u);
    EXPECT_EQ(report.map.badBlocks, 1u);
}

// The updaters' full path: the system area is laid out and programmed, then the
// volume is formatted around it. The boot manager's copies after the CIS block and
// the reserved area are system blocks, which neither the format nor the export touch.
TEST_F(QuickFormattedVolume, AfterTheSystemAreaIsProgrammed) {
    std::string boot = fw::MakeSampleSRecord(5, 6000, {{1, 2}, {3, 4}});
    std::vector<std::uint8_t> resource = fw::MakeSampleRaw(6, 30000, {{5, 6}, {7, 8}});
    // Entries past the second stay null or zero.
    unsigned char* data[kMaxBinaryFiles] = {reinterpret_cast<unsigned char*>(boot.data()), resource.data()};
    unsigned long size[kMaxBinaryFiles] = {boot.size(), resource.size()};
    unsigned char* prefix[kMaxBinaryFiles] = {};
    unsigned long prefixSize[kMaxBinaryFiles] = {};
    files.NumberOfBinaryFiles = 2;
    files.FileTag[0] = 'P';
    files.FileTag[1] = 2;
    files.FileFormatType[0] = 1;
    files.FileFormatType[1] = 0;
    files.BootManagerFileNumber = 1;
    // Runs a full FatFormatEx cycle on the same flash and closes the driver, so format() can open
    // it again and quick-format around the system area.
    const auto prepare = [&](sim::Nand&) {
        machine().registry().setDword(kParams, "TotalKiloBytesReserved", kReservedKb);
        ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
        unsigned long sizes7[1] = {7};
        ASSERT_EQ(HvMp3BuildBlockStatus(sizes7, 0, 0, &files, nullptr), PROGRAM_MEDIA_OK);
        ASSERT_EQ(HvMp3FatFormatEx(sizes7, 0, 1, data, size, prefix, prefixSize, &files, nullptr), PROGRAM_MEDIA_OK);
        close();
    };
    ASSERT_EQ(format({.sizeIndex = 7}, 1, prepare), PROGRAM_MEDIA_OK);
    const labtools::ExportReport report = exportAndCheck(fat::kLayout[7].baseTotal - kReservedSectors);
    // The 128 is the 4096 reserved sectors at 32 sectors a block, added to the boot manager's
    // three blocks.
    EXPECT_EQ(report.map.systemBlocks, 3u + 128u);
    EXPECT_EQ(report.map.physical[0], 4u) << "after the CIS block and the boot manager's three blocks";
}

}  // namespace
