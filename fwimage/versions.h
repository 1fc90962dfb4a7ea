// Version numbers carried by firmware files: an auxiliary pair and a version pair
// of 16-bit values, which the player also keeps in marker pages of its system area.
#pragma once
#include <cstdint>
#include <span>

namespace fw {

struct VersionPairs {
    std::uint16_t aux[2]{};
    std::uint16_t version[2]{};
    friend bool operator==(const VersionPairs&, const VersionPairs&) = default;
};

// A raw resource file ends with the 7 bytes "Version" followed by the four values as
// little-endian u16 (aux first, then version). A file shorter than 15 bytes or without
// that trailer has no versions and yields (0, 0) for both pairs; this never fails.
VersionPairs ReadRawVersion(std::span<const std::uint8_t> bytes);

}  // namespace fw
