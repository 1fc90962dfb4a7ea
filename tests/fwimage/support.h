// Helpers shared by the firmware image tests, written independently of the library:
// a record writer, a segment parser and the boot transform as a plain bit shift of
// a byte string.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fwtest {

std::span<const std::uint8_t> Bytes(const std::string& s);

// One S-record line with a correct checksum (16-bit address), without line end.
std::string Record(char type, std::uint16_t address, const std::vector<std::uint8_t>& data);
// The same with a checksum one too high.
std::string RecordWithBadChecksum(char type, std::uint16_t address, const std::vector<std::uint8_t>& data);

struct Segment {
    std::uint16_t address = 0;
    std::uint8_t space = 0;  // byte 2 of the header
    std::uint16_t words = 0;
    std::uint8_t reserved = 0;
    std::vector<std::uint8_t> data;
};
// Splits a segment stream; a segment's length is taken from its word count and the
// word size of its space (6 bytes in space code 3, else 3). Stops at the end header
// FF FF FF 00 00 00 when `expectEndHeader`; nullopt if the stream does not parse.
std::optional<std::vector<Segment>> ParseSegments(std::span<const std::uint8_t> stream, bool expectEndHeader);

// The boot transform as a one-bit right shift of the byte string c|512|body.
std::vector<std::uint8_t> ReferenceFrame(std::vector<std::uint8_t> body);
// Undoes the transform; nullopt unless the constant word and the checksum word agree.
std::optional<std::vector<std::uint8_t>> Unframe(std::span<const std::uint8_t> image);

}  // namespace fwtest
