/*
 * Maps host sectors onto physical flash blocks. mount scans page 0 of every block to rebuild map_
 * (logical to physical) and state_ (one BlockState per physical block). read and write split a
 * sector range into pieces that each lie inside one logical block. A write runs three steps in
 * order: stagePages assembles a whole new copy in the shared stage_ buffer, programCopy programs
 * that copy into a block from takeFreeBlock, and writeBlock switches the map and erases the old
 * block. Any path that finds the chip unpowered goes through lost, so read and write return
 * NotMounted until mount runs again.
 */
#include "sim/msc_ftl.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "smartmedia/claim.h"
#include "smartmedia/smartmedia.h"
#include "smartmedia/zones.h"

namespace sim {
namespace {

constexpr std::size_t kPage = sm::kPage;
constexpr std::size_t kData = sm::kData;
// Free blocks tried for one logical block before the write gives up.
constexpr int kProgramAttempts = 8;

// Copies the spare bytes that follow the kData data bytes of a raw page, so the buffer must hold
// at least kPage bytes.
sm::Spare spareOf(const std::uint8_t* page528) {
    sm::Spare s;
    std::memcpy(s.data(), page528 + kData, s.size());
    return s;
}

// True when every byte is 0xFF, the value an erased cell reads; with n of zero it gives true.
bool allErased(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

// Text for logs; a value outside the listed enumerators falls through to "?".
const char* ftlStatusName(FtlStatus s) {
    switch (s) {
        case FtlStatus::Ok: return "ok";
        case FtlStatus::PowerLost: return "power lost";
        case FtlStatus::Uncorrectable: return "uncorrectable page";
        case FtlStatus::NoFreeBlock: return "no free block in the zone";
        case FtlStatus::WriteFailed: return "write failed";
        case FtlStatus::OutOfRange: return "out of range";
        case FtlStatus::NotMounted: return "not mounted";
    }
    return "?";
}

// logicalBlocks_ depends only on the block count, not on how many blocks are good;
// storableLogicalBlocks gives the count the good blocks can back.
MscFtl::MscFtl(Nand& nand)
    : nand_(nand),
      ppb_(nand.geometry().pagesPerBlock),
      blocks_(nand.geometry().blocks),
      logicalBlocks_(sm::logicalBlockCount(nand.geometry().blocks)) {}

// Every power-loss path ends here, so maps that may now be stale cannot be used until mount
// rebuilds them.
FtlStatus MscFtl::lost() {
    mounted_ = false;
    return FtlStatus::PowerLost;
}

FtlStatus MscFtl::mount(FtlMountReport* report) {
    // Everything is reset first so mount can run again after a PowerLost. Each zone's cursor
    // starts at the zone's first block, and the stage buffer starts erased.
    mounted_ = false;
    cis_.reset();
    reserved_ = 0;
    map_.assign(logicalBlocks_, kNone);
    state_.assign(blocks_, BlockState::Fixed);
    zoneCursor_.assign(sm::zoneCount(blocks_), 0);
    for (std::uint32_t z = 0; z < zoneCursor_.size(); ++z) zoneCursor_[z] = z * sm::kZoneBlocks;
    stage_.assign(std::size_t(ppb_) * kPage, 0xFF);
    stageUsed_.assign(ppb_, false);

    FtlMountReport r;
    std::vector<std::uint32_t> losers;
    std::array<std::uint8_t, kPage> page;
    // The reserved area first: from the top of the flash down to the first good block.
    for (std::uint32_t b = blocks_; b-- > 0;) {
        // An unreadable page 0 is skipped; only a chip without power ends the scan.
        if (!nand_.readPage(b, 0, page)) {
            if (!nand_.powered()) return lost();
            continue;  // unreadable: bad
        }
        const sm::Spare spare = spareOf(page.data());
        // The downward scan stops at the first good block. On the way it counts blocks whose page
        // 0 is a system page and passes over other bad blocks.
        if (sm::blockStatusGood(sm::blockStatus(spare))) break;
        if (sm::isSystemPage0(spare)) ++reserved_;
    }
    r.reservedBlocks = reserved_;
    // Second pass, upward. The first readable block with good block status and acceptable data
    // status becomes the CIS block. That block and every block before it keep the state Fixed.
    for (std::uint32_t b = 0; b < blocks_; ++b) {
        if (!nand_.readPage(b, 0, page)) {
            if (!nand_.powered()) return lost();
            continue;  // unreadable: leave it alone
        }
        const sm::Spare spare = spareOf(page.data());
        if (!cis_) {
            if (sm::blockStatusGood(sm::blockStatus(spare)) && sm::dataStatusAcceptable(sm::dataStatus(spare)))
                cis_ = b;
            continue;
        }
        if (!sm::blockStatusGood(sm::blockStatus(spare))) continue;  // bad or system area
        if (allErased(spare.data(), spare.size())) {
            state_[b] = BlockState::Free;  // page 0 erased; later pages may not be: erase before use
            continue;
        }
        // The claim page 0's address fields commit (sm::blockClaim); a copy a cut
        // left uncommitted, or the remains of a block a cut left half erased, claim
        // nothing. Where one field went bad, a later page's whole claim confirms the
        // other; pages are programmed in order, so an erased page ends the search.
        bool powerLost = false;
        // Looks from page 1 onward for a page whose whole claim equals the candidate address. A
        // failed read also records whether power went, and that is checked only after blockClaim
        // returns.
        const auto laterWhole = [&](std::uint16_t claimed) {
            std::array<std::uint8_t, kPage> later;
            for (std::uint32_t p = 1; p < ppb_; ++p) {
                if (!nand_.readPage(b, p, later)) {
                    powerLost = !nand_.powered();
                    return false;
                }
                if (allErased(later.data(), later.size())) return false;
                if (sm::wholeClaim(later) == claimed) return true;
            }
            return false;
        };
        const std::optional<std::uint16_t> address = sm::blockClaim(page, laterWhole);
        if (powerLost) return lost();
        // A block with no claim, or with a claim outside 0 to kLogicalBlocksPerZone - 1, stays
        // Fixed, so its contents are never erased or reused.
        if (!address || *address >= sm::kLogicalBlocksPerZone) continue;  // unknown contents: keep
        const std::uint32_t logical = sm::logicalBlock(sm::zoneOfPhysical(b), *address);
        // A claim that lands beyond the logical space also leaves the block Fixed.
        if (logical >= logicalBlocks_) continue;
        if (map_[logical] != kNone) {
            // A claim whose page 0 a cut left torn never wins over a whole one;
            // of two whole ones the later block wins.
            const std::uint32_t earlier = map_[logical];
            // The earlier block's page 0 is read only when the current page 0 is torn; if the
            // earlier one is intact, it wins. In every other case the current block wins: both
            // intact, both torn, or the earlier unreadable. Because the scan runs upward, the
            // current block is the higher-numbered one.
            bool keepEarlier = false;
            if (!sm::intactClaim(page, *address)) {
                std::array<std::uint8_t, kPage> other;
                if (nand_.readPage(earlier, 0, other))
                    keepEarlier = sm::intactClaim(other, *address);
                else if (!nand_.powered())
                    return lost();
            }
            if (keepEarlier) {
                losers.push_back(b);
                continue;
            }
            losers.push_back(earlier);
        }
        map_[logical] = b;
        state_[b] = BlockState::Used;
    }
    // The flag is set before the losers are erased; a power loss there goes through lost, which
    // clears it again.
    mounted_ = true;
    // Losers are erased only after the scan, so that every claim is weighed first. A refused erase
    // retires the block instead, and either way the block counts as a resolved duplicate.
    for (std::uint32_t b : losers) {
        bool erased = false;
        if (erase(b, &erased) != FtlStatus::Ok) return lost();
        if (erased) {
            state_[b] = BlockState::Clean;
        } else {
            retire(b);
            if (!nand_.powered()) return lost();
        }
        ++r.resolvedDuplicates;
    }
    r.cisBlock = cis_;
    // Free and Clean both count as free blocks.
    for (BlockState s : state_) {
        if (s == BlockState::Used)
            ++r.mappedBlocks;
        else if (s == BlockState::Fixed)
            ++r.fixedBlocks;
        else
            ++r.freeBlocks;
    }
    if (report) *report = r;
    return FtlStatus::Ok;
}

// Walks the zones in order and stops at the first one with fewer than kLogicalBlocksPerZone + 1
// non-Fixed blocks, because one block is kept spare for the next copy. Example: if that zone holds
// 990 usable blocks, the result is the logical number of address 989 in that zone. A zone with no
// usable block yields address 0.
std::uint32_t MscFtl::storableLogicalBlocks() const {
    if (!mounted_) return 0;
    const std::uint32_t zones = sm::zoneCount(blocks_);
    for (std::uint32_t z = 0; z < zones; ++z) {
        const std::uint32_t first = sm::firstBlockOfZone(z);
        const std::uint32_t end = std::min(first + sm::kZoneBlocks, blocks_);
        std::uint32_t good = 0;
        for (std::uint32_t b = first; b < end; ++b) good += state_[b] != BlockState::Fixed;
        if (good < sm::kLogicalBlocksPerZone + 1) return sm::logicalBlock(z, good == 0 ? 0 : good - 1);
    }
    return logicalBlocks_;
}

std::optional<std::uint32_t> MscFtl::physicalOf(std::uint32_t logical) const {
    if (!mounted_ || logical >= map_.size() || map_[logical] == kNone) return std::nullopt;
    return map_[logical];
}

// Returns Ok with *erased false when the chip refused the erase but still has power, and leaves
// retiring the block to the caller. Only a power loss becomes PowerLost.
FtlStatus MscFtl::erase(std::uint32_t block, bool* erased) {
    *erased = nand_.eraseBlock(block);
    if (!*erased && !nand_.powered()) return lost();
    return FtlStatus::Ok;
}

void MscFtl::retire(std::uint32_t block) {
    // All zero data and spare over page 0: block status 0, so no reader takes the
    // block for data again. Programming only clears bits, so this works on a block
    // that refused its erase as well.
    std::array<std::uint8_t, kPage> zeros{};
    // The program's result is ignored: the state below is set either way, and each caller checks
    // power afterwards.
    nand_.programPage(block, 0, zeros);
    state_[block] = BlockState::Fixed;
    ++counters_.retiredBlocks;
}

// Searches the zone from its cursor and wraps once; n is smaller in a partial last zone. A Free
// block is erased first, since only its page 0 was seen erased, and it becomes Clean. A refused
// erase retires the block and the search goes on. Example: with cursor 1030 in a zone starting at
// 1024, the search starts at offset 6, and taking block 1030 moves the cursor to 1031.
FtlStatus MscFtl::takeFreeBlock(std::uint32_t zone, std::uint32_t* block) {
    const std::uint32_t first = zone * sm::kZoneBlocks;
    const std::uint32_t end = std::min(first + sm::kZoneBlocks, blocks_);
    const std::uint32_t n = end - first;
    const std::uint32_t start = zoneCursor_[zone] - first;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t b = first + (start + i) % n;
        if (state_[b] == BlockState::Free) {
            bool erased = false;
            if (erase(b, &erased) != FtlStatus::Ok) return FtlStatus::PowerLost;
            if (!erased) {
                retire(b);
                if (!nand_.powered()) return lost();
                continue;
            }
            state_[b] = BlockState::Clean;
        }
        if (state_[b] == BlockState::Clean) {
            // Round robin through the zone, so that the erases spread over its blocks.
            zoneCursor_[zone] = first + (b - first + 1) % n;
            *block = b;
            return FtlStatus::Ok;
        }
    }
    return FtlStatus::NoFreeBlock;
}

// Reads pages of one logical block; an unmapped block gives zeros without touching the chip. Each
// page needs good block status, acceptable data status, and ECC that is clean or correctable. When
// its spare carries an address, it must also be this block's address. Any failure fills fault with
// the logical sector and the physical block and page.
FtlStatus MscFtl::readPages(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages, std::uint8_t* out,
                            FtlFault* fault) {
    const std::uint32_t b = map_[logical];
    if (b == kNone) {
        std::memset(out, 0, std::size_t(pages) * kData);
        return FtlStatus::Ok;
    }
    const std::uint16_t address = sm::addressInZone(logical);
    std::array<std::uint8_t, kPage> page;
    for (std::uint32_t i = 0; i < pages; ++i) {
        const std::uint32_t p = firstPage + i;
        std::uint8_t* dst = out + std::size_t(i) * kData;
        const auto fail = [&] {
            if (fault) *fault = {std::uint64_t(logical) * ppb_ + p, b, p};
            return FtlStatus::Uncorrectable;
        };
        if (!nand_.readPage(b, p, page)) return nand_.powered() ? fail() : lost();
        const sm::Spare spare = spareOf(page.data());
        if (!sm::blockStatusGood(sm::blockStatus(spare)) || !sm::dataStatusAcceptable(sm::dataStatus(spare)))
            return fail();
        std::memcpy(dst, page.data(), kData);
        const sm::DataPageCheck check = sm::checkDataPage(std::span<std::uint8_t>(dst, kData), spare);
        if (check.ecc == sm::EccResult::Uncorrectable) return fail();
        if (check.ecc == sm::EccResult::Corrected) ++counters_.correctedPages;
        if (check.lba && *check.lba != address) return fail();
    }
    return FtlStatus::Ok;
}

// The range test compares count with the room left instead of adding, so sector + count cannot
// overflow. With 32 pages per block, sector 30 count 5 reads pages 30 and 31 of logical 0, then
// pages 0 to 2 of logical 1. A failure midway leaves the earlier pieces already in out.
FtlStatus MscFtl::read(std::uint64_t sector, std::uint32_t count, std::span<std::uint8_t> out, FtlFault* fault) {
    if (!mounted_) return FtlStatus::NotMounted;
    if (sector > logicalSectors() || count > logicalSectors() - sector || out.size() < std::size_t(count) * kData)
        return FtlStatus::OutOfRange;
    std::uint8_t* dst = out.data();
    while (count > 0) {
        const auto logical = std::uint32_t(sector / ppb_);
        const auto page = std::uint32_t(sector % ppb_);
        const std::uint32_t n = std::min(count, ppb_ - page);
        if (FtlStatus st = readPages(logical, page, n, dst, fault); st != FtlStatus::Ok) return st;
        sector += n;
        count -= n;
        dst += std::size_t(n) * kData;
    }
    return FtlStatus::Ok;
}

// Fills all ppb_ pages of stage_. Pages in the written range take host data, an unmapped block
// gives zeros, and every other page is the old page as read. Old pages that are damaged or read
// clean keep their spare as read. Only corrected pages and new pages get a fresh spare carrying
// this block's address. A failed read of an old page ends the write before any block is touched.
FtlStatus MscFtl::stagePages(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages,
                             const std::uint8_t* data, FtlFault* fault) {
    const std::uint16_t address = sm::addressInZone(logical);
    const std::uint32_t old = map_[logical];
    for (std::uint32_t p = 0; p < ppb_; ++p) {
        std::uint8_t* dst = stage_.data() + std::size_t(p) * kPage;
        const std::span<std::uint8_t> dstData(dst, kData);
        stageUsed_[p] = true;
        if (p >= firstPage && p < firstPage + pages) {
            std::memcpy(dst, data + std::size_t(p - firstPage) * kData, kData);
        } else if (old == kNone) {
            std::memset(dst, 0, kData);  // the sector read as zeros and still does
        } else {
            if (!nand_.readPage(old, p, std::span<std::uint8_t>(dst, kPage))) {
                if (!nand_.powered()) return lost();
                if (fault) *fault = {std::uint64_t(logical) * ppb_ + p, old, p};
                return FtlStatus::Uncorrectable;
            }
            if (allErased(dst, kPage)) {
                stageUsed_[p] = false;  // erased it was, erased it stays
                continue;
            }
            const sm::Spare spare = spareOf(dst);
            if (!sm::blockStatusGood(sm::blockStatus(spare)) || !sm::dataStatusAcceptable(sm::dataStatus(spare)))
                continue;  // copied as read: still damaged in the new block
            const sm::DataPageCheck check = sm::checkDataPage(dstData, spare);
            if (check.ecc != sm::EccResult::Corrected) continue;  // clean, or damaged as read
            ++counters_.correctedPages;
        }
        const sm::Spare spare = sm::dataPageSpare(dstData, address);
        std::memcpy(dst + kData, spare.data(), spare.size());
    }
    stageUsed_[0] = true;  // page 0 makes the copy claim its logical block
    return FtlStatus::Ok;
}

// Tries up to kProgramAttempts blocks; when a program fails with power still on, the block is
// retired and the next one taken. i runs from 1 to ppb_ and p = i % ppb_, so with 32 pages the
// order is pages 1 to 31 and then 0. Pages with stageUsed_ false stay erased.
FtlStatus MscFtl::programCopy(std::uint32_t logical, std::uint32_t* placed) {
    const std::uint32_t zone = sm::zoneOfLogical(logical);
    for (int attempt = 0; attempt < kProgramAttempts; ++attempt) {
        std::uint32_t b = 0;
        if (FtlStatus st = takeFreeBlock(zone, &b); st != FtlStatus::Ok) return st;
        bool ok = true;
        // Page 0 last: the copy claims its logical block only once it is complete.
        for (std::uint32_t i = 1; i <= ppb_ && ok; ++i) {
            const std::uint32_t p = i % ppb_;
            if (!stageUsed_[p]) continue;
            ok = nand_.programPage(b, p, std::span<const std::uint8_t>(stage_.data() + std::size_t(p) * kPage, kPage));
        }
        if (ok) {
            *placed = b;
            return FtlStatus::Ok;
        }
        if (!nand_.powered()) return lost();
        retire(b);
        if (!nand_.powered()) return lost();
    }
    return FtlStatus::WriteFailed;
}

// The map and state change only after programCopy succeeds, so any failure leaves the old block
// mapped. A programCopy failure reports block 0 in fault.
FtlStatus MscFtl::writeBlock(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages,
                             const std::uint8_t* data, FtlFault* fault) {
    if (FtlStatus st = stagePages(logical, firstPage, pages, data, fault); st != FtlStatus::Ok) return st;
    std::uint32_t placed = 0;
    if (FtlStatus st = programCopy(logical, &placed); st != FtlStatus::Ok) {
        if (fault) *fault = {std::uint64_t(logical) * ppb_ + firstPage, 0, firstPage};
        return st;
    }
    const std::uint32_t old = map_[logical];
    map_[logical] = placed;
    state_[placed] = BlockState::Used;
    ++counters_.blockWrites;
    // An unmapped block leaves no old copy to erase.
    if (old == kNone) return FtlStatus::Ok;
    bool erased = false;
    if (erase(old, &erased) != FtlStatus::Ok) return FtlStatus::PowerLost;
    if (erased) {
        state_[old] = BlockState::Clean;
        return FtlStatus::Ok;
    }
    // A refused erase of the old block retires it, so at the next mount it cannot compete with the
    // new copy.
    retire(old);  // no longer a second claimant
    return nand_.powered() ? FtlStatus::Ok : lost();
}

// Uses the same range check and per-block split as read. Each piece rewrites a whole logical
// block, so even 3 sectors inside one block cost a full block copy. A failure midway leaves the
// earlier pieces written.
FtlStatus MscFtl::write(std::uint64_t sector, std::uint32_t count, std::span<const std::uint8_t> in, FtlFault* fault) {
    if (!mounted_) return FtlStatus::NotMounted;
    if (sector > logicalSectors() || count > logicalSectors() - sector || in.size() < std::size_t(count) * kData)
        return FtlStatus::OutOfRange;
    const std::uint8_t* src = in.data();
    while (count > 0) {
        const auto logical = std::uint32_t(sector / ppb_);
        const auto page = std::uint32_t(sector % ppb_);
        const std::uint32_t n = std::min(count, ppb_ - page);
        if (FtlStatus st = writeBlock(logical, page, n, src, fault); st != FtlStatus::Ok) return st;
        sector += n;
        count -= n;
        src += std::size_t(n) * kData;
    }
    return FtlStatus::Ok;
}

}  // namespace sim
