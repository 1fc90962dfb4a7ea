/*
 * Builds a table from each logical block of the FAT volume to the physical block that claims it,
 * then reads logical sectors through that table. mapLogicalBlocks reads page 0 of each block in
 * physical order. It sorts each block as bad, system, CIS, free or mapped, and settles duplicate
 * claims as it goes. readLogicalSector needs a map built from the same PageReader. It splits a
 * sector number into a logical block and a page, then checks that page's status bytes, ECC and
 * address field before copying the data out.
 */
#include "labtools/logical_map.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "smartmedia/claim.h"
#include "smartmedia/spare.h"

namespace labtools {

namespace {

using Page = std::array<std::uint8_t, sm::kPage>;

// Eight bytes hold "0x" plus two hex digits and the terminator, e.g. 0x3C gives "0x3C".
std::string hex8(std::uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

std::string where(std::uint32_t block, std::uint32_t page) {
    return "physical block " + std::to_string(block) + " page " + std::to_string(page);
}

// Adds a block and page prefix to the reader's message; the reader's reason is appended only when
// it supplied one.
bool readPage(PageReader& flash, std::uint32_t block, std::uint32_t page, Page& out, std::string* error) {
    std::string why;
    if (flash.readPage({block, page}, out, &why)) return true;
    if (error) *error = "cannot read " + where(block, page) + (why.empty() ? "" : ": " + why);
    return false;
}

// The spare bytes are the tail of the raw page, following its kData data bytes.
sm::Spare spareOf(const Page& page) {
    sm::Spare s;
    std::copy(page.begin() + sm::kData, page.end(), s.begin());
    return s;
}

// Every block is looked at, so this stays a plain memory compare.
bool erased(const Page& page) {
    // Built once on first use and shared by every later call.
    static const Page kErased = [] {
        Page p;
        p.fill(0xFF);
        return p;
    }();
    return std::memcmp(page.data(), kErased.data(), page.size()) == 0;
}

bool systemMark(const sm::Spare& s) { return sm::isSystemPage0(s) || sm::systemPage1Tag(s).has_value(); }

// The zone-relative address a good block claims (sm::blockClaim: page 0's fields,
// confirmed by a later page's whole claim where only one of them reads). Pages are
// programmed in order, so an erased page ends the search.
bool blockAddress(PageReader& flash, std::uint32_t block, const Page& page0, std::uint32_t pagesPerBlock,
                  std::optional<std::uint16_t>* address, std::string* error) {
    // Tells a failed read apart from "no confirming page", since both make the lambda return
    // false.
    bool failed = false;
    const auto laterWhole = [&](std::uint16_t claimed) {
        Page page;
        for (std::uint32_t p = 1; p < pagesPerBlock; ++p) {
            if (!readPage(flash, block, p, page, error)) {
                failed = true;
                return false;
            }
            // Page 0 is not erased here, so the first erased later page means no higher page has
            // been programmed.
            if (erased(page)) return false;
            if (sm::wholeClaim(page) == claimed) return true;
        }
        return false;
    };
    *address = sm::blockClaim(page0, laterWhole);
    // On a read failure the address may already be set, but the caller discards it because false
    // is returned.
    return !failed;
}

}  // namespace

std::uint32_t LogicalMap::mappedBlocks() const {
    return std::uint32_t(std::count_if(physical.begin(), physical.end(), [](const auto& b) { return b.has_value(); }));
}

// The map is built in a local and moved into *map only at the end, so any read failure leaves *map
// untouched.
bool mapLogicalBlocks(PageReader& flash, LogicalMap* map, std::string* error) {
    const std::uint32_t blocks = flash.blocks();
    LogicalMap m;
    m.pagesPerBlock = flash.pagesPerBlock();
    m.logicalBlocks = sm::logicalBlockCount(blocks);
    // Each logical block starts unmapped; blocks that claim nothing stay nullopt.
    m.physical.assign(m.logicalBlocks, std::nullopt);

    Page page0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (!readPage(flash, b, 0, page0, error)) return false;
        const sm::Spare spare = spareOf(page0);
        const bool good = sm::blockStatusGood(sm::blockStatus(spare));
        // Until a CIS block is found, every block counts as bad, including a good block whose data
        // status is unacceptable.
        if (!m.cisBlock) {
            // Everything before the first good block is unusable; that block is the CIS.
            if (good && sm::dataStatusAcceptable(sm::dataStatus(spare)))
                m.cisBlock = b;
            else
                ++m.badBlocks;
            continue;
        }
        if (!good) {
            if (systemMark(spare))
                ++m.systemBlocks;
            else
                ++m.badBlocks;
            continue;
        }
        // The block is good, and an all-0xFF page 0 means it was never programmed.
        if (erased(page0)) {
            ++m.freeBlocks;
            continue;
        }
        std::optional<std::uint16_t> address;
        if (!blockAddress(flash, b, page0, m.pagesPerBlock, &address, error)) return false;
        if (!address) {
            ++m.freeBlocks;
            m.notes.push_back("physical block " + std::to_string(b) +
                              " holds data but no readable block address; left out");
            continue;
        }
        // Combines the physical block's zone with the zone-relative address; an address past the
        // zone's logical range yields nothing.
        const std::optional<std::uint32_t> logical = sm::logicalBlockOf(b, *address);
        if (!logical) {
            ++m.freeBlocks;
            m.notes.push_back("physical block " + std::to_string(b) + " carries address " + std::to_string(*address) +
                              ", beyond the " + std::to_string(sm::kLogicalBlocksPerZone) +
                              " logical blocks of a zone; left out");
            continue;
        }
        if (m.physical[*logical]) {
            // A claim whose page 0 a cut left torn never wins over a whole one; of
            // two whole ones the later block wins.
            const std::uint32_t earlier = *m.physical[*logical];
            bool keepEarlier = false;
            // The earlier block is re-read only when the new page 0 is torn. If both are torn, or
            // both whole, the later block replaces the earlier.
            if (!sm::intactClaim(page0, *address)) {
                Page other;
                if (!readPage(flash, earlier, 0, other, error)) return false;
                keepEarlier = sm::intactClaim(other, *address);
            }
            if (keepEarlier) {
                m.duplicates.push_back({*logical, earlier, b});
                continue;
            }
            m.duplicates.push_back({*logical, b, earlier});
        }
        // When the loop reaches here the later block wins, and the loser has already been recorded
        // as ignored.
        m.physical[*logical] = b;
    }
    *map = std::move(m);
    return true;
}

bool readLogicalSector(PageReader& flash, const LogicalMap& map, std::uint64_t sector, std::span<std::uint8_t> out512,
                       SectorRead* read, std::string* error) {
    auto fail = [&](std::string what) {
        if (error) *error = std::move(what);
        return false;
    };
    if (out512.size() != sm::kData) return fail("a sector buffer must hold 512 bytes");
    // The zero check also keeps the division below from dividing by zero on a default map.
    if (map.pagesPerBlock == 0 || sector >= map.logicalSectors())
        return fail("logical sector " + std::to_string(sector) + " lies beyond the logical space of " +
                    std::to_string(map.logicalSectors()) + " sectors");
    // With 32 pages per block, sector 100 becomes logical block 3, page 4.
    const auto logical = std::uint32_t(sector / map.pagesPerBlock);
    const auto pageInBlock = std::uint32_t(sector % map.pagesPerBlock);
    SectorRead result;
    // An unmapped block reads as zeros with result.mapped false, and counts as success.
    if (!map.physical[logical]) {
        std::fill(out512.begin(), out512.end(), 0);
        if (read) *read = result;
        return true;
    }
    const std::uint32_t block = *map.physical[logical];
    const std::string place = where(block, pageInBlock) + " (logical sector " + std::to_string(sector) + ")";
    Page page;
    if (!readPage(flash, block, pageInBlock, page, error)) return false;
    const sm::Spare spare = spareOf(page);
    if (!sm::blockStatusGood(sm::blockStatus(spare)))
        return fail(place + ": block status " + hex8(sm::blockStatus(spare)) + " marks the page bad");
    if (!sm::dataStatusAcceptable(sm::dataStatus(spare)))
        return fail(place + ": data status " + hex8(sm::dataStatus(spare)) + " is damaged");
    const std::span<std::uint8_t> data(page.data(), sm::kData);
    const sm::DataPageCheck check = sm::checkDataPage(data, spare);
    if (check.ecc == sm::EccResult::Uncorrectable) return fail(place + ": uncorrectable ECC error");
    const std::uint32_t expected = sm::addressInZone(logical);
    // An unreadable address field passes; only a readable one that disagrees fails.
    if (check.lba && *check.lba != expected)
        return fail(place + ": the page's address field names block " + std::to_string(*check.lba) +
                    " of its zone, but its block holds block " + std::to_string(expected));
    std::copy(data.begin(), data.end(), out512.begin());
    result.mapped = true;
    result.corrected = check.ecc == sm::EccResult::Corrected;
    result.at = {block, pageInBlock};
    if (read) *read = result;
    return true;
}

}  // namespace labtools
