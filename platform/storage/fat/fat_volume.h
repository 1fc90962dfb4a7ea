// A FAT12/FAT16 file system with long file names over a storage::SectorDevice.
//
// Paths are given as Win32 gives them inside a volume: "\Music\Some Album\01 Track.mp3"
// ('/' is taken too, the leading separator is optional, "" or "\" is the root). A
// name matches an entry's long name or its 8.3 name, ignoring case.
//
// Write-through, with one exception: every call that changes the volume has
// written all it changed (file data, folder entries, every FAT copy) before it
// returns, except File::write, which writes the file's data at once but holds back
// the FAT links of the clusters it takes and the file's folder entry (its size and
// first cluster) while the same file goes on being written. Those go out, FAT
// first and entry second, when the file is closed or flushed (File::flush), before
// a write to another file and before any call by path (which may change or show
// another entry), and at dismount. Until then the medium shows the file as it was
// at the last flush, and the clusters it took are free there: a cut loses at most
// the part of that one file written since, and never touches another file. The
// FAT copy kept in memory between calls is re-read on mount. Within a call the
// writes go in an order that leaves, after a cut at any point, a volume
// whose worst fault is lost clusters or an over-long chain (both of which fsck.fat
// repairs without losing a file that was not being changed):
//   - new clusters are taken and linked in the FAT (all copies) before a directory
//     entry points at them, and their data is written before the entry's size grows;
//   - a shrinking file or a deleted entry is cut from its directory entry first and
//     its clusters are freed in the FAT afterwards;
//   - a new folder's cluster is filled with "." and ".." and taken in the FAT before
//     the parent gets its entry; a folder grows by a zeroed cluster linked in the FAT
//     before any entry is written into it;
//   - a rename writes the new entry before it removes the old one, so a cut leaves
//     the file under both names rather than under none.
// When the device fails during a change the call returns IoError and the volume is
// dismounted, so nothing in memory disagrees with what the medium holds; the next
// call mounts it again.
//
// Corrupt volumes: the boot sector's fields are checked against each other and the
// device, every FAT link is checked at mount, chains are followed with a bound (no
// loop runs forever), and every cluster, sector and entry used is inside the volume.
// A volume with cross-linked clusters (FAT chains that merge, or a directory entry
// whose first cluster is also another chain's member or another entry's first
// cluster; mount walks every folder to find them) is mounted read-only: it can be
// read, and every change answers Corrupt, since freeing or growing one file would
// damage another.
//
// Open files: each open() returns a File. Files opened on the same entry share its
// size and clusters. isOpen()/openFileCount() tell a caller (the Win32 layer, which
// keeps share modes itself) what is open. Deleting an open file, or removing a folder
// with open files, answers InUse; renaming an open file keeps its handles valid.
// Files belong to their Volume and must be destroyed before it.
//
// Thread safety: every call takes the volume's lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/storage/fat/fat_table.h"
#include "platform/storage/fat/fs_types.h"
#include "platform/storage/fat/geometry.h"

namespace storage::fatfs {

class File;

class Volume {
public:
    explicit Volume(SectorDevice& device, Clock clock = {});
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Reads and checks the boot sector and the FAT. Every other call mounts first
    // when the volume is not mounted, so calling this is only needed to learn early
    // whether the volume can be mounted.
    FsStatus mount();
    // Drops everything held in memory; files opened before answer Dismounted.
    void dismount();
    bool mounted() const;

    Result<VolumeInfo> info();
    Result<SpaceInfo> space();
    // Up to 11 characters, stored upper case in the root folder's label entry and in
    // the boot sector; an empty label removes it.
    FsStatus setLabel(std::string_view label);

    Result<DirEntryInfo> stat(std::string_view path);
    // Every entry of a folder in the order stored, "." and ".." included (they are
    // entries of every folder but the root).
    Result<std::vector<DirEntryInfo>> list(std::string_view folder);
    FsStatus makeDirectory(std::string_view path);
    FsStatus removeDirectory(std::string_view path);
    FsStatus removeFile(std::string_view path);
    // Moves a file or folder within the volume; the target must not exist (a change
    // of case of the same name is allowed).
    FsStatus rename(std::string_view from, std::string_view to);
    // Changes read-only, hidden, system and archive; other bits are ignored.
    FsStatus setAttributes(std::string_view path, std::uint8_t attributes);

    // Opens a file (never a folder). `write` asks for writing: refused (AccessDenied)
    // on a read-only file. A created file gets `createAttributes` plus Archive.
    Result<std::unique_ptr<File>> open(std::string_view path, Disposition disposition, bool write,
                                       std::uint8_t createAttributes = 0);

    bool isOpen(const EntryKey& key) const;
    std::size_t openFileCount() const;
    // False when the volume can only be read (cross-linked clusters were found).
    bool writable();

private:
    friend class File;
    struct Node;
    struct Dir;
    struct Found;
    struct Located;

    FsStatus ensureMounted();
    void findSharedClusters();
    void dropState();
    FsStatus checkWritable();
    FsStatus failed(FsStatus status);  // dismounts on a device failure during a change
    DateTime now() const;

    Result<Dir> loadDir(std::uint32_t firstCluster);
    std::vector<Found> scan(const Dir& dir) const;
    FsStatus writeEntries(const Dir& dir, std::size_t first, std::size_t count);
    Result<Dir> resolveDir(const std::vector<std::string>& parts, std::size_t count,
                           std::vector<std::uint32_t>* visited = nullptr);
    Result<Located> locate(std::string_view path);
    // Writes a new entry (with its long name) into `dir`. `replacing`, an entry of the
    // same folder, is removed by the same change: in the same write when both lie in
    // one cluster (or the root), else after the new entry is written.
    Result<std::size_t> addEntry(Dir& dir, std::string_view longName, std::span<const std::uint8_t> entryTemplate,
                                 const Found* replacing = nullptr);
    // Gives back the clusters a node gained beyond its first `keep` (after a failed
    // write), so that nothing is left allocated without a file to own it.
    void dropClustersAfter(Node& node, std::size_t keep);
    FsStatus growDir(Dir& dir);
    FsStatus deleteEntries(Dir& dir, const Found& found);
    std::string labelLocked(const Dir& root);

    // Open files.
    Result<std::shared_ptr<Node>> nodeFor(const Dir& parent, const Found& found);
    FsStatus updateEntry(Node& node);
    FsStatus resize(Node& node, std::uint32_t newSize);
    // Takes the clusters a node needs to hold `bytes`; with `hold` their FAT links
    // stay in memory (the node becomes the pending one's business: File::write).
    FsStatus ensureClusters(Node& node, std::uint64_t bytes, bool hold = false);
    // Writes the held-back FAT links and folder entry of the pending node, if any.
    FsStatus flushPending();
    FsStatus transfer(Node& node, std::uint64_t position, std::span<std::uint8_t> readInto,
                      std::span<const std::uint8_t> writeFrom);
    FsStatus zeroFill(Node& node, std::uint64_t from, std::uint64_t to);
    void release(Node& node);

    SectorDevice& device_;
    Clock clock_;
    mutable std::mutex mutex_;
    bool mounted_ = false;
    std::uint32_t generation_ = 0;  // bumped by every mount and dismount
    Geometry geometry_;
    FatTable fat_;
    std::map<EntryKey, std::shared_ptr<Node>> open_;
    std::shared_ptr<Node> pending_;  // the file whose writes hold back its FAT links and entry
};

class File {
public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to data.size() bytes at the position; 0 at or past the end.
    Result<std::uint32_t> read(std::span<std::uint8_t> data);
    // Writes at the position (a position past the end fills the gap with zeros).
    Result<std::uint32_t> write(std::span<const std::uint8_t> data);
    Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from);
    // Makes the file end at the position: cuts it, or extends it with zeros.
    FsStatus setEndOfFile();
    // Writes the FAT links and the folder entry that this file's writes held back
    // (closing the file does the same, without a status to report). When they could
    // not be written (the device failed, or went away before a flush), it says so,
    // also after the volume was dismounted.
    FsStatus flush();
    Result<std::uint32_t> size() const;
    std::uint64_t position() const { return position_; }
    EntryKey key() const;
    bool writable() const { return write_; }

private:
    friend class Volume;
    File(Volume& volume, std::shared_ptr<Volume::Node> node, bool write);
    FsStatus usable() const;

    Volume& volume_;
    std::shared_ptr<Volume::Node> node_;
    bool write_;
    std::uint64_t position_ = 0;
};

}  // namespace storage::fatfs
