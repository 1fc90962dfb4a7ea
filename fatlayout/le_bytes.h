// Little-endian fields inside a sector buffer. Every on-disk number of a FAT volume
// is little-endian whatever the host is, so fields are written byte by byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace fat::le {

inline void put16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
    out[at] = std::uint8_t(value);
    out[at + 1] = std::uint8_t(value >> 8);
}

inline void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
    put16(out, at, std::uint16_t(value));
    put16(out, at + 2, std::uint16_t(value >> 16));
}

inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
    return std::uint16_t(in[at] | in[at + 1] << 8);
}

inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
    return get16(in, at) | std::uint32_t(get16(in, at + 2)) << 16;
}

}  // namespace fat::le
