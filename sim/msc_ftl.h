// The player's own flash translation layer, used while it is a USB mass-storage
// disk. It keeps the flash's logical format exactly as the device access library
// and the PC's driver keep it (smartmedia/): the first good block is the CIS block;
// a good block whose page 0 carries a block address field holds that logical block
// of its zone; every data page has the ECC of its two halves; blocks whose block
// status is not good (bad blocks, the firmware's system area) are never touched.
//
// Writes never overwrite a logical block in place. The new contents go into an
// erased free block of the same zone, pages 1 to the last first and page 0 last:
// page 0's address field is what makes a block claim its logical block, so until
// the new copy is complete the old one is the only claimant and stays readable.
// Only then is the old block erased. A power cut at any moment therefore loses at
// most the logical block in flight, and leaves either:
//   - one claimant (the old copy, the new block looks free and is erased before
//     reuse), or
//   - two complete claimants (the cut fell between the last page of the new copy
//     and the erase of the old). Both hold a whole version of the block, and the
//     write never completed; the mount keeps the later physical block, the rule the
//     PC's driver and the lab's volume export also use, and erases the other, so
//     every reader of the flash agrees from then on.
// Pages the host did not write are copied into the new block as they were: a
// corrected page with fresh ECC, an uncorrectable one with its data and spare as
// read (so it still reads as damaged, instead of turning into good-looking wrong
// data), an erased one left erased.
//
// Failures: a block whose erase or program fails is marked bad on the flash (all
// zero page 0, as the library marks bad blocks) and the write goes on in the next
// free block of the zone. A zone with no free block left refuses the write. When
// the chip loses power every operation ends at once with PowerLost; the maps are
// then stale and the layer must be mounted again.
//
// The maps are built once per mount from the spare area of page 0 of every block.
// Not thread-safe: its owner serialises the calls.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/nand.h"

namespace sim {

enum class FtlStatus {
    Ok,
    PowerLost,      // the chip lost power during the operation; mount again
    Uncorrectable,  // a page read back with more errors than the ECC repairs
    NoFreeBlock,    // the zone has no erased block left for the new copy
    WriteFailed,    // every free block tried refused the program
    OutOfRange,     // beyond the logical space
    NotMounted,
};
const char* ftlStatusName(FtlStatus s);

struct FtlMountReport {
    std::optional<std::uint32_t> cisBlock;
    std::uint32_t mappedBlocks = 0;
    std::uint32_t freeBlocks = 0;
    std::uint32_t fixedBlocks = 0;         // bad, system or before the CIS block: never touched
    std::uint32_t resolvedDuplicates = 0;  // second claimants erased at mount
    // The firmware's reserved area: the system blocks ("HV" on page 0) counted from
    // the top of the flash down to the first good block, bad blocks skipped, as the
    // device access library counts them.
    std::uint32_t reservedBlocks = 0;
};

struct FtlCounters {
    std::uint64_t correctedPages = 0;  // single-bit errors repaired on the way out
    std::uint64_t retiredBlocks = 0;   // marked bad after an erase or program failure
    std::uint64_t blockWrites = 0;     // logical blocks written into a new physical block
};

// Where a read failed, for the sense data and for people.
struct FtlFault {
    std::uint64_t sector = 0;
    std::uint32_t block = 0;
    std::uint32_t page = 0;
};

class MscFtl {
public:
    explicit MscFtl(Nand& nand);

    FtlStatus mount(FtlMountReport* report = nullptr);
    bool mounted() const { return mounted_; }

    std::uint32_t pagesPerBlock() const { return ppb_; }
    std::uint32_t logicalBlocks() const { return logicalBlocks_; }
    std::uint64_t logicalSectors() const { return std::uint64_t(logicalBlocks_) * ppb_; }
    std::optional<std::uint32_t> cisBlock() const { return cis_; }
    // See FtlMountReport::reservedBlocks.
    std::uint32_t reservedBlocks() const { return reserved_; }
    // Logical blocks the layer can keep while every zone holds one erased block
    // beyond its logical blocks for the next copy: zones fill in order, so the count
    // ends inside the first zone with fewer good blocks than 1000 + 1.
    std::uint32_t storableLogicalBlocks() const;
    // The physical block holding a logical block; nullopt when none does (its
    // sectors read as zeros).
    std::optional<std::uint32_t> physicalOf(std::uint32_t logical) const;
    const FtlCounters& counters() const { return counters_; }

    // `out`/`in` hold count x 512 bytes.
    FtlStatus read(std::uint64_t sector, std::uint32_t count, std::span<std::uint8_t> out, FtlFault* fault = nullptr);
    FtlStatus write(std::uint64_t sector, std::uint32_t count, std::span<const std::uint8_t> in,
                    FtlFault* fault = nullptr);

private:
    enum class BlockState : std::uint8_t { Fixed, Used, Free, Clean };

    FtlStatus readPages(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages, std::uint8_t* out,
                        FtlFault* fault);
    FtlStatus writeBlock(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages, const std::uint8_t* data,
                         FtlFault* fault);
    // Builds the 528-byte pages of the new copy of a logical block.
    FtlStatus stagePages(std::uint32_t logical, std::uint32_t firstPage, std::uint32_t pages, const std::uint8_t* data,
                         FtlFault* fault);
    FtlStatus programCopy(std::uint32_t logical, std::uint32_t* placed);
    FtlStatus takeFreeBlock(std::uint32_t zone, std::uint32_t* block);
    FtlStatus erase(std::uint32_t block, bool* erased);
    void retire(std::uint32_t block);
    FtlStatus lost();

    Nand& nand_;
    std::uint32_t ppb_ = 0;
    std::uint32_t blocks_ = 0;
    std::uint32_t logicalBlocks_ = 0;
    bool mounted_ = false;
    std::optional<std::uint32_t> cis_;
    std::uint32_t reserved_ = 0;
    std::vector<std::uint32_t> map_;  // logical -> physical, kNone when unmapped
    std::vector<BlockState> state_;
    std::vector<std::uint32_t> zoneCursor_;  // where the next search for a free block starts
    // The staged copy: per page 528 bytes, and whether it is to be programmed at all.
    std::vector<std::uint8_t> stage_;
    std::vector<bool> stageUsed_;
    FtlCounters counters_;

    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
};

}  // namespace sim
