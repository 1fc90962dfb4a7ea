#include "fwimage/srecord_convert.h"

#include <cstring>
#include <string>

#include "fwimage/boot_transform.h"
#include "protocol/bytes.h"

namespace fw {

namespace {

constexpr std::uint16_t kConvertedTypes = TypeBit(0) | TypeBit(1) | TypeBit(9);
constexpr std::size_t kEndHeaderBytes = 6;

// Follows the memory space set by S0 records and checks each S1 record against it.
class SegmentLayout {
public:
    explicit SegmentLayout(const SegmentOptions& options = {}) : options_(options) {}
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
            if (digit_ < 0) return Fail(r, "S1 record comes before any S0 record, so its memory space is unknown", err);
            static const char digits[] = "0123456789ABCDEF";
            return Fail(r,
                        std::string("S1 record follows an S0 record whose memory space digit '") + digits[digit_] +
                            "' is not 1 to 4",
                        err);
        }
        const std::size_t dataBytes = r.Data16().size();
        const std::size_t wordBytes = digit_ == 3 ? 6 : 3;
        if (dataBytes % wordBytes != 0)
            return Fail(r,
                        "S1 record carries " + std::to_string(dataBytes) + " data bytes, not a whole number of " +
                            std::to_string(wordBytes) + "-byte words",
                        err);
        le::put16(header, r.Address16());
        header[2] = std::uint8_t(code * 16);
        le::put16(header + 3, std::uint32_t(dataBytes / wordBytes));
        header[5] = options_.headerFill;
        return true;
    }

private:
    static bool Fail(const SRecord& r, std::string what, SrecError* err) {
        if (err != nullptr) *err = SrecError{r.line, r.column, std::move(what), SrecErrorKind::Layout};
        return false;
    }
    SegmentOptions options_;
    int digit_ = -1;  // none seen yet
};

VersionPairs VersionsOf(const SRecord& r) {
    VersionPairs v;
    if (r.count != 0x0B) return v;
    const auto d = r.Data16();
    v.aux[0] = be::get16(&d[0]);
    v.aux[1] = be::get16(&d[2]);
    v.version[0] = be::get16(&d[4]);
    v.version[1] = be::get16(&d[6]);
    return v;
}

std::size_t CountLines(std::span<const std::uint8_t> text) {
    if (text.empty()) return 0;
    std::size_t lines = 0;
    for (std::uint8_t c : text) lines += c == '\n';
    return lines + (text.back() != '\n');
}

}  // namespace

bool ConvertSRecords(std::span<const std::uint8_t> text, std::span<std::uint8_t> out, std::size_t* outLength,
                     SrecError* err, const SegmentOptions& options) {
    *outLength = 0;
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
            if (out.size() - length < kSegmentHeaderBytes + data.size()) {
                if (err != nullptr)
                    *err =
                        SrecError{r.line, r.column,
                                  "the converted image does not fit its " + std::to_string(out.size()) + "-byte buffer",
                                  SrecErrorKind::Capacity};
                return false;
            }
            std::memcpy(out.data() + length, header, kSegmentHeaderBytes);
            if (!data.empty()) std::memcpy(out.data() + length + kSegmentHeaderBytes, data.data(), data.size());
            length += kSegmentHeaderBytes + data.size();
        }
        // S9: its checksum was verified by the reader; nothing else to do.
    }
    *outLength = length;
    return true;
}

bool ReadSRecordVersion(std::span<const std::uint8_t> text, VersionPairs* v, SrecError* err) {
    *v = VersionPairs{};
    SRecordReader reader(text, TypeBit(9));
    SRecord r;
    for (;;) {
        const auto step = reader.Next(&r, err);
        if (step == SRecordReader::Step::End) return true;
        if (step == SRecordReader::Step::Error) return false;
        if (r.type == '9') *v = VersionsOf(r);
    }
}

SrecReport InspectSRecords(std::span<const std::uint8_t> text, std::size_t prefixLength) {
    SrecReport report;
    report.lines = CountLines(text);
    SRecordReader reader(text, kConvertedTypes);
    SegmentLayout layout;
    SRecord r;
    std::size_t segments = 0;
    auto note = [&](SrecError e) {
        if (e.kind == SrecErrorKind::Checksum) report.checksumsOk = false;
        if (!report.firstError) report.firstError = std::move(e);
    };
    for (;;) {
        SrecError e;
        const auto step = reader.Next(&r, &e);
        if (step == SRecordReader::Step::End) break;
        ++report.records[r.type - '0'];
        if (step == SRecordReader::Step::Error) {
            note(std::move(e));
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
    if (prefixLength % 3 != 0 && !report.firstError)
        report.firstError = SrecError{0, 0, "prefix length " + std::to_string(prefixLength) + " is not a multiple of 3",
                                      SrecErrorKind::Layout};
    if (!report.firstError && !text.empty())
        report.imageLength = BootImageLength(prefixLength + segments + kEndHeaderBytes);
    return report;
}

}  // namespace fw
