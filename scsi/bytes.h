// Big-endian field access: every multi-byte number in a CDB, in sense data and in
// the data of INQUIRY, READ CAPACITY and MODE SENSE is stored most significant
// byte first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace scsi {

constexpr std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}
constexpr std::uint32_t be24(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 16 | std::uint32_t(b[at + 1]) << 8 | b[at + 2];
}
constexpr std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | be24(b, at + 1);
}
constexpr void putBe16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
constexpr void putBe24(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 16);
    b[at + 1] = std::uint8_t(v >> 8);
    b[at + 2] = std::uint8_t(v);
}
constexpr void putBe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 24);
    putBe24(b, at + 1, v);
}

}  // namespace scsi
