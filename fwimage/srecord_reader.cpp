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

    auto fail = [&](std::size_t at, SrecProblem problem, SrecErrorKind kind, std::uint64_t v0 = 0,
                    std::uint64_t v1 = 0) {
        if (error != nullptr) {
            error->line = line_;
            error->column = at - lineStart_ + 1;
            error->kind = kind;
            error->problem = problem;
            error->recordType = r.type;
            error->value[0] = v0;
            error->value[1] = v1;
        }
        // Go on after the two characters, as a scan of the text would.
        pos_ += 2;
        return Step::Error;
    };
    // The first of the `pairs` hex pairs from `at` that cannot be read, reported: the
    // text or the line ends inside it, or it holds some other character.
    // `expectedBytes` is 0 while reading the byte count.
    auto failInPairs = [&](std::size_t at, std::size_t pairs, std::size_t expectedBytes) {
        for (std::size_t i = at; i < at + 2 * pairs; ++i) {
            if (i >= size)
                return expectedBytes == 0
                           ? fail(i, SrecProblem::FileEndsInCount, SrecErrorKind::Syntax)
                           : fail(i, SrecProblem::FileEndsBeforeBytes, SrecErrorKind::Syntax, expectedBytes);
            const std::uint8_t c = t[i];
            if (kHex[c] >= 0) continue;
            if (c == '\n' || c == '\r')
                return expectedBytes == 0
                           ? fail(i, SrecProblem::LineEndsInCount, SrecErrorKind::Syntax)
                           : fail(i, SrecProblem::LineEndsBeforeBytes, SrecErrorKind::Syntax, expectedBytes);
            return fail(i, SrecProblem::NotHexDigit, SrecErrorKind::Syntax, c);
        }
        return Step::Error;  // not reached: the caller found a pair that cannot be read
    };

    if (pos_ + 4 > size || (kHex[t[pos_ + 2]] | kHex[t[pos_ + 3]]) < 0) return failInPairs(pos_ + 2, 1, 0);
    r.count = std::uint8_t((unsigned(kHex[t[pos_ + 2]]) << 4) | unsigned(kHex[t[pos_ + 3]]));
    const bool sixteenBitAddress = r.type == '0' || r.type == '1' || r.type == '9';
    if (r.count == 0 || (sixteenBitAddress && r.count < 3))
        return fail(pos_ + 2, SrecProblem::CountTooSmall, SrecErrorKind::Syntax, r.count);

    // Decode every pair first, noting whether any character was not a hex digit (its
    // table value is negative); only then look for which one it was.
    const std::size_t first = pos_ + 4;
    if (size - first < 2 * std::size_t(r.count)) return failInPairs(first, r.count, r.count);
    int bad = 0;
    unsigned sum = r.count;
    const std::uint8_t* p = t + first;
    for (std::size_t i = 0; i < r.count; ++i, p += 2) {
        const int hi = kHex[p[0]], lo = kHex[p[1]];
        bad |= hi | lo;
        r.bytes[i] = std::uint8_t((unsigned(hi) << 4) | unsigned(lo));
        sum += r.bytes[i];
    }
    if (bad < 0) return failInPairs(first, r.count, r.count);
    const std::size_t at = first + 2 * std::size_t(r.count);
    const std::uint8_t stored = r.bytes[r.count - 1];
    const std::uint8_t expected = std::uint8_t(~(sum - stored));
    if (stored != expected)
        return fail(at - 2, SrecProblem::ChecksumMismatch, SrecErrorKind::Checksum, stored, expected);
    pos_ = at;
    return Step::Record;
}

}  // namespace fw
