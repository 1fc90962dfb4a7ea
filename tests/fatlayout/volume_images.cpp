/*
 * Builds disk images of the flash and card volumes by asking the layout builders for each sector
 * in turn. Each built sector goes into a whole-disk image at its own number and, once past the
 * partition start, into a partition-only image shifted down by that start. Both images are
 * SparseImage files sized to their full extent up front, so everything after the last built sector
 * stays an unwritten hole. readImage32 reads a little-endian word back out of a finished image, as
 * the tests do to check the partition start the MBR records.
 */
#include "tests/fatlayout/volume_images.h"

#include <array>
#include <fstream>
#include <stdexcept>

#include "protocol/bytes.h"

namespace fat::testing {

// The disk image covers hidden plus total sectors and the partition image covers total alone. With
// hidden 32 and total 1000, the disk is 1032 sectors, and built sector 40 lands at 40 on the disk
// and at 8 in the partition.
VolumeImages writeFlashVolume(const ScopedTempDir& dir, unsigned sizeIndex, std::uint32_t total) {
    const Row& row = *layoutRow(sizeIndex);
    // The stem carries both the size index and the total, so images of one size with different
    // totals in the same directory do not overwrite each other.
    const std::string stem = "flash" + std::to_string(sizeIndex) + "-" + std::to_string(total);
    VolumeImages images{dir.file(stem + ".disk"), dir.file(stem + ".part")};
    SparseImage disk(images.disk, (std::uint64_t(row.hidden) + total) * kSectorBytes);
    SparseImage partition(images.partition, std::uint64_t(total) * kSectorBytes);
    std::array<std::uint8_t, kSectorBytes> sector{};
    for (std::uint32_t u = 0; u <= row.lastSector; ++u) {
        // A refused sector throws rather than returning, so a caller never gets a half-built
        // image.
        if (!buildSector(sizeIndex, row, total, u, sector))
            throw std::runtime_error("sector " + std::to_string(u) + " of size index " + std::to_string(sizeIndex) +
                                     " was refused");
        disk.writeSector(u, sector);
        if (u >= row.hidden) partition.writeSector(u - row.hidden, sector);
    }
    return images;
}

VolumeImages writeCardVolume(const ScopedTempDir& dir, std::uint32_t sectors, const CardLayout& layout) {
    const std::string stem = "card" + std::to_string(sectors) + "-" + std::to_string(layout.sectorsPerFat);
    VolumeImages images{dir.file(stem + ".disk"), dir.file(stem + ".part")};
    SparseImage disk(images.disk, std::uint64_t(sectors) * kSectorBytes);
    SparseImage partition(images.partition, std::uint64_t(layout.total) * kSectorBytes);
    std::array<std::uint8_t, kSectorBytes> sector{};
    // The partition image here is sized from layout.total while the disk is sized from `sectors`,
    // so the two sizes are independent inputs.
    for (std::uint32_t u = 0; u <= layout.lastSector(); ++u) {
        if (!buildCardSector(layout, u, sector))
            throw std::runtime_error("card sector " + std::to_string(u) + " was refused");
        disk.writeSector(u, sector);
        if (u >= kCardPartitionStart) partition.writeSector(u - kCardPartitionStart, sector);
    }
    return images;
}

std::uint32_t readImage32(const std::string& path, std::uint64_t sector, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    // The seek is to sector * kSectorBytes + offset. A file too short for that makes the read
    // fail, which throws with the path.
    in.seekg(std::streamoff(sector * kSectorBytes + offset));
    std::array<std::uint8_t, 4> bytes{};
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
        throw std::runtime_error(path + ": cannot read sector " + std::to_string(sector));
    return le::get32(bytes, 0);
}

}  // namespace fat::testing
