#include "fwimage/boot_transform.h"

#include "protocol/bytes.h"

namespace fw {

bool FinishBootImage(std::span<std::uint8_t> buffer, std::size_t length, std::size_t* newLength) {
    if (length > buffer.size() || BootImageLength(length) > buffer.size()) return false;
    std::uint8_t* p = buffer.data();
    const std::size_t m = (length + 2) / 3;

    // Word k of the original image, zero-padded past `length`.
    auto imageWord = [&](std::size_t k) -> std::uint32_t {
        const std::size_t at = 3 * k;
        if (at + 3 <= length) return le::get24(p + at);
        std::uint32_t v = 0;
        for (std::size_t i = 0; at + i < length; ++i) v |= std::uint32_t(p[at + i]) << (8 * i);
        return v;
    };

    std::uint32_t c = kBootConstant;
    for (std::size_t k = 0; k < m; ++k) c += imageWord(k);
    c &= 0xFFFFFF;

    // X0 = c, X1 = 512, X(k+2) = word k.
    auto x = [&](std::size_t t) -> std::uint32_t { return t == 0 ? c : t == 1 ? kBootConstant : imageWord(t - 2); };

    // Y(t) lands at byte 3t and reads only words that start below it, so writing from
    // the top down never reads a word already overwritten.
    le::put24(p + 3 * (m + 2), x(m + 1) >> 1);
    for (std::size_t t = m + 1; t >= 1; --t) le::put24(p + 3 * t, (x(t - 1) >> 1) | ((x(t) & 1) << 23));
    le::put24(p, c & 1);
    *newLength = 3 * (m + 3);
    return true;
}

}  // namespace fw
