#include "smartmedia/ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Chunk = std::array<std::uint8_t, 256>;
using Ecc = std::array<std::uint8_t, 3>;

// Straight from the definition, one data bit at a time: a set bit b of byte i
// toggles LP(2k + bit k of i) for k = 0..7 and CP(2m + bit m of b) for m = 0..2.
Ecc referenceEcc(const Chunk& data) {
    unsigned lp[16] = {};
    unsigned cp[6] = {};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned b = 0; b < 8; ++b) {
            if (!((data[i] >> b) & 1)) continue;
            for (unsigned k = 0; k < 8; ++k) lp[2 * k + ((i >> k) & 1)] ^= 1;
            for (unsigned m = 0; m < 3; ++m) cp[2 * m + ((b >> m) & 1)] ^= 1;
        }
    unsigned b0 = 0, b1 = 0, b2 = 0;
    for (unsigned k = 0; k < 8; ++k) {
        b0 |= lp[k] << k;
        b1 |= lp[8 + k] << k;
    }
    for (unsigned m = 0; m < 6; ++m) b2 |= cp[m] << (m + 2);
    return {std::uint8_t(~b0), std::uint8_t(~b1), std::uint8_t(~b2)};  // inverted; low bits of byte 2 end up 1
}

Chunk randomChunk(std::mt19937& rng) {
    Chunk c;
    for (auto& b : c) b = std::uint8_t(rng());
    return c;
}

Chunk filledChunk(std::uint8_t v) {
    Chunk c;
    c.fill(v);
    return c;
}

TEST(Ecc, KnownVectors) {
    struct Case {
        const char* name;
        Chunk data;
        Ecc ecc;
    };
    Chunk firstBit{};
    firstBit[0] = 0x01;  // every even LP and CP0/CP2/CP4 odd: raw 55 55 54
    Chunk lastBit{};
    lastBit[255] = 0x80;  // every odd LP and CP1/CP3/CP5 odd: raw AA AA A8
    const Case cases[] = {
        {"erased", filledChunk(0xFF), {0xFF, 0xFF, 0xFF}},  // every parity covers an even count of ones
        {"zero", filledChunk(0x00), {0xFF, 0xFF, 0xFF}},
        {"bit 0 of byte 0", firstBit, {0xAA, 0xAA, 0xAB}},
        {"bit 7 of byte 255", lastBit, {0x55, 0x55, 0x57}},
    };
    for (const auto& c : cases) EXPECT_EQ(sm::eccCompute(c.data), c.ecc) << c.name;
}

TEST(Ecc, MatchesBitByBitReference) {
    std::mt19937 rng(71);
    std::vector<Chunk> samples{filledChunk(0x00), filledChunk(0xFF), filledChunk(0x5A)};
    for (int i = 0; i < 300; ++i) samples.push_back(randomChunk(rng));
    Chunk ramp;
    for (unsigned i = 0; i < 256; ++i) ramp[i] = std::uint8_t(i);
    samples.push_back(ramp);
    // Every lone set bit exercises each (byte index, bit) pair of the encoder on its own.
    for (unsigned bit = 0; bit < 2048; ++bit) {
        Chunk c{};
        c[bit / 8] = std::uint8_t(1u << (bit % 8));
        samples.push_back(c);
    }
    // A few set bits at random places: parities that depend on several words at once,
    // which dense random data only ever shows as a coin toss.
    for (int i = 0; i < 2000; ++i) {
        Chunk c{};
        for (unsigned n = 1 + rng() % 4; n > 0; --n) c[rng() % 256] ^= std::uint8_t(1u << (rng() % 8));
        samples.push_back(c);
    }
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(sm::eccCompute(samples[i]), referenceEcc(samples[i])) << "sample " << i;
}

TEST(Ecc, CleanDataPassesUntouched) {
    std::mt19937 rng(1);
    Chunk data = randomChunk(rng);
    const Chunk original = data;
    const Ecc ecc = sm::eccCompute(data);
    EXPECT_EQ(sm::eccCorrect(data, ecc), sm::EccResult::Clean);
    EXPECT_EQ(data, original);
}

TEST(Ecc, RepairsEverySingleDataBit) {
    std::mt19937 rng(2);
    const Chunk original = randomChunk(rng);
    const Ecc ecc = sm::eccCompute(original);
    for (unsigned bit = 0; bit < 2048; ++bit) {
        Chunk data = original;
        data[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        ASSERT_EQ(sm::eccCorrect(data, ecc), sm::EccResult::Corrected) << "bit " << bit;
        ASSERT_EQ(data, original) << "bit " << bit;
    }
}

TEST(Ecc, SingleBitInStoredEccLeavesDataAlone) {
    std::mt19937 rng(3);
    const Chunk original = randomChunk(rng);
    const Ecc ecc = sm::eccCompute(original);
    for (unsigned bit = 0; bit < 24; ++bit) {  // 22 parity bits and the two constant bits
        Ecc damaged = ecc;
        damaged[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        Chunk data = original;
        EXPECT_EQ(sm::eccCorrect(data, damaged), sm::EccResult::Corrected) << "ECC bit " << bit;
        EXPECT_EQ(data, original) << "ECC bit " << bit;
    }
}

TEST(Ecc, DoubleErrorsAreUncorrectableAndLeaveDataAlone) {
    std::mt19937 rng(4);
    const Chunk original = randomChunk(rng);
    const Ecc ecc = sm::eccCompute(original);
    auto expectUncorrectable = [&](Chunk data, const Ecc& stored, const char* what, unsigned a, unsigned b) {
        const Chunk damaged = data;
        ASSERT_EQ(sm::eccCorrect(data, stored), sm::EccResult::Uncorrectable) << what << " " << a << "," << b;
        ASSERT_EQ(data, damaged) << what << " " << a << "," << b;
    };
    auto flip = [](auto& bytes, unsigned bit) { bytes[bit / 8] ^= std::uint8_t(1u << (bit % 8)); };

    // Two data bits: every pair inside one byte (same line parities), and a random spread.
    for (unsigned byte : {0u, 77u, 255u})
        for (unsigned a = 0; a < 8; ++a)
            for (unsigned b = a + 1; b < 8; ++b) {
                Chunk data = original;
                flip(data, byte * 8 + a);
                flip(data, byte * 8 + b);
                expectUncorrectable(data, ecc, "data bits", byte * 8 + a, byte * 8 + b);
            }
    for (int i = 0; i < 2000; ++i) {
        const unsigned a = rng() % 2048, b = rng() % 2048;
        if (a == b) continue;
        Chunk data = original;
        flip(data, a);
        flip(data, b);
        expectUncorrectable(data, ecc, "data bits", a, b);
    }
    // One data bit and one stored ECC bit.
    for (unsigned e = 0; e < 24; ++e) {
        Chunk data = original;
        Ecc stored = ecc;
        flip(data, 1000);
        flip(stored, e);
        expectUncorrectable(data, stored, "data bit 1000 and ECC bit", 1000, e);
    }
}

// Eleven differing bits that are not one bit of every parity pair are not a
// single-bit error; repairing "by position" would flip an innocent bit.
TEST(Ecc, ElevenDifferingBitsOutsideTheSingleErrorPatternAreUncorrectable) {
    const Chunk original = filledChunk(0xFF);
    const Ecc ecc = sm::eccCompute(original);  // FF FF FF
    // The difference of byte 0 bit 0 is 0x545555; move the LP2 difference to LP1 so
    // pair LP0/LP1 differs twice and pair LP2/LP3 not at all: still 11 bits.
    const std::uint32_t diff = (0x545555u & ~0x4u) | 0x2u;
    ASSERT_EQ(std::popcount(diff), 11);
    const Ecc stored{std::uint8_t(ecc[0] ^ diff), std::uint8_t(ecc[1] ^ (diff >> 8)),
                     std::uint8_t(ecc[2] ^ (diff >> 16))};
    Chunk data = original;
    EXPECT_EQ(sm::eccCorrect(data, stored), sm::EccResult::Uncorrectable);
    EXPECT_EQ(data, original);
}

TEST(Ecc, WrongSizesAreRefused) {
    std::vector<std::uint8_t> shortData(255), longData(257), data(256);
    const std::array<std::uint8_t, 2> shortEcc{};
    const Ecc ecc{};
    EXPECT_THROW(sm::eccCompute(shortData), std::invalid_argument);
    EXPECT_THROW(sm::eccCompute(longData), std::invalid_argument);
    EXPECT_THROW(sm::eccCorrect(longData, ecc), std::invalid_argument);
    EXPECT_THROW(sm::eccCorrect(data, shortEcc), std::invalid_argument);
}

}  // namespace
