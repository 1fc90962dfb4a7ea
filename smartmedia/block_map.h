// Codes of the one-byte-per-block map that the library keeps of a medium, and the
// mapping between a firmware file's tag byte and the code of its blocks.
#pragma once
#include <cstdint>

namespace sm {

constexpr std::uint8_t BLOCK_BAD = 0x00;       // unusable; never written again
constexpr std::uint8_t BLOCK_ASSIGNED = 0x01;  // holds a logical block of the volume
constexpr std::uint8_t BLOCK_CIS = 0x02;       // the first good block: card information structure
constexpr std::uint8_t BLOCK_SYSTEM = 0x03;    // system area, or a block of the file tagged 'P'
constexpr std::uint8_t BLOCK_FREE = 0xFF;      // good block outside the system area

constexpr std::uint8_t kBootManagerTag = 'P';

// The boot manager's tag 'P' shares BLOCK_SYSTEM; every other tag is offset past
// the reserved codes.
constexpr std::uint8_t TagToCode(std::uint8_t tag) {
    return tag == kBootManagerTag ? BLOCK_SYSTEM : std::uint8_t(tag + 4);
}
constexpr std::uint8_t CodeToTag(std::uint8_t code) {
    return code == BLOCK_SYSTEM ? kBootManagerTag : std::uint8_t(code - 4);
}

// Tags 0xFB-0xFF wrap around onto BLOCK_FREE, BLOCK_BAD, BLOCK_ASSIGNED, BLOCK_CIS
// and BLOCK_SYSTEM: a file with such a tag would have its blocks taken for free
// space (and overwritten) or for bad ones. Such tags must be refused where file
// sets are accepted.
constexpr bool isUsableFileTag(std::uint8_t tag) { return tag == kBootManagerTag || tag <= 0xFA; }

}  // namespace sm
