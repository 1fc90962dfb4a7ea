/*
 * Checks the simulated NAND chip through its public calls. It covers the lookup from identity to
 * geometry, the program and erase bit rules, operation and wear counters, and injected faults:
 * erase and program failures, one-shot flaky programs, read bit flips, and power cuts between or
 * during operations. It also covers saving to an image file plus a `.meta` sidecar and loading
 * them back. Each test builds its own Nand, so no state carries between tests, and faults are
 * armed through nand.faults() before the operations they should hit. Storage tests run in a
 * TempDir, and FileSizeLimit makes writes fail as they would on a full disk.
 */
#include "sim/nand.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::kNandPageBytes;
using sim::Nand;
using sim::NandBitFlip;
using sim::NandGeometry;
using sim::NandId;
using Page = std::vector<std::uint8_t>;

// Most tests use this chip, whose image is 1024 * 16 * 528 = 8650752 bytes, the length the load
// test checks for.
constexpr NandId kSmallChip{0xEC, 0xE6};  // 1024 blocks x 16 pages

// A whole page, data and spare alike, of one byte value; 0xFF is what an erased page reads as in
// these tests.
Page filledPage(std::uint8_t value) { return Page(kNandPageBytes, value); }

// Byte i is seed + 7 * i modulo 256, so neighbouring bytes differ and different seeds differ at
// byte 0; for example, seed 2 gives 2, 9, 16, ...
Page patternPage(std::uint8_t seed) {
    Page page(kNandPageBytes);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(seed + i * 7);
    return page;
}

// The buffer starts with a fill no test writes as a whole page, so a read that reports success
// without filling the buffer shows up as a mismatch; EXPECT lets the test go on comparing.
Page readBack(Nand& nand, std::uint32_t block, std::uint32_t page) {
    Page out(kNandPageBytes, 0x5A);
    EXPECT_TRUE(nand.readPage(block, page, out));
    return out;
}

// XOR marks the differing bits of each byte and popcount counts them; for example, 0x30 against
// 0x34 gives 1. b must be at least as long as a.
int differingBits(const Page& a, const Page& b) {
    int bits = 0;
    for (std::size_t i = 0; i < a.size(); ++i) bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    // Two random numbers in the name keep concurrent test processes apart; the throwing
    // create_directories overload fails the test if the folder cannot be made.
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("nand-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Temporary files that a save left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            const std::string name = entry.path().filename().string();
            // Any name containing ".tmp" counts, which matches the "<image>.tmp-" names a save
            // writes to, as the failed-save error message shows.
            if (name.find(".tmp") != std::string::npos) names.push_back(name);
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

// While it lives, no file of the process may grow beyond `bytes`: writes past the
// limit fail as on a full disk (the signal that would end the process is ignored).
class FileSizeLimit {
public:
    // Only the soft limit changes, so the saved one can be put back. SIGXFSZ is ignored before the
    // limit is set, so an oversize write returns an error instead of ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the setup in reverse order: the limit first, then the handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    // Not copyable, because each copy would restore the saved limit and handler on its own.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// Sizes the buffer from file_size and then reads exactly that many bytes; a short read fails the
// expectation and leaves the tail zero.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(in) << path;
    return bytes;
}

// Binary mode keeps each "\n" as written, so the line numbers in sidecar errors match the test
// text.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// ---- identity and geometry ----------------------------------------------------

TEST(NandGeometryTest, IdentityBytesSelectGeometry) {
    // A nullopt geometry means the identity must be refused.
    struct Case {
        NandId id;
        std::optional<NandGeometry> geometry;
    };
    // Maker 0x00 rows include the identities idForSizeIndex hands out, for example device 0x24
    // with 9126 blocks for index 12; device 0xE6 is known only with maker 0xEC.
    const Case cases[] = {
        {{0xEC, 0xE6}, NandGeometry{1024, 16}},
        {{0x98, 0x73}, NandGeometry{1024, 32}},
        {{0xEC, 0x75}, NandGeometry{2048, 32}},
        {{0xEC, 0x76}, NandGeometry{4096, 32}},
        {{0xEC, 0x79}, NandGeometry{8192, 32}},
        {{0xEC, 0x24}, std::nullopt},
        {{0x00, 0x02}, NandGeometry{1024, 16}},
        {{0x00, 0x04}, NandGeometry{1024, 32}},
        {{0x00, 0x20}, NandGeometry{8192, 32}},
        {{0x00, 0x24}, NandGeometry{9126, 32}},
        {{0x00, 0x28}, NandGeometry{10240, 32}},
        {{0x00, 0x80}, NandGeometry{32768, 32}},
        {{0x00, 0x00}, std::nullopt},
        {{0x00, 0x06}, std::nullopt},
        {{0x00, 0x84}, std::nullopt},
        {{0x00, 0xE6}, std::nullopt},
    };
    for (const auto& c : cases) {
        // int{} widens the bytes so they print as numbers rather than characters.
        SCOPED_TRACE(testing::Message() << "maker " << int{c.id.maker} << " device " << int{c.id.device});
        EXPECT_EQ(Nand::geometryForId(c.id), c.geometry);
    }
}

TEST(NandGeometryTest, EverySizeIndexHasAnIdentityWithItsGeometry) {
    // Runs past both ends of the valid range 3..35 to check that indices outside it are refused.
    for (unsigned index = 0; index <= 40; ++index) {
        SCOPED_TRACE(testing::Message() << "size index " << index);
        const auto id = Nand::idForSizeIndex(index);
        if (index < 3 || index > 35) {
            EXPECT_FALSE(id);
            continue;
        }
        ASSERT_TRUE(id);
        // Index 3 is the 16-page chip and index 12 has the one irregular block count; every other
        // index has (index - 3) * 1024 blocks, so index 7 gives 4096, matching identity 0xEC 0x76
        // in the table above.
        const NandGeometry expected = index == 3    ? NandGeometry{1024, 16}
                                      : index == 12 ? NandGeometry{9126, 32}
                                                    : NandGeometry{(index - 3) * 1024, 32};
        EXPECT_EQ(Nand::geometryForId(*id), expected);
    }
    // Pins the exact identity chosen for a few indices, both maker 0xEC and maker 0x00 ones.
    EXPECT_EQ(Nand::idForSizeIndex(3), (NandId{0xEC, 0xE6}));
    EXPECT_EQ(Nand::idForSizeIndex(7), (NandId{0xEC, 0x76}));
    EXPECT_EQ(Nand::idForSizeIndex(11), (NandId{0xEC, 0x79}));
    EXPECT_EQ(Nand::idForSizeIndex(6), (NandId{0x00, 0x0C}));
    EXPECT_EQ(Nand::idForSizeIndex(12), (NandId{0x00, 0x24}));
    EXPECT_EQ(Nand::idForSizeIndex(35), (NandId{0x00, 0x80}));
}

TEST(NandGeometryTest, RefusesUnknownIdentityAndOutOfRangeBadBlocks) {
    // The constructor throws for an unknown identity and for factory bad block 1024 on a chip
    // whose blocks are 0..1023.
    EXPECT_THROW(Nand(NandId{0x00, 0x06}), std::invalid_argument);
    EXPECT_THROW(Nand(kSmallChip, {1024}), std::invalid_argument);
}

// ---- NAND rules and memory ----------------------------------------------------

TEST(NandRulesTest, ProgrammingClearsBitsAndEraseRestoresOnes) {
    Nand nand(kSmallChip);
    EXPECT_EQ(readBack(nand, 5, 3), filledPage(0xFF));

    // Programming only clears bits, so the page holds the AND of both writes: 0xF0 & 0x3C = 0x30.
    ASSERT_TRUE(nand.programPage(5, 3, filledPage(0xF0)));
    ASSERT_TRUE(nand.programPage(5, 3, filledPage(0x3C)));
    EXPECT_EQ(readBack(nand, 5, 3), filledPage(0x30));
    EXPECT_EQ(readBack(nand, 5, 2), filledPage(0xFF)) << "neighbouring page untouched";

    ASSERT_TRUE(nand.eraseBlock(5));
    EXPECT_EQ(readBack(nand, 5, 3), filledPage(0xFF));
    // Erasing frees the block's storage, yet it still reads as 0xFF.
    EXPECT_EQ(nand.allocatedBlocks(), 0u) << "an erased block holds no memory";
}

TEST(NandRulesTest, FactoryBadBlocksAreAllZeroUntilErased) {
    // Factory bad blocks read as zero bytes on all 16 pages, the last block 1023 included; block 8
    // stays erased, and erasing block 7 makes it an ordinary erased block.
    Nand nand(kSmallChip, {7, 1023});
    EXPECT_EQ(nand.factoryBadBlocks(), (std::vector<std::uint32_t>{7, 1023}));
    for (std::uint32_t page = 0; page < 16; ++page) {
        EXPECT_EQ(readBack(nand, 7, page), filledPage(0x00));
        EXPECT_EQ(readBack(nand, 1023, page), filledPage(0x00));
    }
    EXPECT_EQ(readBack(nand, 8, 0), filledPage(0xFF));
    ASSERT_TRUE(nand.eraseBlock(7));
    EXPECT_EQ(readBack(nand, 7, 0), filledPage(0xFF));
}

TEST(NandRulesTest, LargestChipCostsMemoryOnlyForWrittenBlocks) {
    // 32768 blocks * 32 pages * 528 bytes is 553648128 bytes; only blocks that a program actually
    // changes get storage.
    Nand nand(NandId{0x00, 0x80});
    EXPECT_EQ(nand.geometry().imageBytes(), 32768ull * 32 * 528);
    ASSERT_TRUE(nand.programPage(32767, 31, patternPage(1)));
    // An all-0xFF program clears no bits, so block 100 gets no storage and the count stays at 1.
    ASSERT_TRUE(nand.programPage(100, 0, filledPage(0xFF)));  // changes nothing
    EXPECT_EQ(nand.allocatedBlocks(), 1u);
    EXPECT_EQ(readBack(nand, 32767, 31), patternPage(1));
}

// Out-of-range block 1024 or page 16 and buffers one byte short or long of 528 are all refused
// before any work; the zero counters show that none of them were counted.
TEST(NandRulesTest, RefusesBadAddressesAndBufferSizesWithoutCounting) {
    Nand nand(kSmallChip);
    Page page = filledPage(0);
    Page shortPage(kNandPageBytes - 1, 0);
    EXPECT_FALSE(nand.readPage(1024, 0, page));
    EXPECT_FALSE(nand.readPage(0, 16, page));
    EXPECT_FALSE(nand.readPage(0, 0, shortPage));
    EXPECT_FALSE(nand.programPage(0, 16, page));
    EXPECT_FALSE(nand.programPage(0, 0, Page(kNandPageBytes + 1, 0)));
    EXPECT_FALSE(nand.eraseBlock(1024));
    EXPECT_EQ(nand.counters(), sim::NandCounters{});
    EXPECT_EQ(readBack(nand, 0, 0), filledPage(0xFF));
}

TEST(NandRulesTest, CountsOperationsAndWear) {
    Nand nand(kSmallChip);
    nand.faults().setEraseFailure(9);
    Page out(kNandPageBytes);
    ASSERT_TRUE(nand.programPage(2, 0, patternPage(3)));
    ASSERT_TRUE(nand.readPage(2, 0, out));
    ASSERT_TRUE(nand.readPage(2, 1, out));
    ASSERT_TRUE(nand.eraseBlock(2));
    ASSERT_TRUE(nand.eraseBlock(2));
    ASSERT_FALSE(nand.eraseBlock(9));
    // Two reads, one program and three erase attempts, the failed one on block 9 included.
    EXPECT_EQ(nand.counters(), (sim::NandCounters{2, 1, 3}));
    EXPECT_EQ(nand.eraseCount(2), 2u);
    EXPECT_EQ(nand.eraseCount(9), 0u) << "a failed erase does not wear the block";
    // resetCounters also clears the per-block wear, not only the operation totals.
    nand.resetCounters();
    EXPECT_EQ(nand.counters(), sim::NandCounters{});
    EXPECT_EQ(nand.eraseCount(2), 0u);
}

// Each thread writes only its own block t, so page contents are never raced; the counters and the
// fault list are shared and must lose no update.
TEST(NandRulesTest, ConcurrentUseKeepsEveryOperation) {
    Nand nand(kSmallChip);
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kPages = 16;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&nand, t] {
            Page out(kNandPageBytes);
            for (std::uint32_t page = 0; page < kPages; ++page) {
                nand.programPage(t, page, patternPage(static_cast<std::uint8_t>(t + page)));
                nand.readPage(t, page, out);
            }
            nand.faults().setProgramFailure(t + 100);
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 * 16 programs and reads, no erases, and one program failure per thread for blocks
    // 100..103.
    EXPECT_EQ(nand.counters(), (sim::NandCounters{kThreads * kPages, kThreads * kPages, 0}));
    EXPECT_EQ(nand.faults().programFailures().size(), kThreads);
    // Page 15 was each thread's last program, made with seed t + 15.
    for (std::uint32_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(readBack(nand, t, 15), patternPage(static_cast<std::uint8_t>(t + 15)));
}

// ---- faults -------------------------------------------------------------------

TEST(NandFaultsTest, EraseAndProgramFailuresLeaveContentsAlone) {
    Nand nand(kSmallChip);
    ASSERT_TRUE(nand.programPage(4, 0, patternPage(9)));
    // Both setters return true for a block inside the chip.
    ASSERT_TRUE(nand.faults().setEraseFailure(4));
    ASSERT_TRUE(nand.faults().setProgramFailure(4));
    // The failed erase keeps page 0, and the failed programs leave both the written page 0 and the
    // erased page 1 untouched.
    EXPECT_FALSE(nand.eraseBlock(4));
    EXPECT_FALSE(nand.programPage(4, 0, filledPage(0x00)));
    EXPECT_FALSE(nand.programPage(4, 1, filledPage(0x00)));
    EXPECT_EQ(readBack(nand, 4, 0), patternPage(9));
    EXPECT_EQ(readBack(nand, 4, 1), filledPage(0xFF));
    EXPECT_EQ(nand.faults().eraseFailures(), std::vector<std::uint32_t>{4});

    // Passing false takes the block off the list, after which both operations succeed again.
    nand.faults().setEraseFailure(4, false);
    nand.faults().setProgramFailure(4, false);
    EXPECT_TRUE(nand.programPage(4, 1, filledPage(0x00)));
    EXPECT_TRUE(nand.eraseBlock(4));
}

TEST(NandFaultsTest, FlakyProgramIsSeenByReadBackOnce) {
    struct Case {
        const char* name;
        Page before;  // programmed first, without the fault
        Page asked;
    };
    const Case cases[] = {
        {"onto an erased page", filledPage(0xFF), patternPage(5)},
        {"all zeros over data", patternPage(5), filledPage(0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nand nand(kSmallChip);
        ASSERT_TRUE(nand.programPage(1, 2, c.before));
        ASSERT_TRUE(nand.faults().addFlakyProgram(1, 2));
        Page expected(kNandPageBytes);
        // Under NAND rules the result should be before AND asked; over an erased page that is
        // simply asked.
        std::transform(c.before.begin(), c.before.end(), c.asked.begin(), expected.begin(), std::bit_and<>());

        // The flaky program returns true but leaves exactly one bit off the expected page, and it
        // drops off the list once it has struck.
        EXPECT_TRUE(nand.programPage(1, 2, c.asked)) << "the chip reports success";
        EXPECT_EQ(differingBits(readBack(nand, 1, 2), expected), 1);
        EXPECT_TRUE(nand.faults().flakyPrograms().empty());

        // After an erase the same page programs correctly, because the fault is spent.
        ASSERT_TRUE(nand.eraseBlock(1));
        ASSERT_TRUE(nand.programPage(1, 2, c.asked));
        EXPECT_EQ(readBack(nand, 1, 2), c.asked) << "the fault strikes once";
    }
}

TEST(NandFaultsTest, ReadBitFlipsChangeOnlyWhatIsReturned) {
    Nand nand(kSmallChip);
    ASSERT_TRUE(nand.programPage(3, 1, patternPage(2)));
    // Byte 10, bit 2 gives mask 0x04; byte 527, the last spare byte, with bit 7 gives mask 0x80.
    Page flippedData = patternPage(2);
    flippedData[10] ^= 0x04;
    Page flippedSpare = patternPage(2);
    flippedSpare[527] ^= 0x80;

    // The fields run block, page, byte, bit, persistent; with false the flip strikes only the next
    // read of that page.
    ASSERT_TRUE(nand.faults().addReadBitFlip({3, 1, 10, 2, false}));
    EXPECT_EQ(readBack(nand, 3, 1), flippedData);
    EXPECT_EQ(readBack(nand, 3, 1), patternPage(2)) << "a transient flip strikes once";

    ASSERT_TRUE(nand.faults().addReadBitFlip({3, 1, 527, 7, true}));
    EXPECT_EQ(readBack(nand, 3, 1), flippedSpare);
    EXPECT_EQ(readBack(nand, 3, 1), flippedSpare) << "a persistent flip strikes every read";
    EXPECT_EQ(readBack(nand, 3, 0), filledPage(0xFF)) << "other pages unaffected";
    // clear() drops every fault; the flips changed only the returned buffers.
    nand.faults().clear();
    EXPECT_EQ(readBack(nand, 3, 1), patternPage(2)) << "the stored page never changed";
}

TEST(NandFaultsTest, SettersRefuseAddressesOutsideTheChip) {
    Nand nand(kSmallChip);
    auto& faults = nand.faults();
    EXPECT_FALSE(faults.setEraseFailure(1024));
    EXPECT_FALSE(faults.setProgramFailure(1024));
    EXPECT_FALSE(faults.addFlakyProgram(0, 16));
    // Byte 528 and bit 8 are each one past the last valid value (0..527 and 0..7); refused setters
    // leave the lists empty.
    EXPECT_FALSE(faults.addReadBitFlip({0, 0, 528, 0, false}));
    EXPECT_FALSE(faults.addReadBitFlip({0, 0, 0, 8, false}));
    EXPECT_FALSE(faults.addReadBitFlip({1024, 0, 0, 0, false}));
    EXPECT_TRUE(faults.eraseFailures().empty());
    EXPECT_TRUE(faults.readBitFlips().empty());
}

TEST(NandFaultsTest, PowerCutStopsEveryOperationUntilRestored) {
    Nand nand(kSmallChip);
    // Reads count toward the cut as well; power goes as the third operation completes.
    nand.faults().cutPowerAfter(3);
    EXPECT_EQ(nand.faults().operationsBeforePowerCut(), 3u);
    Page out(kNandPageBytes);
    ASSERT_TRUE(nand.programPage(0, 0, filledPage(0x0F)));
    ASSERT_TRUE(nand.readPage(0, 0, out));
    EXPECT_TRUE(nand.powered());
    ASSERT_TRUE(nand.eraseBlock(6));
    EXPECT_FALSE(nand.powered()) << "the third operation was the last";
    // Once the cut has happened the countdown holds no value.
    EXPECT_FALSE(nand.faults().operationsBeforePowerCut());

    EXPECT_FALSE(nand.readPage(0, 0, out));
    EXPECT_FALSE(nand.programPage(0, 0, filledPage(0x00)));
    EXPECT_FALSE(nand.eraseBlock(0));
    EXPECT_EQ(nand.counters(), (sim::NandCounters{1, 1, 1})) << "refused operations are not counted";

    nand.restorePower();
    EXPECT_EQ(readBack(nand, 0, 0), filledPage(0x0F)) << "nothing changed while the power was off";

    // A count of 0 cuts power at once; cancelPowerCut disarms a pending cut, so the next erase
    // runs with power kept.
    nand.faults().cutPowerAfter(0);
    EXPECT_FALSE(nand.powered());
    nand.restorePower();
    nand.faults().cutPowerAfter(1);
    nand.faults().cancelPowerCut();
    EXPECT_TRUE(nand.eraseBlock(0));
    EXPECT_TRUE(nand.powered());
}

// A cut in the middle of a program leaves the page partly programmed: of the bits
// it was to clear, some are cleared and the rest still set, in the data and in the
// spare area alike; a cut in the middle of an erase leaves every page of the block
// with some of its cleared bits set again. The same block and page tear the same
// way every time.
TEST(NandFaultsTest, PowerCutDuringAnOperationTearsIt) {
    const Page wanted = patternPage(7);
    // A fresh chip cuts during its second operation: the program of page 1 completes, the program
    // of page 2 is torn, and the torn page is returned.
    auto tornProgram = [&](std::uint32_t block) {
        Nand nand(kSmallChip);
        EXPECT_TRUE(nand.faults().cutPowerDuring(2));
        EXPECT_TRUE(nand.faults().powerCutTears());
        EXPECT_TRUE(nand.programPage(block, 1, wanted));
        EXPECT_FALSE(nand.programPage(block, 2, wanted)) << "the torn program reports failure";
        EXPECT_FALSE(nand.powered());
        EXPECT_FALSE(nand.programPage(block, 3, wanted));
        nand.restorePower();
        EXPECT_EQ(readBack(nand, block, 1), wanted);
        EXPECT_EQ(readBack(nand, block, 3), filledPage(0xFF)) << "nothing after the cut";
        return readBack(nand, block, 2);
    };
    const Page torn = tornProgram(5);
    // Among the bits wanted as 0, counts those the torn program cleared and those it left at 1,
    // and counts the spare bytes (from kNandDataBytes on) that differ.
    std::size_t cleared = 0, left = 0, spareDiffers = 0;
    for (std::size_t i = 0; i < kNandPageBytes; ++i) {
        // A tear never clears a bit that was meant to stay 1, so torn & wanted must equal wanted.
        EXPECT_EQ(torn[i] & wanted[i], wanted[i]) << "byte " << i << ": a bit cleared that was not to be";
        for (int bit = 0; bit < 8; ++bit) {
            if (wanted[i] >> bit & 1) continue;
            (torn[i] >> bit & 1 ? left : cleared) += 1;
        }
        if (i >= sim::kNandDataBytes && torn[i] != wanted[i]) ++spareDiffers;
    }
    // Each side must exceed a quarter of the other. For example, 1000 cleared with 300 left passes
    // (300 > 250), but 200 left would fail.
    EXPECT_GT(cleared, left / 4);
    EXPECT_GT(left, cleared / 4);
    EXPECT_GT(spareDiffers, 0u);
    EXPECT_EQ(tornProgram(5), torn) << "the same page tears the same way";
    EXPECT_NE(tornProgram(6), torn) << "another block tears otherwise";

    // An erase cut short: every page keeps some zero bits, gains some ones.
    Nand nand(kSmallChip);
    // The first and last pages are programmed to zero, so a partial erase shows as some bytes
    // non-zero but not all of them 0xFF.
    ASSERT_TRUE(nand.programPage(9, 0, filledPage(0x00)));
    ASSERT_TRUE(nand.programPage(9, 15, filledPage(0x00)));
    nand.faults().cutPowerDuring(1);
    EXPECT_FALSE(nand.eraseBlock(9));
    EXPECT_FALSE(nand.powered());
    nand.restorePower();
    for (std::uint32_t page : {0u, 15u}) {
        const Page p = readBack(nand, 9, page);
        const auto ones = std::count_if(p.begin(), p.end(), [](std::uint8_t b) { return b != 0; });
        const auto full = std::count(p.begin(), p.end(), std::uint8_t(0xFF));
        EXPECT_GT(ones, 0) << "page " << page;
        EXPECT_LT(full, std::ptrdiff_t(kNandPageBytes)) << "page " << page;
    }
    // A torn erase adds no wear.
    EXPECT_EQ(nand.eraseCount(9), 0u);
    // A read during which the power drops just fails; 0 is no operation.
    nand.faults().cutPowerDuring(1);
    Page out(kNandPageBytes);
    EXPECT_FALSE(nand.readPage(9, 0, out));
    EXPECT_FALSE(nand.powered());
    nand.restorePower();
    // cutPowerDuring(0) is refused and arms nothing, so power stays on.
    EXPECT_FALSE(nand.faults().cutPowerDuring(0));
    EXPECT_TRUE(nand.powered());
    // A cut between operations set afterwards tears nothing.
    nand.faults().cutPowerDuring(3);
    nand.faults().cutPowerAfter(1);
    EXPECT_FALSE(nand.faults().powerCutTears());
}

// ---- storage --------------------------------------------------------------------

TEST(NandStorageTest, ImageHoldsPagesWithSpareInPhysicalOrder) {
    TempDir dir;
    const auto image = dir.file("flash.bin");
    Nand nand(kSmallChip, {2});
    Page page = filledPage(0xFF);
    page[100] = 0x12;
    // 520 - 512 = 8 into the spare area.
    page[520] = 0x34;  // spare byte 8
    ASSERT_TRUE(nand.programPage(3, 5, page));
    std::string error;
    ASSERT_TRUE(nand.save(image, &error)) << error;

    const auto bytes = fileBytes(image);
    ASSERT_EQ(bytes.size(), 1024u * 16 * 528);
    // Pages are stored block by block at 528 bytes each: block 3, page 5 is page 3 * 16 + 5 = 53,
    // which starts at byte 27984.
    const std::size_t pageStart = (3 * 16 + 5) * 528;
    EXPECT_EQ(bytes[pageStart + 100], 0x12);
    EXPECT_EQ(bytes[pageStart + 520], 0x34);
    EXPECT_EQ(bytes[pageStart + 99], 0xFF);
    EXPECT_EQ(bytes[pageStart + 528 + 100], 0xFF) << "next page";
    // Factory-bad block 2 starts at 2 * 16 * 528 = 16896, and all 8448 of its bytes are zero; the
    // bytes next to it belong to erased blocks 1 and 3.
    const std::size_t badStart = 2 * 16 * 528;
    EXPECT_TRUE(
        std::all_of(bytes.begin() + badStart, bytes.begin() + badStart + 16 * 528, [](auto b) { return b == 0; }));
    EXPECT_EQ(bytes[badStart - 1], 0xFF);
    EXPECT_EQ(bytes[badStart + 16 * 528], 0xFF);
}

TEST(NandStorageTest, SaveAndLoadKeepContentsFaultsAndCounters) {
    TempDir dir;
    const auto image = dir.file("flash.bin");
    Nand nand(NandId{0x00, 0x04}, {1023});  // a capacity-coded identity; its last block factory bad
    ASSERT_TRUE(nand.programPage(0, 0, patternPage(1)));
    ASSERT_TRUE(nand.programPage(1000, 31, patternPage(2)));
    // Two erases give block 17 a wear count of 2 without giving it storage.
    ASSERT_TRUE(nand.eraseBlock(17));
    ASSERT_TRUE(nand.eraseBlock(17));
    auto& faults = nand.faults();
    faults.setEraseFailure(12);
    faults.setProgramFailure(13);
    faults.addFlakyProgram(14, 3);
    faults.addReadBitFlip({2, 0, 511, 7, false});
    faults.addReadBitFlip({2, 1, 0, 0, true});
    faults.cutPowerAfter(40);
    ASSERT_TRUE(nand.setAttribute("chip", "second generation"));
    std::string error;
    ASSERT_TRUE(nand.save(image, &error)) << error;

    const auto loaded = Nand::load(image, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->id(), (NandId{0x00, 0x04}));
    EXPECT_EQ(loaded->geometry(), (NandGeometry{1024, 32}));
    EXPECT_EQ(loaded->factoryBadBlocks(), std::vector<std::uint32_t>{1023});
    EXPECT_EQ(loaded->counters(), nand.counters());
    EXPECT_EQ(loaded->eraseCount(17), 2u);
    // The programmed blocks 0 and 1000 plus the zero-filled factory-bad block 1023.
    EXPECT_EQ(loaded->allocatedBlocks(), 3u) << "erased blocks stay unallocated after loading";
    EXPECT_EQ(loaded->attribute("chip"), "second generation");
    const auto& loadedFaults = loaded->faults();
    EXPECT_EQ(loadedFaults.eraseFailures(), faults.eraseFailures());
    EXPECT_EQ(loadedFaults.programFailures(), faults.programFailures());
    EXPECT_EQ(loadedFaults.flakyPrograms(), faults.flakyPrograms());
    EXPECT_EQ(loadedFaults.readBitFlips(), faults.readBitFlips());
    EXPECT_EQ(loadedFaults.operationsBeforePowerCut(), 40u);
    EXPECT_EQ(readBack(*loaded, 0, 0), patternPage(1));
    EXPECT_EQ(readBack(*loaded, 1000, 31), patternPage(2));
    EXPECT_EQ(readBack(*loaded, 1023, 0), filledPage(0x00));

    // cutPowerAfter(40) comes back as a cut between operations.
    EXPECT_FALSE(loadedFaults.powerCutTears());
    // A cut that tears its operation is kept as one.
    loaded->faults().cutPowerDuring(5);
    ASSERT_TRUE(loaded->save(image, &error)) << error;
    const auto tearing = Nand::load(image, &error);
    ASSERT_TRUE(tearing) << error;
    EXPECT_EQ(tearing->faults().operationsBeforePowerCut(), 5u);
    EXPECT_TRUE(tearing->faults().powerCutTears());

    // A cut power is kept too, and a second save replaces the files.
    loaded->faults().cutPowerAfter(0);
    ASSERT_TRUE(loaded->save(image, &error)) << error;
    EXPECT_FALSE(Nand::load(image, &error)->powered());
    // The replacing saves leave no temporary file behind.
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

TEST(NandStorageTest, FailedSaveKeepsTheOldFiles) {
    TempDir dir;
    const auto image = dir.file("flash.bin");
    Nand nand(kSmallChip);
    ASSERT_TRUE(nand.programPage(0, 0, patternPage(1)));
    std::string error;
    ASSERT_TRUE(nand.save(image, &error)) << error;

    ASSERT_TRUE(nand.programPage(0, 1, patternPage(2)));
    nand.faults().setEraseFailure(5);
    {
        // 1 << 20 is 1 MiB against an image of 8650752 bytes, so writing the temporary file stops
        // partway.
        FileSizeLimit diskFull(1 << 20);  // the image (8 MB) cannot be written in full
        EXPECT_FALSE(nand.save(image, &error));
    }
    // The error names the temporary file, whose name is the image path followed by ".tmp-".
    EXPECT_NE(error.find("cannot write " + image + ".tmp-"), std::string::npos) << error;
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{}) << "temporary files removed";

    // The reload proves that the image and the sidecar both stayed as the first save wrote them.
    const auto old = Nand::load(image, &error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(readBack(*old, 0, 0), patternPage(1));
    EXPECT_EQ(readBack(*old, 0, 1), filledPage(0xFF));
    EXPECT_TRUE(old->faults().eraseFailures().empty()) << "the sidecar is the old one too";

    // A save into a folder that does not exist fails, and the message includes the path.
    EXPECT_FALSE(nand.save(dir.file("missing/flash.bin"), &error));
    EXPECT_NE(error.find("missing/flash.bin"), std::string::npos) << error;
}

TEST(NandStorageTest, LoadReportsImageLengthThatDoesNotFitTheIdentity) {
    TempDir dir;
    const auto image = dir.file("flash.bin");
    std::string error;
    ASSERT_TRUE(Nand(kSmallChip).save(image, &error)) << error;
    // Cuts the image one page short: the expected 8650752 bytes against the actual 8650224, and
    // the message must give both.
    std::filesystem::resize_file(image, 1024 * 16 * 528 - 528);

    EXPECT_FALSE(Nand::load(image, &error));
    EXPECT_NE(error.find(image), std::string::npos) << error;
    EXPECT_NE(error.find("8650752"), std::string::npos) << "expected length: " << error;
    EXPECT_NE(error.find("8650224"), std::string::npos) << "actual length: " << error;

    // With only the sidecar left, load fails naming the image; with neither file, the error names
    // the sidecar, so the sidecar is checked first.
    std::filesystem::remove(image);
    EXPECT_FALSE(Nand::load(image, &error));
    EXPECT_NE(error.find(image), std::string::npos) << error;
    EXPECT_FALSE(Nand::load(dir.file("none.bin"), &error));
    EXPECT_NE(error.find("none.bin.meta"), std::string::npos) << error;
}

TEST(NandStorageTest, LoadNamesTheLineOfAMalformedSidecar) {
    struct Case {
        std::string extra;  // appended after valid format, maker and device lines (lines 1-3)
        std::string expected;
    };
    const Case cases[] = {
        {"colour = red\n", "line 4: unknown key 'colour'"},
        {"# note\n\nreads 12\n", "line 6: expected 'key = value'"},
        {"maker = 0xEC\n", "line 4: 'maker' repeated (first on line 2)"},
        {"reads = twelve\n", "line 4: bad reads 'twelve'"},
        {"wear = 1024:1\n", "line 4: bad wear entry '1024:1'"},
        {"erase_failures = 3 x\n", "line 4: bad erase_failures entry 'x'"},
        {"flaky_programs = 3\n", "line 4: bad flaky_programs entry '3' (expected block:page)"},
        {"read_flips = 1:2:3:4:sometimes\n", "line 4: bad read_flips entry"},
        {"power_cut_after = 0\n", "line 4: power_cut_after must be"},
        {"powered = 2\n", "line 4: bad powered"},
        {"attr.bad name = x\n", "line 4: unknown key 'attr.bad name'"},
    };
    TempDir dir;
    const auto image = dir.file("flash.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // Every case is otherwise a whole, valid file, so the one bad line is the first error.
        writeText(image + ".meta", "format = 2\nmaker = 0xEC\ndevice = 0xE6\n" + c.extra + "end = complete\n");
        std::string error;
        EXPECT_FALSE(Nand::load(image, &error));
        // Line errors take the form "<path>.meta line N: reason".
        EXPECT_NE(error.find(image + ".meta " + c.expected), std::string::npos) << error;
    }

    // Problems with the file as a whole read "<path>.meta: ..."; problems on a line read
    // "<path>.meta line N: ..."; 0x100 does not fit in a byte.
    const std::pair<std::string, std::string> fileCases[] = {
        {"format = 2\nmaker = 0xEC\nend = complete\n", ".meta: missing 'device'"},
        {"format = 3\nmaker = 0xEC\ndevice = 0xE6\nend = complete\n", ".meta line 1: unsupported format 3"},
        {"format = 2\nmaker = 0x100\ndevice = 0xE6\nend = complete\n", ".meta line 2: bad maker '0x100'"},
        {"format = 2\nmaker = 0\ndevice = 6\nend = complete\n",
         ".meta line 3: maker 0x00 device 0x06 names no known flash geometry"},
        // The end line: missing (a file cut short), not last, or not what it should say.
        {"format = 2\nmaker = 0xEC\ndevice = 0xE6\n",
         ".meta: no 'end = complete' line at its end: the file is incomplete"},
        {"format = 2\nmaker = 0xEC\nend = complete\ndevice = 0xE6\n",
         ".meta line 4: 'device' follows the end line (line 3)"},
        {"format = 2\nmaker = 0xEC\ndevice = 0xE6\nend = yes\n", ".meta line 4: expected 'end = complete'"},
        // Format 1 had no end line: whether it is whole cannot be told.
        {"format = 1\nmaker = 0xEC\ndevice = 0xE6\n", ".meta: format 1 has no end line"},
    };
    for (const auto& [text, expected] : fileCases) {
        SCOPED_TRACE(text);
        writeText(image + ".meta", text);
        std::string error;
        EXPECT_FALSE(Nand::load(image, &error));
        EXPECT_NE(error.find(image + expected), std::string::npos) << error;
    }
}

// A copy or write of the sidecar that stopped at a line boundary must not load with
// the missing settings back at their defaults.
TEST(NandStorageTest, SidecarCutAtAnyLineIsRefused) {
    TempDir dir;
    const auto image = dir.file("flash.bin");
    // The extra settings make the sidecar longer than five lines, so some cuts fall among optional
    // settings.
    Nand nand(kSmallChip, {3});
    nand.faults().setEraseFailure(7);
    nand.faults().cutPowerAfter(9);
    ASSERT_TRUE(nand.setAttribute("mode", "recovery"));
    std::string error;
    ASSERT_TRUE(nand.save(image, &error)) << error;
    std::vector<std::string> lines;
    {
        std::ifstream in(image + ".meta");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_GT(lines.size(), 5u);
    // keep runs from an empty file up to every line but the last, so the end line is always
    // missing.
    for (std::size_t keep = 0; keep < lines.size(); ++keep) {
        std::string text;
        for (std::size_t i = 0; i < keep; ++i) text += lines[i] + "\n";
        writeText(image + ".meta", text);
        error.clear();
        EXPECT_FALSE(Nand::load(image, &error)) << "first " << keep << " lines";
        EXPECT_NE(error.find(image + ".meta"), std::string::npos) << error;
    }
}

TEST(NandStorageTest, AttributesMustReadBackUnchanged) {
    Nand nand(kSmallChip);
    EXPECT_TRUE(nand.setAttribute("generation", "2"));
    // Names containing a space and empty names are refused, as are values with a leading space or
    // a newline, which a "key = value" line could not give back unchanged.
    EXPECT_FALSE(nand.setAttribute("bad name", "x"));
    EXPECT_FALSE(nand.setAttribute("", "x"));
    EXPECT_FALSE(nand.setAttribute("note", " padded"));
    EXPECT_FALSE(nand.setAttribute("note", "two\nlines"));
    EXPECT_EQ(nand.attribute("generation"), "2");
    // A refused set stores nothing.
    EXPECT_FALSE(nand.attribute("note"));
}

}  // namespace
