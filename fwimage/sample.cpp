/*
 * Builds sample firmware files that depend only on the seed: S-record text and raw resource files.
 * Random supplies every byte and every choice in a fixed order, so the same seed and arguments
 * always give the same output. In the S-record path, RecordWriter formats each record as 'S', its
 * type, then count, address, data and checksum in upper-case hex. The records come in this order:
 * an S0 header, S1 data records of varying length, and an S9 record carrying the versions.
 */
#include "fwimage/sample.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "protocol/bytes.h"

namespace fw {

namespace {

// splitmix64: small, fast and the same on every platform, unlike the standard
// library's distributions.
class Random {
public:
    explicit Random(std::uint32_t seed) : state_(0x5A71'F1A3'0000'0000ull ^ seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes the remainder of Next() by n, so n must not be zero; Below(2) gives 0 or 1.
    std::uint32_t Below(std::uint32_t n) { return std::uint32_t(Next() % n); }

private:
    std::uint64_t state_;
};

constexpr char kDigits[] = "0123456789ABCDEF";

class RecordWriter {
public:
    RecordWriter(std::string* out, std::string_view lineEnd) : out_(out), lineEnd_(lineEnd) {}

    void Write(char type, std::uint16_t address, const std::uint8_t* data, std::size_t length) {
        // The count covers the two address bytes and the checksum as well as the data, so 48 data
        // bytes give 0x33; callers keep length at 48 or less.
        const std::uint8_t count = std::uint8_t(length + 3);
        unsigned sum = count + (address >> 8) + (address & 0xFF);
        out_->push_back('S');
        out_->push_back(type);
        Byte(count);
        Byte(std::uint8_t(address >> 8));
        Byte(std::uint8_t(address));
        for (std::size_t i = 0; i < length; ++i) {
            Byte(data[i]);
            sum += data[i];
        }
        // The checksum is the one's complement of the low byte of the summed count, address and
        // data bytes; the cast drops the higher bits.
        Byte(std::uint8_t(~sum));
        out_->append(lineEnd_);
    }

private:
    void Byte(std::uint8_t b) {
        out_->push_back(kDigits[b >> 4]);
        out_->push_back(kDigits[b & 15]);
    }
    std::string* out_;
    std::string_view lineEnd_;
};

}  // namespace

std::string MakeSampleSRecord(std::uint32_t seed, std::size_t dataBytes, VersionPairs v, char spaceDigit) {
    // The search covers only the 16 digits and not the terminator. The digit's index becomes the
    // S0 address, so its last hex digit is spaceDigit: 'A' gives address 0x000A.
    const char* digit = std::find(kDigits, kDigits + 16, spaceDigit);
    if (digit == kDigits + 16) throw std::invalid_argument("memory space digit must be an upper-case hex digit");

    Random random(seed);
    const std::string_view lineEnd = random.Below(2) == 0 ? "\r\n" : "\n";
    const std::size_t word = spaceDigit == '3' ? 6 : 3;
    // Rounds up to whole words: 10 bytes with 3-byte words gives 4 words, 12 bytes.
    const std::size_t words = (dataBytes + word - 1) / word;

    std::string text;
    text.reserve(words * word * 5 / 2 + 128);
    RecordWriter writer(&text, lineEnd);

    static constexpr std::string_view kHeader = "ZQ-71 sample";
    writer.Write('0', std::uint16_t(digit - kDigits), reinterpret_cast<const std::uint8_t*>(kHeader.data()),
                 kHeader.size());

    // Records of 3 to 48 data bytes, so that record boundaries vary.
    std::uint8_t data[48];
    std::uint16_t address = 0;
    for (std::size_t left = words; left > 0;) {
        // With 3-byte words this takes 1 to 16 words (3 to 48 bytes); with 6-byte words it takes 1
        // to 8 (6 to 48). The last record takes whatever is left.
        const std::size_t take = std::min<std::size_t>(left, 1 + random.Below(16 * 3 / word));
        const std::size_t length = take * word;
        for (std::size_t i = 0; i < length; ++i) data[i] = std::uint8_t(random.Next());
        writer.Write('1', address, data, length);
        // The 16-bit cast makes addresses wrap after 0xFFFF.
        address = std::uint16_t(address + length);
        left -= take;
    }

    // The values are stored high byte first, aux before version. Eight bytes give the count 0x0B
    // that the converter reads versions from.
    const std::uint8_t pairs[8] = {
        std::uint8_t(v.aux[0] >> 8),     std::uint8_t(v.aux[0]),          std::uint8_t(v.aux[1] >> 8),
        std::uint8_t(v.aux[1]),          std::uint8_t(v.version[0] >> 8), std::uint8_t(v.version[0]),
        std::uint8_t(v.version[1] >> 8), std::uint8_t(v.version[1]),
    };
    writer.Write('9', 0, pairs, sizeof pairs);
    return text;
}

std::vector<std::uint8_t> MakeSampleRaw(std::uint32_t seed, std::size_t bytes, VersionPairs v) {
    static constexpr std::string_view kMark = "Version";
    // Seven mark bytes plus four 16-bit values make 15. The vector is never smaller than that, so
    // the random stretch never has a negative size; a request below 15 bytes yields only the
    // trailer.
    const std::size_t trailer = kMark.size() + 8;
    std::vector<std::uint8_t> file(std::max(bytes, trailer));
    Random random(seed);
    for (std::size_t i = 0; i < file.size() - trailer; ++i) file[i] = std::uint8_t(random.Next());
    std::uint8_t* t = file.data() + file.size() - trailer;
    std::copy(kMark.begin(), kMark.end(), t);
    // The values sit right after the mark, at offsets 7, 9, 11 and 13, low byte first, unlike the
    // S9 record.
    le::put16(t + 7, v.aux[0]);
    le::put16(t + 9, v.aux[1]);
    le::put16(t + 11, v.version[0]);
    le::put16(t + 13, v.version[1]);
    return file;
}

}  // namespace fw
