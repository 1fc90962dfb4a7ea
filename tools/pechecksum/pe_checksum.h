// The checksum of a Windows PE image, as the system's loader checks it for
// boot-start drivers and as imagehlp's CheckSumMappedFile computes it: the
// image's 16-bit little-endian words (a last odd byte counts as a word with
// a zero high byte) added with the carry folded back after every addition,
// with the header's own CheckSum field counted as zero, and the file's length
// in bytes added to the 16-bit result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pechecksum {

// Where the CheckSum field of the optional header lies, or an error naming
// what in the image is wrong and at which offset.
struct Field {
    std::size_t offset = 0;
    std::string error;  // empty when `offset` is valid
};
Field LocateChecksum(std::span<const std::uint8_t> image);

// The checksum of `image`; the CheckSum field at `field` counts as zero.
std::uint32_t Compute(std::span<const std::uint8_t> image, std::size_t field);

std::uint32_t ReadStored(std::span<const std::uint8_t> image, std::size_t field);
void WriteStored(std::span<std::uint8_t> image, std::size_t field, std::uint32_t sum);

}  // namespace pechecksum
