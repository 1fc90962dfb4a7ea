// Flash geometry by size index, and medium addresses of pages.
#include "devlib/flash.h"
#include "protocol/wire.h"

namespace hvmp3 {

namespace {

// The one size whose chip is shipped with fewer blocks than its capacity suggests.
constexpr unsigned long kShortSize = 12;
constexpr std::uint32_t kShortSizeBlocks = 9126, kShortSizeLogical = 9000;

// Sizes 0 to 3 do not follow the rule of the larger sizes.
constexpr Geometry kSmallSizes[4] = {
    {256, 8, 250, 256},
    {512, 8, 250, 256},
    {512, 8, 250, 512},
    {1024, 16, 1000, 1024},
};

}  // namespace

bool GeometryOf(unsigned long sizeIndex, Geometry* g) {
    if (sizeIndex > kLargestSizeIndex || !g) return false;
    if (sizeIndex < 4) {
        *g = kSmallSizes[sizeIndex];
        return true;
    }
    const auto units = static_cast<std::uint32_t>(sizeIndex - 3);
    *g = {units * 1024, 32, units * 1000, 1024};
    if (sizeIndex == kShortSize) {
        g->blocks = kShortSizeBlocks;
        g->logicalBlocks = kShortSizeLogical;
    }
    return true;
}

std::uint32_t PageAddress(const Geometry& g, std::uint32_t block, std::uint32_t page) {
    return (block * g.pagesPerBlock + page) * flashpage::kData;
}

}  // namespace hvmp3
