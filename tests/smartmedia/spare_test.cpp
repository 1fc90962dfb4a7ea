/*
 * Checks the 16-byte spare area written beside each page: the layouts for data, system, version
 * marker and bad-block pages, and the readers that tell these kinds apart. It also covers
 * checkDataPage, which repairs each 256-byte half of a data page with its own ECC and reads the
 * block address from two copies. Spares are built with dataPageSpare from a seeded random page,
 * then the page or single spare bytes are damaged.
 */
#include "smartmedia/spare.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "smartmedia/block_address.h"
#include "smartmedia/ecc.h"

namespace {

using Page = std::array<std::uint8_t, sm::kData>;

// Halves with different contents, so an ECC stored in the wrong slot shows.
Page patternPage() {
    // The seed is fixed, so every test sees the same bytes, and random halves make the two ECCs
    // differ, which DataPageCarriesStatusAddressTwiceAndBothEccs asserts.
    Page p;
    std::mt19937 rng(528);
    for (auto& b : p) b = std::uint8_t(rng());
    return p;
}

std::array<std::uint8_t, 3> eccOf(const Page& p, std::size_t from) {
    // Computes the ECC of the 256 bytes starting at from, the unit that each ECC slot covers.
    return sm::eccCompute(std::span<const std::uint8_t>(p).subspan(from, 256));
}

TEST(Spare, DataPageCarriesStatusAddressTwiceAndBothEccs) {
    const Page page = patternPage();
    const auto lo = eccOf(page, 0), hi = eccOf(page, 256);
    ASSERT_NE(lo, hi);
    // Bytes 6-7 and 11-12 both hold address 5 as 0x10 0x0B: 5 shifted left is 0x0A, and the marker
    // plus two ones is odd, so parity is set. The upper half's ECC sits at 8-10, before the lower
    // half's at 13-15.
    const sm::Spare expected{0xFF,  0xFF,  0xFF,  0xFF, 0xFF, 0xFF,  0x10,  0x0B,  // lba 5
                             hi[0], hi[1], hi[2], 0x10, 0x0B, lo[0], lo[1], lo[2]};
    EXPECT_EQ(sm::dataPageSpare(page, 5), expected);
}

TEST(Spare, CisPageWithoutAddressHasZeroFields) {
    const Page page = patternPage();
    const sm::Spare s = sm::dataPageSpare(page, std::nullopt);
    // 0x00 0x00 lacks the address marker, so it decodes to nothing, which is why checkDataPage
    // reports no lba.
    EXPECT_EQ(s[6], 0x00);
    EXPECT_EQ(s[7], 0x00);
    EXPECT_EQ(s[11], 0x00);
    EXPECT_EQ(s[12], 0x00);
    Page copy = page;
    EXPECT_EQ(sm::checkDataPage(copy, s).lba, std::nullopt);
}

TEST(Spare, SystemMarkerAndBadBlockLayouts) {
    struct Case {
        const char* name;
        sm::Spare spare;
        sm::Spare expected;
    };
    // Page 0 carries 'H' 'V' and page 1 carries 'M' followed by its tag in bytes 6-7, while page
    // 31 leaves them erased. The version marker stores 0x1234 low byte first. All four put zeros
    // in bytes 4-5, and a bad block's spare is all zeros.
    const Case cases[] = {
        {"system page 0",
         sm::systemPageSpare(0, 'A'),
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'H', 'V', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"system page 1",
         sm::systemPageSpare(1, 'A'),
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'M', 'A', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"system page 31",
         sm::systemPageSpare(31, 'A'),
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"version marker",
         sm::markerPageSpare(0x1234),
         {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"bad block", sm::badBlockSpare(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.spare, c.expected) << c.name;
}

TEST(Spare, ReadersRecogniseEachPageKind) {
    const Page page = patternPage();
    const sm::Spare data = sm::dataPageSpare(page, 5);
    const sm::Spare sys0 = sm::systemPageSpare(0, 'P');
    const sm::Spare sys1 = sm::systemPageSpare(1, 'P');
    const sm::Spare marker = sm::markerPageSpare(0xBEEF);
    const sm::Spare bad = sm::badBlockSpare();

    EXPECT_TRUE(sm::isSystemPage0(sys0));
    for (const auto* s : {&data, &sys1, &marker, &bad}) EXPECT_FALSE(sm::isSystemPage0(*s));
    EXPECT_EQ(sm::systemPage1Tag(sys1), std::uint8_t('P'));
    for (const auto* s : {&data, &sys0, &marker, &bad}) EXPECT_EQ(sm::systemPage1Tag(*s), std::nullopt);
    // Signature bytes alone are not enough: a good data page never has status 0.
    sm::Spare lookalike = data;
    lookalike[6] = 'H';
    lookalike[7] = 'V';
    EXPECT_FALSE(sm::isSystemPage0(lookalike));

    EXPECT_EQ(sm::markerValue(marker), 0xBEEF);
    // field6 reads bytes 6 and 7 with the low byte first.
    EXPECT_EQ(sm::field6(sys0), 'H' | 'V' << 8);
    EXPECT_TRUE(sm::blockStatusGood(sm::blockStatus(data)));
    EXPECT_EQ(sm::dataStatus(data), 0xFF);
    for (const auto* s : {&sys0, &marker, &bad}) EXPECT_FALSE(sm::blockStatusGood(sm::blockStatus(*s)));
}

TEST(Spare, DataStatusToleratesUpToThreeZeroBits) {
    struct Case {
        std::uint8_t status;
        bool acceptable;
    };
    // At most three zero bits are allowed: 0x6E has zeros at bits 7, 4 and 0 and passes, while
    // 0xF0 has four and fails.
    const Case cases[] = {{0xFF, true},  {0x7F, true},  {0xF8, true}, {0x6E, true},
                          {0xF0, false}, {0x0F, false}, {0x00, false}};
    for (const auto& c : cases) EXPECT_EQ(sm::dataStatusAcceptable(c.status), c.acceptable) << int(c.status);
}

TEST(Spare, CheckDataPageRepairsEitherHalfAndReportsTheWorse) {
    const Page original = patternPage();
    const sm::Spare spare = sm::dataPageSpare(original, 700);

    Page page = original;
    auto check = sm::checkDataPage(page, spare);
    EXPECT_EQ(check.ecc, sm::EccResult::Clean);
    EXPECT_EQ(check.lba, 700);

    for (std::size_t at : {std::size_t(3), std::size_t(300)}) {
        page = original;
        page[at] ^= 0x10;
        check = sm::checkDataPage(page, spare);
        EXPECT_EQ(check.ecc, sm::EccResult::Corrected) << at;
        EXPECT_EQ(page, original) << at;
    }

    page = original;
    page[3] ^= 0x10;    // lower half: one bit, repaired
    // Each half is checked on its own, so the lower half is still repaired while the result
    // reports the upper half's Uncorrectable.
    page[300] ^= 0x03;  // upper half: two bits, beyond repair
    check = sm::checkDataPage(page, spare);
    EXPECT_EQ(check.ecc, sm::EccResult::Uncorrectable);
    EXPECT_EQ(page[3], original[3]);
    EXPECT_EQ(check.lba, 700);
}

TEST(Spare, ErasedPageIsCleanAndUnassigned) {
    Page page;
    page.fill(0xFF);
    sm::Spare spare;
    spare.fill(0xFF);
    // An all-0xFF half has ECC FF FF FF, which matches the erased spare, and address bytes 0xFF
    // 0xFF fail the marker, so no block is named.
    const auto check = sm::checkDataPage(page, spare);
    EXPECT_EQ(check.ecc, sm::EccResult::Clean);
    EXPECT_EQ(check.lba, std::nullopt);
}

TEST(Spare, BlockAddressComesFromWhicheverFieldIsIntact) {
    const Page page = patternPage();
    const sm::Spare good = sm::dataPageSpare(page, 42);
    struct Case {
        const char* name;
        std::size_t damageAt;  // spare byte whose low bit is flipped, 0 for none
        std::optional<std::uint16_t> lba;
    };
    const Case cases[] = {
        {"both intact", 0, 42},
        {"first damaged", 7, 42},
        {"second damaged", 12, 42},
    };
    for (const auto& c : cases) {
        sm::Spare s = good;
        // Flipping the low bit of byte 7 or byte 12 breaks that field's parity, so only the other
        // copy decodes.
        if (c.damageAt) s[c.damageAt] ^= 1;
        EXPECT_EQ(sm::pageBlockAddress(s), c.lba) << c.name;
    }
    sm::Spare disagree = good;
    const auto other = sm::encodeBlockAddress(43);
    disagree[11] = other[0];
    disagree[12] = other[1];
    // Two fields that both decode but disagree name no block, and neither copy is preferred.
    EXPECT_EQ(sm::pageBlockAddress(disagree), std::nullopt) << "two valid fields naming different blocks";
    sm::Spare bothBad = good;
    bothBad[7] ^= 1;
    bothBad[12] ^= 1;
    EXPECT_EQ(sm::pageBlockAddress(bothBad), std::nullopt);
}

TEST(Spare, WrongPageSizesAreRefused) {
    std::vector<std::uint8_t> shortPage(511), longPage(528);
    EXPECT_THROW(sm::dataPageSpare(shortPage, 0), std::invalid_argument);
    EXPECT_THROW(sm::checkDataPage(longPage, sm::Spare{}), std::invalid_argument);
    // 1024 is one past the ten-bit address range and is refused with out_of_range, as
    // encodeBlockAddress refuses it.
    EXPECT_THROW(sm::dataPageSpare(patternPage(), 1024), std::out_of_range);
}

}  // namespace
