// Load images into the player's boot ROM. The first byte chooses how the rest is
// used:
//   even: raw bytes, sent in writes whose sizes come from the second byte;
//   odd:  image content (segments and end header) that is framed by the boot
//         transform first, so that the checksum holds and the segment checks are
//         reached; sent in one write and checked against a plain reading of the
//         same content: the ROM starts the device code exactly when the content is
//         whole segments closed by the end header, within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fwimage/boot_transform.h"
#include "protocol/bytes.h"
#include "sim/player.h"

namespace {

bool knownSpace(std::uint8_t s) { return s == 0x10 || s == 0x20 || s == 0x30 || s == 0x40; }

// Whole segments closed by the end header, read from the zero-padded content.
bool wellFormed(std::vector<std::uint8_t> u) {
    u.resize((u.size() + 2) / 3 * 3, 0);
    std::size_t pos = 0;
    while (pos + 3 <= u.size()) {
        const std::uint32_t w0 = le::get24(&u[pos]);
        if (pos + 6 > u.size()) return false;
        if (w0 == 0xFFFFFF) return le::get24(&u[pos + 3]) == 0 && pos + 6 == u.size();
        const auto space = std::uint8_t(w0 >> 16);
        if (!knownSpace(space)) return false;
        const std::size_t words = std::size_t(le::get16(&u[pos + 3])) * (space == 0x30 ? 2 : 1);
        pos += 6 + 3 * words;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto player = std::shared_ptr<sim::Player>(sim::Player::makeFresh(3, {}, {}));
    player->powerOnIntoBootRom();
    int heard = 0;
    player->addDeviceCodeListener([&heard](bool running) { heard += running ? 1 : -100; });

    if (data[0] & 1) {
        std::vector<std::uint8_t> content(data + 1, data + size);
        const std::size_t length = content.size();
        std::vector<std::uint8_t> image(content);
        image.resize(fw::BootImageLength(length));
        std::size_t n = 0;
        if (!fw::FinishBootImage(image, length, &n)) std::abort();
        image.resize(n);
        const bool done = player->hostWrite(image).status == sim::HostTransfer::Status::Done;
        const bool expected = wellFormed(content) && n <= sim::kBootRomLoadLimit;
        if (player->deviceCodeRunning() != expected) std::abort();
        if (expected && (!done || heard != 1 || player->lastLoadedImage().bytes != n)) std::abort();
        if (!expected && (heard != 0 || player->bootState() == sim::BootState::DeviceCodeRunning)) std::abort();
        return 0;
    }

    const std::size_t chunk = 1 + data[1] * 61u;
    std::size_t refusedBefore = 0;
    for (std::size_t at = 2; at < size && !player->deviceCodeRunning(); at += chunk) {
        const std::size_t len = chunk < size - at ? chunk : size - at;
        const auto t = player->hostWrite(std::span(data + at, len));
        const std::size_t refused = player->refusedLoadImages();
        // A write fails exactly when it shows an image to be damaged.
        if ((t.status == sim::HostTransfer::Status::Failed) != (refused == refusedBefore + 1)) std::abort();
        refusedBefore = refused;
    }
    if (heard != (player->deviceCodeRunning() ? 1 : 0)) std::abort();
    return 0;
}
