// Whether a block's claim of its logical block is whole.
//
// A block claims a logical block through the block address field of its page 0.
// A program or an erase that a power loss cut short leaves page 0 partly
// programmed or partly erased: such a claim must never win over a whole one when
// two blocks claim the same logical block.
#pragma once
#include <cstdint>
#if !defined(ZQ_KERNEL)
#include <functional>
#endif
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
std::optional<std::uint16_t> wholeClaim(std::span<const std::uint8_t> page528);

#if !defined(ZQ_KERNEL)
// The zone-relative address a block claims, from its page 0. Every writer of a
// logical block's copy programs page 0 last or first, and its address fields are
// what commit the copy:
//   - both fields readable and naming one block: that block, even where the rest
//     of the page has since been damaged (its other pages still hold the data);
//   - both readable and naming different blocks, or neither readable: nothing. A
//     cut during page 0's program (the copy never committed) or during the
//     block's erase (the remains of a superseded copy) leaves the fields so;
//   - one readable, the other not: that block only when a later page of the
//     block holds a whole claim of it (`laterWhole`), which tells a field that
//     went bad on a committed copy from the remains a cut left.
// Throws std::invalid_argument unless page528 is 528 bytes.
std::optional<std::uint16_t> blockClaim(std::span<const std::uint8_t> page0,
                                        const std::function<bool(std::uint16_t address)>& laterWhole);
#endif

}  // namespace sm
