/*
 * Turns a logical block number into the two-byte block address field and back; decoding refuses a
 * field whose marker bits or even parity are wrong.
 */
#include "smartmedia/block_address.h"
#include "smartmedia/precondition.h"

#include <bit>
#include <string>

namespace sm {

std::array<std::uint8_t, 2> encodeBlockAddress(std::uint16_t lba) {
    if (lba > kMaxBlockAddress)
        SM_PRECONDITION_FAILED(std::out_of_range, "sm::encodeBlockAddress: logical block " + std::to_string(lba) +
                                                      " does not fit the 10-bit block address field (0-1023)");
    const std::uint8_t high = std::uint8_t(0x10 | (lba >> 7 & 7));
    const std::uint8_t low = std::uint8_t(lba << 1 & 0xFE);
    // Parity over both bytes before the bit is set, e.g. lba 5: high 0x10, low 0x0A,
    // popcount(0x100A) is 3, so P is 1 and the field is 0x10 0x0B, which decodes back to 5.
    const std::uint8_t evenParity = std::uint8_t(std::popcount(unsigned(high) << 8 | low) & 1);
    return {high, std::uint8_t(low | evenParity)};
}

std::optional<std::uint16_t> decodeBlockAddress(std::uint8_t b6, std::uint8_t b7) {
    if ((b6 & 0xF8) != 0x10) return std::nullopt;
    if (std::popcount(unsigned(b6) << 8 | b7) & 1) return std::nullopt;
    return blockAddressBits(b6, b7);
}

}  // namespace sm
