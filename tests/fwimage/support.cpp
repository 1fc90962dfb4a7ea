/*
 * Implements the test helpers without the library. Record writes S-record lines, and ParseSegments
 * splits a converted segment stream. ReferenceFrame and Unframe apply and undo the boot transform.
 * The transform puts a checksum word and the constant word 00 02 00 before the zero-padded body,
 * shifts that stream right by one bit and keeps the dropped low bit in a leading word. Unframe
 * reverses exactly this and checks both words, so any ReferenceFrame output unframes back to its
 * padded body.
 */
#include "tests/fwimage/support.h"

#include <cstdio>

namespace fwtest {

std::span<const std::uint8_t> Bytes(const std::string& s) {
    // The span points into the string's own storage, so it stays valid only while that string
    // lives unchanged.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace {
std::string RecordWithChecksumDelta(char type, std::uint16_t address, const std::vector<std::uint8_t>& data,
                                    int delta) {
    // The count covers the two address bytes, the data and the checksum; the address is written
    // high byte first.
    std::vector<std::uint8_t> bytes{std::uint8_t(data.size() + 3), std::uint8_t(address >> 8), std::uint8_t(address)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    // The checksum is the ones' complement of the low byte of the sum: for S1 06 0100 010203 the
    // sum is 0x0D, giving 0xF2. A delta of 1 gives a checksum one too high, and 0xFF wraps to
    // 0x00.
    bytes.push_back(std::uint8_t(0xFF - (sum & 0xFF) + delta));
    std::string line = std::string("S") + type;
    char hex[3];
    for (auto b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line;
}
}  // namespace

std::string Record(char type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
    return RecordWithChecksumDelta(type, address, data, 0);
}

std::string RecordWithBadChecksum(char type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
    return RecordWithChecksumDelta(type, address, data, 1);
}

std::optional<std::vector<Segment>> ParseSegments(std::span<const std::uint8_t> s, bool expectEndHeader) {
    std::vector<Segment> segments;
    std::size_t at = 0;
    while (at < s.size()) {
        // A header needs six bytes; a shorter tail means the stream does not parse.
        if (s.size() - at < 6) return std::nullopt;
        if (expectEndHeader && s[at] == 0xFF && s[at + 1] == 0xFF && s[at + 2] == 0xFF && s[at + 3] == 0 &&
            s[at + 4] == 0 && s[at + 5] == 0)
            return at + 6 == s.size() ? std::optional(segments) : std::nullopt;
        Segment seg;
        // The address and the word count are little-endian.
        seg.address = std::uint16_t(s[at] | (s[at + 1] << 8));
        seg.space = s[at + 2];
        seg.words = std::uint16_t(s[at + 3] | (s[at + 4] << 8));
        seg.reserved = s[at + 5];
        const std::size_t bytes = std::size_t(seg.words) * (seg.space == 0x30 ? 6 : 3);
        at += 6;
        if (s.size() - at < bytes) return std::nullopt;
        seg.data.assign(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(at + bytes));
        at += bytes;
        segments.push_back(std::move(seg));
    }
    // Running out of bytes without an end header fails only when one is expected; an empty stream
    // then gives no segments.
    return expectEndHeader ? std::nullopt : std::optional(segments);
}

namespace {
std::uint32_t ChecksumWord(const std::vector<std::uint8_t>& body) {
    std::uint32_t c = 512;
    // Sums 24-bit little-endian words starting from 512 and keeps the low 24 bits; the body must
    // be a whole number of 3-byte words.
    for (std::size_t i = 0; i < body.size(); i += 3) c += body[i] | (body[i + 1] << 8) | (body[i + 2] << 16);
    return c & 0xFFFFFF;
}
}  // namespace

std::vector<std::uint8_t> ReferenceFrame(std::vector<std::uint8_t> body) {
    // Pads with zeros to whole words, so a 4-byte body becomes 6 bytes.
    body.resize((body.size() + 2) / 3 * 3, 0);
    const std::uint32_t c = ChecksumWord(body);
    std::vector<std::uint8_t> stream{std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 0x00, 0x02, 0x00};
    stream.insert(stream.end(), body.begin(), body.end());
    // Shift the whole little-endian stream right by one bit.
    std::vector<std::uint8_t> out{std::uint8_t(c & 1), 0, 0};
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const std::uint8_t next = i + 1 < stream.size() ? stream[i + 1] : 0;
        // Each byte takes the next byte's bit 0 as its bit 7, and the last byte gets 0 there.
        out.push_back(std::uint8_t((stream[i] >> 1) | (next << 7)));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Unframe(std::span<const std::uint8_t> image) {
    // The image must be whole words: at least word 0 plus the checksum and constant words, with
    // word 0 holding at most a single bit.
    if (image.size() < 9 || image.size() % 3 != 0 || image[1] != 0 || image[2] != 0 || image[0] > 1)
        return std::nullopt;
    // Shift words 1 … end left by one bit, feeding in the bit kept in word 0.
    std::vector<std::uint8_t> stream;
    std::uint8_t carry = image[0];
    for (std::size_t i = 3; i < image.size(); ++i) {
        // Each byte regains its bit 0 from bit 7 of the image byte before it; the first one
        // regains it from word 0.
        stream.push_back(std::uint8_t((image[i] << 1) | carry));
        carry = image[i] >> 7;
    }
    // A set final bit cannot come from ReferenceFrame, whose last byte always has bit 7 clear.
    if (carry != 0) return std::nullopt;
    if (stream[3] != 0x00 || stream[4] != 0x02 || stream[5] != 0x00) return std::nullopt;
    std::vector<std::uint8_t> body(stream.begin() + 6, stream.end());
    const std::uint32_t c = std::uint32_t(stream[0] | (stream[1] << 8) | (stream[2] << 16));
    // For a 9-byte image the body is empty, so the checksum must be exactly 512.
    if (c != ChecksumWord(body)) return std::nullopt;
    return body;
}

}  // namespace fwtest
