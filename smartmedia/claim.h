// Whether a block's claim of its logical block is whole.
//
// A block claims a logical block through the block address field of its page 0.
// A program or an erase that a power loss cut short leaves page 0 partly
// programmed or partly erased: such a claim must never win over a whole one when
// two blocks claim the same logical block.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace sm {

// Page 0 (512 data bytes, then the spare area) is a whole claim of zone-relative
// address `address`: block status good, data status acceptable, both address
// fields readable and naming that address, and the ECC of both halves clean or
// one bit off. Throws std::invalid_argument unless page528 is 528 bytes.
bool intactClaim(std::span<const std::uint8_t> page528, std::uint16_t address);

// The zone-relative address a page claims when that claim is whole (as above);
// nullopt for a page whose fields, status or ECC a cut or a fault left damaged.
// A block's claim is page 0's when whole, else that of its first later page with
// a whole claim (a cut during page 0's program leaves the pages written before it
// whole); a block half erased by a cut has no whole page and claims nothing, even
// where a field of its remains happens to read as an address.
std::optional<std::uint16_t> wholeClaim(std::span<const std::uint8_t> page528);

}  // namespace sm
