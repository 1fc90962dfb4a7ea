/*
 * Turns S-record text into the boot image's segment stream, reads the versions from S9 records,
 * and reports on a file. ConvertSRecords and InspectSRecords both drive SRecordReader over S0, S1
 * and S9 records. Each S0 record is handed to SegmentLayout, which keeps its digit for later S1
 * records and asks it for their headers. ConvertSRecords stops at the first problem.
 * InspectSRecords keeps the first problem and goes on at the next line so that every record is
 * counted. VersionsOf decodes the S9 record for all three entry points.
 */
#include "fwimage/srecord_convert.h"

#include <cstring>

#include "fwimage/boot_transform.h"
#include "protocol/bytes.h"

namespace fw {

namespace {

// Records of other types come back undecoded, with only their type and position.
constexpr std::uint16_t kConvertedTypes = TypeBit(0) | TypeBit(1) | TypeBit(9);
constexpr std::size_t kEndHeaderBytes = 6;

// Follows the memory space set by S0 records and checks each S1 record against it.
class SegmentLayout {
public:
    explicit SegmentLayout(const SegmentOptions& options = {}) : options_(options) {}
    // Keeps the low four bits of the S0 address; each S0 record replaces the previous digit.
    void OnS0(const SRecord& r) { digit_ = r.AddressLastDigit(); }

    // Fills the segment header for an S1 record, or explains why it cannot be built.
    bool HeaderFor(const SRecord& r, std::uint8_t header[kSegmentHeaderBytes], SrecError* err) const {
        int code = -1;
        switch (digit_) {
            case 1: code = 2; break;
            case 2: code = 1; break;
            case 3: code = 3; break;
            case 4: code = 4; break;
            default: break;
        }
        if (code < 0 && options_.unknownSpace == SegmentOptions::UnknownSpace::FromLoadAddress)
            code = r.Address16() & 0x0F;
        if (code < 0) {
            // digit_ is still -1 only when no S0 record has been seen.
            if (digit_ < 0) return Fail(r, SrecProblem::S1BeforeS0, err);
            return Fail(r, SrecProblem::S1SpaceDigit, err, std::uint64_t(digit_));
        }
        const std::size_t dataBytes = r.Data16().size();
        // Only digit 3 uses 6-byte words; a space taken from the load address still counts 3-byte
        // words.
        const std::size_t wordBytes = digit_ == 3 ? 6 : 3;
        // For example, 10 data bytes with 3-byte words are refused with the values 10 and 3.
        if (dataBytes % wordBytes != 0) return Fail(r, SrecProblem::S1PartialWord, err, dataBytes, wordBytes);
        le::put16(header, r.Address16());
        header[2] = std::uint8_t(code * 16);
        // The count is in words: 48 bytes gives 8 in space 3 and 16 elsewhere.
        le::put16(header + 3, std::uint32_t(dataBytes / wordBytes));
        header[5] = options_.headerFill;
        return true;
    }

private:
    // Fills err when one is given and returns false, so callers can return its result directly.
    static bool Fail(const SRecord& r, SrecProblem problem, SrecError* err, std::uint64_t v0 = 0,
                     std::uint64_t v1 = 0) {
        if (err != nullptr) {
            *err = SrecError{.line = r.line,
                             .column = r.column,
                             .kind = SrecErrorKind::Layout,
                             .problem = problem,
                             .value = {v0, v1}};
        }
        return false;
    }
    SegmentOptions options_;
    int digit_ = -1;  // none seen yet
};

VersionPairs VersionsOf(const SRecord& r) {
    VersionPairs v;
    // 0x0B is two address bytes, eight data bytes and the checksum; any other count leaves both
    // pairs zero.
    if (r.count != 0x0B) return v;
    const auto d = r.Data16();
    v.aux[0] = be::get16(&d[0]);
    v.aux[1] = be::get16(&d[2]);
    v.version[0] = be::get16(&d[4]);
    v.version[1] = be::get16(&d[6]);
    return v;
}

#if !defined(ZQ_KERNEL)
std::size_t CountLines(std::span<const std::uint8_t> text) {
    if (text.empty()) return 0;
    std::size_t lines = 0;
    for (std::uint8_t c : text) lines += c == '\n';
    // A final line without '\n' still counts: "a\nb" gives 2 and "a\n" gives 1.
    return lines + (text.back() != '\n');
}
#endif

}  // namespace

bool ConvertSRecords(std::span<const std::uint8_t> text, std::span<std::uint8_t> out, std::size_t* outLength,
                     SrecError* err, const SegmentOptions& options, VersionPairs* versions) {
    *outLength = 0;
    VersionPairs last9;
    SRecordReader reader(text, kConvertedTypes);
    SegmentLayout layout(options);
    SRecord r;
    std::size_t length = 0;
    for (;;) {
        const auto step = reader.Next(&r, err);
        if (step == SRecordReader::Step::End) break;
        if (step == SRecordReader::Step::Error) return false;
        if (r.type == '0') {
            layout.OnS0(r);
        } else if (r.type == '1') {
            std::uint8_t header[kSegmentHeaderBytes];
            if (!layout.HeaderFor(r, header, err)) return false;
            const auto data = r.Data16();
            // length never exceeds out.size(), so comparing against the remaining room cannot
            // underflow, and it avoids an addition that could overflow.
            if (out.size() - length < kSegmentHeaderBytes + data.size()) {
                if (err != nullptr) {
                    *err = SrecError{.line = r.line,
                                     .column = r.column,
                                     .kind = SrecErrorKind::Capacity,
                                     .problem = SrecProblem::ImageDoesNotFit,
                                     .value = {out.size(), 0}};
                }
                return false;
            }
            std::memcpy(out.data() + length, header, kSegmentHeaderBytes);
            // An S1 record with a count of 3 has no data, so only its header is written.
            if (!data.empty()) std::memcpy(out.data() + length + kSegmentHeaderBytes, data.data(), data.size());
            length += kSegmentHeaderBytes + data.size();
        } else if (versions != nullptr) {
            // S9: its checksum was verified by the reader; the last one gives the versions.
            last9 = VersionsOf(r);
        }
    }
    *outLength = length;
    // The versions are written only when the whole conversion succeeds.
    if (versions != nullptr) *versions = last9;
    return true;
}

bool ReadSRecordVersion(std::span<const std::uint8_t> text, VersionPairs* v, SrecError* err) {
    *v = VersionPairs{};
    // Only S9 records are decoded here, so broken S0 or S1 records do not make this fail.
    SRecordReader reader(text, TypeBit(9));
    SRecord r;
    for (;;) {
        const auto step = reader.Next(&r, err);
        if (step == SRecordReader::Step::End) return true;
        if (step == SRecordReader::Step::Error) return false;
        if (r.type == '9') *v = VersionsOf(r);
    }
}

#if !defined(ZQ_KERNEL)
SrecReport InspectSRecords(std::span<const std::uint8_t> text, std::size_t prefixLength) {
    SrecReport report;
    report.lines = CountLines(text);
    SRecordReader reader(text, kConvertedTypes);
    SegmentLayout layout;
    SRecord r;
    std::size_t segments = 0;
    // Only the first error is kept, but a checksum error clears checksumsOk even when it comes
    // later.
    auto note = [&](SrecError e) {
        if (e.kind == SrecErrorKind::Checksum) report.checksumsOk = false;
        if (!report.firstError) report.firstError = std::move(e);
    };
    for (;;) {
        SrecError e;
        const auto step = reader.Next(&r, &e);
        if (step == SRecordReader::Step::End) break;
        // The reader sets the type before it reports a failure, so records that fail are counted
        // too.
        ++report.records[r.type - '0'];
        if (step == SRecordReader::Step::Error) {
            note(std::move(e));
            // Skipping to the next line keeps the rest of a broken line from being scanned as
            // further records.
            reader.SkipToNextLine();
            continue;
        }
        if (r.type == '0') {
            layout.OnS0(r);
        } else if (r.type == '1') {
            std::uint8_t header[kSegmentHeaderBytes];
            if (layout.HeaderFor(r, header, &e))
                segments += kSegmentHeaderBytes + r.Data16().size();
            else
                note(std::move(e));
        } else if (r.type == '9') {
            report.versions = VersionsOf(r);
        }
    }
    // This check applies only when the records themselves raised no problem.
    if (prefixLength % 3 != 0 && !report.firstError)
        report.firstError = SrecError{
            .kind = SrecErrorKind::Layout, .problem = SrecProblem::PrefixNotWords, .value = {prefixLength, 0}};
    if (!report.firstError && !text.empty())
        report.imageLength = BootImageLength(prefixLength + segments + kEndHeaderBytes);
    return report;
}
#endif  // !ZQ_KERNEL

}  // namespace fw
