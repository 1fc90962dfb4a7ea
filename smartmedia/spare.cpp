/*
 * Builds the 16-byte spare area for each kind of page and reads data-page spares back.
 * dataPageSpare stores one ECC per 256-byte half, both address fields and FF everywhere else.
 * checkDataPage recomputes both ECCs against the spare, repairing the data in place, and pairs the
 * worse result with the block address from pageBlockAddress.
 */
#include "smartmedia/spare.h"
#include "smartmedia/precondition.h"

#include <algorithm>
#include <string>

#include "smartmedia/block_address.h"

namespace sm {
namespace {

// Runs before any first() or subspan() so that a short span never reaches the ECC code.
void requirePageData(const char* function, std::size_t got) {
    if (got != kData)
        SM_PRECONDITION_FAILED(std::invalid_argument, std::string("sm::") + function + ": page data is " +
                                                          std::to_string(got) + " bytes, expected " +
                                                          std::to_string(kData));
}

Spare filled(std::uint8_t value) {
    Spare s;
    s.fill(value);
    return s;
}

// The caller picks offsets so the bytes fit in the 16-byte spare.
void put(Spare& s, std::size_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), s.begin() + std::ptrdiff_t(at));
}

}  // namespace

Spare dataPageSpare(std::span<const std::uint8_t> data512, std::optional<std::uint16_t> lba) {
    requirePageData("dataPageSpare", data512.size());
    Spare s = filled(0xFF);
    // Both fields get the same bytes, so a reader can fall back on either one.
    const std::array<std::uint8_t, 2> field = lba ? encodeBlockAddress(*lba) : std::array<std::uint8_t, 2>{0, 0};
    put(s, kAddressField1At, field);
    put(s, kAddressField2At, field);
    // subspan(kEccChunk) is bytes 256-511, whose ECC belongs at offset 8.
    put(s, kEccUpperHalfAt, eccCompute(data512.subspan(kEccChunk)));
    put(s, kEccLowerHalfAt, eccCompute(data512.first(kEccChunk)));
    return s;
}

Spare systemPageSpare(unsigned pageInBlock, std::uint8_t tag) {
    Spare s = filled(0xFF);
    s[kDataStatusAt] = 0;
    s[kBlockStatusAt] = 0;
    // Pages from 2 on keep FF FF at bytes 6-7.
    if (pageInBlock == 0) {
        s[kAddressField1At] = 'H';
        s[kAddressField1At + 1] = 'V';
    } else if (pageInBlock == 1) {
        s[kAddressField1At] = 'M';
        s[kAddressField1At + 1] = tag;
    }
    return s;
}

Spare markerPageSpare(std::uint16_t value) {
    Spare s = filled(0xFF);
    s[kDataStatusAt] = 0;
    s[kBlockStatusAt] = 0;
    // Little-endian: 0x1234 is stored as 0x34, then 0x12.
    s[kAddressField1At] = std::uint8_t(value);
    s[kAddressField1At + 1] = std::uint8_t(value >> 8);
    return s;
}

Spare badBlockSpare() { return filled(0x00); }

std::optional<std::uint16_t> pageBlockAddress(const Spare& s) {
    const auto first = decodeBlockAddress(s[kAddressField1At], s[kAddressField1At + 1]);
    const auto second = decodeBlockAddress(s[kAddressField2At], s[kAddressField2At + 1]);
    // With one valid field, that field wins; with two that agree, the first.
    if (first && second && *first != *second) return std::nullopt;
    return first ? first : second;
}

DataPageCheck checkDataPage(std::span<std::uint8_t> data512, const Spare& spare) {
    requirePageData("checkDataPage", data512.size());
    const std::span<const std::uint8_t> stored(spare);
    // Both halves are always checked, so each half's single-bit error is repaired even if the
    // other half is uncorrectable.
    const EccResult lower = eccCorrect(data512.first(kEccChunk), stored.subspan(kEccLowerHalfAt, kEccBytes));
    const EccResult upper = eccCorrect(data512.subspan(kEccChunk), stored.subspan(kEccUpperHalfAt, kEccBytes));
    return {worse(lower, upper), pageBlockAddress(spare)};
}

}  // namespace sm
