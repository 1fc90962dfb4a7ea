/*
 * Reads the version numbers from a raw file's last 15 bytes. These must be the text "Version"
 * followed by four little-endian 16-bit values: the aux pair, then the version pair.
 */
#include "fwimage/versions.h"

#include <algorithm>
#include <string_view>

#include "protocol/bytes.h"

namespace fw {

namespace {
constexpr std::string_view kTrailerMark = "Version";
constexpr std::size_t kTrailerLength = kTrailerMark.size() + 8;  // mark + four u16
}  // namespace

VersionPairs ReadRawVersion(std::span<const std::uint8_t> bytes) {
    VersionPairs v;
    // A file too short for the trailer, or one without the mark, gives a default VersionPairs.
    if (bytes.size() < kTrailerLength) return v;
    const auto trailer = bytes.last(kTrailerLength);
    if (!std::equal(kTrailerMark.begin(), kTrailerMark.end(), trailer.begin(),
                    [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }))
        return v;
    const std::uint8_t* values = trailer.data() + kTrailerMark.size();
    v.aux[0] = std::uint16_t(le::get16(values + 0));
    v.aux[1] = std::uint16_t(le::get16(values + 2));
    v.version[0] = std::uint16_t(le::get16(values + 4));
    v.version[1] = std::uint16_t(le::get16(values + 6));
    return v;
}

}  // namespace fw
