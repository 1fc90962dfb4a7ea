/*
 * Tests the device library's flash block map against a simulated player and NAND chip: the size
 * table, the layout of data, system, marker and bad-block pages, page reads into the block buffer,
 * the scan that builds the map and picks the CIS and system blocks, the reserved area from the
 * registry, and the erase of the data area. Most tests open a player through the FlashTest fixture
 * and call scan() to build the map for media 0. They then inspect raw pages with nandPage and
 * spareOf, and the map with mapOf and state(). Faults are injected as NAND erase or program
 * failures, USB transfer faults and failed allocations, and the return code is checked alongside
 * what is left in the map and on the chip.
 */
#include <gtest/gtest.h>

#include <vector>

#include "devlib/flash.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"
#include "tests/devlib/flash_support.h"

namespace {

using flashtest::FlashTest;
using flashtest::Page;
using hvmp3::Geometry;
using zu3diz::TransferFault;

// An empty subclass of FlashTest, so these tests share its player, its open/scan helpers and its
// page and map accessors under their own suite name.
class FlashMap : public FlashTest {};

TEST(FlashGeometry, TableOfSizes) {
    // One row per listed size index: the expected blocks, pages per block, logical blocks and zone
    // size that GeometryOf must report.
    struct Case {
        unsigned long size;
        std::uint32_t blocks, pages, logical, zone;
    } cases[] = {{0, 256, 8, 250, 256},       {1, 512, 8, 250, 256},      {2, 512, 8, 250, 512},
                 {3, 1024, 16, 1000, 1024},   {4, 1024, 32, 1000, 1024},  {5, 2048, 32, 2000, 1024},
                 {11, 8192, 32, 8000, 1024},  {12, 9126, 32, 9000, 1024}, {13, 10240, 32, 10000, 1024},
                 {35, 32768, 32, 32000, 1024}};
    for (const Case& c : cases) {
        Geometry g;
        ASSERT_TRUE(hvmp3::GeometryOf(c.size, &g)) << c.size;
        EXPECT_EQ(g.blocks, c.blocks) << c.size;
        EXPECT_EQ(g.pagesPerBlock, c.pages) << c.size;
        EXPECT_EQ(g.logicalBlocks, c.logical) << c.size;
        EXPECT_EQ(g.zoneBlocks, c.zone) << c.size;
    }
    // Index 36 is past the table and GeometryOf refuses it; the card tests below use the same 36
    // for a card of unknown size.
    Geometry g;
    EXPECT_FALSE(hvmp3::GeometryOf(36, &g));
    // The simulated chip of every size agrees with the library's table.
    for (unsigned size = 3; size <= 35; ++size) {
        // The id is dereferenced without a check, so the simulator must know an id for every index
        // from 3 to 35.
        auto geo = sim::Nand::geometryForId(*sim::Nand::idForSizeIndex(size));
        ASSERT_TRUE(geo && hvmp3::GeometryOf(size, &g));
        EXPECT_EQ(geo->blocks, g.blocks) << size;
        EXPECT_EQ(geo->pagesPerBlock, g.pagesPerBlock) << size;
    }
    ASSERT_TRUE(hvmp3::GeometryOf(35, &g));
    // PageAddress gives a byte address, (block × pagesPerBlock + page) × 512: for the last page of
    // the largest size, (32767 × 32 + 31) × 512 = 536,870,400, which still fits in 32 bits.
    EXPECT_EQ(hvmp3::PageAddress(g, 32767, 31), (32767u * 32 + 31) * 512);
}

TEST_F(FlashMap, DataPagesCarryEccAndTheBlockAddressField) {
    // Size index 4 is 1024 blocks of 32 pages, a 16 KB block.
    open({.sizeIndex = 4});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    const Geometry g = geometry();
    std::vector<std::uint8_t> data(512);
    // A varying pattern, so a shifted or truncated page would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 3);
    struct Case {
        std::uint16_t lba;
        std::uint8_t b6, b7;
    } cases[] = {{0, 0x10, 0x01}, {1, 0x10, 0x02}, {0x3FF, 0x17, 0xFF}, {hvmp3::kNoLogicalBlock, 0x00, 0x00}};
    // Each case uses its own block, starting at 10, and writes page 3 rather than page 0, so one
    // write cannot hide another.
    std::uint32_t block = 10;
    for (const Case& c : cases) {
        ASSERT_EQ(hvmp3::WriteDataPage(data.data(), hvmp3::PageAddress(g, block, 3), c.lba, 0), 1);
        Page p = nandPage(block, 3);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin())) << c.lba;
        // The field must appear twice, at bytes 6-7 and again at 11-12, while bytes 4-5 stay 0xFF;
        // the ECC check confirms that the spare matches the data.
        sm::Spare s = spareOf(p);
        EXPECT_EQ(s[6], c.b6) << c.lba;
        EXPECT_EQ(s[7], c.b7) << c.lba;
        EXPECT_EQ(s[11], c.b6) << c.lba;
        EXPECT_EQ(s[12], c.b7) << c.lba;
        EXPECT_EQ(s[4], 0xFF);
        EXPECT_EQ(s[5], 0xFF);
        EXPECT_EQ(sm::checkDataPage(std::span(p).first(512), s).ecc, sm::EccResult::Clean);
        ++block;
    }
    // A number beyond the 10-bit field is refused rather than written as another block.
    EXPECT_EQ(hvmp3::WriteDataPage(data.data(), hvmp3::PageAddress(g, block, 0), 0x400, 0), 0);
    EXPECT_TRUE(blockErased(block));
}

TEST_F(FlashMap, SystemMarkerAndBadBlockPages) {
    open({.sizeIndex = 4});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    const Geometry g = geometry();
    // Three pages, each filled with its own number plus one, so a page written to the wrong place
    // shows at once.
    std::vector<std::uint8_t> image(3 * 512);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i / 512 + 1);
    // Writes pages 0-2 of block 20 with tag 7; each spare must equal systemPageSpare for that page
    // and tag.
    ASSERT_EQ(hvmp3::WriteSystemPages(image.data(), 3, hvmp3::PageAddress(g, 20, 0), 7, 0), 1);
    for (std::uint32_t p = 0; p < 3; ++p) {
        Page page = nandPage(20, p);
        EXPECT_EQ(page[0], p + 1);
        EXPECT_EQ(page[511], p + 1);
        EXPECT_EQ(spareOf(page), sm::systemPageSpare(p, 7)) << p;
    }
    // Page 0 carries 'H' at spare byte 6, and page 1 carries the tag at byte 7.
    EXPECT_EQ(spareOf(nandPage(20, 0))[6], 'H');
    EXPECT_EQ(spareOf(nandPage(20, 1))[7], 7);
    EXPECT_EQ(nandPage(20, 3)[0], 0xFF);  // only the pages asked for

    // A marker page changes only the spare of a page that holds file data.
    ASSERT_EQ(hvmp3::WriteMarkerPage(hvmp3::PageAddress(g, 20, 2), 0xBEEF, 0), 1);
    Page marked = nandPage(20, 2);
    EXPECT_EQ(marked[0], 3);
    EXPECT_EQ(sm::markerValue(spareOf(marked)), 0xBEEF);
    EXPECT_EQ(spareOf(marked), sm::markerPageSpare(0xBEEF));

    // Two pages of block 21 are written all zero, data and spare alike, and page 2 is left erased.
    ASSERT_EQ(hvmp3::WriteBadBlock(hvmp3::PageAddress(g, 21, 0), 2, 0), 1);
    for (std::uint32_t p = 0; p < 2; ++p)
        for (std::uint8_t b : nandPage(21, p)) ASSERT_EQ(b, 0);
    EXPECT_EQ(nandPage(21, 2)[0], 0xFF);

    // Runs longer than one block would overrun the block buffer.
    EXPECT_EQ(hvmp3::WriteSystemPages(nullptr, g.pagesPerBlock + 1, hvmp3::PageAddress(g, 22, 0), 7, 0), 0);
    // ReadPages has the same one-block limit; with a null buffer the count has to be refused
    // before anything is copied.
    EXPECT_EQ(hvmp3::ReadPages(nullptr, g.pagesPerBlock + 1, 0, 0), 0);
}

TEST_F(FlashMap, PageReadsLandInTheBlockBufferInWholePackets) {
    open({.sizeIndex = 4});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    const Geometry g = geometry();
    // The i ^ (i >> 8) pattern makes the two pages differ from each other.
    std::vector<std::uint8_t> image(2 * 512);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i ^ (i >> 8));
    ASSERT_EQ(hvmp3::WriteSystemPages(image.data(), 2, hvmp3::PageAddress(g, 30, 0), 9, 0), 1);
    // Clears the log so that only the read's own transfers are counted.
    usb().clearTransferLog();
    std::vector<std::uint8_t> back(2 * 512, 0);
    ASSERT_EQ(hvmp3::ReadPages(back.data(), 2, hvmp3::PageAddress(g, 30, 0), 0), 1);
    EXPECT_EQ(back, image);
    auto log = usb().transferLog();
    // Both pages come back through one command frame and one bulk read: 2 × 528 = 1056 bytes,
    // rounded up to 17 packets of 64, that is 1088 bytes.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, wire::frameShape(wire::CMD_CLASS_FLASH, wire::CMD_READ_PAGES)->length);
    EXPECT_EQ(log[1].bytes, 17u * 64);  // 2 x 528 = 1056 bytes in 17 packets
    // The second page's spare sits in the block buffer after its data.
    EXPECT_EQ(state().blockBuffer[528 + 512 + 6], 'M');
    EXPECT_EQ(state().blockBuffer[528 + 512 + 7], 9);
    // A whole block fits the buffer exactly.
    ASSERT_EQ(hvmp3::ReadPages(nullptr, g.pagesPerBlock, hvmp3::PageAddress(g, 30, 0), 0), 1);
}

TEST_F(FlashMap, FreshFlashScansToCisAndFreeBlocksWithProgress) {
    // Size index 5 is 2048 blocks of 32 pages, with 1024 KB reserved.
    open({.sizeIndex = 5}, 1024);
    // The scan starts in phase 1 and must leave the progress at phase 2 and 100 percent.
    HvMp3SetPhase(1, 0.0, nullptr);
    usb().clearTransferLog();
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    const Geometry g = geometry();
    // On erased flash, block 0 becomes the CIS, every other block is free and no system block is
    // found.
    EXPECT_EQ(state().blockCount, g.blocks);
    EXPECT_EQ(state().cisBlock, 0u);
    EXPECT_EQ(mapOf(0), sm::BLOCK_CIS);
    for (std::uint32_t k = 1; k < g.blocks; ++k) ASSERT_EQ(mapOf(k), sm::BLOCK_FREE) << k;
    EXPECT_EQ(state().systemBlockCount, 0u);
    // 1024 KB in 16 KB blocks: 64 blocks from the top.
    EXPECT_EQ(state().firstReserved, g.blocks - 64);
    double percent = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    EXPECT_EQ(phase, 2u);
    EXPECT_DOUBLE_EQ(percent, 100.0);
    // One spare-information command per 256 blocks, each 1536 bytes read straight.
    std::uint32_t spareReads = 0;
    for (auto t : usb().transferLog())
        if (!t.write && t.bytes == 1536) ++spareReads;
    // 2048 blocks / 256 gives 8 spare-information reads.
    EXPECT_EQ(spareReads, g.blocks / 256);
    // Scanning erased flash must not erase anything.
    EXPECT_EQ(player().nand().counters().erases, 0u);
}

TEST_F(FlashMap, ScanProgressOnlyInPhaseTwo) {
    open({.sizeIndex = 4});
    // Started in phase 6, the scan leaves both the phase and the percentage as they were.
    HvMp3SetPhase(6, 0.0, nullptr);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    double percent = -1;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    EXPECT_EQ(phase, 6u);
    EXPECT_EQ(percent, 0.0);
}

TEST_F(FlashMap, BadBlocksBeforeTheCisAreErasedAndZeroFilled) {
    // Blocks 0 and 1 are factory bad.
    open({.sizeIndex = 4, .factoryBad = {0, 1}});
    std::vector<std::uint8_t> ff(512, 0xFF);
    // Block 2 looks bad through a worn block status; its data are not zero.
    sm::Spare worn = sm::dataPageSpare(ff, 5);
    worn[5] = 0x7F;
    programNand(2, 0, ff, worn);
    // Block 3's data status has three bits worn to 0: still good enough for the CIS.
    sm::Spare tired;
    tired.fill(0xFF);
    tired[4] = 0xF8;
    programNand(3, 0, ff, tired);
    // The scan walks up from block 0, treats 0, 1 and 2 as bad, and takes 3 as the CIS.
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(state().cisBlock, 3u);
    for (std::uint32_t b : {0u, 1u, 2u}) {
        EXPECT_EQ(mapOf(b), sm::BLOCK_BAD) << b;
        // Each bad block before the CIS is erased once and then zero-filled on every page.
        EXPECT_EQ(player().nand().eraseCount(b), 1u) << b;
        for (std::uint32_t p = 0; p < geometry().pagesPerBlock; ++p)
            for (std::uint8_t byte : nandPage(b, p)) ASSERT_EQ(byte, 0) << b << ":" << p;
    }
    EXPECT_EQ(mapOf(3), sm::BLOCK_CIS);
    // The CIS block itself is never erased.
    EXPECT_EQ(player().nand().eraseCount(3), 0u);

    // Four worn bits are too many: that block is not taken for the CIS.
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    attach({.sizeIndex = 4});
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    tired[4] = 0xF0;
    programNand(0, 0, ff, tired);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    // Block 0 is rejected, so the CIS moves to block 1.
    EXPECT_EQ(state().cisBlock, 1u);
    EXPECT_EQ(mapOf(0), sm::BLOCK_BAD);
}

TEST_F(FlashMap, EraseOrWriteFailureWhileSearchingTheCisFailsTheScan) {
    open({.sizeIndex = 4, .factoryBad = {0, 1}});
    // Block 0 is treated first; the erase of block 1 then fails.
    player().nand().faults().setEraseFailure(1);
    EXPECT_EQ(scan(), PROGRAM_MEDIA_DEVICE_ERROR);
    // Block 0 was treated before the failure and stays zero-filled; no map is left.
    EXPECT_EQ(player().nand().eraseCount(0), 1u);
    EXPECT_EQ(nandPage(0, 0)[0], 0);
    // After the failure, neither the map nor the block buffer remains.
    EXPECT_EQ(state().blockMap, nullptr);
    EXPECT_EQ(state().blockBuffer, nullptr);

    // The zero fill's write exchange fails.
    HvMp3CloseDriver();
    // Only block 0 is bad, so the first zero fill belongs to block 0.
    attach({.sizeIndex = 4, .factoryBad = {0}});
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    // Skip the spare read (frame, reply) and the erase (frame, reply); fail the write frame.
    usb().injectTransferFault(TransferFault::Error, 1, 4);
    EXPECT_EQ(scan(), PROGRAM_MEDIA_DEVICE_ERROR);

    // The zero fill is sent but the block does not take it: erased, it would read as
    // the first good block to the next scan.
    HvMp3CloseDriver();
    attach({.sizeIndex = 4, .factoryBad = {0}});
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    // The zero fill of block 0 is reported as failed by the chip itself, not by the USB link.
    player().nand().faults().setProgramFailure(0);
    EXPECT_EQ(scan(), PROGRAM_MEDIA_DEVICE_ERROR);
}

// A flash without a single good block: every block is erased, zero-filled and mapped
// bad, and the scan succeeds. Nothing after it finds a block to use.
TEST_F(FlashMap, AFlashWithoutAGoodBlockIsMappedBadThroughout) {
    // Size index 3 has 1024 blocks; every one of them is listed as factory bad.
    std::vector<std::uint32_t> all(1024);
    for (std::uint32_t b = 0; b < all.size(); ++b) all[b] = b;
    open({.sizeIndex = 3, .factoryBad = all}, 512);
    // One binary file tagged 'P' is the boot manager, so the format calls below have something to
    // place.
    files_.NumberOfBinaryFiles = 1;
    files_.FileTag[0] = 'P';
    files_.BootManagerFileNumber = 1;
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    for (std::uint32_t b = 0; b < all.size(); ++b) ASSERT_EQ(mapOf(b), sm::BLOCK_BAD) << b;
    EXPECT_EQ(state().systemBlockCount, 0u);
    // Even the last block is erased once and zero-filled.
    EXPECT_EQ(player().nand().eraseCount(1023), 1u);

    // Counters are reset so that only the three format calls below are measured.
    player().nand().resetCounters();
    // Each call fails with its own code and, as the last two checks show, programs and erases
    // nothing.
    EXPECT_EQ(HvMp3QuickFormatDrox(sizes_, 0, 1, &files_, nullptr), PROGRAM_MEDIA_FORMAT_FAILED);
    std::vector<std::uint8_t> boot(600, 0x11);
    unsigned char* data[1] = {boot.data()};
    unsigned long size[1] = {600};
    files_.FileFormatType[0] = 0;
    EXPECT_EQ(HvMp3FatFormatEx(sizes_, 0, 1, data, size, nullptr, nullptr, &files_, nullptr),
              PROGRAM_MEDIA_PROGRAM_FAILED);
    EXPECT_EQ(HvMp3ProgramDroxMedia(sizes_, 0, data, size, nullptr, nullptr, &files_, nullptr),
              PROGRAM_MEDIA_NO_SYSTEM_AREA);
    EXPECT_EQ(player().nand().counters().programs, 0u);
    EXPECT_EQ(player().nand().counters().erases, 0u);
}

TEST_F(FlashMap, SpareReadFailureOrNoMemoryFailsTheScanWithoutLeaks) {
    open({.sizeIndex = 4});
    // A short transfer cuts the spare read.
    usb().injectTransferFault(TransferFault::Short, 1, 1);
    EXPECT_EQ(scan(), PROGRAM_MEDIA_DEVICE_ERROR);
    EXPECT_EQ(state().blockMap, nullptr);
    // Each run lets 0, 1 or 2 allocations succeed before the next one fails; the scan must fail
    // and release whatever it had allocated.
    for (int successes : {0, 1, 2}) {
        machine().failAllocationsAfter(successes);
        EXPECT_EQ(scan(), PROGRAM_MEDIA_DEVICE_ERROR) << successes;
        EXPECT_EQ(state().blockMap, nullptr);
        EXPECT_EQ(state().blockBuffer, nullptr);
    }
    // With -1 the scan succeeds again.
    machine().failAllocationsAfter(-1);
    EXPECT_EQ(scan(), PROGRAM_MEDIA_OK);
}

TEST_F(FlashMap, SystemBlocksAreRecognisedAndCountedFromTheTop) {
    // 64 KB of reservation is 4 blocks of 16 KB.
    open({.sizeIndex = 4}, 64);  // 4 blocks of 16 KB
    const std::uint32_t top = geometry().blocks - 1;
    // The file set knows only the tags 'P' and 5.
    files_.NumberOfBinaryFiles = 2;
    files_.FileTag[0] = 'P';
    files_.FileTag[1] = 5;
    programSystemBlock(top, 'P');  // "HV" on page 0: a system block whatever its tag
    programSystemBlock(top - 1, 5);
    // top - 2 stays free: the count from the top stops there.
    programSystemBlock(top - 3, 5);
    // A block whose page 0 carries 'M' and an unknown tag is bad, not system.
    std::vector<std::uint8_t> ff(512, 0xFF);
    // top-4 carries the unknown tag 0x42, while top-5 has page 1's system spare with the known tag
    // 5.
    programNand(top - 4, 0, ff, sm::systemPageSpare(1, 0x42));
    programNand(top - 5, 0, ff, sm::systemPageSpare(1, 5));
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(mapOf(top), sm::BLOCK_SYSTEM);
    EXPECT_EQ(mapOf(top - 1), sm::BLOCK_SYSTEM);
    EXPECT_EQ(mapOf(top - 2), sm::BLOCK_FREE);
    EXPECT_EQ(mapOf(top - 3), sm::BLOCK_SYSTEM);
    EXPECT_EQ(mapOf(top - 4), sm::BLOCK_BAD);
    EXPECT_EQ(mapOf(top - 5), sm::BLOCK_SYSTEM);
    // Counting down from top stops at the free top-2, so only top and top-1 count.
    EXPECT_EQ(state().systemBlockCount, 2u);
    EXPECT_FALSE(hvmp3::SystemAreaMatches(0));  // 4 reserved, 2 found
    // The reserved area counts good blocks only: top .. top-3 without the bad top-4.
    EXPECT_EQ(state().firstReserved, top - 3);

    // Refinement reads the tag mark of page 1: 'P' keeps code 3, tag 5 becomes code 9.
    hvmp3::RefineSystemBlocks(0, hvmp3::ViewFileSet(&files_));
    EXPECT_EQ(mapOf(top), sm::TagToCode('P'));
    EXPECT_EQ(mapOf(top - 1), 9);
    EXPECT_EQ(mapOf(top - 3), 9);
    // top - 5 has no "HV" on page 0 and stays a plain system block.
    EXPECT_EQ(mapOf(top - 5), sm::BLOCK_SYSTEM);

    // 32 KB is 2 blocks, equal to the 2 system blocks found.
    setReservedKb(32);
    EXPECT_TRUE(hvmp3::SystemAreaMatches(0));
}

TEST_F(FlashMap, RefinementKeepsBlocksWhoseMarksCannotBeRead) {
    open({.sizeIndex = 4});
    const std::uint32_t top = geometry().blocks - 1;
    files_.NumberOfBinaryFiles = 1;
    files_.FileTag[0] = 1;
    programSystemBlock(top, 1);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    // The refinement's first transfer fails, so the block stays a plain system block; the second
    // call then reads the mark and gives the tag's code.
    usb().injectTransferFault(TransferFault::Error, 1, 1);
    hvmp3::RefineSystemBlocks(0, hvmp3::ViewFileSet(&files_));
    EXPECT_EQ(mapOf(top), sm::BLOCK_SYSTEM);
    hvmp3::RefineSystemBlocks(0, hvmp3::ViewFileSet(&files_));
    EXPECT_EQ(mapOf(top), sm::TagToCode(1));
}

TEST_F(FlashMap, ReservedBlocksFromTheRegistry) {
    attach({.sizeIndex = 4});
    // Without a registry value, no blocks are reserved.
    EXPECT_EQ(hvmp3::ReadReservedBlocks(32), 0u);  // no value
    struct Case {
        std::uint32_t kb, pages, blocks;
    } cases[] = {{1, 32, 1}, {16384, 32, 1024}, {16, 32, 1},     {17, 32, 2}, {0, 32, 0},
                 {8, 16, 1}, {9, 16, 2},        {2048, 16, 256}, {4, 8, 1},   {0xFFFFFFFF, 32, 0x10000000}};
    for (const Case& c : cases) {
        setReservedKb(c.kb);
        EXPECT_EQ(hvmp3::ReadReservedBlocks(c.pages), c.blocks) << c.kb << " KB, " << c.pages;
    }
    // A value too long for its 4-byte buffer counts as missing.
    machine().registry().setValue(hvmp3::kParamsPath, hvmp3::kReservedValue,
                                  machine::RegValue{REG_BINARY, {1, 0, 0, 0, 0}});
    EXPECT_EQ(hvmp3::ReadReservedBlocks(32), 0u);
}

TEST_F(FlashMap, FilesFitStrictlyBelowTheReservedBlocks) {
    attach({.sizeIndex = 4});
    setReservedKb(64);  // 4 blocks of 16384 bytes
    // Files must end strictly below 4 × 16384 bytes, so 65535 bytes fit and 65536 do not.
    EXPECT_TRUE(hvmp3::FilesFit(4, 3 * 16384));
    EXPECT_TRUE(hvmp3::FilesFit(4, 4 * 16384 - 1));
    EXPECT_FALSE(hvmp3::FilesFit(4, 4 * 16384));
    // Size index 36 has no geometry, so nothing fits.
    EXPECT_FALSE(hvmp3::FilesFit(36, 0));
    setReservedKb(0);
    // With no reservation, not even zero bytes fit.
    EXPECT_FALSE(hvmp3::FilesFit(4, 0));
}

TEST_F(FlashMap, UnknownSizeLeavesNoMapAndLaterOperationsRefuse) {
    open({.sizeIndex = 4});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    // The second scan uses the unknown size 36: it returns OK but leaves no map.
    sizes_[0] = 36;
    EXPECT_EQ(scan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(state().blockMap, nullptr);
    // Without a map, erasing the data area is refused as not supported and erases nothing.
    EXPECT_EQ(HvMp3FatEraseDataArea(sizes_, 0, nullptr), PROGRAM_MEDIA_NOT_SUPPORTED);
    EXPECT_EQ(player().nand().counters().erases, 0u);
}

TEST_F(FlashMap, OnlyMediaZeroIsScannedAndCardsNeedNoMap) {
    open({.sizeIndex = 4});
    unsigned long sizes[2] = {4, 4};
    // Media index 1 is refused.
    EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 1, 0, &files_, nullptr), PROGRAM_MEDIA_DEVICE_ERROR);
    // Once media 0 is a card, building the block status and erasing the data area succeed without
    // sending a single frame.
    hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
    player().clearFrameLog();
    EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 0, 0, &files_, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(HvMp3FatEraseDataArea(sizes, 0, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_TRUE(player().frameLog().empty());
}

TEST_F(FlashMap, EraseDataAreaErasesFreeBlocksOutsideTheZone) {
    open({.sizeIndex = 5});
    std::vector<std::uint8_t> data(512, 0x11);
    // At size 5 the zone is 1024 blocks, so 500 lies inside it and 1500, 1600 and 1700 lie above.
    const std::uint32_t inZone = 500, outside = 1500, failing = 1600, bad = 1700;
    for (std::uint32_t b : {inZone, outside, failing}) programNand(b, 0, data, sm::dataPageSpare(data, 3));
    player().nand().faults().setEraseFailure(failing);
    sm::Spare zero{};
    // An all-zero page and spare make block 1700 scan as bad.
    programNand(bad, 0, std::vector<std::uint8_t>(512, 0), zero);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(mapOf(bad), sm::BLOCK_BAD);
    // Clears the debug lines so that the count below covers only the erase.
    machine().clearDebugLines();
    EXPECT_EQ(HvMp3FatEraseDataArea(sizes_, 0, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_FALSE(blockErased(inZone));
    EXPECT_TRUE(blockErased(outside));
    EXPECT_EQ(mapOf(failing), sm::BLOCK_BAD);
    EXPECT_EQ(player().nand().eraseCount(bad), 0u);
    EXPECT_EQ(player().nand().counters().erases, 1024u - 1);  // every free block above the zone but `bad`
    auto lines = machine().debugLines();
    // The failing block is logged once and mapped bad.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Bad Block: erase failed \n"), 1);
    double percent = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    // The erase reports phase 8 at 100 percent.
    EXPECT_EQ(phase, 8u);
    EXPECT_DOUBLE_EQ(percent, 100.0);
}

TEST_F(FlashMap, EraseDataAreaOfAFlashThatIsAllZone) {
    // At sizes 3 and 4, zoneBlocks equals the block count (1024), so no block lies above the zone.
    for (unsigned size : {3u, 4u}) {
        open({.sizeIndex = size});
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        EXPECT_EQ(HvMp3FatEraseDataArea(sizes_, 0, nullptr), PROGRAM_MEDIA_OK);
        EXPECT_EQ(player().nand().counters().erases, 0u);
        double percent = 0;
        // The progress still reaches 100 percent even though nothing was erased.
        HvMp3GetProgress(&percent, nullptr);
        EXPECT_DOUBLE_EQ(percent, 100.0);
        // The device is freed and the driver closed before the next size reopens.
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(FlashMap, EraseFreeBlocksMapsRefusingBlocksBad) {
    open({.sizeIndex = 4});
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    std::vector<std::uint8_t> data(512, 0x22);
    // Blocks 5-8 hold data.
    for (std::uint32_t b = 5; b < 9; ++b) programNand(b, 0, data, sm::dataPageSpare(data, 1));
    player().nand().faults().setEraseFailure(7);
    // Block 6 is marked assigned, so the erase skips it.
    state().blockMap[6] = sm::BLOCK_ASSIGNED;
    HvMp3SetPhase(8, 0.0, nullptr);
    // The range covers blocks 5 to 8, and each block tried adds 10.0 percent: 5, 7 and 8 give 30.
    // If block 9 were included, it would be free and make 40.
    hvmp3::EraseFreeBlocks(0, 5, 9, 10.0);
    EXPECT_TRUE(blockErased(5));
    EXPECT_FALSE(blockErased(6));
    EXPECT_EQ(mapOf(7), sm::BLOCK_BAD);
    EXPECT_TRUE(blockErased(8));
    double percent = 0;
    HvMp3GetProgress(&percent, nullptr);
    EXPECT_DOUBLE_EQ(percent, 30.0);  // three free blocks tried
}

}  // namespace
