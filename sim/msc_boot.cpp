#include "sim/msc_boot.h"

#include <algorithm>
#include <cstring>

#include "fwimage/boot_transform.h"
#include "smartmedia/smartmedia.h"

namespace sim {
namespace {

constexpr std::uint32_t kMask24 = 0xFFFFFF;
constexpr std::uint32_t kFirstMarkerPage = 2, kMarkerPages = 4;

std::uint32_t word(std::span<const std::uint8_t> b, std::size_t w) {
    return std::uint32_t(b[3 * w]) | std::uint32_t(b[3 * w + 1]) << 8 | std::uint32_t(b[3 * w + 2]) << 16;
}

struct Page {
    std::array<std::uint8_t, sm::kPage> bytes;
    sm::Spare spare() const {
        sm::Spare s;
        std::memcpy(s.data(), bytes.data() + sm::kData, s.size());
        return s;
    }
    bool systemPage() const {
        return bytes[sm::kData + sm::kDataStatusAt] == 0 && bytes[sm::kData + sm::kBlockStatusAt] == 0;
    }
};

bool readPage(Nand& nand, std::uint32_t block, std::uint32_t page, Page* out) {
    return nand.readPage(block, page, out->bytes);
}

// The file tag of a system block (page 0 "HV", page 1 'M' and the tag); nullopt
// for any other block.
std::optional<std::uint8_t> systemBlockTag(Nand& nand, std::uint32_t block) {
    Page p0, p1;
    if (!readPage(nand, block, 0, &p0) || !sm::isSystemPage0(p0.spare())) return std::nullopt;
    if (!readPage(nand, block, 1, &p1)) return std::nullopt;
    return sm::systemPage1Tag(p1.spare());
}

// A block no reader uses: block status not good and no system mark.
bool badBlock(Nand& nand, std::uint32_t block) {
    Page p0;
    if (!readPage(nand, block, 0, &p0)) return true;
    const sm::Spare s = p0.spare();
    return !sm::blockStatusGood(sm::blockStatus(s)) && !sm::isSystemPage0(s);
}

// Walks the system pages of a file from its first block through the following
// blocks with the same tag (skipping bad ones) and checks the boot checksum at
// each page boundary. Returns the image's pages, or 0 when no boundary holds.
std::uint32_t checkImage(Nand& nand, std::uint32_t first, std::uint8_t tag) {
    const NandGeometry& g = nand.geometry();
    BootChecksum sum;
    std::uint32_t pages = 0;
    for (std::uint32_t b = first; b < g.blocks; ++b) {
        if (b != first) {
            const std::optional<std::uint8_t> t = systemBlockTag(nand, b);
            if (!t) {
                if (badBlock(nand, b)) continue;
                return 0;
            }
            if (*t != tag) return 0;
        }
        for (std::uint32_t p = 0; p < g.pagesPerBlock; ++p) {
            Page page;
            if (!readPage(nand, b, p, &page) || !page.systemPage()) return 0;
            ++pages;
            if (sum.feed(std::span<const std::uint8_t>(page.bytes.data(), sm::kData))) return pages;
        }
    }
    return 0;
}

std::string at(const char* what, std::uint32_t block) {
    return std::string(what) + " (block " + std::to_string(block) + ")";
}

}  // namespace

std::uint8_t BootChecksum::x(std::size_t k) const {
    // Bit 0 of the undone stream is bit 0 of the framed one; bit j >= 1 is bit 23 + j.
    if (k == 0) return std::uint8_t((y_[3] << 1) | (y_[0] & 1));
    return std::uint8_t((y_[k + 2] >> 7) | (y_[k + 3] << 1));
}

bool BootChecksum::feed(std::span<const std::uint8_t> bytes) {
    y_.insert(y_.end(), bytes.begin(), bytes.end());
    const std::size_t n = y_.size();
    if (n < 4) return false;
    while (xDone_ + 3 < n) {
        x_.push_back(x(xDone_));
        if (xDone_ % 3 == 2 && xDone_ / 3 >= 2) wordSum_ = (wordSum_ + word(x_, xDone_ / 3)) & kMask24;
        ++xDone_;
    }
    // Byte n - 3 is known up to its bit 0 (the bits above come from bytes not yet
    // read: zero padding, if the image ends here).
    std::vector<std::uint8_t> tail(x_.begin() + std::ptrdiff_t(xDone_ / 3 * 3), x_.end());
    tail.push_back(std::uint8_t(y_[n - 1] >> 7));
    tail.resize((tail.size() + 2) / 3 * 3, 0);
    if (x_.size() < 6) return false;  // the checksum and the constant are not complete yet
    std::uint32_t sum = wordSum_;
    const std::size_t tailWord = xDone_ / 3;
    for (std::size_t w = 0; w < tail.size() / 3; ++w)
        if (tailWord + w >= 2) sum = (sum + word(tail, w)) & kMask24;
    // The first framed word holds nothing but the stream's first bit.
    const bool firstWordBare = (word(y_, 0) >> 1) == 0;
    return firstWordBare && word(x_, 1) == fw::kBootConstant && word(x_, 0) == ((fw::kBootConstant + sum) & kMask24);
}

SystemAreaCheck checkSystemArea(Nand& nand, std::optional<std::uint32_t> cisBlock) {
    SystemAreaCheck r;
    const NandGeometry& g = nand.geometry();
    if (!cisBlock) {
        r.problem = "no good block for the card information structure";
        return r;
    }
    Page cis;
    const std::array<std::uint8_t, 512> expected = sm::cisPage();
    if (!readPage(nand, *cisBlock, 0, &cis) || !std::equal(expected.begin(), expected.end(), cis.bytes.begin())) {
        r.problem = at("the CIS block does not hold the card information structure", *cisBlock);
        return r;
    }

    std::uint32_t b = *cisBlock + 1;
    while (b < g.blocks && badBlock(nand, b)) ++b;
    if (b >= g.blocks || systemBlockTag(nand, b) != kBootManagerFileTag) {
        r.problem = at("no boot manager after the CIS block", b);
        return r;
    }
    r.bootManagerBlock = b;
    if (checkImage(nand, b, kBootManagerFileTag) == 0) {
        r.problem = at("the boot manager's image is damaged", b);
        return r;
    }

    std::uint32_t player = b + 1;
    while (player < g.blocks && systemBlockTag(nand, player) != kPlayerFileTag) ++player;
    if (player >= g.blocks) {
        r.problem = "no player firmware in the system area";
        return r;
    }
    r.playerBlock = player;
    bool marked = false;
    for (std::uint32_t i = 0; i < kMarkerPages; ++i) {
        Page page;
        if (!readPage(nand, player, kFirstMarkerPage + i, &page) || !page.systemPage()) {
            r.problem = at("the player firmware has no version marks", player);
            return r;
        }
        const std::uint16_t value = sm::markerValue(page.spare());
        marked = marked || value != 0xFFFF;
        (i < 2 ? r.playerAux[i] : r.playerVersion[i - 2]) = value;
    }
    if (!marked) {
        r.problem = at("the player firmware has no version marks", player);
        return r;
    }
    r.playerImagePages = checkImage(nand, player, kPlayerFileTag);
    if (r.playerImagePages == 0) {
        r.problem = at("the player firmware's image is damaged", player);
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace sim
