// Byte order and page size, the lowest layer every format shares.
//
// Every multi-byte number that crosses the wire, lies on the flash or sits in a
// FAT sector is little-endian whatever the host is; the S-record version fields
// are the one big-endian exception. Fields are therefore read and written byte
// by byte at their offsets, never by casting a struct over a buffer.
//
// A flash page is 512 data bytes followed by 16 spare bytes; transfers, the
// simulated chip and its image file all carry whole 528-byte pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace le {

inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put24(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    p[2] = std::uint8_t(v >> 16);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t get24(const std::uint8_t* p) { return get16(p) | std::uint32_t(p[2]) << 16; }
inline std::uint32_t get32(const std::uint8_t* p) { return get16(p) | std::uint32_t(get16(p + 2)) << 16; }

// The same at an offset into a bounded buffer (the span checks the offset in debug builds).
inline void put16(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) { put16(&out[at], v); }
inline void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) { put32(&out[at], v); }
inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) { return get16(&in[at]); }
inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) { return get32(&in[at]); }

// An unsigned field of 1 to 4 bytes.
inline void put(std::uint8_t* p, std::size_t width, std::uint32_t v) {
    for (std::size_t i = 0; i < width; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t get(const std::uint8_t* p, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace le

namespace be {

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

}  // namespace be

namespace flashpage {

constexpr std::size_t kData = 512;               // data bytes of a page
constexpr std::size_t kSpare = 16;               // spare bytes after them
constexpr std::size_t kLength = kData + kSpare;  // a page as transferred and stored

}  // namespace flashpage
