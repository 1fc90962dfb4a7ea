/*
 * Finds the CheckSum field of a PE image and computes, reads and rewrites it. LocateChecksum
 * follows the DOS header's e_lfanew to the "PE" signature, the file header and the optional
 * header, and rejects any image whose field would lie past its end. The offset it returns is what
 * Compute, ReadStored and WriteStored take. ReadStored and WriteStored do no bounds checks of
 * their own, so they rely on that offset.
 */
#include "tools/pechecksum/pe_checksum.h"

#include <cstdio>

namespace pechecksum {

namespace {

constexpr std::size_t kDosHeaderBytes = 0x40;
constexpr std::size_t kNewHeaderOffsetAt = 0x3C;  // e_lfanew
constexpr std::size_t kFileHeaderBytes = 20;      // after the 4-byte "PE\0\0" signature
constexpr std::size_t kOptionalSizeAt = 16;       // SizeOfOptionalHeader, in the file header
constexpr std::size_t kChecksumAt = 64;           // in the optional header, PE32 and PE32+ alike
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

std::string at(const char* what, std::size_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, " (offset 0x%zx)", offset);
    return what + std::string(text);
}

}  // namespace

Field LocateChecksum(std::span<const std::uint8_t> image) {
    if (image.size() < kDosHeaderBytes) return {0, "shorter than a DOS header"};
    if (image[0] != 'M' || image[1] != 'Z') return {0, at("no \"MZ\" signature", 0)};
    const std::uint32_t pe = le32(image, kNewHeaderOffsetAt);
    // The optional header follows the 4-byte signature and the 20-byte file header: with e_lfanew
    // 0x80 it starts at 0x98, the checksum sits at 0xD8, and the image needs at least 0xDC bytes.
    const std::size_t optional = std::size_t{pe} + 4 + kFileHeaderBytes;
    // The second test also covers every later read: the signature at pe, the size at pe+20 and the
    // magic at `optional` all end before the checksum does. `pe` is widened to size_t before the
    // additions.
    if (pe > image.size() || optional + kChecksumAt + 4 > image.size())
        return {0, at("the PE header lies beyond the end of the file", kNewHeaderOffsetAt)};
    if (le32(image, pe) != 0x00004550) return {0, at("no \"PE\" signature", pe)};
    if (le16(image, pe + 4 + kOptionalSizeAt) < kChecksumAt + 4)
        return {0, at("the optional header is too small to hold a checksum", pe + 4 + kOptionalSizeAt)};
    const std::uint16_t magic = le16(image, optional);
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) return {0, at("unknown optional header magic", optional)};
    return {optional + kChecksumAt, {}};
}

std::uint32_t Compute(std::span<const std::uint8_t> image, std::size_t field) {
    const auto byte = [&](std::size_t i) -> std::uint32_t {
        // The four CheckSum bytes count as zero, and a read past the end gives the zero high byte
        // of an odd last word.
        if (i >= image.size() || (i >= field && i < field + 4)) return 0;
        return image[i];
    };
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < image.size(); i += 2) {
        sum += byte(i) | byte(i + 1) << 8;
        // The carry is folded back after each addition, so the sum stays within 16 bits plus one
        // carry: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The length is added after folding: a sum of 0x1234 over a 0x400-byte file gives 0x1634.
    return sum + static_cast<std::uint32_t>(image.size());
}

std::uint32_t ReadStored(std::span<const std::uint8_t> image, std::size_t field) { return le32(image, field); }

void WriteStored(std::span<std::uint8_t> image, std::size_t field, std::uint32_t sum) {
    for (std::size_t i = 0; i < 4; ++i) image[field + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

}  // namespace pechecksum
