/*
 * Checks the two-byte block address field: a ten-bit address shifted left one place behind a fixed
 * marker, with an even-parity bit as the lowest bit of the second byte. The tests pin known
 * encodings and round-trip every address. They also feed fields that are not addresses and must
 * decode to nothing, read the bits while ignoring parity, and refuse addresses that do not fit.
 */
#include "smartmedia/block_address.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

namespace {

using Field = std::array<std::uint8_t, 2>;

TEST(BlockAddress, EncodesKnownFields) {
    struct Case {
        std::uint16_t lba;
        Field field;
    };
    // For 1023 the shifted address is 0x7FE. Its top three bits join the marker as 0x17, and the
    // marker plus ten ones is odd, so the parity bit is set, giving 0xFF.
    const Case cases[] = {
        {0, {0x10, 0x01}},                        // marker bit alone is odd: P = 1
        {1, {0x10, 0x02}},    {3, {0x10, 0x07}},  // three one bits plus the marker
        {128, {0x11, 0x00}},                      // bit 7 moves into the first byte
        {1023, {0x17, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sm::encodeBlockAddress(c.lba), c.field) << c.lba;
        EXPECT_EQ(sm::decodeBlockAddress(c.field[0], c.field[1]), c.lba) << c.lba;
    }
}

TEST(BlockAddress, EveryAddressRoundTripsWithEvenParityAndEverySingleBitFlipIsRejected) {
    for (std::uint16_t lba = 0; lba <= sm::kMaxBlockAddress; ++lba) {
        const Field f = sm::encodeBlockAddress(lba);
        ASSERT_EQ(f[0] & 0xF8, 0x10) << lba;
        // The whole field holds an even count of ones, so flipping any one of its 16 bits makes
        // the count odd, which is why every flip below must decode to nothing.
        ASSERT_EQ(std::popcount(unsigned(f[0]) << 8 | f[1]) % 2, 0) << lba;
        ASSERT_EQ(sm::decodeBlockAddress(f[0], f[1]), lba) << lba;
        for (unsigned bit = 0; bit < 16; ++bit) {
            const unsigned flipped = (unsigned(f[0]) << 8 | f[1]) ^ (1u << bit);
            ASSERT_EQ(sm::decodeBlockAddress(std::uint8_t(flipped >> 8), std::uint8_t(flipped)), std::nullopt)
                << lba << " bit " << bit;
        }
    }
}

TEST(BlockAddress, FieldsThatAreNotAddressesDecodeToNothing) {
    struct Case {
        const char* name;
        std::uint8_t b6, b7;
    };
    const Case cases[] = {
        {"CIS page", 0x00, 0x00},       {"erased page", 0xFF, 0xFF},
        {"system signature", 'H', 'V'}, {"even parity, wrong marker", 0x18, 0x03},
        {"odd parity", 0x10, 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(sm::decodeBlockAddress(c.b6, c.b7), std::nullopt) << c.name;
}

TEST(BlockAddress, LenientReaderTakesTheAddressBitsOnly) {
    EXPECT_EQ(sm::blockAddressBits(0x10, 0x00), 0);  // parity wrong, bits still read
    EXPECT_EQ(sm::blockAddressBits(0x17, 0xFF), 1023);
}

TEST(BlockAddress, AddressesBeyondTenBitsAreRefused) {
    EXPECT_THROW(sm::encodeBlockAddress(1024), std::out_of_range);
    EXPECT_THROW(sm::encodeBlockAddress(0xFFFF), std::out_of_range);
}

}  // namespace
