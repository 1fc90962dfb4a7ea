// A bounded reader for Motorola S-record text as the firmware tools read it: the text
// is scanned character by character for an "S" followed by a record type digit;
// everything between records (line ends, stray characters) is passed over. Records
// of the types the caller asks for are decoded and their checksums verified; every
// read stays inside the text, and a record that is cut off, runs past its line or
// holds a character that is not an upper-case hex digit is reported with its line
// and column (srecord_error.h).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fwimage/srecord_error.h"

namespace fw {

// One record as found in the text.
struct SRecord {
    char type = 0;           // '0' … '9'
    bool decoded = false;    // false for types the reader was not asked to decode
    std::size_t line = 0;    // 1-based line of the leading 'S'
    std::size_t column = 0;  // 1-based column of the leading 'S'
    std::size_t offset = 0;  // offset of the leading 'S' in the text
    std::uint8_t count = 0;  // the byte count field (decoded records only)
    // The `count` bytes after the count field: address, data, checksum.
    std::array<std::uint8_t, 255> bytes{};

    // For the 16-bit-address types S0, S1 and S9 (count >= 3 is guaranteed when decoded).
    std::uint16_t Address16() const { return std::uint16_t((bytes[0] << 8) | bytes[1]); }
    std::span<const std::uint8_t> Data16() const {
        return std::span<const std::uint8_t>(bytes.data() + 2, std::size_t(count) - 3);
    }
    // The last hex digit of the address field, 7 characters into the record.
    std::uint8_t AddressLastDigit() const { return bytes[1] & 0x0F; }
};

class SRecordReader {
public:
    // `decodeTypes` is a bit mask over the type digits: bit n set decodes "Sn" records.
    SRecordReader(std::span<const std::uint8_t> text, std::uint16_t decodeTypes);

    enum class Step { Record, End, Error };
    // Finds the next record. For a decoded type the whole record is read and checked
    // (S0, S1 and S9 need a byte count of at least 3 for their address and checksum)
    // and the reader moves past it; an undecoded type is returned with only its type
    // and position, and the reader moves past its two leading characters.
    Step Next(SRecord* record, SrecError* error);

    // Continues at the start of the next line (used to go on after an error).
    void SkipToNextLine();

private:
    void Advance(std::size_t to);

    std::span<const std::uint8_t> text_;
    std::uint16_t decodeTypes_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t lineStart_ = 0;
};

constexpr std::uint16_t TypeBit(int digit) { return std::uint16_t(1u << digit); }

}  // namespace fw
