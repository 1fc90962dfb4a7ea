/*
 * Puts an SrecError into words. SrecErrorText chooses the text by problem. The reader's problems
 * get an "Sn record: " prefix and their detail from ReaderText. Hex2 formats byte values and
 * Describe formats characters.
 */
#include "fwimage/srecord_error_text.h"

namespace fw {

namespace {

std::string Hex2(std::uint64_t v) {
    static const char digits[] = "0123456789ABCDEF";
    // Only the low 8 bits appear, as two upper-case digits: 0x1E7 gives "0xE7".
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

std::string Describe(std::uint64_t c) {
    // Printable ASCII is quoted; anything else is shown as a byte, so a carriage return reads
    // "byte 0x0D".
    if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
    return "byte " + Hex2(c);
}

std::string ReaderText(const SrecError& e) {
    // The count is formatted once and used by both "ends before" texts.
    const std::string bytes = std::to_string(e.value[0]);
    switch (e.problem) {
        case SrecProblem::FileEndsInCount: return "the file ends inside the byte count";
        case SrecProblem::FileEndsBeforeBytes:
            return "the file ends before the " + bytes + " bytes its byte count gives";
        case SrecProblem::LineEndsInCount: return "the line ends inside the byte count";
        case SrecProblem::LineEndsBeforeBytes:
            return "the line ends before the " + bytes + " bytes its byte count gives";
        case SrecProblem::NotHexDigit: return Describe(e.value[0]) + " is not an upper-case hex digit";
        case SrecProblem::CountTooSmall:
            return "byte count " + Hex2(e.value[0]) + " is too small for an address and a checksum";
        case SrecProblem::ChecksumMismatch:
            return "checksum " + Hex2(e.value[0]) + " does not match " + Hex2(e.value[1]) + " computed from the record";
        // Problems that do not come from the reader get no detail here.
        default: return {};
    }
}

}  // namespace

std::string SrecErrorText(const SrecError& e) {
    static const char digits[] = "0123456789ABCDEF";
    switch (e.problem) {
        case SrecProblem::None: return {};
        case SrecProblem::FileEndsInCount:
        case SrecProblem::FileEndsBeforeBytes:
        case SrecProblem::LineEndsInCount:
        case SrecProblem::LineEndsBeforeBytes:
        case SrecProblem::NotHexDigit:
        case SrecProblem::CountTooSmall:
        // recordType is the type digit the reader stored, giving for example "S1 record: ".
        case SrecProblem::ChecksumMismatch: return std::string("S") + e.recordType + " record: " + ReaderText(e);
        case SrecProblem::S1BeforeS0: return "S1 record comes before any S0 record, so its memory space is unknown";
        case SrecProblem::S1SpaceDigit:
            // The digit comes from the low four bits of value[0], matching the single hex digit
            // the layout check stores.
            return std::string("S1 record follows an S0 record whose memory space digit '") + digits[e.value[0] & 15] +
                   "' is not 1 to 4";
        case SrecProblem::S1PartialWord:
            return "S1 record carries " + std::to_string(e.value[0]) + " data bytes, not a whole number of " +
                   std::to_string(e.value[1]) + "-byte words";
        case SrecProblem::ImageDoesNotFit:
            return "the converted image does not fit its " + std::to_string(e.value[0]) + "-byte buffer";
        case SrecProblem::PrefixNotWords:
            return "prefix length " + std::to_string(e.value[0]) + " is not a multiple of 3";
        case SrecProblem::PrefixDoesNotFit: return "the prefix does not fit the image buffer";
        case SrecProblem::EndHeaderDoesNotFit: return "the end header does not fit the image buffer";
        case SrecProblem::BootHeaderDoesNotFit: return "the boot header does not fit the image buffer";
    }
    // Reached only for a value that matches no listed problem, which then gets empty text.
    return {};
}

}  // namespace fw
