// The media table and the per-medium state shared by the medium operations.
#pragma once
#include <cstdint>

#include "devlib/HvMp3.h"

namespace hvmp3 {

constexpr std::uint8_t kMediaFlash = 1;
constexpr std::uint8_t kMediaCard = 2;
constexpr unsigned kMediaCount = 1;
constexpr unsigned long kLargestSizeIndex = 35;  // sizes 0..35 have a geometry
constexpr unsigned long kUnknownSize = 36;

struct MediaEntry {
    std::uint8_t kind;  // kMediaFlash or kMediaCard
    std::uint8_t slot;  // card slot when kind is kMediaCard
};

// The table the library ships with: media 0 is the internal flash.
constexpr MediaEntry kShippedMediaTable[kMediaCount] = {{kMediaFlash, 0}};

struct MediumState {
    unsigned long sizeIndex = kUnknownSize;
    std::uint8_t* blockMap = nullptr;     // one byte per block
    std::uint8_t* blockBuffer = nullptr;  // pages per block x 528 bytes
    std::uint32_t blockCount = 0;
    std::uint32_t cisBlock = 0;
    std::uint32_t systemBlockCount = 0;
    std::uint32_t firstReserved = 0;
    std::uint32_t cardSectors = 0;
};

// The media entry of a media number, or null for a number outside the table.
const MediaEntry* Medium(unsigned char media);
bool IsCard(unsigned char media);
MediumState* State(unsigned char media);

// The checks a medium operation makes before it takes the lock, in one place:
// a size array, a media number of the table, a size index no larger than the
// largest (PROGRAM_MEDIA_NOT_SUPPORTED otherwise); `flashOnly` refuses a memory
// card the same way; `needsMap` asks for the block map of a scan of this size
// on the internal flash (PROGRAM_MEDIA_DEVICE_ERROR without one: nothing is
// known to be free, bad or reserved).
struct MediumNeeds {
    bool flashOnly = false;
    bool needsMap = false;
};
PROGRAM_MEDIA_STATUS GuardMedium(const unsigned long* sizes, unsigned char media, MediumNeeds needs);

// Tests reach the card branches by putting a card entry into the table.
void SetMediaEntryForTesting(unsigned char media, MediaEntry entry);
void ResetMediaTableForTesting();

// The library lock: created by the first successful open and kept for the life of
// the process. Before that first open, locking does nothing.
void LockLibrary();
void UnlockLibrary();
struct LibraryLock {
    LibraryLock() { LockLibrary(); }
    ~LibraryLock() { UnlockLibrary(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

// Size index of a CMD_READ_ID reply.
unsigned long SizeIndexFromId(std::uint32_t status, std::uint8_t maker, std::uint8_t device);
// Size index of a memory card of the given capacity.
unsigned long CardSizeIndex(std::uint32_t sectors);

// The progress channel as the medium operations drive it.
void SetProgressTotal(double total);
unsigned long CurrentPhase();

// Releases a medium's block map and block buffer (defined with the block map).
void ReleaseBlockMap(MediumState& state);

}  // namespace hvmp3
