/*
 * Reads and writes the fields of 32-byte FAT directory entries in place, little-endian through
 * get16/put16, and converts between DateTime and the packed DOS date, time and 10 ms fields.
 * makeShort and makeLfn build whole entries from a zero fill, while setWriteStamp updates an
 * existing entry.
 */
#include "platform/storage/fat/dir_entry.h"

#include <algorithm>

namespace storage::fatfs::entry {

namespace {
// Where the 13 UTF-16 characters of an LFN entry sit: 5, then 6, then 2.
constexpr std::size_t kLfnCharOffsets[names::kCharsPerLfnEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}  // namespace

DosStamp encode(const DateTime& t) {
    DosStamp s;
    // The year field has 7 bits, so only 1980 to 1980 + 127 = 2107 can be stored.
    unsigned year = std::clamp<unsigned>(t.year, 1980, 2107);
    unsigned month = std::clamp<unsigned>(t.month, 1, 12), day = std::clamp<unsigned>(t.day, 1, 31);
    unsigned hour = std::min<unsigned>(t.hour, 23), minute = std::min<unsigned>(t.minute, 59);
    unsigned second = std::min<unsigned>(t.second, 59), ms = std::min<unsigned>(t.millisecond, 999);
    // For example, 2024-03-15 13:45:31.250 gives date (44<<9)|(3<<5)|15 = 22639, time
    // (13<<11)|(45<<5)|15 = 28079, and tenths 100 + 25 = 125.
    s.date = std::uint16_t((year - 1980) << 9 | month << 5 | day);
    s.time = std::uint16_t(hour << 11 | minute << 5 | second / 2);
    s.tenths = std::uint8_t((second % 2) * 100 + ms / 10);
    return s;
}

DateTime decode(std::uint16_t date, std::uint16_t time, std::uint8_t tenths) {
    DateTime t;
    // A zero date means no stamp: the default DateTime comes back, and time and tenths are
    // ignored.
    if (date == 0) return t;
    t.year = std::uint16_t(1980 + (date >> 9));
    // Out-of-range fields from a damaged entry are clamped rather than rejected: month 0 becomes
    // 1, 13-15 become 12, and hours above 23 become 23.
    t.month = std::uint8_t(std::clamp((date >> 5) & 0x0F, 1, 12));
    t.day = std::uint8_t(std::max(date & 0x1F, 1));
    t.hour = std::uint8_t(std::min(time >> 11, 23));
    t.minute = std::uint8_t(std::min((time >> 5) & 0x3F, 59));
    // Tenths 125 on a stored 15 (30 s) gives second 31 and millisecond 250, which reverses the
    // encode example.
    unsigned extra = std::min<unsigned>(tenths, 199);
    t.second = std::uint8_t(std::min<unsigned>((time & 0x1F) * 2 + extra / 100, 59));
    t.millisecond = std::uint16_t(extra % 100 * 10);
    return t;
}

names::ShortBytes shortName(std::span<const std::uint8_t> e) {
    names::ShortBytes n;
    std::copy(e.begin(), e.begin() + 11, n.begin());
    return n;
}

// Every LongName bit must be set; an entry with only some of them counts as an 8.3 entry.
bool isLfn(std::span<const std::uint8_t> e) { return (e[kAttr] & attr::LongName) == attr::LongName; }

void makeShort(std::span<std::uint8_t> e, const names::ShortBytes& name, std::uint8_t attributes,
               std::uint32_t firstCluster, std::uint32_t size, const DateTime& t) {
    // The case flags and the high cluster word stay zero from this fill, and only the low 16 bits
    // of firstCluster are written.
    std::fill(e.begin(), e.begin() + kSize, 0);
    std::copy(name.begin(), name.end(), e.begin());
    e[kAttr] = attributes;
    DosStamp s = encode(t);
    e[kCreateTenths] = s.tenths;
    put16(e, kCreateTime, s.time);
    put16(e, kCreateDate, s.date);
    put16(e, kAccessDate, s.date);
    put16(e, kWriteTime, s.time);
    put16(e, kWriteDate, s.date);
    put16(e, kCluster, std::uint16_t(firstCluster));
    put32(e, kFileSize, size);
}

// The creation stamp and its tenths are left as they were.
void setWriteStamp(std::span<std::uint8_t> e, const DateTime& t) {
    DosStamp s = encode(t);
    put16(e, kWriteTime, s.time);
    put16(e, kWriteDate, s.date);
    put16(e, kAccessDate, s.date);
}

void makeLfn(std::span<std::uint8_t> e, std::u16string_view name, unsigned order, unsigned count,
             std::uint8_t checksum) {
    std::fill(e.begin(), e.begin() + kSize, 0);
    // The entry with order == count also carries kLastLfn; for example, entry 3 of 3 stores 0x43.
    e[kLfnOrder] = std::uint8_t(order | (order == count ? kLastLfn : 0));
    e[kAttr] = attr::LongName;
    e[kLfnChecksum] = checksum;
    // For example, a 20-character name with count 2: entry 2 covers characters 13-25, holds 13-19,
    // puts the NUL at 20 and 0xFFFF in 21-25. A 26-character name fills entry 2 and gets no NUL.
    std::size_t start = std::size_t(order - 1) * names::kCharsPerLfnEntry;
    for (std::size_t i = 0; i < names::kCharsPerLfnEntry; ++i) {
        std::size_t at = start + i;
        // The name ends with one NUL unless it fills the entry; the rest is 0xFFFF.
        char16_t c = at < name.size() ? name[at] : at == name.size() ? u'\0' : u'\xFFFF';
        put16(e, kLfnCharOffsets[i], std::uint16_t(c));
    }
}

void lfnChars(std::span<const std::uint8_t> e, char16_t out[names::kCharsPerLfnEntry]) {
    for (std::size_t i = 0; i < names::kCharsPerLfnEntry; ++i) out[i] = char16_t(get16(e, kLfnCharOffsets[i]));
}

}  // namespace storage::fatfs::entry
