// The device side of the version reading: the two version pairs that the system
// area programming left in the marker pages of a file's first reserved block.
#pragma once
#include <cstdint>

#include "devlib/HvMp3.h"

namespace hvmp3 {

// Finds, from FirstReserved upward, the first block whose map code is `code` and reads
// the spare bytes 6-7 of its pages 2 and 3 into `aux` and of pages 4 and 5 into
// `version` (little-endian values). False when no such block exists or the pages cannot
// be read; the pairs are then left alone.
bool ReadVersionMarks(unsigned char media, std::uint8_t code, _VERSION_PAIR* aux, _VERSION_PAIR* version);

}  // namespace hvmp3
