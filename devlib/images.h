// The images the system-area programming writes: one per firmware file, built
// whole in page memory before the first write and released when the call ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devlib/HvMp3.h"
#include "fwimage/versions.h"

namespace hvmp3 {

struct FileImages {
    std::uint8_t* image[kMaxBinaryFiles] = {};  // VirtualAlloc buffers; null for absent files
    std::size_t length[kMaxBinaryFiles] = {};   // image length; 0 = not written
    std::size_t bufferSize[kMaxBinaryFiles] = {};
    fw::VersionPairs versions[kMaxBinaryFiles];

    FileImages() = default;
    FileImages(const FileImages&) = delete;
    FileImages& operator=(const FileImages&) = delete;
    ~FileImages();
};

// Checks the file set itself before anything is converted or written: 1 to 12
// files, boot manager number within them, tags that map onto file codes and
// are unique, format types 0 or 1. PROGRAM_MEDIA_BAD_FILE names the problem on
// the debugger output.
PROGRAM_MEDIA_STATUS CheckFileSet(const _BinaryFilesInformation* files);

// Converts every present file (dataSize[k] != 0) of the set into its image, in
// buffers sized by BlockRound for `sizeIndex` (tripled for S-record text).
// PROGRAM_MEDIA_BAD_FILE for a file that does not convert or a prefix that is
// not whole 3-byte words, PROGRAM_MEDIA_NO_MEMORY when a buffer cannot be had.
// `prefix` and `prefixSize` may be null: no file has a prefix.
PROGRAM_MEDIA_STATUS PrepareImages(unsigned long sizeIndex, unsigned char* const* data, const unsigned long* dataSize,
                                   unsigned char* const* prefix, const unsigned long* prefixSize,
                                   const _BinaryFilesInformation* files, FileImages* out);

}  // namespace hvmp3
