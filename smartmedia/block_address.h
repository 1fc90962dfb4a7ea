// The block address field: the two bytes that tell which logical block of its zone
// a physical block holds. For logical block L (10 bits):
//   first byte  = 0x10 | (L >> 7 & 7)
//   second byte = (L << 1 & 0xFE) | P
// where P makes the number of one bits in the two bytes even. The field is stored
// twice in every data page's spare area.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace sm {

constexpr std::uint16_t kMaxBlockAddress = 0x3FF;  // 10 bits

// Throws std::out_of_range when lba does not fit in 10 bits: a wider number would
// silently lose its top bits and name a different block.
std::array<std::uint8_t, 2> encodeBlockAddress(std::uint16_t lba);

// nullopt when the parity is odd or the first byte is not 0x10-0x17 (this also rejects
// the 0x0000 of the CIS page and the 0xFFFF of an erased page).
std::optional<std::uint16_t> decodeBlockAddress(std::uint8_t b6, std::uint8_t b7);

// The 10 address bits of a field with neither the marker nor the parity checked,
// for readers that must accept fields the strict decoder refuses.
constexpr std::uint16_t blockAddressBits(std::uint8_t b6, std::uint8_t b7) {
    return std::uint16_t((b6 & 7u) << 7 | b7 >> 1);
}

}  // namespace sm
