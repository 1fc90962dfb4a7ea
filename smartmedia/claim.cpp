#include "smartmedia/claim.h"
#include "smartmedia/precondition.h"

#include <algorithm>
#include <array>

#include "smartmedia/block_address.h"
#include "smartmedia/spare.h"

namespace sm {

bool intactClaim(std::span<const std::uint8_t> page528, std::uint16_t address) {
    if (page528.size() != kPage)
        SM_PRECONDITION_FAILED(std::invalid_argument, "sm::intactClaim: a page holds 528 bytes");
    Spare spare;
    std::copy(page528.begin() + std::ptrdiff_t(kData), page528.end(), spare.begin());
    if (!blockStatusGood(blockStatus(spare)) || !dataStatusAcceptable(dataStatus(spare))) return false;
    const auto first = decodeBlockAddress(spare[kAddressField1At], spare[kAddressField1At + 1]);
    const auto second = decodeBlockAddress(spare[kAddressField2At], spare[kAddressField2At + 1]);
    if (first != address || second != address) return false;
    std::array<std::uint8_t, kData> data;
    std::copy(page528.begin(), page528.begin() + std::ptrdiff_t(kData), data.begin());
    return checkDataPage(data, spare).ecc != EccResult::Uncorrectable;
}

}  // namespace sm
