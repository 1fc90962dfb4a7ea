/*
 * Builds a CIS page: zeros, with kCisImage copied at every offset of kCisCopyAt.
 */
#include "smartmedia/cis.h"

#include <algorithm>

namespace sm {

std::array<std::uint8_t, 512> cisPage() {
    std::array<std::uint8_t, 512> page{};
    for (std::size_t at : kCisCopyAt) std::copy(kCisImage.begin(), kCisImage.end(), page.begin() + std::ptrdiff_t(at));
    return page;
}

}  // namespace sm
