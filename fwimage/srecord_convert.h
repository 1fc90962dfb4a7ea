// Conversion of firmware S-record text into the segment stream of a boot image,
// reading of the version numbers carried by its S9 record, and a report on a file
// for people inspecting it.
//
// Segment stream: for every S1 record a 6-byte header (load address LE16, memory
// space code × 16, data word count LE16, 0) followed by the record's data bytes.
// The memory space comes from the last digit of the address field of the most
// recent S0 record: 1 → code 2, 2 → 1, 3 → 3, 4 → 4. Words are 3 bytes, 6 bytes in
// space 3.
//
// Every S1 record must carry a whole number of words: the player reads a segment
// as its header says, so a record that does not match its own header would shift
// everything after it. Such files are refused, as are broken records, instead of
// producing an image. An S1 record must also follow an S0 record with a digit from
// 1 to 4, unless the options give such records a space of their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#if !defined(ZQ_KERNEL)
#include <optional>
#endif

#include "fwimage/srecord_reader.h"
#include "fwimage/versions.h"

namespace fw {

constexpr std::size_t kSegmentHeaderBytes = 6;

// Converts the S0/S1/S9 records of `text` into segments written to out[0, out.size()).
// Checks every S0, S1 and S9 checksum; other characters and record types are passed
// over. Refuses (false, with `err` naming line and column) a broken record, an S1
// record without a valid memory space or with a partial word, and output that would
// not fit `out`. *outLength is the number of bytes written. `versions`, when given,
// receives what ReadSRecordVersion would find in a file that converts, from the
// same pass.
// How the segment headers of one kind of boot image differ.
struct SegmentOptions {
    // Byte 5 of every header: the fill byte of the buffer the image is built in,
    // for a builder that leaves that byte unwritten.
    std::uint8_t headerFill = 0;
    // An S1 record before any S0 record, or after an S0 record whose digit is not
    // 1 to 4: refused, or given the low four bits of its load address as the high
    // four bits of header byte 2.
    enum class UnknownSpace { Refuse, FromLoadAddress } unknownSpace = UnknownSpace::Refuse;
};

bool ConvertSRecords(std::span<const std::uint8_t> text, std::span<std::uint8_t> out, std::size_t* outLength,
                     SrecError* err = nullptr, const SegmentOptions& options = {}, VersionPairs* versions = nullptr);

// The version numbers of the file: every S9 record must be sound; the last decides.
// A byte count of 0x0B gives aux = (data words 0, 1) and version = (2, 3) as 16-bit
// big-endian hex values; any other count gives (0, 0). No S9 record: (0, 0).
bool ReadSRecordVersion(std::span<const std::uint8_t> text, VersionPairs* v, SrecError* err = nullptr);

#if !defined(ZQ_KERNEL)
struct SrecReport {
    std::size_t records[10]{};  // records found, by type digit
    std::size_t lines = 0;
    bool checksumsOk = true;              // no S0, S1 or S9 record has a wrong checksum
    std::optional<SrecError> firstError;  // the problem that makes the file fail to convert
    VersionPairs versions;                // from the last sound S9 record
    std::size_t imageLength = 0;          // boot image length with the prefix; 0 if the file fails
};

// Goes through the whole file, continuing on the next line after a problem, so that
// every record is counted. `prefixLength` must be a multiple of 3 like any prefix.
SrecReport InspectSRecords(std::span<const std::uint8_t> text, std::size_t prefixLength);
#endif

}  // namespace fw
