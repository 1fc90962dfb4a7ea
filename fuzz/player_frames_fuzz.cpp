// The input is a run of host transfers to a small player: each starts with a byte
// that says read or write and a length byte, then (for a write) that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/player.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::PlayerConfig config;
    config.deviceCodeVersion = (size & 1) ? 0x101 : 0x100;
    auto player = sim::Player::makeFresh(3, {}, config);
    player->insertCard(std::make_shared<sim::Card>(sim::CardConfig{}));
    std::size_t at = 0;
    while (at + 2 <= size) {
        const bool write = data[at] & 1;
        // Lengths in whole packets for reads, any length up to a few pages for writes.
        const std::size_t length = write ? std::size_t(data[at + 1]) * 9 : std::size_t(data[at + 1] % 40) * 64;
        at += 2;
        if (write) {
            const std::size_t n = length < size - at ? length : size - at;
            player->hostWrite(std::span(data + at, n));
            at += n;
        } else {
            std::vector<std::uint8_t> buffer(length);
            player->hostRead(buffer);
        }
    }
    return 0;
}
