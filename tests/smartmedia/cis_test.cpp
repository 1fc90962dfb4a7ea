/*
 * Checks the card information structure image against a second, hand-typed copy of its tuples and
 * walks the tuple chain through each link byte. It also checks that the page holds the image at
 * every 256-byte step, with zeros after it.
 */
#include "smartmedia/cis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

std::vector<std::uint8_t> fromHex(const char* text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> bytes;
    unsigned v;
    while (in >> std::hex >> v) bytes.push_back(std::uint8_t(v));
    return bytes;
}

// The structure, typed out a second time as it appears on a card.
constexpr const char* kExpectedTuples =
    "01 03 D9 01 FF  18 02 DF 01  20 04 00 00 00 00  21 02 04 01  22 02 01 01  22 03 02 04 07 "
    "1A 05 01 03 00 02 0F  1B 08 C0 C0 A1 01 55 08 00 20  1B 0A C1 41 99 01 55 64 F0 FF FF 20 "
    "1B 0C 82 41 18 EA 61 F0 01 07 F6 03 01 EE  1B 0C 83 41 18 EA 61 70 01 07 76 03 01 EE "
    "15 14 05 00 20 20 20 20 20 20 20 00 20 20 20 20 00 30 2E 30 00 FF  14 00  FF";

TEST(Cis, ImageIsTheTupleChainThenTwoZeros) {
    const auto expected = fromHex(kExpectedTuples);
    ASSERT_EQ(expected.size(), sm::kCisTuplesLength);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sm::kCisImage.begin()));
    EXPECT_EQ(sm::kCisImage[110], 0);
    EXPECT_EQ(sm::kCisImage[111], 0);

    // Each tuple's link byte must lead to the next code, ending on the end tuple.
    const std::vector<std::uint8_t> codes{0x01, 0x18, 0x20, 0x21, 0x22, 0x22, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1B, 0x15, 0x14, 0xFF};
    std::vector<std::uint8_t> walked;
    std::size_t at = 0;
    while (at < sm::kCisTuplesLength && sm::kCisImage[at] != 0xFF) {
        walked.push_back(sm::kCisImage[at]);
        // A tuple is its code, its link byte, then link more bytes: the first tuple, 01 03, moves
        // the walk from 0 to 5.
        at += 2 + sm::kCisImage[at + 1];
    }
    ASSERT_LT(at, sm::kCisTuplesLength);
    walked.push_back(sm::kCisImage[at]);
    EXPECT_EQ(walked, codes);
    // The end tuple 0xFF must be the last of the 110 tuple bytes, so nothing sits between the
    // chain and the two zeros.
    EXPECT_EQ(at, sm::kCisTuplesLength - 1);
}

TEST(Cis, PageHoldsTwoCopiesAndZerosElsewhere) {
    const auto page = sm::cisPage();
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Offset 300 expects kCisImage[44], and any offset past the image within its 256-byte step
        // expects zero.
        const std::size_t inCopy = i % 256;
        const std::uint8_t expected = inCopy < sm::kCisImage.size() ? sm::kCisImage[inCopy] : 0;
        ASSERT_EQ(page[i], expected) << "offset " << i;
    }
}

}  // namespace
