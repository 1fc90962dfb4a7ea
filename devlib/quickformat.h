// The FAT volume builder's internal face: the layout a quick format would write on
// the internal flash, and the writer itself.
#pragma once
#include <cstdint>

#include "fatlayout/layout.h"

namespace hvmp3 {

// The layout row of the medium's size index and the volume's total sectors, in the
// quick form (base total less the reserved area) when `quick` is nonzero, in the
// counted form (logical blocks less the system blocks found, less Hidden) otherwise.
struct VolumeLayout {
    const fat::Row* row = nullptr;
    std::uint32_t total = 0;
};
enum class LayoutCheck { Sound, NoMap, Unsupported, Unsound };
// Sound only when the medium has a block map of `sizeIndex` (3 to 35: the internal
// flash has 512-byte pages) and the total gives a cluster count that every reader
// takes for the row's FAT type; an unsound volume would be misread from its first write.
LayoutCheck CheckVolumeLayout(unsigned char media, unsigned long sizeIndex, int quick, VolumeLayout* layout);

// Writes the CIS page and sectors 0..LastSector of the volume into freshly taken
// blocks of the first zone, each verified by reading it back; a block that reads back
// differently is marked bad and its logical block written again into the next free
// block. 1 when every sector was written and verified, 0 otherwise.
int BuildVolume(unsigned char media, int quick);

}  // namespace hvmp3
