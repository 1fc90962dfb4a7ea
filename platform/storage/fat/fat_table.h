// The file allocation table, held in memory while the volume is mounted and
// written through: set() marks the sectors it touched, flush() writes those
// sectors to every FAT copy. The volume calls flush() before anything that points
// at the clusters it changed, so the table on the medium is never behind.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "platform/storage/fat/geometry.h"

namespace storage::fatfs {

class FatTable {
public:
    // Reads the first FAT copy and checks every entry: a link to a cluster that does
    // not exist makes the volume corrupt; two links to the same cluster (chains that
    // merge: a cross-link) are allowed to be read but make crossLinked() true.
    FsStatus load(SectorDevice& device, const Geometry& geometry);

    std::uint32_t get(std::uint32_t cluster) const;
    void set(std::uint32_t cluster, std::uint32_t value);
    FsStatus flush(SectorDevice& device);
    // Forgets unflushed changes' sectors (after a failed flush the volume is
    // dismounted and this table read again).
    bool dirty() const { return !dirty_.empty(); }

    bool isEnd(std::uint32_t value) const { return value >= endMin_; }
    bool isBad(std::uint32_t value) const { return value == bad_; }
    bool isLink(std::uint32_t value) const { return value >= 2 && value <= geometry_.maxCluster(); }
    std::uint32_t endMark() const { return endMark_; }

    // Follows a chain from `first`; refuses (Corrupt) a chain that leaves the volume,
    // ends in a free or bad cluster, or loops. `limit` caps the clusters followed.
    Result<std::vector<std::uint32_t>> chain(std::uint32_t first, std::uint32_t limit) const;

    // Takes `count` free clusters, linked in order and ended, without writing them;
    // DiskFull (and nothing taken) when there are not enough.
    Result<std::vector<std::uint32_t>> allocate(std::uint32_t count);
    void release(const std::vector<std::uint32_t>& clusters);

    std::uint32_t freeClusters() const { return free_; }
    bool crossLinked() const { return crossLinked_; }
    // True when some FAT entry links to `cluster`: it cannot start a chain.
    bool linkedTo(std::uint32_t cluster) const { return cluster < linkedTo_.size() && linkedTo_[cluster] != 0; }
    // Records a cross-link found outside the FAT (two entries sharing clusters).
    void markCrossLinked() { crossLinked_ = true; }

private:
    void markDirty(std::size_t byteOffset);

    Geometry geometry_;
    std::vector<std::uint8_t> bytes_;
    std::set<std::uint32_t> dirty_;
    std::vector<std::uint8_t>
        linkedTo_;  // per cluster: some entry links to it (as read at load)  // sector indexes inside one copy
    std::uint32_t endMin_ = 0, endMark_ = 0, bad_ = 0;
    std::uint32_t free_ = 0;
    std::uint32_t hint_ = 2;  // where the next search for a free cluster starts
    bool crossLinked_ = false;
};

}  // namespace storage::fatfs
