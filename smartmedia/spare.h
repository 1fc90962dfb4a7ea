// The page layout of the flash: 512 data bytes followed by a 16-byte spare area,
// and the spare area of each kind of page.
//
//   bytes   data page              system page            version marker   bad block
//   0-3     FF                     FF                     FF               00
//   4       data status FF         00                     00               00
//   5       block status FF        00                     00               00
//   6-7     block address field    "HV" / 'M' tag / FF FF value (LE)       00
//   8-10    ECC of data 256-511    FF                     FF               00
//   11-12   block address field    FF                     FF               00
//   13-15   ECC of data 0-255      FF                     FF               00
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/bytes.h"
#include "smartmedia/ecc.h"

namespace sm {

constexpr std::size_t kData = flashpage::kData, kSpare = flashpage::kSpare, kPage = flashpage::kLength;
using Spare = std::array<std::uint8_t, 16>;

// Offsets inside the spare area.
constexpr std::size_t kDataStatusAt = 4;
constexpr std::size_t kBlockStatusAt = 5;
constexpr std::size_t kAddressField1At = 6;  // also the system signature and the marker value
constexpr std::size_t kEccUpperHalfAt = 8;   // ECC of data bytes 256-511
constexpr std::size_t kAddressField2At = 11;
constexpr std::size_t kEccLowerHalfAt = 13;  // ECC of data bytes 0-255

constexpr std::uint8_t kGoodStatus = 0xFF;

// Spare areas, one builder per page kind.
// No lba writes 0x00 0x00 in both address fields (the CIS page). Throws
// std::invalid_argument unless data512 is 512 bytes, std::out_of_range for an lba
// beyond 10 bits.
Spare dataPageSpare(std::span<const std::uint8_t> data512, std::optional<std::uint16_t> lba);
// Page 0 carries "HV", page 1 'M' and the file tag, every other page FF FF.
Spare systemPageSpare(unsigned pageInBlock, std::uint8_t tag);
// Programmed over a page that already holds file data; only the spare changes.
Spare markerPageSpare(std::uint16_t value);
// All zero: marks the block bad for good.
Spare badBlockSpare();

// Field readers.
constexpr std::uint8_t dataStatus(const Spare& s) { return s[kDataStatusAt]; }
constexpr std::uint8_t blockStatus(const Spare& s) { return s[kBlockStatusAt]; }
// Bytes 6-7 as a little-endian value: a system signature, a marker value or the
// first block address field, depending on the kind of page.
constexpr std::uint16_t field6(const Spare& s) {
    return std::uint16_t(s[kAddressField1At] | s[kAddressField1At + 1] << 8);
}
constexpr std::uint16_t markerValue(const Spare& s) { return field6(s); }

// A block is good while its block status byte is 0xFF.
constexpr bool blockStatusGood(std::uint8_t status) { return status == kGoodStatus; }
// A data status byte survives up to three bits worn to 0.
constexpr bool dataStatusAcceptable(std::uint8_t status) {
    unsigned zeros = 0;
    for (unsigned bit = 0; bit < 8; ++bit) zeros += ((status >> bit) & 1u) == 0;
    return zeros < 4;
}

// System pages: data and block status 0 and the given two signature bytes at 6-7.
constexpr bool hasSystemSignature(const Spare& s, std::uint8_t first, std::uint8_t second) {
    return s[kDataStatusAt] == 0 && s[kBlockStatusAt] == 0 && s[kAddressField1At] == first &&
           s[kAddressField1At + 1] == second;
}
constexpr bool isSystemPage0(const Spare& s) { return hasSystemSignature(s, 'H', 'V'); }
// The file tag of a system page 1 ('M' then the tag), or nullopt for any other page.
constexpr std::optional<std::uint8_t> systemPage1Tag(const Spare& s) {
    if (s[kDataStatusAt] != 0 || s[kBlockStatusAt] != 0 || s[kAddressField1At] != 'M') return std::nullopt;
    return s[kAddressField1At + 1];
}

// The logical block a data page belongs to: the first address field when it is
// valid, else the second. nullopt when neither is valid (erased page, CIS page,
// both damaged) or when both are valid but name different blocks, since nothing
// then says which one to trust.
std::optional<std::uint16_t> pageBlockAddress(const Spare& s);

// Runs the ECC over both halves of a data page, repairing a single-bit error in
// place, and reports the worse of the two results with the page's logical block.
// Throws std::invalid_argument unless data512 is 512 bytes.
struct DataPageCheck {
    EccResult ecc;
    std::optional<std::uint16_t> lba;
};
DataPageCheck checkDataPage(std::span<std::uint8_t> data512, const Spare& spare);

}  // namespace sm
