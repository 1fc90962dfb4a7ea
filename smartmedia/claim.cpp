/*
 * Judges from a 528-byte page whether a block's claim of a logical block is whole: intactClaim
 * checks status, both address fields and ECC against a given address, wholeClaim reads the address
 * first, and blockClaim weighs page 0's two fields.
 */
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
    // A field that did not decode is nullopt and never equals an address, so it fails here like a
    // mismatch.
    if (first != address || second != address) return false;
    std::array<std::uint8_t, kData> data;
    std::copy(page528.begin(), page528.begin() + std::ptrdiff_t(kData), data.begin());
    // Only an Uncorrectable result refuses the page; Clean and Corrected both pass.
    return checkDataPage(data, spare).ecc != EccResult::Uncorrectable;
}

std::optional<std::uint16_t> wholeClaim(std::span<const std::uint8_t> page528) {
    if (page528.size() != kPage)
        SM_PRECONDITION_FAILED(std::invalid_argument, "sm::wholeClaim: a page holds 528 bytes");
    Spare spare;
    std::copy(page528.begin() + std::ptrdiff_t(kData), page528.end(), spare.begin());
    const auto address = pageBlockAddress(spare);
    // pageBlockAddress only proposes an address; intactClaim must still find both fields naming
    // it, with good status and ECC.
    if (!address || !intactClaim(page528, *address)) return std::nullopt;
    return address;
}

#if !defined(ZQ_KERNEL)  // the driver reads page 0's spare records only
std::optional<std::uint16_t> blockClaim(std::span<const std::uint8_t> page0,
                                        const std::function<bool(std::uint16_t address)>& laterWhole) {
    if (page0.size() != kPage) SM_PRECONDITION_FAILED(std::invalid_argument, "sm::blockClaim: a page holds 528 bytes");
    Spare spare;
    std::copy(page0.begin() + std::ptrdiff_t(kData), page0.end(), spare.begin());
    const auto first = decodeBlockAddress(spare[kAddressField1At], spare[kAddressField1At + 1]);
    const auto second = decodeBlockAddress(spare[kAddressField2At], spare[kAddressField2At + 1]);
    // Two readable fields decide alone, without laterWhole: both 5 gives 5, while 5 and 6 give
    // nothing.
    if (first && second) return *first == *second ? first : std::nullopt;
    const auto one = first ? first : second;
    // With one readable field, laterWhole must vouch for its address; with none, laterWhole is
    // never called.
    if (!one || !laterWhole(*one)) return std::nullopt;
    return one;
}
#endif

}  // namespace sm
