#include "smartmedia/ecc.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace sm {
namespace {

void requireSize(const char* function, const char* what, std::size_t got, std::size_t want) {
    if (got != want)
        throw std::invalid_argument(std::string("sm::") + function + ": " + what + " is " +
                                    std::to_string(got) + " bytes, expected " + std::to_string(want));
}

std::uint64_t loadLittleEndian64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

unsigned parity(std::uint64_t v) { return unsigned(std::popcount(v) & 1); }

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

    // Work a word of 8 bytes at a time. The XOR of all bytes gives the column
    // parities. For the line parities only the bytes of odd parity matter: LP(2k+1)
    // is the parity of how many of them have index bit k set, i.e. bit k of the XOR
    // of their indexes, and LP(2k) is that bit flipped when their count is odd.
    std::uint64_t allBytesXor = 0;
    std::uint64_t byteParityXor = 0;  // bit 8j: XOR of the parities of byte j of every word
    std::uint32_t wordIndexXor = 0;   // XOR of the base index of words of odd parity
    for (std::size_t base = 0; base < kEccChunk; base += 8) {
        const std::uint64_t w = loadLittleEndian64(data256.data() + base);
        allBytesXor ^= w;
        std::uint64_t p = w ^ (w >> 4);
        p ^= p >> 2;
        p ^= p >> 1;
        p &= 0x0101010101010101ull;  // bit 8j = parity of byte j
        byteParityXor ^= p;
        wordIndexXor ^= std::uint32_t(base) & (0u - parity(p));
    }
    // Index bits 0-2 come from the byte's place in its word.
    const std::uint32_t oddIndexXor = wordIndexXor | parity(byteParityXor & 0xFF00FF00FF00FF00ull) |
                                      parity(byteParityXor & 0xFFFF0000FFFF0000ull) << 1 |
                                      parity(byteParityXor & 0xFFFFFFFF00000000ull) << 2;
    const std::uint32_t oddCount = parity(byteParityXor);

    const std::uint32_t lineOdd = oddIndexXor;                                  // LP1,3,..,15
    const std::uint32_t lineEven = (oddIndexXor ^ (0u - oddCount)) & 0xFFu;      // LP0,2,..,14
    const std::uint32_t line = spreadToEvenBits(lineEven) | spreadToEvenBits(lineOdd) << 1;

    std::uint64_t x = allBytesXor;
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    x &= 0xFF;  // XOR of every data byte: bit b = parity of bit position b
    const std::uint32_t column = parity(x & 0x55) << 2 | parity(x & 0xAA) << 3 |  // CP0, CP1
                                 parity(x & 0x33) << 4 | parity(x & 0xCC) << 5 |  // CP2, CP3
                                 parity(x & 0x0F) << 6 | parity(x & 0xF0) << 7;   // CP4, CP5

    return {std::uint8_t(~line), std::uint8_t(~(line >> 8)), std::uint8_t(~column)};
}

EccResult eccCorrect(std::span<std::uint8_t> data256, std::span<const std::uint8_t> stored3) {
    requireSize("eccCorrect", "data", data256.size(), kEccChunk);
    requireSize("eccCorrect", "stored ECC", stored3.size(), kEccBytes);

    const auto computed = eccCompute(data256);
    const std::uint32_t diff = std::uint32_t(computed[0] ^ stored3[0]) |
                               std::uint32_t(computed[1] ^ stored3[1]) << 8 |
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
