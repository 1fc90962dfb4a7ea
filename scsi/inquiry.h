// Standard INQUIRY data as the player's drives give it: 96 bytes.
//
//   byte 0      peripheral qualifier (bits 5-7) and device type (0: direct access)
//   byte 1      bit 7 removable medium
//   byte 2      version
//   byte 3      response data format (bits 0-3)
//   byte 4      additional length: the bytes after byte 4
//   bytes 8-15  vendor identification, ASCII padded with spaces
//   bytes 16-31 product identification
//   bytes 32-35 product revision level
//   bytes 36-95 vendor specific. The player keeps its media type code in byte 40
//               and its medium size in megabytes in bytes 41-42, most significant
//               byte first; the drive locators keep bytes 36-42 of every drive.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "scsi/bytes.h"

namespace scsi {

constexpr std::size_t kInquiryBytes = 96;
constexpr std::size_t kInquiryStandardBytes = 36;  // the part every target fills

struct InquiryField {
    std::size_t at;
    std::size_t length;
};
namespace inquiry {
inline constexpr InquiryField kVendor{8, 8};
inline constexpr InquiryField kProduct{16, 16};
inline constexpr InquiryField kRevision{32, 4};
inline constexpr InquiryField kVendorSpecific{36, 60};
inline constexpr std::size_t kMediaTypeAt = 40;
inline constexpr std::size_t kSizeMbAt = 41;  // 16 bits, big-endian
inline constexpr std::uint8_t kRemovableBit = 0x80;
inline constexpr std::uint8_t kNoDeviceQualifier = 0x20;  // qualifier 1: no device at this position
}  // namespace inquiry

struct InquiryData {
    std::uint8_t peripheral = 0;  // qualifier and device type
    bool removable = false;
    std::uint8_t version = 0;
    std::uint8_t responseFormat = 0;
    std::uint8_t additionalLength = kInquiryBytes - 5;
    std::array<char, 8> vendor{};
    std::array<char, 16> product{};
    std::array<char, 4> revision{};
    std::array<std::uint8_t, 60> vendorSpecific{};  // bytes 36-95

    std::string_view vendorText() const { return {vendor.data(), vendor.size()}; }
    std::string_view productText() const { return {product.data(), product.size()}; }
    std::string_view revisionText() const { return {revision.data(), revision.size()}; }
    bool operator==(const InquiryData&) const = default;
};

// A fixed-width text field from a string: cut to the width, padded with spaces.
template <std::size_t N>
constexpr std::array<char, N> textField(std::string_view text) {
    std::array<char, N> out{};
    out.fill(' ');
    std::copy_n(text.begin(), std::min(N, text.size()), out.begin());
    return out;
}

constexpr std::array<std::uint8_t, kInquiryBytes> encodeInquiry(const InquiryData& d) {
    std::array<std::uint8_t, kInquiryBytes> b{};
    b[0] = d.peripheral;
    b[1] = d.removable ? inquiry::kRemovableBit : 0;
    b[2] = d.version;
    b[3] = d.responseFormat & 0x0F;
    b[4] = d.additionalLength;
    for (std::size_t i = 0; i < 8; ++i) b[inquiry::kVendor.at + i] = std::uint8_t(d.vendor[i]);
    for (std::size_t i = 0; i < 16; ++i) b[inquiry::kProduct.at + i] = std::uint8_t(d.product[i]);
    for (std::size_t i = 0; i < 4; ++i) b[inquiry::kRevision.at + i] = std::uint8_t(d.revision[i]);
    std::copy(d.vendorSpecific.begin(), d.vendorSpecific.end(), b.begin() + inquiry::kVendorSpecific.at);
    return b;
}

// nullopt when fewer than the 36 standard bytes are given; vendor-specific bytes
// beyond the data read as 0.
constexpr std::optional<InquiryData> decodeInquiry(std::span<const std::uint8_t> b) {
    if (b.size() < kInquiryStandardBytes) return std::nullopt;
    InquiryData d;
    d.peripheral = b[0];
    d.removable = (b[1] & inquiry::kRemovableBit) != 0;
    d.version = b[2];
    d.responseFormat = b[3] & 0x0F;
    d.additionalLength = b[4];
    for (std::size_t i = 0; i < 8; ++i) d.vendor[i] = char(b[inquiry::kVendor.at + i]);
    for (std::size_t i = 0; i < 16; ++i) d.product[i] = char(b[inquiry::kProduct.at + i]);
    for (std::size_t i = 0; i < 4; ++i) d.revision[i] = char(b[inquiry::kRevision.at + i]);
    for (std::size_t i = 0; i < 60 && inquiry::kVendorSpecific.at + i < b.size(); ++i)
        d.vendorSpecific[i] = b[inquiry::kVendorSpecific.at + i];
    return d;
}

// The player's vendor bytes.
constexpr std::uint8_t mediaType(const InquiryData& d) { return d.vendorSpecific[inquiry::kMediaTypeAt - 36]; }
constexpr std::uint16_t sizeMb(const InquiryData& d) { return be16(d.vendorSpecific, inquiry::kSizeMbAt - 36); }
constexpr void setPlayerBytes(InquiryData& d, std::uint8_t type, std::uint16_t mb) {
    d.vendorSpecific[inquiry::kMediaTypeAt - 36] = type;
    putBe16(d.vendorSpecific, inquiry::kSizeMbAt - 36, mb);
}

}  // namespace scsi
