#include "fwimage/srecord_reader.h"

#include <cstring>

namespace fw {

namespace {

// Upper-case hex digits only: the firmware files are written that way, and a
// lower-case letter is reported rather than given some other value.
constexpr std::array<std::int8_t, 256> MakeHexTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 10; ++i) table['0' + i] = std::int8_t(i);
    for (int i = 0; i < 6; ++i) table['A' + i] = std::int8_t(10 + i);
    return table;
}
constexpr auto kHex = MakeHexTable();

std::string Hex2(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

std::string Describe(std::uint8_t c) {
    if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
    return "byte " + Hex2(c);
}

}  // namespace

SRecordReader::SRecordReader(std::span<const std::uint8_t> text, std::uint16_t decodeTypes)
    : text_(text), decodeTypes_(decodeTypes) {}

void SRecordReader::Advance(std::size_t to) {
    // Line ends cannot occur inside a decoded record, so only the skipped stretch is counted.
    while (pos_ < to) {
        if (text_[pos_] == '\n') {
            ++line_;
            lineStart_ = pos_ + 1;
        }
        ++pos_;
    }
}

void SRecordReader::SkipToNextLine() {
    const void* nl = pos_ < text_.size() ? std::memchr(text_.data() + pos_, '\n', text_.size() - pos_) : nullptr;
    if (nl == nullptr) {
        pos_ = text_.size();
        return;
    }
    pos_ = std::size_t(static_cast<const std::uint8_t*>(nl) - text_.data()) + 1;
    ++line_;
    lineStart_ = pos_;
}

SRecordReader::Step SRecordReader::Next(SRecord* record, SrecError* error) {
    const std::size_t size = text_.size();
    const std::uint8_t* t = text_.data();
    // A record start needs the "S" and its type digit.
    while (pos_ + 1 < size) {
        const std::uint8_t c = t[pos_];
        if (c == 'S' && t[pos_ + 1] >= '0' && t[pos_ + 1] <= '9') break;
        if (c == '\n') {
            ++line_;
            lineStart_ = pos_ + 1;
        }
        ++pos_;
    }
    if (pos_ + 1 >= size) {
        Advance(size);
        return Step::End;
    }

    SRecord& r = *record;
    r.type = char(t[pos_ + 1]);
    r.offset = pos_;
    r.line = line_;
    r.column = pos_ - lineStart_ + 1;
    r.count = 0;
    const int digit = r.type - '0';
    r.decoded = (decodeTypes_ & TypeBit(digit)) != 0;
    if (!r.decoded) {
        pos_ += 2;
        return Step::Record;
    }

    auto fail = [&](std::size_t at, std::string what, SrecErrorKind kind) {
        if (error != nullptr) {
            error->line = line_;
            error->column = at - lineStart_ + 1;
            error->what = std::string("S") + r.type + " record: " + std::move(what);
            error->kind = kind;
        }
        // Go on after the two characters, as a scan of the text would.
        pos_ += 2;
        return Step::Error;
    };
    // Reads the hex pair at `at`; on failure describes why, naming what was being read.
    auto readByte = [&](std::size_t at, std::size_t expectedBytes, std::uint8_t* out, std::size_t* badAt,
                        std::string* why) {
        for (std::size_t i = 0; i < 2; ++i) {
            if (at + i >= size) {
                *badAt = at + i;
                *why = expectedBytes == 0 ? "the file ends inside the byte count"
                                          : "the file ends before the " + std::to_string(expectedBytes) +
                                                " bytes its byte count gives";
                return false;
            }
            const std::uint8_t c = t[at + i];
            if (kHex[c] < 0) {
                *badAt = at + i;
                if (c == '\n' || c == '\r')
                    *why = expectedBytes == 0 ? "the line ends inside the byte count"
                                              : "the line ends before the " + std::to_string(expectedBytes) +
                                                    " bytes its byte count gives";
                else
                    *why = Describe(c) + " is not an upper-case hex digit";
                return false;
            }
        }
        *out = std::uint8_t((kHex[t[at]] << 4) | kHex[t[at + 1]]);
        return true;
    };

    std::size_t badAt = 0;
    std::string why;
    if (!readByte(pos_ + 2, 0, &r.count, &badAt, &why)) return fail(badAt, why, SrecErrorKind::Syntax);
    const bool sixteenBitAddress = r.type == '0' || r.type == '1' || r.type == '9';
    if (r.count == 0 || (sixteenBitAddress && r.count < 3))
        return fail(pos_ + 2, "byte count " + Hex2(r.count) + " is too small for an address and a checksum",
                    SrecErrorKind::Syntax);

    unsigned sum = r.count;
    std::size_t at = pos_ + 4;
    for (std::size_t i = 0; i < r.count; ++i, at += 2) {
        if (!readByte(at, r.count, &r.bytes[i], &badAt, &why)) return fail(badAt, why, SrecErrorKind::Syntax);
        if (i + 1 < r.count) sum += r.bytes[i];
    }
    const std::uint8_t expected = std::uint8_t(~sum);
    const std::uint8_t stored = r.bytes[r.count - 1];
    if (stored != expected)
        return fail(at - 2,
                    "checksum " + Hex2(stored) + " does not match " + Hex2(expected) + " computed from the record",
                    SrecErrorKind::Checksum);
    pos_ = at;
    return Step::Record;
}

}  // namespace fw
