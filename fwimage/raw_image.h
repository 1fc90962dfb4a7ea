// Sector packing of system-area files and the space they take in whole flash blocks.
// A raw file is stored in 510-byte chunks, each at the start of its own 512-byte
// sector whose remaining bytes are zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace fw {

constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kChunkBytes = 510;

// ceil(n / 510) × 512. Saturates at SIZE_MAX for lengths no memory could hold.
std::size_t RawImageLength(std::size_t n);

// Packs `in` into out[0, RawImageLength(in.size())), zeroing the bytes not covered by
// data. Returns false and writes nothing when `out` is shorter than that.
bool RepackRaw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The bytes that n bytes of file take in whole blocks of `pagesPerBlock` 512-byte
// pages: ceil(ceil(n / 510) × 512 / (512 × pagesPerBlock)) × 512 × pagesPerBlock.
// 0 for pagesPerBlock 0 (no block size); SIZE_MAX when the result would overflow.
std::size_t BlockRound(std::uint32_t pagesPerBlock, std::size_t n);

}  // namespace fw
