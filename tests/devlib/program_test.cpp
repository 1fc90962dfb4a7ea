#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "devlib/flash.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"
#include "tests/devlib/flash_support.h"
#include "tests/support/phase_watcher.h"
#include "tests/support/program_support.h"

namespace {

using flashtest::FileArgs;
using flashtest::FirmwareFile;
using flashtest::FlashTest;
using flashtest::Page;

constexpr unsigned kSize = 4;  // 1024 blocks of 32 pages: 16 KB blocks
constexpr std::uint32_t kBlocks = 1024, kPages = 32, kBlockBytes = kPages * 512;

class Programming : public FlashTest {
protected:
    // A scanned player of size 4 with `reservedKb` reserved and the sample file set.
    void prepareLab(long reservedKb = 2048, std::vector<std::uint32_t> factoryBad = {}) {
        open({.sizeIndex = kSize, .factoryBad = std::move(factoryBad)}, reservedKb);
        firmware_ = flashtest::SampleSet(11);
        files_ = flashtest::FilesOf(firmware_);
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    }
    PROGRAM_MEDIA_STATUS formatEx(int program = 1) {
        FileArgs a(firmware_);
        return HvMp3FatFormatEx(sizes_, 0, program, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
    }
    PROGRAM_MEDIA_STATUS programInPlace() {
        FileArgs a(firmware_);
        return HvMp3ProgramDroxMedia(sizes_, 0, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
    }
    void rescan() {
        HvMp3FreeMemoryDevice(0);
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    }
    bool untouched() {
        auto c = player().nand().counters();
        return c.programs == 0 && c.erases == 0;
    }

    std::uint32_t imageBlocks(const fw::Image& image) {
        return static_cast<std::uint32_t>((image.bytes.size() + kBlockBytes - 1) / kBlockBytes);
    }

    // Checks, on the chip, one copy of an image in `blocks`: its data (zero past
    // the image), the system marks with `tag`, the version marks in pages 2 to 5
    // of the first block when `marked`, and erased pages after the image.
    void expectImageIn(const std::vector<std::uint32_t>& blocks, const fw::Image& image, std::uint8_t tag,
                       bool marked) {
        ASSERT_EQ(blocks.size(), imageBlocks(image));
        const std::size_t pages = (image.bytes.size() + 511) / 512;
        for (std::uint32_t b = 0; b < blocks.size(); ++b) {
            const std::uint32_t written =
                b + 1 < blocks.size() ? kPages : std::max<std::uint32_t>(std::uint32_t(pages - b * kPages), 2);
            for (std::uint32_t p = 0; p < kPages; ++p) {
                SCOPED_TRACE("block " + std::to_string(blocks[b]) + " page " + std::to_string(p));
                const Page page = nandPage(blocks[b], p);
                const sm::Spare spare = spareOf(page);
                const bool marker = marked && b == 0 && p >= 2 && p <= 5;
                if (marker) {
                    const std::uint16_t values[4] = {image.versions.aux[0], image.versions.aux[1],
                                                     image.versions.version[0], image.versions.version[1]};
                    ASSERT_EQ(spare, sm::markerPageSpare(values[p - 2]));
                } else if (p < written) {
                    ASSERT_EQ(spare, sm::systemPageSpare(p, tag));
                } else {
                    ASSERT_TRUE(allFF(page));
                    continue;
                }
                if (p >= written) {
                    ASSERT_TRUE(std::all_of(page.begin(), page.begin() + 512, [](auto x) { return x == 0xFF; }));
                    continue;
                }
                const std::size_t at = (std::size_t(b) * kPages + p) * 512;
                for (std::size_t i = 0; i < 512; ++i) {
                    const std::uint8_t want = at + i < image.bytes.size() ? image.bytes[at + i] : 0;
                    ASSERT_EQ(page[i], want) << "byte " << i;
                }
            }
        }
    }
    void expectImageAt(std::uint32_t block, const fw::Image& image, std::uint8_t tag, bool marked) {
        std::vector<std::uint32_t> blocks(imageBlocks(image));
        for (std::uint32_t i = 0; i < blocks.size(); ++i) blocks[i] = block + i;
        expectImageIn(blocks, image, tag, marked);
    }
    static bool allFF(const Page& page) {
        return std::all_of(page.begin(), page.end(), [](std::uint8_t x) { return x == 0xFF; });
    }
    // A block of empty system pages marked with `tag`.
    void expectEmptySystemBlock(std::uint32_t block, std::uint8_t tag) {
        for (std::uint32_t p = 0; p < kPages; ++p) {
            const Page page = nandPage(block, p);
            ASSERT_TRUE(std::all_of(page.begin(), page.begin() + 512, [](std::uint8_t x) { return x == 0xFF; }))
                << block << ":" << p;
            ASSERT_EQ(spareOf(page), sm::systemPageSpare(p, tag)) << block << ":" << p;
        }
    }

    // The blocks of each file's reserved copy, one file after the other from
    // `first`, passing over the blocks in `skip`.
    std::vector<std::vector<std::uint32_t>> layOut(std::uint32_t first, const std::vector<fw::Image>& images,
                                                   const std::vector<std::uint32_t>& skip = {}) {
        std::vector<std::vector<std::uint32_t>> at;
        std::uint32_t b = first;
        for (const auto& image : images) {
            at.emplace_back();
            while (at.back().size() < imageBlocks(image)) {
                if (!std::count(skip.begin(), skip.end(), b)) at.back().push_back(b);
                ++b;
            }
        }
        return at;
    }
    std::vector<fw::Image> expectedImages() {
        std::vector<fw::Image> images;
        for (const auto& s : firmware_) images.push_back(flashtest::ExpectedImage(s, kPages));
        return images;
    }

    std::vector<FirmwareFile> firmware_;
};

TEST(BootFrame, TheReadingOfTheTestsUndoesTheSingleWordExample) {
    // 0x000001 frames as 0x000001, 0x000100, 0x800100, 0x000000 (checksum 0x000201).
    const std::vector<std::uint8_t> framed = {0x01, 0, 0, 0x00, 0x01, 0, 0x00, 0x01, 0x80, 0, 0, 0};
    const auto body = flashtest::Unframe(framed);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, (std::vector<std::uint8_t>{0x01, 0x00, 0x00}));
    auto broken = framed;
    broken[4] ^= 0x02;
    EXPECT_FALSE(flashtest::Unframe(broken).has_value());
}

TEST_F(Programming, FullPreparationLeavesTheDocumentedLayout) {
    prepareLab();
    // A data block of an earlier volume: the preparation erases it.
    std::vector<std::uint8_t> data(512, 0x42);
    programNand(500, 0, data, sm::dataPageSpare(data, 7));
    rescan();
    player().nand().resetCounters();
    const std::uint32_t firstReserved = kBlocks - 128;
    ASSERT_EQ(state().firstReserved, firstReserved);

    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    const auto images = expectedImages();
    ASSERT_EQ(imageBlocks(images[0]), 1u);

    // CIS block untouched, then the boot manager's copy and two empty boot blocks.
    EXPECT_EQ(player().nand().eraseCount(0), 0u);
    expectImageAt(1, images[0], 'P', false);
    expectEmptySystemBlock(2, 'P');
    expectEmptySystemBlock(3, 'P');
    for (std::uint32_t b = 4; b < firstReserved; ++b) ASSERT_TRUE(blockErased(b)) << b;

    // Every file in the reserved area from its first block on, boot manager first.
    const auto at = layOut(firstReserved, images);
    for (std::size_t k = 0; k < firmware_.size(); ++k) {
        SCOPED_TRACE(firmware_[k].name);
        expectImageIn(at[k], images[k], firmware_[k].tag, true);
        EXPECT_EQ(images[k].versions, firmware_[k].versions);
    }
    const std::uint32_t end = at.back().back() + 1;
    for (std::uint32_t b = end; b < kBlocks; ++b) expectEmptySystemBlock(b, 'P');

    // The map says the same, and a new scan with refinement finds it again.
    for (std::size_t k = 0; k < firmware_.size(); ++k)
        for (std::uint32_t b : at[k]) EXPECT_EQ(mapOf(b), sm::TagToCode(firmware_[k].tag));
    rescan();
    EXPECT_EQ(state().systemBlockCount, 128u);
    EXPECT_TRUE(hvmp3::SystemAreaMatches(0));
    hvmp3::RefineSystemBlocks(0, hvmp3::ViewFileSet(&files_));
    for (std::size_t k = 0; k < firmware_.size(); ++k)
        for (std::uint32_t b : at[k]) EXPECT_EQ(mapOf(b), sm::TagToCode(firmware_[k].tag));
    EXPECT_EQ(mapOf(1), sm::BLOCK_SYSTEM);

    double percent = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    EXPECT_EQ(phase, 5u);
    EXPECT_DOUBLE_EQ(percent, 100.0);
}

TEST_F(Programming, FlashContentsCarryTheFilesBytesAsAnIndependentToolReadsThem) {
    if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat is not installed";
    prepareLab();
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    const auto images = expectedImages();
    const auto at = layOut(kBlocks - 128, images);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("flashmap-srec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (std::size_t k : {1u, 4u}) {
        SCOPED_TRACE(firmware_[k].name);
        // The image as the flash holds it, read page by page.
        std::vector<std::uint8_t> onFlash;
        for (std::uint32_t p = 0; onFlash.size() < images[k].bytes.size(); ++p) {
            const Page page = nandPage(at[k][p / kPages], p % kPages);
            onFlash.insert(onFlash.end(), page.begin(), page.begin() + 512);
        }
        onFlash.resize(images[k].bytes.size());
        auto body = flashtest::Unframe(onFlash);
        ASSERT_TRUE(body.has_value());
        // Segments: address, space 0x20, word count, 0, data; then the end header.
        std::vector<std::uint8_t> memory;
        std::size_t i = 0;
        for (;;) {
            ASSERT_LE(i + 6, body->size());
            const std::uint8_t* h = body->data() + i;
            if (h[0] == 0xFF && h[1] == 0xFF && h[2] == 0xFF && h[3] == 0 && h[4] == 0 && h[5] == 0) break;
            ASSERT_EQ(h[2], 0x20);
            const std::size_t address = h[0] | h[1] << 8, bytes = std::size_t(h[3] | h[4] << 8) * 3;
            ASSERT_LE(i + 6 + bytes, body->size());
            if (memory.size() < address + bytes) memory.resize(address + bytes);
            std::copy_n(body->begin() + std::ptrdiff_t(i + 6), bytes, memory.begin() + std::ptrdiff_t(address));
            i += 6 + bytes;
        }
        const auto source = dir / "in.s", binary = dir / "out.bin";
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(firmware_[k].content.data()),
                   std::streamsize(firmware_[k].content.size()));
        ASSERT_EQ(
            std::system(
                ("srec_cat " + source.string() + " -motorola -o " + binary.string() + " -binary 2>/dev/null").c_str()),
            0);
        std::ifstream in(binary, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string expected = s.str();
        EXPECT_EQ(std::string(memory.begin(), memory.end()), expected);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(Programming, BadBlocksAreSkippedWhenLayingOutTheSystemArea) {
    // Block 2 after the CIS and two blocks of the reserved area are bad.
    prepareLab(2048, {2, kBlocks - 128, kBlocks - 120});
    player().nand().resetCounters();
    // The reserved area counts good blocks only: it starts one block lower.
    const std::uint32_t firstReserved = kBlocks - 130;
    ASSERT_EQ(state().firstReserved, firstReserved);
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    const auto images = expectedImages();
    expectImageAt(1, images[0], 'P', false);
    EXPECT_EQ(nandPage(2, 0)[0], 0x00);  // still bad, never written
    expectEmptySystemBlock(3, 'P');
    expectEmptySystemBlock(4, 'P');
    EXPECT_TRUE(blockErased(5));
    const auto at = layOut(firstReserved, images, {kBlocks - 128, kBlocks - 120});
    for (std::size_t k = 0; k < firmware_.size(); ++k) expectImageIn(at[k], images[k], firmware_[k].tag, true);
    EXPECT_EQ(player().nand().eraseCount(2), 0u);
}

TEST_F(Programming, ABlockThatDoesNotKeepItsDataIsRetiredAndReplaced) {
    prepareLab();
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    rescan();
    const std::uint32_t firstReserved = kBlocks - 128;
    const auto images = expectedImages();
    // File 1's second block would go to `flaky`; `refusing` is where it goes next.
    const std::uint32_t flaky = layOut(firstReserved, images)[1][1], refusing = flaky + 1;
    player().nand().faults().addFlakyProgram(flaky, 5);
    player().nand().faults().setProgramFailure(refusing);
    // Every file is in place, but the refusing block reads as an erased one: the next
    // scan ends the system area there and finds it smaller than configured.
    ASSERT_EQ(programInPlace(), PROGRAM_MEDIA_PROGRAM_FAILED);

    // The flaky block was erased and its first two pages zeroed on the chip.
    for (std::uint32_t p = 0; p < 2; ++p)
        for (std::uint8_t b : nandPage(flaky, p)) ASSERT_EQ(b, 0);
    EXPECT_TRUE(allFF(nandPage(flaky, 2)));
    EXPECT_EQ(mapOf(flaky), sm::BLOCK_BAD);
    // The refusing block could not even take the zeros; the map knows it is bad.
    EXPECT_EQ(mapOf(refusing), sm::BLOCK_BAD);
    const auto at = layOut(firstReserved, images, {flaky, refusing});
    for (std::size_t k = 0; k < firmware_.size(); ++k) {
        SCOPED_TRACE(firmware_[k].name);
        expectImageIn(at[k], images[k], firmware_[k].tag, true);
    }
    // The rest of the reserved area is re-marked with the last file's tag.
    const std::uint32_t end = at.back().back() + 1;
    for (std::uint32_t b = end; b < kBlocks; ++b) expectEmptySystemBlock(b, firmware_.back().tag);

    // A new scan finds the retired block bad.
    rescan();
    EXPECT_EQ(mapOf(flaky), sm::BLOCK_BAD);

    // Even a block retired for good leaves one system block fewer than configured, so
    // the version reading would not find the area: a failure as well. The next full
    // preparation lays the area out around the bad blocks and succeeds.
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    prepareLab();
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    rescan();
    player().nand().faults().addFlakyProgram(flaky, 5);
    EXPECT_EQ(programInPlace(), PROGRAM_MEDIA_PROGRAM_FAILED);
    rescan();
    EXPECT_EQ(mapOf(flaky), sm::BLOCK_BAD);
    EXPECT_FALSE(hvmp3::SystemAreaMatches(0));
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    rescan();
    EXPECT_TRUE(hvmp3::SystemAreaMatches(0));
}

// File 0 is written first even when it is absent: nothing goes into blocks, but its
// versions are marked, and an absent file 0 whose code no reserved block carries
// fails the programming.
TEST_F(Programming, AnAbsentFileZeroIsStillMarked) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "update in place" : "full preparation");
        prepareLab();
        if (inPlace) {
            ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
            rescan();
        }
        firmware_[0].content.clear();
        // The boot manager's tag 'P' is the code of every unused system block: its
        // marks go into the first of them and are overwritten by the next file.
        EXPECT_EQ(inPlace ? programInPlace() : formatEx(), PROGRAM_MEDIA_OK);
        files_.FileTag[0] = 7;  // a code no block carries
        EXPECT_EQ(inPlace ? programInPlace() : formatEx(), PROGRAM_MEDIA_PROGRAM_FAILED);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

// A reserved block behind the files that refuses the erase still carries its
// system marks; it is written all the same, and the map keeps it where the next
// scan will find it.
TEST_F(Programming, ClosingTheAreaLeavesTheMapAsTheFlashReads) {
    prepareLab();
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    rescan();
    const std::uint32_t refusing = kBlocks - 3;
    player().nand().faults().setEraseFailure(refusing);
    ASSERT_EQ(programInPlace(), PROGRAM_MEDIA_OK);
    const std::vector<std::uint8_t> after(state().blockMap, state().blockMap + kBlocks);
    rescan();
    for (std::uint32_t b = 0; b < kBlocks; ++b)
        ASSERT_EQ(after[b] == sm::BLOCK_BAD, mapOf(b) == sm::BLOCK_BAD) << "block " << b;
    EXPECT_NE(mapOf(refusing), sm::BLOCK_BAD);
    EXPECT_TRUE(hvmp3::SystemAreaMatches(0));
    EXPECT_EQ(HvMp3GetFirmwareVersion(sizes_, 0, &files_), PROGRAM_MEDIA_OK);
}

// Under the event handshake every phase starts at 0 and ends at 100; in phase 5
// the total follows the files: (code - 3) x 100 / N + i x (50 / N) / blocks + 50 / N.
TEST_F(Programming, PhasesAndProgressOfThePreparationAndTheUpdate) {
    prepareLab();
    const unsigned n = static_cast<unsigned>(firmware_.size());
    std::set<double> fileSteps = {0.0, 100.0};
    const auto images = expectedImages();
    for (unsigned k = 0; k < n; ++k) {
        const unsigned code = sm::TagToCode(firmware_[k].tag), share = 50 / n;
        const unsigned blocks = imageBlocks(images[k]);
        for (unsigned i = 0; i < blocks; ++i) fileSteps.insert((code - 3) * 100.0 / n + i * share / blocks + share);
    }
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "update in place" : "full preparation");
        if (inPlace) rescan();
        HvMp3SetPhase(HVMP3_PHASE_INITIALIZING, 0.0, nullptr);
        testsupport::PhaseWatcher watcher;
        FileArgs a(firmware_);
        const PROGRAM_MEDIA_STATUS r =
            inPlace ? HvMp3ProgramDroxMedia(sizes_, 0, a.data, a.size, a.prefix, a.prefixSize, &files_, watcher.event())
                    : HvMp3FatFormatEx(sizes_, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, watcher.event());
        ASSERT_EQ(r, PROGRAM_MEDIA_OK);
        const auto& samples = watcher.samples();
        std::vector<unsigned long> phases = watcher.phases();
        std::erase(phases, HVMP3_PHASE_INITIALIZING);
        EXPECT_EQ(phases, inPlace ? (std::vector<unsigned long>{5, 4}) : (std::vector<unsigned long>{3, 4, 5}));
        for (unsigned long phase : phases) {
            std::vector<double> seen;
            for (const auto& x : samples)
                if (x.phase == phase) seen.push_back(x.total);
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front(), 0.0) << "phase " << phase;
            EXPECT_EQ(seen.back(), 100.0) << "phase " << phase;
            if (phase != HVMP3_PHASE_WRITING_FILES) continue;
            for (double t : seen) EXPECT_TRUE(fileSteps.count(t)) << "phase 5 total " << t;
        }
    }
}

// Blocks that fail once writing has begun: what the operation reports and what
// the map makes of the blocks.
TEST_F(Programming, BlockFaultsOnceWritingHasBegun) {
    struct Case {
        const char* what;
        long reservedKb;
        bool inPlace;  // after a full preparation and a new scan
        std::vector<std::uint32_t> eraseFails, programFails;
        PROGRAM_MEDIA_STATUS expected;
    } cases[] = {
        // 16 reserved blocks, the files need 9, and only the first 3 take data.
        {"running out of system blocks", 256, false, {}, {}, PROGRAM_MEDIA_PROGRAM_FAILED},
        {"a system block refuses the erase", 2048, true, {kBlocks - 128}, {}, PROGRAM_MEDIA_PROGRAM_FAILED},
        // Outside the system area a refused erase only maps the block bad.
        {"a free block refuses the erase", 2048, false, {10}, {}, PROGRAM_MEDIA_OK},
    };
    cases[0].programFails.clear();
    for (std::uint32_t b = kBlocks - 16 + 3; b < kBlocks; ++b) cases[0].programFails.push_back(b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareLab(c.reservedKb);
        if (c.inPlace) {
            ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
            rescan();
        }
        for (std::uint32_t b : c.eraseFails) player().nand().faults().setEraseFailure(b);
        for (std::uint32_t b : c.programFails) player().nand().faults().setProgramFailure(b);
        EXPECT_EQ(c.inPlace ? programInPlace() : formatEx(), c.expected);
        for (std::uint32_t b : c.eraseFails) EXPECT_EQ(mapOf(b), sm::BLOCK_BAD) << b;
        for (std::uint32_t b : c.programFails) EXPECT_EQ(mapOf(b), sm::BLOCK_BAD) << b;
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(Programming, ArgumentProblemsAreFoundBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(std::vector<FirmwareFile>&, _BinaryFilesInformation&)> spoil;
        PROGRAM_MEDIA_STATUS expected;
    };
    const Case cases[] = {
        {"bad checksum",
         [](auto& s, auto&) {
             auto& text = s[2].content;
             const auto at = std::find(text.begin() + 20, text.end(), '\n') - 3;  // inside the first S1 record
             *at = *at == '0' ? '1' : '0';
         },
         PROGRAM_MEDIA_BAD_FILE},
        {"prefix of 4 bytes",
         [](auto& s, auto&) {
             s[1].prefix = {1, 2, 3, 4};
         },
         PROGRAM_MEDIA_BAD_FILE},
        {"tag onto a map code", [](auto&, auto& f) { f.FileTag[3] = 0xFC; }, PROGRAM_MEDIA_BAD_FILE},
        {"tag twice", [](auto&, auto& f) { f.FileTag[4] = f.FileTag[2]; }, PROGRAM_MEDIA_BAD_FILE},
        {"format type 2", [](auto&, auto& f) { f.FileFormatType[1] = 2; }, PROGRAM_MEDIA_BAD_FILE},
        {"no files", [](auto&, auto& f) { f.NumberOfBinaryFiles = 0; }, PROGRAM_MEDIA_BAD_FILE},
        {"13 files", [](auto&, auto& f) { f.NumberOfBinaryFiles = 13; }, PROGRAM_MEDIA_BAD_FILE},
        {"boot manager 6", [](auto&, auto& f) { f.BootManagerFileNumber = 6; }, PROGRAM_MEDIA_BAD_FILE},
        {"huge raw file", [](auto& s, auto&) { s[3].content = fw::MakeSampleRaw(1, 3u << 20, {}); },
         PROGRAM_MEDIA_NO_ROOM},
        // Its first copy would run on from the three boot blocks into the reserved area.
        {"boot manager over three blocks",
         [](auto& s, auto&) { s[0].content = flashtest::Bytes(fw::MakeSampleSRecord(9, 3 * kBlockBytes, {})); },
         PROGRAM_MEDIA_NO_ROOM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareLab();
        c.spoil(firmware_, files_);
        player().nand().resetCounters();
        machine().clearDebugLines();
        EXPECT_EQ(formatEx(), c.expected);
        EXPECT_EQ(programInPlace(), c.expected);
        EXPECT_TRUE(untouched());
        if (c.expected == PROGRAM_MEDIA_BAD_FILE) {
            auto lines = machine().debugLines();
            EXPECT_TRUE(
                std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Bad file") == 0; }));
        }
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(Programming, BadFileMessageNamesTheFileAndTheLine) {
    prepareLab();
    firmware_[2].content = flashtest::Bytes(flashtest::Record('0', 1, {}) + "S10600001234560000\n");
    machine().clearDebugLines();
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_BAD_FILE);
    auto lines = machine().debugLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Bad file 3 (usbmsc.s)"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("line 2"), std::string::npos) << lines.back();
}

TEST_F(Programming, FilesFitOnlyBelowTheReservedBlocks) {
    // Sizes of the reserved area around what the files need, counted as the library counts them.
    prepareLab();
    std::uint64_t need = 0;
    for (const auto& image : expectedImages()) need += fw::BlockRound(kPages, image.bytes.size());
    const std::uint32_t blocks = static_cast<std::uint32_t>(need / kBlockBytes);
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    for (std::uint32_t reserved : {blocks, blocks + 1}) {
        SCOPED_TRACE(reserved);
        prepareLab(long(reserved) * 16);
        player().nand().resetCounters();
        EXPECT_EQ(formatEx(), reserved == blocks ? PROGRAM_MEDIA_NO_ROOM : PROGRAM_MEDIA_OK);
        if (reserved == blocks) {
            EXPECT_TRUE(untouched());
        }
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(Programming, NoMemoryForAnImageLeaksNothingAndWritesNothing) {
    for (int successes : {0, 1, 3}) {
        SCOPED_TRACE(successes);
        prepareLab();
        player().nand().resetCounters();
        machine().failAllocationsAfter(successes);
        EXPECT_EQ(formatEx(), PROGRAM_MEDIA_NO_MEMORY);
        machine().failAllocationsAfter(-1);
        EXPECT_TRUE(untouched());
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(Programming, RefusalsOfMediumSizeMapAndDevice) {
    prepareLab();
    player().nand().resetCounters();
    FileArgs a(firmware_);
    unsigned long unknown[1] = {36};
    EXPECT_EQ(HvMp3FatFormatEx(unknown, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr),
              PROGRAM_MEDIA_NOT_SUPPORTED);
    EXPECT_EQ(HvMp3ProgramDroxMedia(unknown, 0, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr),
              PROGRAM_MEDIA_NOT_SUPPORTED);
    EXPECT_EQ(HvMp3FatFormatEx(sizes_, 1, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr),
              PROGRAM_MEDIA_NOT_SUPPORTED);

    usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_VERSION, zu3diz::IoctlFault::Fail);
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_DEVICE_ERROR);
    usb().clearIoctlFault(wire::IOCTL_MP3_GET_DEVICE_VERSION);

    HvMp3FreeMemoryDevice(0);  // no map: the operations need a scan first
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_DEVICE_ERROR);
    EXPECT_EQ(programInPlace(), PROGRAM_MEDIA_DEVICE_ERROR);

    hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_NOT_SUPPORTED);
    EXPECT_TRUE(untouched());
}

TEST_F(Programming, UpdateInPlaceNeedsTheConfiguredSystemArea) {
    prepareLab();
    player().nand().resetCounters();
    EXPECT_EQ(programInPlace(), PROGRAM_MEDIA_NO_SYSTEM_AREA);  // never laid out
    EXPECT_TRUE(untouched());
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    rescan();
    setReservedKb(4096);  // configured differently since
    player().nand().resetCounters();
    EXPECT_EQ(programInPlace(), PROGRAM_MEDIA_NO_SYSTEM_AREA);
    EXPECT_TRUE(untouched());
}

TEST_F(Programming, UpdateInPlaceRewritesTheFilesAndLeavesTheVolumeAlone) {
    prepareLab();
    ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    // A volume block the update must not touch.
    std::vector<std::uint8_t> data(512, 0x5C);
    programNand(700, 0, data, sm::dataPageSpare(data, 9));
    rescan();
    player().nand().resetCounters();
    // New firmware: different contents, sizes and versions.
    firmware_ = flashtest::SampleSet(99, 2);
    firmware_[2].content = flashtest::Bytes(flashtest::Record('0', 1, {}) + flashtest::Record('1', 0, {1, 2, 3}) +
                                            flashtest::Record('9', 0, {}));  // S9 of count 3: no versions
    firmware_[2].versions = {};
    firmware_[1].prefix = {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3};
    ASSERT_EQ(programInPlace(), PROGRAM_MEDIA_OK);

    const auto images = expectedImages();
    expectImageAt(1, images[0], 'P', false);
    const auto at = layOut(kBlocks - 128, images);
    for (std::size_t k = 0; k < firmware_.size(); ++k) {
        SCOPED_TRACE(firmware_[k].name);
        expectImageIn(at[k], images[k], firmware_[k].tag, true);
    }
    EXPECT_EQ(images[2].versions, fw::VersionPairs{});
    const std::uint32_t end = at.back().back() + 1;
    for (std::uint32_t b = end; b < kBlocks; ++b) expectEmptySystemBlock(b, firmware_.back().tag);
    const Page kept = nandPage(700, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), kept.begin()));
    EXPECT_EQ(player().nand().eraseCount(700), 0u);

    // The prefix went in front of the segments with bytes 0 and 2 of each word exchanged.
    auto body = flashtest::Unframe(images[1].bytes);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(body->begin(), body->begin() + 6),
              (std::vector<std::uint8_t>{0xA3, 0xA2, 0xA1, 0xB3, 0xB2, 0xB1}));
}

TEST_F(Programming, SmallImagesAreWrittenWithTwoPages) {
    // One S-record record pair of 243 data bytes each: 2 x (6 + 243) + 6 + 9 = 513 bytes.
    std::vector<std::uint8_t> half(243, 0x3C);
    const std::string text = flashtest::Record('0', 1, {}) + flashtest::Record('1', 0, half) +
                             flashtest::Record('1', 81, half) + flashtest::Record('9', 0, {});
    struct Case {
        const char* what;
        FirmwareFile file;
        std::size_t imageBytes;
    } cases[] = {
        {"513-byte image", {"boot.s", 'P', 1, flashtest::Bytes(text), {}, {}}, 513},
        {"512-byte image", {"boot.bin", 'P', 0, std::vector<std::uint8_t>(510, 0x77), {}, {}}, 512},
        {"1020-byte raw file", {"boot.bin", 'P', 0, fw::MakeSampleRaw(5, 1020, {}), {}, {}}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareLab();
        firmware_ = {c.file};
        files_ = flashtest::FilesOf(firmware_);
        ASSERT_EQ(formatEx(), PROGRAM_MEDIA_OK);
        const fw::Image image = flashtest::ExpectedImage(c.file, kPages);
        ASSERT_EQ(image.bytes.size(), c.imageBytes);
        // The copy after the CIS block: pages 0 and 1 written, the rest erased.
        expectImageAt(1, image, 'P', false);
        EXPECT_EQ(spareOf(nandPage(1, 1))[6], 'M');
        EXPECT_TRUE(allFF(nandPage(1, 2)));
        if (c.file.format == 0) {
            // Each page holds 510 bytes of the file and two zero bytes.
            const auto& file = c.file.content;
            for (std::uint32_t p = 0; p < 2; ++p) {
                const Page page = nandPage(1, p);
                const std::size_t from = p * 510;
                const std::size_t n = std::min<std::size_t>(510, file.size() - std::min(file.size(), from));
                EXPECT_TRUE(std::equal(file.begin() + std::ptrdiff_t(from), file.begin() + std::ptrdiff_t(from + n),
                                       page.begin()));
                EXPECT_TRUE(std::all_of(page.begin() + std::ptrdiff_t(n), page.begin() + 512,
                                        [](std::uint8_t x) { return x == 0; }));
            }
        }
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

TEST_F(Programming, PreparationWithoutProgrammingOnlyLaysOutTheArea) {
    prepareLab();
    ASSERT_EQ(formatEx(0), PROGRAM_MEDIA_OK);
    expectEmptySystemBlock(1, 'P');
    for (std::uint32_t b = kBlocks - 128; b < kBlocks; ++b) expectEmptySystemBlock(b, 'P');
    double percent = 0;
    unsigned long phase = 0;
    HvMp3GetProgress(&percent, &phase);
    EXPECT_EQ(phase, 4u);
    EXPECT_DOUBLE_EQ(percent, 100.0);
}

}  // namespace

namespace {

// A player that loses its power half-way costs one transfer time-out, not one per block.
TEST_F(Programming, APlayerThatStopsAnsweringEndsTheWorkAtOnce) {
    for (std::uint64_t after : {50u, 3000u}) {
        SCOPED_TRACE(after);
        prepareLab();
        player().nand().faults().cutPowerAfter(after);  // during the erase, or the programming
        const auto t0 = now();
        EXPECT_NE(formatEx(), PROGRAM_MEDIA_OK);
        EXPECT_LE(now() - t0, 2000);
        player().nand().restorePower();
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
    }
}

}  // namespace

namespace {

std::atomic<bool> gStopAsking{false};
std::atomic<int> gWrongChip{0};

DWORD askChipMeanwhile(LPVOID) {
    while (!gStopAsking.load())
        if (HvMp3GetChipId(1) != wire::kChipId2610) ++gWrongChip;
    return 0;
}

// The chip query takes no library lock: the user-interface thread may ask while
// the worker prepares the medium, and neither may see the other's replies.
TEST_F(Programming, ChipQueriesDuringAPreparationDoNotInterleave) {
    prepareLab();
    gStopAsking = false;
    gWrongChip = 0;
    HANDLE t = CreateThread(nullptr, 0, askChipMeanwhile, nullptr, 0, nullptr);
    EXPECT_EQ(formatEx(), PROGRAM_MEDIA_OK);
    gStopAsking = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(gWrongChip.load(), 0);
    EXPECT_EQ(player().lastProtocolError(), "");
}

}  // namespace
