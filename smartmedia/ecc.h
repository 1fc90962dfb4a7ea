// The 22-bit Hamming code that protects every 256 data bytes of a page: three bytes
// that locate and repair any single flipped bit.
//
// Byte 0 holds line parities LP7..LP0 (bit 7 .. bit 0), byte 1 holds LP15..LP8, the
// upper six bits of byte 2 hold column parities CP5..CP0 and its two lowest bits are
// always 1. LP(2k+1) is the parity of every byte whose index has bit k set, LP(2k) of
// every byte whose index has bit k clear; CP1/CP3/CP5 cover bit positions with bit
// 0/1/2 set, CP0/CP2/CP4 those with it clear. All parity bits are stored inverted, so
// erased data (all 0xFF) has the erased ECC FF FF FF.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sm {

constexpr std::size_t kEccChunk = 256;  // data bytes covered by one ECC
constexpr std::size_t kEccBytes = 3;

enum class EccResult { Clean, Corrected, Uncorrectable };

// Throws std::invalid_argument unless data256 holds exactly 256 bytes.
std::array<std::uint8_t, 3> eccCompute(std::span<const std::uint8_t> data256);

// Checks 256 bytes against the ECC stored with them.
// - Clean: they agree.
// - Corrected: one data bit was wrong and has been flipped back in place, or one bit
//   of the stored ECC itself was wrong and the data are right as they stand. Both
//   mean "a soft error was found and the data are now exact"; callers that refresh
//   worn pages want to hear about either.
// - Uncorrectable: anything else; the data are left untouched.
// A data-bit repair needs the exact single-error pattern (one bit of every parity
// pair differs, the two constant bits agree), not merely eleven differing bits, so
// a multi-bit error that happens to differ in eleven places is never "repaired" by
// flipping an unrelated bit.
// Throws std::invalid_argument unless data256 is 256 bytes and stored3 is 3 bytes.
EccResult eccCorrect(std::span<std::uint8_t> data256, std::span<const std::uint8_t> stored3);

// The worse of two results (Clean < Corrected < Uncorrectable).
constexpr EccResult worse(EccResult a, EccResult b) { return a > b ? a : b; }

}  // namespace sm
