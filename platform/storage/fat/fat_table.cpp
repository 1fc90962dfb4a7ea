/*
 * Keeps one FAT copy in memory as raw bytes, decoding 12- or 16-bit entries in get() and encoding
 * them in set(). set() also keeps the free-cluster count and records which sectors changed. load()
 * must run first: it stores the geometry that get() and set() use to index bytes_, and in one pass
 * it derives the free count, the per-cluster linked-to flags and the cross-link flag. allocate()
 * and release() change memory only, through set(); flush() writes the changed sectors to every
 * copy.
 */
#include "platform/storage/fat/fat_table.h"

#include <string>

namespace storage::fatfs {

namespace {
// Carries FsError::IoError together with the device's own IoStatus, plus text naming the step that
// failed.
FsStatus ioFailure(IoStatus io, const std::string& what) { return {FsError::IoError, io, what}; }
}  // namespace

FsStatus FatTable::load(SectorDevice& device, const Geometry& geometry) {
    geometry_ = geometry;
    // Only the sectors the clusters use are held (fatSectorsUsed). dirty_ numbers sectors of this
    // buffer, so flush() can offset the same number into each copy.
    bytes_.assign(std::size_t(geometry.fatSectorsUsed) * kSectorBytes, 0);
    dirty_.clear();
    if (IoStatus io = device.read(geometry.reservedSectors, geometry.fatSectorsUsed, bytes_); io != IoStatus::Ok)
        return ioFailure(io, "reading the FAT");
    // Any value from endMin_ up ends a chain, endMark_ is the end value this code writes, and bad_
    // marks a bad cluster; the FAT16 values are the FAT12 ones widened by one more F digit.
    if (geometry.fatBits == 12) {
        endMin_ = 0xFF8, endMark_ = 0xFFF, bad_ = 0xFF7;
    } else {
        endMin_ = 0xFFF8, endMark_ = 0xFFFF, bad_ = 0xFFF7;
    }
    free_ = 0;
    hint_ = 2;
    crossLinked_ = false;
    // One flag per cluster number, so any link value can index it directly; slots 0 and 1 stay
    // unused.
    linkedTo_.assign(std::size_t(geometry.maxCluster()) + 1, 0);
    for (std::uint32_t c = 2; c <= geometry.maxCluster(); ++c) {
        std::uint32_t v = get(c);
        if (v == 0) {
            ++free_;
        } else if (isLink(v)) {
            // A second link to the same cluster means two chains merge. Loading still succeeds,
            // but the flag makes checkWritable in the volume refuse every change.
            if (linkedTo_[v] != 0) crossLinked_ = true;
            linkedTo_[v] = 1;
        } else if (v < bad_) {
            return FsStatus::fail(FsError::Corrupt, "FAT entry of cluster " + std::to_string(c) + " links to cluster " +
                                                        std::to_string(v) + ", outside the volume");
        }
    }
    return {};
}

std::uint32_t FatTable::get(std::uint32_t cluster) const {
    if (geometry_.fatBits == 12) {
        // FAT12 packs two entries into three bytes, and entry n starts at byte n*3/2. For cluster
        // 3, at = 4 and the odd cluster takes the upper 12 bits of bytes 4 and 5 read
        // little-endian; for cluster 2, at = 3 and it takes the lower 12 bits.
        std::size_t at = cluster + cluster / 2;
        std::uint32_t word = bytes_[at] | bytes_[at + 1] << 8;
        return cluster & 1 ? word >> 4 : word & 0xFFF;
    }
    std::size_t at = std::size_t(cluster) * 2;
    return bytes_[at] | bytes_[at + 1] << 8;
}

void FatTable::set(std::uint32_t cluster, std::uint32_t value) {
    std::uint32_t old = get(cluster);
    // The free count follows each change between zero and non-zero, so allocate() can refuse a
    // request without scanning.
    if (old == 0 && value != 0) --free_;
    if (old != 0 && value == 0) ++free_;
    if (geometry_.fatBits == 12) {
        std::size_t at = cluster + cluster / 2;
        // Only this entry's 12 bits change; the neighbour's nibble in the shared byte is kept. An
        // odd entry owns the high nibble of byte at and all of at+1; an even entry owns byte at
        // and the low nibble of at+1. Both bytes are marked because they can lie in different
        // sectors.
        if (cluster & 1) {
            bytes_[at] = std::uint8_t((bytes_[at] & 0x0F) | (value << 4 & 0xF0));
            bytes_[at + 1] = std::uint8_t(value >> 4);
        } else {
            bytes_[at] = std::uint8_t(value);
            bytes_[at + 1] = std::uint8_t((bytes_[at + 1] & 0xF0) | (value >> 8 & 0x0F));
        }
        markDirty(at);
        markDirty(at + 1);
    } else {
        std::size_t at = std::size_t(cluster) * 2;
        bytes_[at] = std::uint8_t(value);
        bytes_[at + 1] = std::uint8_t(value >> 8);
        markDirty(at);
    }
}

void FatTable::markDirty(std::size_t byteOffset) { dirty_.insert(std::uint32_t(byteOffset / kSectorBytes)); }

FsStatus FatTable::flush(SectorDevice& device) {
    // Runs of neighbouring dirty sectors go out as one write per copy; the first
    // copy is complete before the second is touched, so a cut leaves one good copy.
    for (std::uint32_t copy = 0; copy < geometry_.fatCount; ++copy) {
        for (auto it = dirty_.begin(); it != dirty_.end();) {
            // dirty_ is an ordered set, so consecutive sector numbers come one after another. For
            // example, {3,4,5,9} gives one 3-sector write from 3 and one 1-sector write at 9.
            std::uint32_t first = *it, count = 1;
            for (++it; it != dirty_.end() && *it == first + count; ++it) ++count;
            // Copies lie fatSectors apart on the medium, although only fatSectorsUsed of each is
            // held.
            std::uint64_t sector = geometry_.reservedSectors + std::uint64_t(copy) * geometry_.fatSectors + first;
            std::span<const std::uint8_t> data(bytes_.data() + std::size_t(first) * kSectorBytes,
                                               std::size_t(count) * kSectorBytes);
            if (IoStatus io = device.write(sector, count, data); io != IoStatus::Ok)
                return ioFailure(
                    io, "writing FAT copy " + std::to_string(copy + 1) + " at sector " + std::to_string(sector));
        }
    }
    // The set is cleared only after every copy is written; on a failure the sectors stay dirty.
    dirty_.clear();
    return {};
}

Result<std::vector<std::uint32_t>> FatTable::chain(std::uint32_t first, std::uint32_t limit) const {
    std::vector<std::uint32_t> clusters;
    std::uint32_t c = first;
    while (true) {
        // The first cluster is checked too, so a chain that starts at 0 or 1 is refused.
        if (!isLink(c))
            return FsStatus::fail(FsError::Corrupt, "cluster chain from " + std::to_string(first) +
                                                        " reaches cluster " + std::to_string(c) +
                                                        ", outside the volume");
        // Bounding the length by the caller's limit and by the volume's cluster count stops a loop
        // in the FAT from running forever.
        if (clusters.size() >= limit || clusters.size() >= geometry_.clusterCount)
            return FsStatus::fail(FsError::Corrupt, "cluster chain from " + std::to_string(first) +
                                                        " is longer than it can be (a loop?)");
        clusters.push_back(c);
        std::uint32_t next = get(c);
        if (isEnd(next)) return clusters;
        if (next == 0 || isBad(next))
            return FsStatus::fail(FsError::Corrupt, "cluster chain from " + std::to_string(first) + " runs into " +
                                                        (next == 0 ? "a free" : "a bad") + " cluster after " +
                                                        std::to_string(c));
        c = next;
    }
}

Result<std::vector<std::uint32_t>> FatTable::allocate(std::uint32_t count) {
    if (count > free_)
        return FsStatus::fail(FsError::DiskFull,
                              "need " + std::to_string(count) + " clusters, " + std::to_string(free_) + " free");
    std::vector<std::uint32_t> taken;
    taken.reserve(count);
    std::uint32_t c = hint_;
    // Searches round from hint_, wrapping to 2 after maxCluster, and looks at no more than
    // clusterCount clusters.
    for (std::uint32_t looked = 0; taken.size() < count && looked < geometry_.clusterCount; ++looked) {
        if (c > geometry_.maxCluster()) c = 2;
        if (get(c) == 0) taken.push_back(c);
        ++c;
    }
    if (taken.size() < count) return FsStatus::fail(FsError::Corrupt, "free cluster count disagrees with the FAT");
    // Each taken cluster links to the next, and the last one gets endMark_. For taken {7,8,12} the
    // links are 7→8, 8→12 and 12→end. Nothing reaches the device here.
    for (std::size_t i = 0; i < taken.size(); ++i) set(taken[i], i + 1 < taken.size() ? taken[i + 1] : endMark_);
    // The next search starts just after the last cluster looked at; a value past maxCluster wraps
    // at the top of the loop.
    hint_ = c;
    return taken;
}

void FatTable::release(const std::vector<std::uint32_t>& clusters) {
    for (std::uint32_t c : clusters) set(c, 0);
}

}  // namespace storage::fatfs
