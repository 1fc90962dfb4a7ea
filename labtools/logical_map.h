// The logical view of a flash image: which physical block holds each logical block
// of the FAT volume, found from the block address fields of the data pages, and the
// reading of logical sectors through the ECC of their pages.
//
// Logical block numbers follow the zones of smartmedia/zones.h. The first good
// block is the CIS block and holds no logical block; blocks whose block status is
// not good are bad or system blocks; a good block whose first page is erased holds
// nothing (pages of a block are programmed in order, from page 0).
//
// The flash is read through PageReader, so these tools work on any source of raw
// pages (a simulated chip, an image file) without depending on where it comes from.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "smartmedia/spare.h"
#include "smartmedia/zones.h"

namespace labtools {

struct PageRef {
    std::uint32_t block = 0;
    std::uint32_t page = 0;
    auto operator<=>(const PageRef&) const = default;
};

// A flash as raw pages: its geometry, and each page's 512 data bytes followed by its
// 16 spare bytes, in physical order.
class PageReader {
public:
    virtual ~PageReader() = default;
    virtual std::uint32_t blocks() const = 0;
    virtual std::uint32_t pagesPerBlock() const = 0;
    // Fills `out` with the page; false, with `why` saying what stopped it when that is
    // known (left alone otherwise), when the page cannot be read.
    virtual bool readPage(PageRef at, std::span<std::uint8_t, sm::kPage> out, std::string* why) = 0;
};

// The pages of a chip object with geometry() (blocks, pagesPerBlock), readPage(block,
// page, out528) and powered(), such as the simulated player's flash; a template so
// that these tools need not know the chip's type.
template <class Chip>
class ChipPages final : public PageReader {
public:
    explicit ChipPages(Chip& chip) : chip_(chip) {}
    std::uint32_t blocks() const override { return chip_.geometry().blocks; }
    std::uint32_t pagesPerBlock() const override { return chip_.geometry().pagesPerBlock; }
    bool readPage(PageRef at, std::span<std::uint8_t, sm::kPage> out, std::string* why) override {
        if (chip_.readPage(at.block, at.page, out)) return true;
        if (why && !chip_.powered()) *why = "the flash has no power";
        return false;
    }

private:
    Chip& chip_;
};

// Two physical blocks that carry the same logical block. The later one is used, as
// the player's translation layer does, and the claim is reported.
struct DuplicateClaim {
    std::uint32_t logicalBlock = 0;
    std::uint32_t used = 0;     // the physical block read
    std::uint32_t ignored = 0;  // the earlier physical block with the same address
    bool operator==(const DuplicateClaim&) const = default;
};

struct LogicalMap {
    std::uint32_t pagesPerBlock = 0;
    std::uint32_t logicalBlocks = 0;  // 1000 for every zone, a partial last zone included
    std::optional<std::uint32_t> cisBlock;
    std::vector<std::optional<std::uint32_t>> physical;  // physical block of each logical block
    std::uint32_t badBlocks = 0;                         // before the CIS block, or block status not good
    std::uint32_t systemBlocks = 0;                      // block and data status 0 with a system mark
    std::uint32_t freeBlocks = 0;                        // good blocks holding no logical block
    std::vector<DuplicateClaim> duplicates;
    // Blocks left out for a reason worth telling (an address beyond its zone's 1000).
    std::vector<std::string> notes;

    std::uint64_t logicalSectors() const { return std::uint64_t(logicalBlocks) * pagesPerBlock; }
    std::uint32_t mappedBlocks() const;
};

// Reads page 0 of every block (and later pages of a block whose first address field
// cannot be read) to build the map. False, with `error` naming the block and page,
// when a page cannot be read from the chip.
bool mapLogicalBlocks(PageReader& flash, LogicalMap* map, std::string* error);

struct SectorRead {
    bool mapped = false;     // false: no physical block holds the sector; it reads as zeros
    bool corrected = false;  // a single-bit error (in the data or the stored ECC) was repaired
    PageRef at;              // the page read, when mapped
};

// One logical sector into `out512`, checked page by page as the player's driver reads
// it: the block and data status must be good, the ECC of both halves must be clean or
// correctable, and the page's own address field, when readable, must name the same
// logical block as its block. False with `error` naming the physical block and page
// (and the logical sector) otherwise, or when the sector lies beyond the logical space.
bool readLogicalSector(PageReader& flash, const LogicalMap& map, std::uint64_t sector, std::span<std::uint8_t> out512,
                       SectorRead* read, std::string* error);

}  // namespace labtools
