// Why an S-record file was refused, as a fixed record: where it was found, what is
// wrong and the numbers that say it. Nothing is formatted or allocated where the
// problem is found, so that the kernel driver, which compiles the reader and the
// image assembly for its device-code download, carries no text building; a program
// that shows the problem puts it into words with SrecErrorText (srecord_error_text.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace fw {

enum class SrecErrorKind { Syntax, Checksum, Layout, Capacity };

enum class SrecProblem : std::uint8_t {
    None,
    // A record as the reader finds it (the text starts "Sn record: ").
    FileEndsInCount,      // the text ends inside the byte count
    FileEndsBeforeBytes,  // the text ends before value[0] bytes
    LineEndsInCount,      // the line ends inside the byte count
    LineEndsBeforeBytes,  // the line ends before value[0] bytes
    NotHexDigit,          // value[0] is the character found
    CountTooSmall,        // value[0] is the byte count
    ChecksumMismatch,     // value[0] stored, value[1] computed
    // An S1 record's place in the segments.
    S1BeforeS0,
    S1SpaceDigit,   // value[0] is the S0 record's digit
    S1PartialWord,  // value[0] data bytes, value[1] bytes a word
    // Room in the image buffer.
    ImageDoesNotFit,  // value[0] is the buffer's size
    PrefixNotWords,   // value[0] is the prefix length
    PrefixDoesNotFit,
    EndHeaderDoesNotFit,
    BootHeaderDoesNotFit,
};

struct SrecError {
    std::size_t line = 0;    // 1-based line of the failing record; 0 when no line is involved
    std::size_t column = 0;  // 1-based column of the offending character
    SrecErrorKind kind = SrecErrorKind::Syntax;
    SrecProblem problem = SrecProblem::None;
    char recordType = 0;              // the record's type digit, for the reader's problems
    std::uint64_t value[2] = {0, 0};  // the numbers the problem names
};

}  // namespace fw
