// The boot transform that frames an image for the player's boot loader.
//
// The image is read as m 24-bit little-endian words w0 … w(m−1) (a trailing partial
// word counts as zero-padded). With c = (512 + Σw) mod 2^24 and X = c, 512, w0 … w(m−1),
// the result is m + 3 words Y: Y0 = c & 1; Yt = (X(t−1) >> 1) | ((Xt & 1) << 23) for
// t = 1 … m + 1; Y(m+2) = X(m+1) >> 1. In other words the checksum word, the constant
// 512 and the image form one little-endian bit stream shifted right by one bit, with
// the bit that falls out kept in a word of its own at the front.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace fw {

constexpr std::uint32_t kBootConstant = 512;

// Length of the framed image: whole words plus the three leading words.
constexpr std::size_t BootImageLength(std::size_t length) { return (length + 2) / 3 * 3 + 9; }

// Transforms buffer[0, length) in place into buffer[0, BootImageLength(length)).
// Returns false, leaving the buffer untouched, when the buffer is shorter than that.
// Bytes between `length` and the next whole word are taken as zero, whatever the
// buffer holds there.
bool FinishBootImage(std::span<std::uint8_t> buffer, std::size_t length, std::size_t* newLength);

}  // namespace fw
