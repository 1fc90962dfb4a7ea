// Disk images of the volumes the layout module describes, written sector by sector
// from its builders, as sparse files: only the initialised sectors take space.
#pragma once
#include <cstdint>
#include <string>

#include "fatlayout/card.h"
#include "fatlayout/layout.h"
#include "tests/support/fattools.h"

namespace fat::testing {

struct VolumeImages {
    std::string disk;       // the whole logical space from sector 0 (MBR) to the volume's end
    std::string partition;  // the volume alone, for fsck.fat, which cannot seek to a partition
};

// The flash volume of `sizeIndex` with `total` sectors, sectors 0..LastSector as the
// quick format writes them.
VolumeImages writeFlashVolume(const ScopedTempDir& dir, unsigned sizeIndex, std::uint32_t total);

// A card of `sectors` sectors after the card format with `layout`.
VolumeImages writeCardVolume(const ScopedTempDir& dir, std::uint32_t sectors, const CardLayout& layout);

// The 32-bit little-endian value at `offset` of sector `sector` of an image file.
std::uint32_t readImage32(const std::string& path, std::uint64_t sector, std::size_t offset);

}  // namespace fat::testing
