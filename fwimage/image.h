// The image the device access library stores in the system area for one firmware
// file, built exactly as the library builds it: in a zeroed buffer whose size comes
// from BlockRound (tripled for S-record text), so that a file which would not fit the
// library's buffer fails here too.
//
// S-record file (format type 1):
//   boot header (9 bytes) | prefix, bytes 0 and 2 of each 3-byte word exchanged |
//   segments | end header FF FF FF 00 00 00
// with everything after the boot header shifted one bit by the boot transform.
// Raw file (format type 0): 510-byte chunks in 512-byte sectors.
// An empty file gives an empty image (the file is absent and not written).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fwimage/srecord_reader.h"
#include "fwimage/versions.h"

namespace fw {

enum class ImageError {
    None,
    BadFile,      // the text does not convert, or the prefix is not whole 3-byte words
    NoMemory,     // the buffer could not be allocated
    BadGeometry,  // pagesPerBlock is 0, so no buffer size can be worked out
};

struct Image {
    std::vector<std::uint8_t> bytes;  // the image, exactly its length
    VersionPairs versions;
    // The size of the library's buffer for this file; bytes past the image in it are
    // zero, which is what a partial last page or the forced second page is written with.
    std::size_t bufferSize = 0;
};

constexpr std::uint8_t kEndHeader[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

ImageError BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix,
                             std::uint32_t pagesPerBlock, Image* out, SrecError* err = nullptr);
ImageError BuildRawImage(std::span<const std::uint8_t> bytes, std::uint32_t pagesPerBlock, Image* out);

}  // namespace fw
