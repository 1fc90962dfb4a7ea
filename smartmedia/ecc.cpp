#include "smartmedia/ecc.h"
#include "smartmedia/precondition.h"

#include <bit>
#include <cstring>
#include <string>

namespace sm {
namespace {

void requireSize(const char* function, const char* what, std::size_t got, std::size_t want) {
    if (got != want)
        SM_PRECONDITION_FAILED(std::invalid_argument, std::string("sm::") + function + ": " + what + " is " +
                                                          std::to_string(got) + " bytes, expected " +
                                                          std::to_string(want));
}

// The bytes of a word in memory order from the lowest bits up, on any host.
std::uint64_t loadLittleEndian64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
}

// Folded by XOR rather than counted: without a population count instruction in the
// baseline x86-64 target, std::popcount becomes a library call.
unsigned parity(std::uint64_t v) {
    v ^= v >> 32;
    v ^= v >> 16;
    v ^= v >> 8;
    v ^= v >> 4;
    return (0x6996u >> (v & 0xFu)) & 1u;  // the parity of each 4-bit value, as a table in one word
}

// Spreads the 8 bits of x to the even bit positions of a 16-bit value.
std::uint32_t spreadToEvenBits(std::uint32_t x) {
    x = (x | (x << 4)) & 0x0F0Fu;
    x = (x | (x << 2)) & 0x3333u;
    x = (x | (x << 1)) & 0x5555u;
    return x;
}

// Gathers the even bit positions of a 16-bit value into 8 bits.
std::uint32_t gatherEvenBits(std::uint32_t x) {
    x &= 0x5555u;
    x = (x | (x >> 1)) & 0x3333u;
    x = (x | (x >> 2)) & 0x0F0Fu;
    x = (x | (x >> 4)) & 0x00FFu;
    return x;
}

// Bits of the 24-bit difference between computed and stored ECC (byte 0 in bits 0-7,
// byte 1 in 8-15, byte 2 in 16-23).
constexpr std::uint32_t kParityPairLowBits = 0x545555;  // LP0,2,..,14 and CP0,2,4
constexpr std::uint32_t kConstantBits = 0x030000;       // the two always-1 bits of byte 2

}  // namespace

std::array<std::uint8_t, 3> eccCompute(std::span<const std::uint8_t> data256) {
    requireSize("eccCompute", "data", data256.size(), kEccChunk);

    // Whole 64-bit words, 32 of them. A line parity is the parity of every bit of the
    // bytes whose index has a given bit set, and parity is kept by XOR, so each
    // index bit needs only the XOR of the words that hold such bytes:
    //   - index bits 3-7 are bits 0-4 of the word's number: wordsWithBit[k] is the
    //     XOR of the words whose number has bit k set;
    //   - index bits 0-2 are the byte's place in its word: they are read from the
    //     XOR of all words, masked to the bytes at such places.
    // LP(2k) covers the complementary bytes: LP(2k+1) flipped by the total parity.
    // The XOR of all words also gives the column parities.
    // Words go in groups of four: the group's XOR serves every word-number bit above
    // the two that tell the words of a group apart, which keeps the work (and the
    // registers it needs) small.
    std::uint64_t allWords = 0;
    std::uint64_t wordsWithBit[5] = {};
    const std::uint8_t* data = data256.data();
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (unsigned group = 0; group < kEccChunk / 32; ++group) {
        const std::uint8_t* at = data + group * 32;
        const std::uint64_t w0 = loadLittleEndian64(at), w1 = loadLittleEndian64(at + 8),
                            w2 = loadLittleEndian64(at + 16), w3 = loadLittleEndian64(at + 24);
        const std::uint64_t all = w0 ^ w1 ^ w2 ^ w3;
        allWords ^= all;
        wordsWithBit[0] ^= w1 ^ w3;  // word numbers 4g+1, 4g+3
        wordsWithBit[1] ^= w2 ^ w3;  // word numbers 4g+2, 4g+3
        for (unsigned k = 2; k < 5; ++k)
            if (group >> (k - 2) & 1u) wordsWithBit[k] ^= all;
    }

    // Eight parities at once: each input folded by XOR into one byte of `packed`,
    // then every byte folded to its lowest bit and the eight bits gathered.
    const auto foldToByte = [](std::uint64_t v) {
        v ^= v >> 32;
        v ^= v >> 16;
        v ^= v >> 8;
        return v & 0xFF;
    };
    std::uint64_t packed = foldToByte(allWords & 0xFF00FF00FF00FF00ull) |                     // index bit 0
                           foldToByte(allWords & 0xFFFF0000FFFF0000ull) << 8 |                // index bit 1
                           foldToByte(allWords & 0xFFFFFFFF00000000ull) << 16;                // index bit 2
    for (unsigned k = 0; k < 5; ++k) packed |= foldToByte(wordsWithBit[k]) << (8 * (k + 3));  // bits 3-7
    packed ^= packed >> 4;
    packed ^= packed >> 2;
    packed ^= packed >> 1;
    const std::uint32_t lineOdd =
        std::uint32_t(((packed & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);  // LP1,3,..,15

    const std::uint64_t x = foldToByte(allWords);  // XOR of every data byte: bit b = parity of bit position b
    const unsigned total = parity(x);
    const std::uint32_t lineEven = (lineOdd ^ (0u - total)) & 0xFFu;  // LP0,2,..,14
    const std::uint32_t line = spreadToEvenBits(lineEven) | spreadToEvenBits(lineOdd) << 1;

    const std::uint32_t column = parity(x & 0x55) << 2 | parity(x & 0xAA) << 3 |  // CP0, CP1
                                 parity(x & 0x33) << 4 | parity(x & 0xCC) << 5 |  // CP2, CP3
                                 parity(x & 0x0F) << 6 | parity(x & 0xF0) << 7;   // CP4, CP5

    return {std::uint8_t(~line), std::uint8_t(~(line >> 8)), std::uint8_t(~column)};
}

EccResult eccCorrect(std::span<std::uint8_t> data256, std::span<const std::uint8_t> stored3) {
    requireSize("eccCorrect", "data", data256.size(), kEccChunk);
    requireSize("eccCorrect", "stored ECC", stored3.size(), kEccBytes);

    const auto computed = eccCompute(data256);
    const std::uint32_t diff = std::uint32_t(computed[0] ^ stored3[0]) | std::uint32_t(computed[1] ^ stored3[1]) << 8 |
                               std::uint32_t(computed[2] ^ stored3[2]) << 16;
    if (diff == 0) return EccResult::Clean;

    // A single flipped data bit flips exactly one parity of every pair: the odd
    // member names a set bit of the byte index (LP) or bit number (CP).
    if (((diff ^ (diff >> 1)) & kParityPairLowBits) == kParityPairLowBits && (diff & kConstantBits) == 0) {
        const std::uint32_t byteIndex = gatherEvenBits(diff >> 1);
        const std::uint32_t bitNumber = ((diff >> 19) & 1) | ((diff >> 21) & 1) << 1 | ((diff >> 23) & 1) << 2;
        data256[byteIndex] ^= std::uint8_t(1u << bitNumber);
        return EccResult::Corrected;
    }
    if (std::popcount(diff) == 1) return EccResult::Corrected;  // the stored ECC took the hit
    return EccResult::Uncorrectable;
}

}  // namespace sm
