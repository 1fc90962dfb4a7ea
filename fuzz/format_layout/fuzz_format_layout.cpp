// What a player drive reports (READ CAPACITY's sectors and sector size, INQUIRY's
// media type and size) into the formatter's layouts: no layout the formatter
// accepts may be unsound, and no sector builder may write outside its sector.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formatter/format_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    auto word = [&](std::size_t at) {
        return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
               std::uint32_t(data[at + 3]) << 24;
    };
    const std::uint32_t blockCount = word(0);
    const std::uint32_t blockSize = word(4) & 0x3FFF;
    const std::uint32_t megabytes = word(8) & 0xFFFF;
    const std::uint32_t sector = word(8) >> 16;

    formatter::mediaKindOf(data[8]);
    const std::uint32_t fromSize = formatter::capacityIndexFromSize(blockCount, blockSize);
    const std::uint32_t fromInquiry = formatter::capacityIndexFromInquiry(megabytes);
    if (fromSize != formatter::kNoCapacityIndex && fromSize >= formatter::kCapacityIndexCount) std::abort();
    if (fromInquiry != formatter::kNoCapacityIndex && fromInquiry >= formatter::kCapacityIndexCount) std::abort();

    std::vector<std::uint8_t> out(512);
    if (formatter::buildFixedSector(fromInquiry, blockCount, sector, out) &&
        !formatter::fixedLayoutFits(fromInquiry, blockCount, 512))
        std::abort();

    if (const auto layout = formatter::computedLayout(blockCount, blockSize)) {
        if (!formatter::computedLayoutSound(*layout)) std::abort();
        std::vector<std::uint8_t> s(layout->blockSize);
        if (!formatter::buildComputedBootSector(*layout, s) || !formatter::buildComputedMbr(*layout, s)) std::abort();
    }
    return 0;
}
