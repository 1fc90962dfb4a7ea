// Whether a block's claim of its logical block is whole.
//
// A block claims a logical block through the block address field of its page 0.
// A program or an erase that a power loss cut short leaves page 0 partly
// programmed or partly erased: such a claim must never win over a whole one when
// two blocks claim the same logical block.
#pragma once
#include <cstdint>
#include <span>

namespace sm {

// Page 0 (512 data bytes, then the spare area) is a whole claim of zone-relative
// address `address`: block status good, data status acceptable, both address
// fields readable and naming that address, and the ECC of both halves clean or
// one bit off. Throws std::invalid_argument unless page528 is 528 bytes.
bool intactClaim(std::span<const std::uint8_t> page528, std::uint16_t address);

}  // namespace sm
