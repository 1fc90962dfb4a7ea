// The player's NAND flash as hardware: identity bytes, geometry, the physical
// rules of NAND memory, injectable faults, operation counters and an on-disk image.
//
// The chip knows nothing of file systems, block maps or spare-area formats; it
// stores 528-byte pages (512 data + 16 spare) and obeys three rules:
//   - programming can only clear bits: the stored page becomes old & written;
//   - erasing a block sets every byte of it to 0xFF;
//   - a factory bad block (named at construction) starts with every data and
//     spare byte of every page at 0x00. Otherwise it behaves like any block; to
//     make it refuse erases as well, add an erase failure for it.
//
// Memory: an erased block holds no memory, so even the largest image
// (32768 blocks x 32 pages x 528 bytes, about 553 MB) costs little while mostly erased.
//
// Thread safety: every member function takes one internal mutex, including the
// fault settings reached through faults().
//
// Files. save() and load() use two files, each replaced atomically (both written
// in full before either is renamed into place):
//   <image>       every page's 512 data bytes followed by its 16 spare bytes, pages
//                 in physical order (block 0 page 0, block 0 page 1, ...), so the
//                 file holds exactly blocks x pages per block x 528 bytes.
//   <image>.meta  a text file of "key = value" lines; blank lines and lines that
//                 start with '#' are ignored; numbers are decimal or 0x-prefixed hex.
//                 Every key appears at most once; unknown keys are refused.
//       format           = 2                    (required; format 1 is refused)
//       maker            = 0xEC                 (required) identity byte 0
//       device           = 0x76                 (required) identity byte 1
//       factory_bad      = 3 17                 blocks that were factory bad
//       powered          = 1                    0 after a power cut
//       reads            = 120                  operation counters
//       programs         = 40
//       erases           = 7
//       wear             = 0:2 5:1              block:erase count, non-zero ones only
//       erase_failures   = 12 13                blocks whose erase fails
//       program_failures = 14                   blocks whose programming fails
//       flaky_programs   = 14:3                 block:page programmed wrongly once
//       read_flips       = 2:0:511:7:once       block:page:byte:bit:once|persistent
//       power_cut_after  = none                 or the operations left before the cut
//       power_cut_during = 1                    the cut falls during the last of them
//                                               (written only then; absent means 0)
//       attr.<name>      = any text             attributes kept for the chip's owner
//       end              = complete             (required, the last line with a key)
//   The end line proves that the file is whole: a sidecar cut short (a copy or a
//   write that stopped part way) is refused rather than read with its later
//   settings silently back at their defaults.
//   The geometry is not stored: it follows from the identity bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/bytes.h"

namespace sim {

inline constexpr std::size_t kNandDataBytes = flashpage::kData;
inline constexpr std::size_t kNandSpareBytes = flashpage::kSpare;
inline constexpr std::size_t kNandPageBytes = flashpage::kLength;

// The two identity bytes the chip answers to a read-ID command. A non-zero maker
// means the device byte is the chip's own device code; maker 0 means the device
// byte is the total capacity in units of 4 MB.
struct NandId {
    std::uint8_t maker = 0;
    std::uint8_t device = 0;
    bool operator==(const NandId&) const = default;
};

struct NandGeometry {
    std::uint32_t blocks = 0;
    std::uint32_t pagesPerBlock = 0;

    std::uint64_t pages() const { return std::uint64_t{blocks} * pagesPerBlock; }
    std::size_t blockBytes() const { return std::size_t{pagesPerBlock} * kNandPageBytes; }
    std::uint64_t imageBytes() const { return pages() * kNandPageBytes; }
    bool operator==(const NandGeometry&) const = default;
};

struct NandPageRef {
    std::uint32_t block = 0;
    std::uint32_t page = 0;
    auto operator<=>(const NandPageRef&) const = default;
};

// One bit inverted in what a page read returns; the stored page is untouched.
// A transient flip affects the next read of its page only; a persistent one every read.
struct NandBitFlip {
    std::uint32_t block = 0;
    std::uint32_t page = 0;
    std::uint32_t byte = 0;  // 0..527: data bytes, then spare bytes
    std::uint8_t bit = 0;    // 0..7
    bool persistent = false;
    bool operator==(const NandBitFlip&) const = default;
};

struct NandCounters {
    std::uint64_t reads = 0;
    std::uint64_t programs = 0;
    std::uint64_t erases = 0;
    bool operator==(const NandCounters&) const = default;
};

class Nand;

// Fault settings of one chip, changeable at any time from any thread. Setters
// return false (and change nothing) when a block, page, byte or bit lies outside
// the chip.
class NandFaults {
public:
    NandFaults(const NandFaults&) = delete;
    NandFaults& operator=(const NandFaults&) = delete;

    // Erasing the block returns false and leaves the block as it was.
    bool setEraseFailure(std::uint32_t block, bool fails = true);
    // Programming any page of the block returns false and leaves the page as it was.
    bool setProgramFailure(std::uint32_t block, bool fails = true);
    // The next program of the page reports success but stores the requested
    // result with one bit wrong, so that reading it back shows a difference
    // (when the page already holds all zero bits no difference is possible).
    bool addFlakyProgram(std::uint32_t block, std::uint32_t page);
    bool addReadBitFlip(const NandBitFlip& flip);
    // After `operations` more reads, programs or erases the power drops: powered()
    // turns false and every operation fails until Nand::restorePower(). 0 cuts it now.
    void cutPowerAfter(std::uint64_t operations);
    // The power drops during the `operation`-th read, program or erase from now
    // (1 is the next one): that operation returns false and, when it is a program,
    // leaves its page partly programmed (some of the bits it was to clear cleared,
    // the rest still as before, in the spare area as in the data), or, when it is an
    // erase, its block partly erased (some of the cleared bits of every page set
    // again). Which bits is fixed by the block and page, so that a run repeats
    // exactly. Every later operation fails until Nand::restorePower(). 0 is refused.
    bool cutPowerDuring(std::uint64_t operation);
    void cancelPowerCut();
    // Removes every fault setting; does not restore a power that is already cut.
    void clear();

    std::vector<std::uint32_t> eraseFailures() const;
    std::vector<std::uint32_t> programFailures() const;
    std::vector<NandPageRef> flakyPrograms() const;  // those not yet triggered
    std::vector<NandBitFlip> readBitFlips() const;   // transient ones not yet triggered
    std::optional<std::uint64_t> operationsBeforePowerCut() const;
    // Whether the pending cut falls during its last operation (cutPowerDuring).
    bool powerCutTears() const;

private:
    friend class Nand;
    NandFaults(std::mutex& mutex, NandGeometry geometry, bool& powered)
        : mutex_(mutex), geometry_(geometry), powered_(powered) {}

    bool validPage(std::uint32_t block, std::uint32_t page) const {
        return block < geometry_.blocks && page < geometry_.pagesPerBlock;
    }

    std::mutex& mutex_;
    NandGeometry geometry_;
    bool& powered_;
    std::set<std::uint32_t> eraseFailures_;
    std::set<std::uint32_t> programFailures_;
    std::set<NandPageRef> flakyPrograms_;
    std::vector<NandBitFlip> readBitFlips_;
    std::optional<std::uint64_t> operationsBeforePowerCut_;
    bool powerCutTears_ = false;
};

class Nand {
public:
    // Throws std::invalid_argument when the identity bytes name no known geometry
    // or a factory bad block lies outside the chip; check with geometryForId() first.
    explicit Nand(NandId id, std::vector<std::uint32_t> factoryBad = {});
    Nand(const Nand&) = delete;
    Nand& operator=(const Nand&) = delete;

    // Geometry selected by the identity bytes; nullopt for codes the player never reports.
    //   maker != 0: device 0xE6 -> 1024 x 16, 0x73 -> 1024 x 32, 0x75 -> 2048 x 32,
    //               0x76 -> 4096 x 32, 0x79 -> 8192 x 32 (blocks x pages per block)
    //   maker == 0: device 2 -> 1024 x 16; 4k (k = 1..32) -> k x 1024 x 32, except
    //               k = 9 (device 0x24) which has 9126 blocks, not 9216.
    static std::optional<NandGeometry> geometryForId(NandId id);
    // Identity bytes of a chip of the given size index (3..35): maker 0xEC with its
    // chip code for 3, 4, 5, 7 and 11, maker 0 with the capacity code otherwise.
    static std::optional<NandId> idForSizeIndex(unsigned sizeIndex);

    NandId id() const { return id_; }
    const NandGeometry& geometry() const { return geometry_; }
    std::vector<std::uint32_t> factoryBadBlocks() const;

    // Page and block operations. Each returns false, changing nothing, when the
    // power is off, an address lies outside the chip, the buffer is not exactly
    // 528 bytes, or a fault refuses it.
    bool readPage(std::uint32_t block, std::uint32_t page, std::span<std::uint8_t> out528);
    bool programPage(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> in528);
    bool eraseBlock(std::uint32_t block);

    NandFaults& faults() { return faults_; }
    const NandFaults& faults() const { return faults_; }

    bool powered() const;
    void restorePower();

    // Reads, programs and erases that reached the chip while it was powered and
    // addressed correctly, whether or not a fault made them fail.
    NandCounters counters() const;
    // Successful erases of one block.
    std::uint32_t eraseCount(std::uint32_t block) const;
    void resetCounters();  // operation counters and wear
    // Blocks that hold data (those not erased). The chip's memory is reserved
    // once and the system backs it only where a block was ever written, so a
    // large chip costs memory only for the blocks in use.
    std::size_t allocatedBlocks() const;

    // Free-form attributes the chip's owner keeps in the sidecar with it. Names are
    // letters, digits, '_', '-' and '.'; values are one line of printable text
    // without leading or trailing blanks (so that they read back unchanged).
    // Returns false, changing nothing, otherwise.
    bool setAttribute(const std::string& name, const std::string& value);
    std::optional<std::string> attribute(const std::string& name) const;

    // Writes <imagePath> and <imagePath>.meta through temporary files in the same
    // folder that are then renamed over the old ones; on failure the old files stay.
    bool save(const std::string& imagePath, std::string* error) const;
    static std::unique_ptr<Nand> load(const std::string& imagePath, std::string* error);

private:
    bool startOperation(std::uint32_t block, std::uint32_t page) const;
    void finishOperation();
    // True when the operation starting now is the one a tearing cut falls in; the
    // power is then off.
    bool tornNow();

    mutable std::mutex mutex_;
    NandId id_;
    NandGeometry geometry_;
    bool powered_ = true;
    NandFaults faults_;
    std::vector<std::uint32_t> factoryBad_;
    std::uint8_t* blockData(std::uint32_t block) const { return storage_.get() + std::size_t{block} * blockBytes_; }

    std::size_t blockBytes_ = 0;
    // Every block's bytes, reserved once for the chip's life: erase and program
    // reuse a block's memory instead of freeing and allocating it.
    std::unique_ptr<std::uint8_t[], void (*)(void*)> storage_{nullptr, std::free};
    std::vector<bool> erased_;  // the block reads as all ones; its memory is stale
    std::vector<std::uint32_t> wear_;
    NandCounters counters_;
    std::map<std::string, std::string> attributes_;
};

}  // namespace sim
