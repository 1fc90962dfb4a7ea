// The flash media map: geometry, page and block primitives, the block map
// scan and the reserved system area. Shared by the format, programming and
// version modules of the library.
#pragma once
#include <cstdint>
#include <functional>

#include "devlib/HvMp3.h"
#include "devlib/media.h"
#include "smartmedia/block_map.h"

namespace hvmp3 {

// The firmware file set as the medium operations read it, built once by each
// export from the programs' record: at most 12 files (a larger count is cut, a
// missing record is an empty set), each file's tag and block map code, and the
// code of the boot manager's blocks (BLOCK_SYSTEM when the record names no file).
struct FileSetView {
    std::uint32_t count = 0;
    std::uint8_t tag[kMaxBinaryFiles] = {};
    std::uint8_t code[kMaxBinaryFiles] = {};
    std::uint8_t bootCode = sm::BLOCK_SYSTEM;
    bool hasTag(std::uint8_t t) const;
    bool hasCode(std::uint8_t c) const;
};
FileSetView ViewFileSet(const _BinaryFilesInformation* files);

struct Geometry {
    std::uint32_t blocks = 0;
    std::uint32_t pagesPerBlock = 0;
    std::uint32_t logicalBlocks = 0;
    std::uint32_t zoneBlocks = 0;  // the first zone: 1024 blocks, 256 for sizes 0 and 1, 512 for size 2
};
// Geometry of a size index 0..35; false for 36 and above.
bool GeometryOf(unsigned long sizeIndex, Geometry* g);

// Medium address of a page: (block x pages per block + page) x 512.
std::uint32_t PageAddress(const Geometry& g, std::uint32_t block, std::uint32_t page);
// Geometry of the size index the medium's map was built for; false when unsupported.
bool MediumGeometry(unsigned char media, Geometry* g);

// WriteDataPage's logical block number for a page that belongs to no logical block
// (the CIS page): both block address fields become 0x00 0x00.
constexpr std::uint16_t kNoLogicalBlock = 0xFFFF;
// One CMD_READ_SPARE_INFO covers 256 blocks, 6 bytes each:
// [0] data status, [1] block status, [2-3] spare bytes 6-7 of page 0, [4-5] unused.
constexpr std::uint32_t kSpareInfoBlocks = 256;
constexpr std::uint32_t kSpareInfoEntry = 6;
constexpr std::uint32_t kSpareInfoBytes = kSpareInfoBlocks * kSpareInfoEntry;

// Page and block primitives: 1 on success, 0 when an exchange with the player failed
// (or the medium has no block buffer, or a page count exceeds one block).
// All use the medium's BlockBuffer as landing and staging area. `dest` of
// ReadSpareInfo holds kSpareInfoBytes. WriteSystemPages with null `data` writes 0xFF data.
int ReadPages(std::uint8_t* dest, std::uint32_t count, std::uint32_t address, unsigned char media);
int ReadSpareInfo(std::uint8_t* dest, std::uint32_t address, unsigned char media);
int EraseBlock(std::uint32_t address, unsigned char media, std::uint32_t* status);
int WriteDataPage(const std::uint8_t* data, std::uint32_t address, std::uint16_t lba, unsigned char media);
int WriteMarkerPage(std::uint32_t address, std::uint16_t value, unsigned char media);
int WriteSystemPages(const std::uint8_t* data, std::uint32_t count, std::uint32_t address, std::uint8_t tag,
                     unsigned char media);
int WriteBadBlock(std::uint32_t address, std::uint32_t count, unsigned char media);

// Erases one block and reports whether both the exchange and the erase succeeded.
bool EraseBlockOk(const Geometry& g, std::uint32_t block, unsigned char media);
// The same, telling a block that refused the erase (it goes bad) from a player
// that did not answer: a loop over many blocks stops at the latter instead of
// waiting out a time-out for every block of a player that is gone.
enum class EraseOutcome { Erased, Refused, NoAnswer };
EraseOutcome EraseBlockChecked(const Geometry& g, std::uint32_t block, unsigned char media);

// Reserved area size in blocks from "TotalKiloBytesReserved".
std::uint32_t ReadReservedBlocks(std::uint32_t pagesPerBlock);
bool SystemAreaMatches(unsigned char media);
bool FilesFit(unsigned long sizeIndex, std::uint64_t bytes);

// One sweep of erases over a range of blocks: which blocks it erases (by their map
// code), what an answered erase makes of a block, and how the progress moves.
struct EraseSweep {
    enum class Progress {
        None,
        StepPerBlockErased,  // `step` is added after each block whose erase was answered
        TotalPerBlock,       // the total becomes block x 100 / blocks after every block of the range
    };
    std::function<bool(std::uint8_t code)> pick;
    // Called once the player answered the erase of `block`; false ends the sweep as failed.
    // Without it, a block that refused the erase becomes BLOCK_BAD and an erased one keeps its code.
    std::function<bool(std::uint32_t block, EraseOutcome outcome)> settle;
    Progress progress = Progress::None;
    double step = 0.0;
};
// False when the player stopped answering or `settle` failed; the blocks before stay as settled.
bool SweepErase(unsigned char media, std::uint32_t from, std::uint32_t to, const EraseSweep& sweep);
// Erases every BLOCK_FREE block in [from, to); a failed erase makes the block BLOCK_BAD.
// `progressStep`, when nonzero, is added to the progress after each erased block.
// False when the player stopped answering.
bool EraseFreeBlocks(unsigned char media, std::uint32_t from, std::uint32_t to, double progressStep = 0.0);
void RefineSystemBlocks(unsigned char media, const FileSetView& files);

// How the scan reads one block after the CIS block from its spare information entry:
// BLOCK_FREE, BLOCK_SYSTEM or BLOCK_BAD.
std::uint8_t ClassifyBlock(const std::uint8_t* spareInfoEntry, const FileSetView& files);
// True when the scan takes a block with this entry as the CIS block.
bool IsCisCandidate(const std::uint8_t* spareInfoEntry);
// System blocks counted from the top of the flash down to the highest free block.
std::uint32_t CountSystemBlocks(const std::uint8_t* map, std::uint32_t blocks);
// The lowest block of the reserved area: where the good blocks counted from the top reach `reserved`.
std::uint32_t PlaceReservedArea(const std::uint8_t* map, std::uint32_t blocks, std::uint32_t reserved);

// The scan: builds BlockMap, CisBlock, SystemBlockCount and FirstReserved. `advanceProgress`
// adds 100 / blocks to the progress after each block.
bool BuildBlockMap(unsigned char media, unsigned long sizeIndex, const FileSetView& files, bool advanceProgress);

}  // namespace hvmp3
