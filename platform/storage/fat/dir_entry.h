// The 32-byte directory entry: its 8.3 form and its long-name (LFN) form, and the
// DOS date and time encoding. Fields are read and written at their offsets; no
// struct is laid over the bytes.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/storage/fat/dos_names.h"
#include "platform/storage/fat/fs_types.h"

namespace storage::fatfs::entry {

constexpr std::size_t kSize = 32;
constexpr std::uint8_t kEndMarker = 0x00;  // first byte: this and every later entry is unused
constexpr std::uint8_t kDeleted = 0xE5;    // first byte: this entry is free
constexpr std::uint8_t kLastLfn = 0x40;    // LFN order byte: the entry holding the name's end

// 8.3 entry field offsets.
constexpr std::size_t kName = 0, kAttr = 11, kCaseFlags = 12, kCreateTenths = 13, kCreateTime = 14, kCreateDate = 16,
                      kAccessDate = 18, kClusterHigh = 20, kWriteTime = 22, kWriteDate = 24, kCluster = 26,
                      kFileSize = 28;
// LFN entry field offsets.
constexpr std::size_t kLfnOrder = 0, kLfnChars1 = 1, kLfnChecksum = 13, kLfnChars2 = 14, kLfnChars3 = 28;

inline std::uint16_t get16(std::span<const std::uint8_t> e, std::size_t at) {
    return std::uint16_t(e[at] | e[at + 1] << 8);
}
inline std::uint32_t get32(std::span<const std::uint8_t> e, std::size_t at) {
    return get16(e, at) | std::uint32_t(get16(e, at + 2)) << 16;
}
inline void put16(std::span<std::uint8_t> e, std::size_t at, std::uint16_t v) {
    e[at] = std::uint8_t(v);
    e[at + 1] = std::uint8_t(v >> 8);
}
inline void put32(std::span<std::uint8_t> e, std::size_t at, std::uint32_t v) {
    put16(e, at, std::uint16_t(v));
    put16(e, at + 2, std::uint16_t(v >> 16));
}

struct DosStamp {
    std::uint16_t date = 0, time = 0;
    std::uint8_t tenths = 0;  // 10 ms units past the even second, 0..199
};
DosStamp encode(const DateTime& t);
DateTime decode(std::uint16_t date, std::uint16_t time, std::uint8_t tenths = 0);

names::ShortBytes shortName(std::span<const std::uint8_t> e);
bool isLfn(std::span<const std::uint8_t> e);

// A fresh 8.3 entry stamped with `t` for creation, modification and access.
void makeShort(std::span<std::uint8_t> e, const names::ShortBytes& name, std::uint8_t attributes,
               std::uint32_t firstCluster, std::uint32_t size, const DateTime& t);
void setWriteStamp(std::span<std::uint8_t> e, const DateTime& t);

// LFN entry `order` (1-based from the name's start) of `count` for `name`.
void makeLfn(std::span<std::uint8_t> e, std::u16string_view name, unsigned order, unsigned count,
             std::uint8_t checksum);
// Appends the 13 characters of an LFN entry to `out` (in the entry's order).
void lfnChars(std::span<const std::uint8_t> e, char16_t out[names::kCharsPerLfnEntry]);

}  // namespace storage::fatfs::entry
