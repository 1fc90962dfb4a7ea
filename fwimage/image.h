// The boot image of a firmware file, built in one place for every user: the
// library's system-area programming, the driver's device-code download, the
// recovery loader and the command-line tools. They differ only in the options.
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
#if !defined(ZQ_KERNEL)
#include <vector>
#endif

#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_reader.h"
#include "fwimage/versions.h"

namespace fw {

enum class ImageError {
    None,
    BadFile,      // the text does not convert, or the prefix is not whole 3-byte words
    NoMemory,     // the buffer could not be allocated
    BadGeometry,  // pagesPerBlock is 0, so no buffer size can be worked out
};

#if !defined(ZQ_KERNEL)  // the kernel driver assembles into a pool buffer of its own
struct Image {
    std::vector<std::uint8_t> bytes;  // the image, exactly its length
    VersionPairs versions;
    // The size of the buffer the image was built in; bytes past the image in it
    // hold the fill byte, which is what a partial last page is written with.
    std::size_t bufferSize = 0;
};
#endif

constexpr std::uint8_t kEndHeader[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};

// The variants of the boot image. The library's: a prefix from the companion file
// (or none) in a zeroed buffer, refusing S1 records of unknown memory space. The
// device-code download's: no prefix, otherwise the same. The recovery loader's: no
// prefix, a buffer filled with 0x30 (which the segment headers' unwritten last byte
// keeps) and a memory space taken from the load address where no S0 record gives one.
struct BootImageOptions {
    std::span<const std::uint8_t> prefix;  // a whole number of 3-byte words; empty = none
    std::uint8_t fill = 0;                 // the work buffer's fill byte
    SegmentOptions::UnknownSpace unknownSpace = SegmentOptions::UnknownSpace::Refuse;
};

// Where assembling an image failed.
enum class AssemblyError {
    None,
    PrefixNotWords,        // the prefix length is not a multiple of 3
    DoesNotConvert,        // a record is broken or has no place in a segment, or the segments do not fit
    EndHeaderDoesNotFit,   // no room for the end header after the segments
    BootHeaderDoesNotFit,  // no room for the boot transform's three leading words
};

// Assembles the image of S-record `text` in `buffer`, which the caller has filled
// with `options.fill`: prefix, segments, end header, boot transform. *length is the
// image length, `versions` (when given) those of the S9 record, read in the same
// pass. On failure the buffer holds a partial image and `err` (when given) says
// where the text failed.
AssemblyError AssembleBootImage(std::span<const std::uint8_t> text, std::span<std::uint8_t> buffer,
                                const BootImageOptions& options, std::size_t* length, SrecError* err = nullptr,
                                VersionPairs* versions = nullptr);

#if !defined(ZQ_KERNEL)

// The same in a work buffer of `bufferSize` bytes of its own, with the versions of
// the S9 record. ImageError::NoMemory when the buffer cannot be had.
ImageError BuildBootImage(std::span<const std::uint8_t> text, std::size_t bufferSize, const BootImageOptions& options,
                          Image* out, SrecError* err = nullptr);

// The library's image of an S-record file: buffer of BlockRound(text + prefix) bytes,
// tripled, so that a file which would not fit the library's buffer fails here too.
ImageError BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix,
                             std::uint32_t pagesPerBlock, Image* out, SrecError* err = nullptr);
ImageError BuildRawImage(std::span<const std::uint8_t> bytes, std::uint32_t pagesPerBlock, Image* out);

// The size of the library's work buffer for an S-record file of `textSize` bytes with
// a prefix of `prefixSize`: BlockRound(text + prefix), tripled. 0 when pagesPerBlock
// is 0 or the size cannot be represented.
std::size_t SRecordImageBufferSize(std::size_t textSize, std::size_t prefixSize, std::uint32_t pagesPerBlock);
#endif  // !ZQ_KERNEL

}  // namespace fw
