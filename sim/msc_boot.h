// What the player's boot ROM checks before it starts its firmware from the flash
// in normal mode, as the device access library leaves the system area:
//   - the CIS block (the first good block) holds the card information structure;
//   - the first block after it that is not bad starts the boot manager's copy:
//     system pages ("HV" on page 0, 'M' and the boot manager's tag 'P' on page 1)
//     whose data form a boot image with a valid checksum;
//   - the player firmware (tag 0) has its first block somewhere above, with its
//     version marks on pages 2 to 5 and an image with a valid checksum.
// A boot image is framed by the boot transform (fwimage/boot_transform.h): undone,
// it starts with the checksum word and the constant 512, and the checksum is 512
// plus every later 24-bit word, modulo 2^24. Its length is not stored: the pages of
// a file are zero-padded after the image, so the check is made at every page
// boundary of the file's pages and the first boundary where it holds ends the image.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/nand.h"

namespace sim {

inline constexpr std::uint8_t kBootManagerFileTag = 'P';
inline constexpr std::uint8_t kPlayerFileTag = 0;

struct SystemAreaCheck {
    bool ok = false;
    std::string problem;  // what is missing or damaged, and where
    std::uint32_t bootManagerBlock = 0;
    std::uint32_t playerBlock = 0;
    std::uint32_t playerImagePages = 0;
    // The player firmware's version marks: pages 2 and 3 (aux), 4 and 5 (version).
    std::array<std::uint16_t, 2> playerAux{};
    std::array<std::uint16_t, 2> playerVersion{};
};

// `cisBlock` is the first good block (nullopt: the flash has none).
SystemAreaCheck checkSystemArea(Nand& nand, std::optional<std::uint32_t> cisBlock);

// The boot checksum over a growing stream of framed image bytes. feed() takes the
// next bytes and says whether the stream read so far, zero-padded, is a whole boot
// image with a valid checksum.
class BootChecksum {
public:
    bool feed(std::span<const std::uint8_t> bytes);
    std::size_t bytesFed() const { return y_.size(); }

private:
    std::uint8_t x(std::size_t k) const;  // byte k of the undone stream, once Y[k+3] is known
    std::vector<std::uint8_t> y_;
    std::size_t xDone_ = 0;        // bytes of the undone stream computed
    std::uint32_t wordSum_ = 0;    // words 2.. that are complete
    std::vector<std::uint8_t> x_;  // the undone stream
};

}  // namespace sim
