/*
 * Computes how much space a raw file takes once packed into 510-in-512 sectors and rounded up to
 * whole blocks, and performs the packing. Every size saturates at SIZE_MAX instead of wrapping
 * around.
 */
#include "fwimage/raw_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace fw {

namespace {
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// This form avoids the overflow that n + d - 1 would risk near SIZE_MAX.
std::size_t DivCeil(std::size_t n, std::size_t d) { return n / d + (n % d != 0); }
}  // namespace

std::size_t RawImageLength(std::size_t n) {
    const std::size_t chunks = DivCeil(n, kChunkBytes);
    // For example, n = 1021 needs 3 chunks, which take 1536 bytes.
    return chunks > kMax / kSectorBytes ? kMax : chunks * kSectorBytes;
}

bool RepackRaw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const std::size_t imageLength = RawImageLength(in.size());
    if (out.size() < imageLength) return false;
    std::size_t sector = 0;
    // Each pass takes 510 input bytes and advances 512 output bytes; a short last chunk is
    // zero-padded to a full sector.
    for (std::size_t from = 0; from < in.size(); from += kChunkBytes, sector += kSectorBytes) {
        const std::size_t chunk = std::min(kChunkBytes, in.size() - from);
        std::memcpy(out.data() + sector, in.data() + from, chunk);
        std::memset(out.data() + sector + chunk, 0, kSectorBytes - chunk);
    }
    return true;
}

std::size_t BlockRound(std::uint32_t pagesPerBlock, std::size_t n) {
    if (pagesPerBlock == 0) return 0;
    const std::size_t sectors = RawImageLength(n);
    if (sectors == kMax) return kMax;
    const std::size_t blockBytes = kSectorBytes * pagesPerBlock;
    // For example, 6144 sector bytes with 16 pages per block (8192 bytes) need 1 block.
    const std::size_t blocks = DivCeil(sectors, blockBytes);
    return blocks > kMax / blockBytes ? kMax : blocks * blockBytes;
}

}  // namespace fw
