/*
 * Implements a mounted FAT volume and its open files on a SectorDevice, with one mutex guarding
 * both. Public calls mount on demand, push out held-back file changes through flushPending(), and
 * refuse changes on a cross-linked FAT. They then walk the path with locate()/resolveDir(), which
 * read whole folders into Dir buffers that scan() decodes. Folder edits are made in those buffers
 * and written back with writeEntries(); file data goes through transfer(). File::write holds back
 * its FAT links and entry size in the one pending Node until the next flush. An IoError dismounts,
 * and the generation counter makes stale Files answer Dismounted.
 */
#include "platform/storage/fat/fat_volume.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/storage/fat/dir_entry.h"
#include "platform/storage/fat/dos_names.h"

namespace storage::fatfs {

// Gives the text for each error kind; any value outside the enum falls through to "unknown".
const char* toString(FsError error) {
    switch (error) {
        case FsError::Ok: return "ok";
        case FsError::NotFound: return "not found";
        case FsError::PathNotFound: return "path not found";
        case FsError::Exists: return "already exists";
        case FsError::AccessDenied: return "access denied";
        case FsError::NotEmpty: return "folder not empty";
        case FsError::DiskFull: return "disk full";
        case FsError::InvalidName: return "invalid name";
        case FsError::IoError: return "device error";
        case FsError::Corrupt: return "corrupt volume";
        case FsError::InUse: return "in use";
        case FsError::Dismounted: return "volume dismounted";
        case FsError::InvalidArgument: return "invalid argument";
    }
    return "unknown";
}

namespace {

// Also caps how many clusters loadDir follows for one folder and how far growDir extends it.
constexpr std::size_t kMaxDirEntries = 65536;          // a folder's entry index is 16 bits
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;  // the size field is 32 bits
constexpr std::size_t kZeroChunk = 64 * 1024;
constexpr std::uint32_t kMaxSectorsPerTransfer = 4096;  // 2 MB per device call
// The boot-sector label that stands for no label: labelLocked ignores it, and setLabel stores it
// when a label is removed.
constexpr std::array<std::uint8_t, 11> kNoLabel = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

FsStatus ioFail(IoStatus io, const std::string& what) { return {FsError::IoError, io, what}; }
FsStatus fail(FsError e, const std::string& what) { return FsStatus::fail(e, what); }
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return out;
}

// Labels are blank padded; trailing NULs are cut as well, so an all-zero field reads as empty.
std::string trimLabel(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.begin(), bytes.end());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// State shared by every handle to one file. It holds where the 8.3 entry sits on the medium
// (sector and byte offset, so the entry can be rewritten without reloading the folder), plus the
// size, first cluster and chain as this code last set them, and the number of Files holding it.
// key is its place in open_; generation ties it to one mount.
struct Volume::Node {
    EntryKey key;
    std::uint64_t entrySector = 0;
    std::uint32_t entryOffset = 0;  // of the 8.3 entry inside entrySector
    std::uint32_t generation = 0;
    std::uint32_t firstCluster = 0;
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    std::vector<std::uint32_t> chain;
    std::uint32_t handles = 0;
    // Set when the FAT links and entry its writes held back could not be written:
    // what File::flush (and so CloseHandle) reports from then on.
    FsStatus lost;
};

// A whole folder read into memory. sectors gives the medium sector of each buffer sector in order,
// so entry i lies at byte i*kSize of bytes. clusters stays empty for the root, which occupies
// fixed sectors.
struct Volume::Dir {
    std::uint32_t firstCluster = 0;  // 0: the root folder
    std::vector<std::uint32_t> clusters;
    std::vector<std::uint64_t> sectors;
    std::vector<std::uint8_t> bytes;  // whole sectors
    std::size_t count = 0;            // entries (the root may end inside a sector)

    std::span<std::uint8_t> at(std::size_t i) { return {bytes.data() + i * entry::kSize, entry::kSize}; }
    std::span<const std::uint8_t> at(std::size_t i) const { return {bytes.data() + i * entry::kSize, entry::kSize}; }
    // For example, with 32-byte entries and 512-byte sectors, entry 20 lies in buffer sector
    // 640/512 = 1.
    std::uint64_t sectorOf(std::size_t i) const { return sectors[i * entry::kSize / kSectorBytes]; }
};

// One visible entry as scan() decoded it; firstSlot through index is the slot range a delete or
// replace must clear.
struct Volume::Found {
    DirEntryInfo info;
    std::size_t index = 0;      // the 8.3 entry
    std::size_t firstSlot = 0;  // the first of its LFN entries, or index
    bool dotEntry = false;      // "." or ".."
};

// Result of locate(): the loaded parent folder, the last path component and its entry when
// present. When the path names the root, root is set, name is empty and the root itself is the
// parent.
struct Volume::Located {
    Dir parent;
    std::optional<Found> found;
    std::string name;
    bool root = false;
};

Volume::Volume(SectorDevice& device, Clock clock) : device_(device), clock_(std::move(clock)) {}
Volume::~Volume() = default;

// Without a clock, timestamps come from a default-constructed DateTime.
DateTime Volume::now() const { return clock_ ? clock_() : DateTime{}; }

// Always forces a fresh read. Held-back changes are tried first, because dropState() would discard
// them; then all state is dropped and the boot sector and FAT are read again.
FsStatus Volume::mount() {
    std::lock_guard lock(mutex_);
    (void)flushPending();
    dropState();
    return ensureMounted();
}

void Volume::dismount() {
    std::lock_guard lock(mutex_);
    // Best effort: a device that is gone takes the held-back entry with it, which
    // leaves the file as it was at its last flush.
    (void)flushPending();
    dropState();
}

bool Volume::mounted() const {
    std::lock_guard lock(mutex_);
    return mounted_;
}

FsStatus Volume::ensureMounted() {
    if (mounted_) return {};
    std::vector<std::uint8_t> boot(kSectorBytes);
    if (IoStatus io = device_.read(0, 1, boot); io != IoStatus::Ok) return ioFail(io, "reading the boot sector");
    Result<Geometry> g = Geometry::parse(boot, device_.sectorCount());
    if (!g) return g.status();
    // The table is loaded into a local, so a failed read leaves the volume unmounted with nothing
    // half loaded.
    FatTable fat;
    if (FsStatus s = fat.load(device_, *g); !s) return s;
    geometry_ = *g;
    fat_ = std::move(fat);
    mounted_ = true;
    // A new generation leaves Nodes from any earlier mount stale.
    ++generation_;
    // Runs after mounted_, geometry_ and fat_ are set, because the loadDir calls inside it read
    // both.
    findSharedClusters();
    return {};
}

// With every FAT link checked for merges at load, chains are disjoint when no first
// cluster of an entry is linked to from the FAT and no two entries share one. A
// folder that cannot be read is skipped here; it answers Corrupt when used.
void Volume::findSharedClusters() {
    // Marks the clusters already seen as some entry's first cluster.
    std::vector<std::uint8_t> head(std::size_t(geometry_.maxCluster()) + 1, 0);
    // A work list that starts at the root (0). Each subfolder found is appended, so the whole tree
    // is walked breadth first until the first shared cluster is found.
    std::vector<std::uint32_t> folders{0};
    for (std::size_t next = 0; next < folders.size() && !fat_.crossLinked(); ++next) {
        Result<Dir> dir = loadDir(folders[next]);
        if (!dir) continue;
        for (const Found& f : scan(*dir)) {
            std::uint32_t c = f.info.firstCluster;
            // "." and ".." repeat the folder's own cluster and its parent's, so they are skipped,
            // as are entries without a cluster.
            if (f.dotEntry || !fat_.isLink(c)) continue;
            if (head[c] != 0 || fat_.linkedTo(c)) {
                fat_.markCrossLinked();
                break;
            }
            head[c] = 1;
            if (f.info.isDirectory()) folders.push_back(c);
        }
    }
}

// Unmounts without writing anything. The pending node, if any, gets a lost status so its
// File::flush reports the missing size, and the FAT becomes an empty table. The new generation
// makes every existing File fail usable().
void Volume::dropState() {
    mounted_ = false;
    ++generation_;
    open_.clear();  // the nodes live on in their Files, which now answer Dismounted
    if (pending_ && pending_->lost.ok())
        pending_->lost = ioFail(IoStatus::NoMedia, "the volume went away before the file's size was recorded");
    pending_.reset();
    fat_ = FatTable{};
}

// Passes a status through, but dismounts on IoError, so the next call reads the volume from the
// medium again instead of using memory that may differ from it.
FsStatus Volume::failed(FsStatus status) {
    if (status.error == FsError::IoError) dropState();
    return status;
}

FsStatus Volume::flushPending() {
    if (!pending_) return {};
    // pending_ is cleared before anything is written, so a failure is reported once, through the
    // node's lost status, and no later call retries it.
    const std::shared_ptr<Node> node = std::move(pending_);
    pending_.reset();
    // Nothing is written for a node from another mount, or while unmounted, because its entry
    // position belongs to that mount.
    if (!mounted_ || node->generation != generation_) return {};
    // The links first: an entry never points at clusters the FAT does not hold.
    FsStatus s = fat_.flush(device_);
    if (s) s = updateEntry(*node);
    if (!s) {
        node->lost = s;
        node->lost.detail = "the file's last writes were not recorded: " + s.detail;
    }
    // An IoError here also dismounts the volume.
    return failed(s);
}

// Each call that changes the medium checks this; reading stays allowed on a cross-linked volume.
FsStatus Volume::checkWritable() {
    if (fat_.crossLinked())
        return fail(FsError::Corrupt, "the FAT has cross-linked clusters: the volume is read only until repaired");
    return {};
}

// Mounts on demand, so false can also mean that the volume could not be mounted.
bool Volume::writable() {
    std::lock_guard lock(mutex_);
    return ensureMounted().ok() && !fat_.crossLinked();
}

// ---- folders ----

Result<Volume::Dir> Volume::loadDir(std::uint32_t firstCluster) {
    Dir d;
    d.firstCluster = firstCluster;
    if (firstCluster == 0) {
        // The root occupies fixed sectors from rootStart, and its entry count comes from the boot
        // sector, so it may end inside a sector.
        for (std::uint32_t s = 0; s < geometry_.rootSectors; ++s) d.sectors.push_back(geometry_.rootStart + s);
        d.count = geometry_.rootEntries;
    } else {
        // Caps the chain at the clusters that 65536 entries fill, and at least one. For example,
        // with 32-byte entries and 4096-byte clusters the cap is 2097152/4096 = 512.
        std::uint32_t limit = std::max<std::uint32_t>(1, kMaxDirEntries * entry::kSize / geometry_.clusterBytes());
        Result<std::vector<std::uint32_t>> chain = fat_.chain(firstCluster, limit);
        if (!chain) {
            FsStatus s = chain.status();
            s.detail = "folder at cluster " + std::to_string(firstCluster) + ": " + s.detail;
            return s;
        }
        d.clusters = std::move(*chain);
        for (std::uint32_t c : d.clusters)
            for (std::uint32_t s = 0; s < geometry_.sectorsPerCluster; ++s)
                d.sectors.push_back(geometry_.clusterSector(c) + s);
        d.count = d.sectors.size() * kSectorBytes / entry::kSize;
    }
    d.bytes.assign(d.sectors.size() * kSectorBytes, 0);
    // Neighbouring sectors are read in one call: the whole root, or a cluster.
    for (std::size_t i = 0; i < d.sectors.size();) {
        std::size_t n = 1;
        while (i + n < d.sectors.size() && d.sectors[i + n] == d.sectors[i] + n) ++n;
        std::span<std::uint8_t> into(d.bytes.data() + i * kSectorBytes, n * kSectorBytes);
        if (IoStatus io = device_.read(d.sectors[i], std::uint32_t(n), into); io != IoStatus::Ok)
            return ioFail(io, "reading folder sector " + std::to_string(d.sectors[i]));
        i += n;
    }
    return d;
}

// Decodes a folder buffer into its visible entries, pairing each 8.3 entry with the LFN entries
// before it. A long name is used only when its entries come highest order first with the last
// flag, each order one below the one before, all with one checksum matching the 8.3 name. Any
// other sequence is dropped and the 8.3 name stands alone.
std::vector<Volume::Found> Volume::scan(const Dir& dir) const {
    std::vector<Found> out;
    std::u16string lfn;
    int want = -1;  // LFN entries still expected; 0: a complete long name waits for its 8.3 entry
    std::uint8_t sum = 0;
    std::size_t lfnStart = 0;
    for (std::size_t i = 0; i < dir.count; ++i) {
        std::span<const std::uint8_t> e = dir.at(i);
        // Nothing after the end marker is read, whatever it holds.
        if (e[0] == entry::kEndMarker) break;
        if (e[0] == entry::kDeleted) {
            want = -1;
            continue;
        }
        if (entry::isLfn(e)) {
            unsigned order = e[entry::kLfnOrder] & 0x1F;
            char16_t chars[names::kCharsPerLfnEntry];
            entry::lfnChars(e, chars);
            if (e[entry::kLfnOrder] & entry::kLastLfn) {
                // An order above 20 would describe more than 255 units plus one entry's slack, so
                // the sequence is ignored.
                if (order == 0 || order * names::kCharsPerLfnEntry > names::kMaxLongName + names::kCharsPerLfnEntry) {
                    want = -1;
                    continue;
                }
                // For example, a 20-unit name arrives as order 2 (with the last flag) and then
                // order 1. lfn gets 26 units; order 2 fills units 13 to 25 and order 1 fills units
                // 0 to 12.
                lfn.assign(order * names::kCharsPerLfnEntry, u'\0');
                sum = e[entry::kLfnChecksum];
                lfnStart = i;
                want = int(order);
            } else if (want <= 0 || int(order) != want || e[entry::kLfnChecksum] != sum) {
                want = -1;
                continue;
            }
            std::copy(chars, chars + names::kCharsPerLfnEntry, lfn.begin() + (order - 1) * names::kCharsPerLfnEntry);
            --want;
            continue;
        }
        if (e[entry::kAttr] & attr::VolumeLabel) {
            want = -1;
            continue;
        }
        Found f;
        names::ShortBytes shortName = entry::shortName(e);
        f.index = i;
        f.firstSlot = i;
        f.dotEntry = shortName[0] == '.';
        f.info.shortName = names::showShort(shortName);
        if (want == 0 && !f.dotEntry && names::checksum(shortName) == sum) {
            // Units after the terminator are padding. A name that fills its entries exactly has no
            // terminator, so find gives npos and substr keeps it whole.
            std::size_t end = lfn.find(u'\0');
            f.info.longName = names::fromUtf16(std::u16string_view(lfn).substr(0, end));
            f.firstSlot = lfnStart;
        }
        // Without a long name, the shown name is the 8.3 name with its case flags applied. README
        // TXT stored with both flags therefore reads back as "readme.txt".
        if (f.info.longName.empty()) f.info.longName = names::showShort(shortName, e[entry::kCaseFlags]);
        want = -1;
        f.info.attributes = e[entry::kAttr];
        // Folders report size 0, whatever the field holds.
        f.info.size = f.info.isDirectory() ? 0 : entry::get32(e, entry::kFileSize);
        // Only the low 16 bits of the first cluster are read; updateEntry zeroes the high word
        // when it rewrites an entry.
        f.info.firstCluster = entry::get16(e, entry::kCluster);
        f.info.created = entry::decode(entry::get16(e, entry::kCreateDate), entry::get16(e, entry::kCreateTime),
                                       e[entry::kCreateTenths]);
        f.info.modified = entry::decode(entry::get16(e, entry::kWriteDate), entry::get16(e, entry::kWriteTime));
        f.info.accessed = entry::decode(entry::get16(e, entry::kAccessDate), 0);
        // The key is the folder's first cluster plus the 8.3 entry's index, and it identifies the
        // entry until the entry is moved.
        f.info.key = EntryKey{dir.firstCluster, std::uint32_t(i)};
        out.push_back(std::move(f));
    }
    return out;
}

FsStatus Volume::writeEntries(const Dir& dir, std::size_t first, std::size_t count) {
    // from and to are the buffer sectors of the first and last entry touched. With 32-byte entries
    // and 512-byte sectors, entries 15 to 17 give from = 480/512 = 0 and to = 575/512 = 1.
    std::size_t from = first * entry::kSize / kSectorBytes;
    std::size_t to = ((first + count) * entry::kSize - 1) / kSectorBytes;
    // Sectors side by side on the medium go in one write, so that the medium takes
    // them together (the player's translation layer rewrites a block as a whole).
    for (std::size_t s = from; s <= to;) {
        std::size_t n = 1;
        while (s + n <= to && dir.sectors[s + n] == dir.sectors[s] + n) ++n;
        std::span<const std::uint8_t> data(dir.bytes.data() + s * kSectorBytes, n * kSectorBytes);
        if (IoStatus io = device_.write(dir.sectors[s], std::uint32_t(n), data); io != IoStatus::Ok)
            return ioFail(io, "writing folder sector " + std::to_string(dir.sectors[s]));
        s += n;
    }
    return {};
}

namespace {
template <typename List>
auto findName(List& list, std::string_view name) -> decltype(&list[0]) {
    for (auto& f : list)
        if (!f.dotEntry && (names::equalNoCase(f.info.longName, name) || names::equalNoCase(f.info.shortName, name)))
            return &f;
    return nullptr;
}
}  // namespace

// Walks the first count components from the root, and each must be a folder. visited collects the
// first cluster of each folder passed, root included, for rename's check against moving a folder
// below itself. A folder that fails to load ends the loop, and its status is returned.
Result<Volume::Dir> Volume::resolveDir(const std::vector<std::string>& parts, std::size_t count,
                                       std::vector<std::uint32_t>* visited) {
    Result<Dir> dir = loadDir(0);
    if (visited) visited->push_back(0);
    for (std::size_t i = 0; i < count && dir.ok(); ++i) {
        std::vector<Found> list = scan(*dir);
        const Found* f = findName(list, parts[i]);
        if (f == nullptr || !f->info.isDirectory())
            return fail(FsError::PathNotFound, "folder " + quoted(parts[i]) + " not found");
        // A folder entry with cluster 0 would otherwise load as the root.
        if (f->info.firstCluster == 0) return fail(FsError::Corrupt, "folder " + quoted(parts[i]) + " has no cluster");
        if (visited) visited->push_back(f->info.firstCluster);
        dir = loadDir(f->info.firstCluster);
    }
    return dir;
}

Result<Volume::Located> Volume::locate(std::string_view path) {
    Result<std::vector<std::string>> parts = names::splitPath(path);
    if (!parts) return parts.status();
    Located loc;
    // Resolves every component except the last; for an empty path (the root) nothing is walked and
    // the root is loaded as the parent.
    Result<Dir> parent = resolveDir(*parts, parts->empty() ? 0 : parts->size() - 1);
    if (!parent) return parent.status();
    loc.parent = std::move(*parent);
    if (parts->empty()) {
        loc.root = true;
        return loc;
    }
    loc.name = parts->back();
    std::vector<Found> list = scan(loc.parent);
    if (const Found* f = findName(list, loc.name)) loc.found = *f;
    return loc;
}

// Puts a new entry named longName into dir, with the other 8.3 fields copied from tmpl, and
// returns the index of its 8.3 entry. It picks an alias, finds a run of free slots (growing the
// folder when none fits), fills the LFN and 8.3 entries in the buffer, and writes them. With
// replacing set, the old entry's slots are freed in the same pass so that a rename within one
// folder can reuse them.
Result<std::size_t> Volume::addEntry(Dir& dir, std::string_view longName, std::span<const std::uint8_t> tmpl,
                                     const Found* replacing) {
    names::ShortPlan plan = names::planShort(longName);
    std::vector<Found> list = scan(dir);
    // Compares the raw 11-byte names of all visible entries, so an alias clashes whatever the long
    // names are.
    auto taken = [&](const names::ShortBytes& b) {
        for (const Found& f : list)
            if (entry::shortName(dir.at(f.index)) == b) return true;
        return false;
    };
    names::ShortBytes alias = plan.bytes;
    bool lfn = plan.needsLfn;
    // Tails are tried from ~1 upward until an alias is unused, and any aliased name needs LFN
    // entries to keep its long form.
    if (plan.needsTail || taken(alias)) {
        lfn = true;
        unsigned n = 1;
        constexpr unsigned kMaxTail = 999999;
        for (; n <= kMaxTail; ++n) {
            alias = names::withTail(plan, n);
            if (!taken(alias)) break;
        }
        if (n > kMaxTail) return fail(FsError::Exists, "no free 8.3 name for " + quoted(longName));
    }
    std::u16string wide = names::toUtf16(longName);
    // One LFN entry per 13 UTF-16 units, rounded up. For example, a 20-unit name needs 2 LFN
    // entries, and with the 8.3 entry need = 3.
    std::size_t lfnCount = lfn ? (wide.size() + names::kCharsPerLfnEntry - 1) / names::kCharsPerLfnEntry : 0;
    std::size_t need = lfnCount + 1;
    // The entry it replaces may give up its slots to it: both change in one write.
    if (replacing)
        for (std::size_t i = replacing->firstSlot; i <= replacing->index; ++i) dir.at(i)[0] = entry::kDeleted;

    // A name's slots never cross a cluster boundary: the slots of one cluster lie side
    // by side on the medium and go in one write, so a cut never leaves part of a name.
    const std::size_t perUnit = dir.firstCluster == 0 ? dir.count : geometry_.clusterBytes() / entry::kSize;
    std::size_t start = 0, run = 0;
    bool pastEnd = false;
    std::size_t endAt = dir.count;
    // Each pass looks for need free slots in a row, counting deleted slots and every slot from the
    // first end marker on; run restarts at each cluster boundary. When no run fits, a zeroed
    // cluster is added and the search repeats (a zero first byte marks the end on FAT). The root
    // cannot grow.
    while (true) {
        run = 0;
        pastEnd = false;
        for (std::size_t i = 0; i < dir.count; ++i) {
            std::uint8_t b0 = dir.at(i)[0];
            if (b0 == entry::kEndMarker && !pastEnd) {
                pastEnd = true;
                endAt = i;
            }
            if (i % perUnit == 0) run = 0;
            if (pastEnd || b0 == entry::kDeleted) {
                if (run++ == 0) start = i;
                if (run == need) break;
            } else {
                run = 0;
            }
        }
        if (run == need) break;
        if (dir.firstCluster == 0) return fail(FsError::DiskFull, "the root folder is full");
        if (FsStatus s = growDir(dir); !s) return s;
    }
    // Every LFN entry carries the alias's checksum, and the first slot gets the highest order,
    // which is the order scan() expects.
    std::uint8_t check = names::checksum(alias);
    for (std::size_t k = 0; k < lfnCount; ++k)
        entry::makeLfn(dir.at(start + k), wide, unsigned(lfnCount - k), unsigned(lfnCount), check);
    std::span<std::uint8_t> e = dir.at(start + lfnCount);
    std::copy(tmpl.begin(), tmpl.begin() + entry::kSize, e.begin());
    std::copy(alias.begin(), alias.end(), e.begin());
    // Case flags apply only to a name stored without LFN entries; with LFN entries the long name
    // carries the case.
    e[entry::kCaseFlags] = lfn ? 0 : plan.caseFlags;
    std::size_t written = need;
    // Entries after the end marker are free whatever they hold; the one that follows
    // the new entries must read as the end again.
    std::size_t next = start + need;
    // Example: with the end marker at slot 10 and a 3-slot name placed at 10, slot 13 becomes the
    // end marker and is written together with the name.
    if (next < dir.count && next > endAt && dir.at(next)[0] != entry::kEndMarker) {
        dir.at(next)[0] = entry::kEndMarker;
        ++written;
    }
    // A name that starts in a cluster after the one holding the end marker: the
    // slots from the marker on become free ones, written after the name so that the
    // name only becomes visible once it is whole.
    const bool fill = start > endAt;
    for (std::size_t i = endAt; fill && i < start; ++i) dir.at(i)[0] = entry::kDeleted;
    if (replacing) {
        const std::size_t oldFirst = replacing->firstSlot, oldLast = replacing->index;
        const std::size_t lo = std::min(start, oldFirst), hi = std::max(start + written - 1, oldLast);
        // When the old and new slots lie in one cluster, or anywhere in the root (one unit), a
        // single write covers both, so the medium switches names in one step.
        if (!fill && lo / perUnit == hi / perUnit) {
            if (FsStatus s = writeEntries(dir, lo, hi - lo + 1); !s) return s;
            return start + lfnCount;
        }
    }
    // The new name first, so that a cut leaves an entry under both names rather than
    // under none.
    if (FsStatus s = writeEntries(dir, start, written); !s) return s;
    if (fill)
        if (FsStatus s = writeEntries(dir, endAt, start - endAt); !s) return s;
    if (replacing)
        if (FsStatus s = writeEntries(dir, replacing->firstSlot, replacing->index - replacing->firstSlot + 1); !s)
            return s;
    return start + lfnCount;
}

// Adds one zeroed cluster to the end of a subfolder's chain. The cluster is cleared on the medium
// before the FAT links it, so no stale bytes ever show up as entries. If clearing fails, the
// cluster is handed back in memory and nothing else changes. The buffer, sector list and count
// grow only after the FAT flush succeeds.
FsStatus Volume::growDir(Dir& dir) {
    std::size_t perCluster = geometry_.clusterBytes() / entry::kSize;
    if (dir.count + perCluster > kMaxDirEntries) return fail(FsError::DiskFull, "the folder holds all it can");
    Result<std::vector<std::uint32_t>> got = fat_.allocate(1);
    if (!got) return got.status();
    std::uint32_t c = (*got)[0];
    std::vector<std::uint8_t> zeros(geometry_.clusterBytes(), 0);
    if (IoStatus io = device_.write(geometry_.clusterSector(c), geometry_.sectorsPerCluster, zeros);
        io != IoStatus::Ok) {
        fat_.release(*got);
        return ioFail(io, "clearing a new folder cluster " + std::to_string(c));
    }
    fat_.set(dir.clusters.back(), c);
    if (FsStatus s = fat_.flush(device_); !s) return s;
    dir.clusters.push_back(c);
    for (std::uint32_t s = 0; s < geometry_.sectorsPerCluster; ++s)
        dir.sectors.push_back(geometry_.clusterSector(c) + s);
    dir.bytes.resize(dir.sectors.size() * kSectorBytes, 0);
    dir.count += perCluster;
    return {};
}

FsStatus Volume::deleteEntries(Dir& dir, const Found& found) {
    // Marks the entry and its LFN slots deleted in the buffer and writes only the sectors they
    // span; releasing the clusters is left to the caller.
    for (std::size_t i = found.firstSlot; i <= found.index; ++i) dir.at(i)[0] = entry::kDeleted;
    return writeEntries(dir, found.firstSlot, found.index - found.firstSlot + 1);
}

// ---- volume-wide ----

std::string Volume::labelLocked(const Dir& root) {
    // A label entry in the root takes precedence over the boot sector's copy, which is used only
    // when the extended fields exist and it is not "NO NAME".
    for (std::size_t i = 0; i < root.count; ++i) {
        std::span<const std::uint8_t> e = root.at(i);
        if (e[0] == entry::kEndMarker) break;
        if (e[0] == entry::kDeleted || entry::isLfn(e)) continue;
        if (e[entry::kAttr] & attr::VolumeLabel) return trimLabel(e.first(11));
    }
    if (geometry_.extendedFields && geometry_.label != kNoLabel) return trimLabel(geometry_.label);
    return {};
}

Result<VolumeInfo> Volume::info() {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    // The root is read on each call, because only its label entry holds the label.
    Result<Dir> root = loadDir(0);
    if (!root) return root.status();
    VolumeInfo v;
    v.label = labelLocked(*root);
    v.serial = geometry_.serial;
    v.fatBits = geometry_.fatBits;
    return v;
}

Result<SpaceInfo> Volume::space() {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    // The free count comes from the table in memory, so it already includes held-back allocations.
    return SpaceInfo{geometry_.sectorsPerCluster, kSectorBytes, fat_.freeClusters(), geometry_.clusterCount};
}

FsStatus Volume::setLabel(std::string_view label) {
    if (label.size() > 11)
        return fail(FsError::InvalidName, "label " + quoted(label) + " is longer than 11 characters");
    std::array<std::uint8_t, 11> bytes;
    bytes.fill(' ');
    for (std::size_t i = 0; i < label.size(); ++i) {
        auto c = std::uint8_t(label[i]);
        // Control characters, DEL and the listed characters are refused; lower-case ASCII is
        // upper-cased, and other bytes are stored as given.
        if (c < 0x20 || c == 0x7F || std::string_view("*?/\\|.,;:+=[]<>\"").find(char(c)) != std::string_view::npos)
            return fail(FsError::InvalidName,
                        "label " + quoted(label) + " has a reserved character at offset " + std::to_string(i));
        bytes[i] = c >= 'a' && c <= 'z' ? std::uint8_t(c - 32) : c;
    }
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    // As in every changing call, another file's held-back FAT links and entry go out before
    // anything else is written.
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Dir> root = loadDir(0);
    if (!root) return root.status();
    std::optional<std::size_t> at, freeSlot;
    // Finds the existing label entry or, failing that, the first deleted or end slot; the search
    // stops at the end marker.
    for (std::size_t i = 0; i < root->count; ++i) {
        std::span<const std::uint8_t> e = root->at(i);
        if (e[0] == entry::kEndMarker || e[0] == entry::kDeleted) {
            if (!freeSlot) freeSlot = i;
            if (e[0] == entry::kEndMarker) break;
            continue;
        }
        if (!entry::isLfn(e) && (e[entry::kAttr] & attr::VolumeLabel)) {
            at = i;
            break;
        }
    }
    // An empty label removes the label. With no label entry there is nothing to write in the root,
    // but the boot sector is still updated below.
    bool remove = label.empty();
    if (remove && at) {
        root->at(*at)[0] = entry::kDeleted;
    } else if (!remove && at) {
        std::copy(bytes.begin(), bytes.end(), root->at(*at).begin());
        entry::setWriteStamp(root->at(*at), now());
    } else if (!remove) {
        if (!freeSlot) return fail(FsError::DiskFull, "the root folder has no free entry for the label");
        at = freeSlot;
        entry::makeShort(root->at(*at), bytes, attr::VolumeLabel, 0, 0, now());
    }
    if (at)
        if (FsStatus s = writeEntries(*root, *at, 1); !s) return failed(s);
    // The boot sector keeps the label too, so that every reader agrees. A boot sector
    // without the extended fields gets them when their bytes are unused (all zero):
    // drive number, signature 0x29, serial number 0 and the label. Any other
    // contents there are left alone.
    std::vector<std::uint8_t> boot(kSectorBytes);
    if (IoStatus io = device_.read(0, 1, boot); io != IoStatus::Ok) return ioFail(io, "reading the boot sector");
    // Everything from the extended fields through the end of the label must be zero for that area
    // to be taken over.
    const bool unused = std::all_of(boot.begin() + kExtendedFieldsOffset, boot.begin() + kBootLabelOffset + 11,
                                    [](std::uint8_t b) { return b == 0; });
    // A boot sector that has other bytes there and no extended fields keeps only the root entry.
    if (!geometry_.extendedFields && !unused) return {};
    const std::array<std::uint8_t, 11>& stored = remove ? kNoLabel : bytes;
    boot[kBootSignatureOffset] = kExtendedBootSignature;
    std::copy(stored.begin(), stored.end(), boot.begin() + kBootLabelOffset);
    if (IoStatus io = device_.write(0, 1, boot); io != IoStatus::Ok)
        return failed(ioFail(io, "writing the boot sector"));
    // The geometry in memory changes only after the write succeeds, so labelLocked reports what
    // the medium holds.
    geometry_.extendedFields = true;
    geometry_.label = stored;
    return {};
}

// ---- entries by path ----

Result<DirEntryInfo> Volume::stat(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root) {
        DirEntryInfo root;
        // The root has no entry of its own, so only its directory attribute is reported.
        root.attributes = attr::Directory;
        return root;
    }
    if (!loc->found) return fail(FsError::NotFound, quoted(path) + " not found");
    return loc->found->info;
}

Result<std::vector<DirEntryInfo>> Volume::list(std::string_view folder) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    Result<std::vector<std::string>> parts = names::splitPath(folder);
    if (!parts) return parts.status();
    Result<Dir> dir = resolveDir(*parts, parts->size());
    if (!dir) return dir.status();
    std::vector<DirEntryInfo> out;
    // Dot entries are listed too; scan drops only deleted, LFN and label entries.
    for (Found& f : scan(*dir)) out.push_back(std::move(f.info));
    return out;
}

FsStatus Volume::makeDirectory(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root || loc->found) return fail(FsError::Exists, quoted(path) + " already exists");
    // The folder's cluster, holding "." and "..", is written and the FAT flushed before the parent
    // gets an entry pointing at it.
    Result<std::vector<std::uint32_t>> got = fat_.allocate(1);
    if (!got) return got.status();
    std::uint32_t c = (*got)[0];
    DateTime t = now();
    std::vector<std::uint8_t> cluster(geometry_.clusterBytes(), 0);
    names::ShortBytes dot, dotdot;
    dot.fill(' ');
    dotdot.fill(' ');
    dot[0] = dotdot[0] = dotdot[1] = '.';
    entry::makeShort(std::span(cluster).subspan(0, entry::kSize), dot, attr::Directory, c, 0, t);
    // ".." holds the parent's first cluster, which is 0 when the parent is the root.
    entry::makeShort(std::span(cluster).subspan(entry::kSize, entry::kSize), dotdot, attr::Directory,
                     loc->parent.firstCluster, 0, t);
    if (IoStatus io = device_.write(geometry_.clusterSector(c), geometry_.sectorsPerCluster, cluster);
        io != IoStatus::Ok) {
        fat_.release(*got);
        return failed(ioFail(io, "writing the new folder's cluster " + std::to_string(c)));
    }
    if (FsStatus s = fat_.flush(device_); !s) return failed(s);
    std::array<std::uint8_t, entry::kSize> tmpl;
    // Only the attributes, cluster and timestamps of this template are kept; addEntry writes the
    // alias over its name.
    entry::makeShort(tmpl, dot, attr::Directory, c, 0, t);
    if (Result<std::size_t> at = addEntry(loc->parent, loc->name, tmpl); !at) {
        // After an IoError, failed() dismounts and drops the table, so the cluster is handed back
        // only for other failures.
        if (at.error() != FsError::IoError) {
            fat_.release(*got);
            (void)fat_.flush(device_);
        }
        return failed(at.status());
    }
    return {};
}

FsStatus Volume::removeDirectory(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root) return fail(FsError::AccessDenied, "the root folder cannot be removed");
    if (!loc->found) return fail(FsError::NotFound, quoted(path) + " not found");
    const Found& f = *loc->found;
    if (!f.info.isDirectory()) return fail(FsError::AccessDenied, quoted(path) + " is a file");
    if (f.info.attributes & attr::ReadOnly) return fail(FsError::AccessDenied, quoted(path) + " is read-only");
    if (f.info.firstCluster == 0) return fail(FsError::Corrupt, "folder " + quoted(path) + " has no cluster");
    Result<Dir> dir = loadDir(f.info.firstCluster);
    if (!dir) return dir.status();
    for (const Found& child : scan(*dir))
        if (!child.dotEntry) return fail(FsError::NotEmpty, quoted(path) + " is not empty");
    // The entry goes before its clusters are freed. A cut between the two leaves unused clusters
    // taken, never an entry pointing at free clusters.
    if (FsStatus s = deleteEntries(loc->parent, f); !s) return failed(s);
    fat_.release(dir->clusters);
    return failed(fat_.flush(device_));
}

FsStatus Volume::removeFile(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root) return fail(FsError::AccessDenied, "the root folder is not a file");
    if (!loc->found) return fail(FsError::NotFound, quoted(path) + " not found");
    const Found& f = *loc->found;
    if (f.info.isDirectory()) return fail(FsError::AccessDenied, quoted(path) + " is a folder");
    if (f.info.attributes & attr::ReadOnly) return fail(FsError::AccessDenied, quoted(path) + " is read-only");
    // An open file's node still refers to this entry and its clusters.
    if (open_.count(f.info.key)) return fail(FsError::InUse, quoted(path) + " is open");
    std::vector<std::uint32_t> clusters;
    // Cluster 0 means an empty file with no chain. The chain is read before anything changes, so a
    // broken chain refuses the removal.
    if (f.info.firstCluster != 0) {
        Result<std::vector<std::uint32_t>> chain = fat_.chain(f.info.firstCluster, geometry_.clusterCount);
        if (!chain) return chain.status();
        clusters = std::move(*chain);
    }
    if (FsStatus s = deleteEntries(loc->parent, f); !s) return failed(s);
    fat_.release(clusters);
    return failed(fat_.flush(device_));
}

// Moves or renames an entry by adding a new entry from a copy of the old 8.3 entry and then
// deleting the old one; within one folder, addEntry does both. A moved folder's ".." is repointed
// to its new parent, and an open file's node follows to the new key and position.
FsStatus Volume::rename(std::string_view from, std::string_view to) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Located> src = locate(from);
    if (!src) return src.status();
    if (src->root) return fail(FsError::AccessDenied, "the root folder cannot be moved");
    if (!src->found) return fail(FsError::NotFound, quoted(from) + " not found");
    const Found old = *src->found;
    Result<std::vector<std::string>> toParts = names::splitPath(to);
    if (!toParts) return toParts.status();
    // An empty target path names the root.
    if (toParts->empty()) return fail(FsError::Exists, "the root folder already exists");
    std::vector<std::uint32_t> visited;
    Result<Dir> dst = resolveDir(*toParts, toParts->size() - 1, &visited);
    if (!dst) return dst.status();
    const std::string& newName = toParts->back();
    const bool sameDir = dst->firstCluster == src->parent.firstCluster;
    std::vector<Found> dstList = scan(*dst);
    const Found* existing = findName(dstList, newName);
    // The target name may match the source itself, for example in a change of case or by its own
    // 8.3 name; that is not a clash.
    const bool sameEntry = existing != nullptr && sameDir && existing->index == old.index;
    if (existing != nullptr && !sameEntry) return fail(FsError::Exists, quoted(to) + " already exists");
    // Renaming to the identical long name writes nothing.
    if (sameEntry && existing->info.longName == newName) return {};
    const bool isDir = old.info.isDirectory();
    // visited holds every folder on the way to the target's parent, so finding the moved folder
    // among them means the target lies inside it. For example, moving \a to \a\b\c visits the
    // root, a and b.
    if (isDir && std::find(visited.begin(), visited.end(), old.info.firstCluster) != visited.end())
        return fail(FsError::AccessDenied, "cannot move folder " + quoted(from) + " into itself");

    // The folder that holds the old entry, current with whatever the new one changes.
    Dir& oldDir = sameDir ? *dst : src->parent;
    std::array<std::uint8_t, entry::kSize> tmpl;
    // tmpl keeps the attributes, first cluster, size and timestamps; addEntry replaces only the
    // name bytes.
    std::copy(oldDir.at(old.index).begin(), oldDir.at(old.index).end(), tmpl.begin());
    if (sameEntry) {
        // A change of case: free the old slots first so the alias is not taken by
        // the name itself; they are written below, after the new entry.
        for (std::size_t i = old.firstSlot; i <= old.index; ++i) dst->at(i)[0] = entry::kDeleted;
    }
    // A moved folder's ".." is read before anything is written, so a folder that
    // cannot be read is refused rather than left with two entries.
    Result<Dir> moved = FsStatus{};
    if (isDir && !sameDir) {
        moved = loadDir(old.info.firstCluster);
        if (!moved) return moved.status();
    }
    // Only a rename within one folder passes the old entry as replacing.
    Result<std::size_t> at = addEntry(*dst, newName, tmpl, sameDir ? &old : nullptr);
    if (!at) return failed(at.status());
    if (isDir && !sameDir) {
        for (const Found& f : scan(*moved)) {
            if (f.dotEntry && f.info.shortName == "..") {
                // Only the low 16 bits of the cluster are set; the value is 0 when the new parent
                // is the root.
                entry::put16(moved->at(f.index), entry::kCluster, std::uint16_t(dst->firstCluster));
                if (FsStatus s = writeEntries(*moved, f.index, 1); !s) return failed(s);
                break;
            }
        }
    }
    // For a move, the new entry is already on the medium, so a cut here leaves the entry in both
    // folders rather than in neither.
    if (!sameDir)
        if (FsStatus s = deleteEntries(oldDir, old); !s) return failed(s);
    if (auto it = open_.find(old.info.key); it != open_.end()) {
        std::shared_ptr<Node> node = it->second;
        open_.erase(it);
        // Key, sector and offset are recomputed from the new 8.3 index, so the node's later
        // updateEntry calls reach the new slot.
        node->key = EntryKey{dst->firstCluster, std::uint32_t(*at)};
        node->entrySector = dst->sectorOf(*at);
        node->entryOffset = std::uint32_t(*at * entry::kSize % kSectorBytes);
        open_[node->key] = node;
    }
    return {};
}

FsStatus Volume::setAttributes(std::string_view path, std::uint8_t attributes) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    if (FsStatus s = checkWritable(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root) return fail(FsError::AccessDenied, "the root folder has no attributes to change");
    if (!loc->found) return fail(FsError::NotFound, quoted(path) + " not found");
    std::span<std::uint8_t> e = loc->parent.at(loc->found->index);
    // Only the changeable bits come from the caller; other bits, such as Directory, keep their
    // stored values.
    e[entry::kAttr] = std::uint8_t((e[entry::kAttr] & ~attr::Changeable) | (attributes & attr::Changeable));
    if (FsStatus s = writeEntries(loc->parent, loc->found->index, 1); !s) return failed(s);
    // An open node's copy is updated too, or its next updateEntry would write the old attributes
    // back.
    if (auto it = open_.find(loc->found->info.key); it != open_.end()) it->second->attributes = e[entry::kAttr];
    return {};
}

// ---- open files ----

bool Volume::isOpen(const EntryKey& key) const {
    std::lock_guard lock(mutex_);
    return open_.count(key) != 0;
}

std::size_t Volume::openFileCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts handles, not files: a file opened twice counts as 2.
    for (const auto& [key, node] : open_) n += node->handles;
    return n;
}

// Keeps one node per entry: an open entry's node is reused, so all handles share its size and
// chain. Otherwise a node is built from the decoded entry, its chain is read and checked, and the
// node is registered in open_ before any File holds it.
Result<std::shared_ptr<Volume::Node>> Volume::nodeFor(const Dir& parent, const Found& found) {
    EntryKey key{parent.firstCluster, std::uint32_t(found.index)};
    if (auto it = open_.find(key); it != open_.end()) return it->second;
    auto node = std::make_shared<Node>();
    node->key = key;
    node->entrySector = parent.sectorOf(found.index);
    node->entryOffset = std::uint32_t(found.index * entry::kSize % kSectorBytes);
    node->generation = generation_;
    node->firstCluster = found.info.firstCluster;
    node->size = found.info.size;
    node->attributes = found.info.attributes;
    const std::uint64_t cb = geometry_.clusterBytes();
    if (node->firstCluster != 0) {
        // The chain may be no longer than a file of 4 GB - 1 needs, nor than the volume has
        // clusters. With 32 KB clusters the first bound is 131071 + 1 = 131072.
        std::uint32_t limit = std::uint32_t(std::min<std::uint64_t>(geometry_.clusterCount, kMaxFileSize / cb + 1));
        Result<std::vector<std::uint32_t>> chain = fat_.chain(node->firstCluster, limit);
        if (!chain) {
            FsStatus s = chain.status();
            s.detail = "file " + quoted(found.info.longName) + ": " + s.detail;
            return s;
        }
        node->chain = std::move(*chain);
    }
    // A chain longer than the size needs is accepted; a shorter one is refused.
    if (node->chain.size() * cb < node->size)
        return fail(FsError::Corrupt, "file " + quoted(found.info.longName) + " of " + std::to_string(node->size) +
                                          " bytes has only " + std::to_string(node->chain.size()) + " clusters");
    open_[key] = node;
    return node;
}

Result<std::unique_ptr<File>> Volume::open(std::string_view path, Disposition disposition, bool write,
                                           std::uint8_t createAttributes) {
    std::lock_guard lock(mutex_);
    if (FsStatus s = ensureMounted(); !s) return s;
    if (FsStatus s = flushPending(); !s) return s;
    Result<Located> loc = locate(path);
    if (!loc) return loc.status();
    if (loc->root) return fail(FsError::AccessDenied, "the root folder is not a file");
    std::shared_ptr<Node> node;
    if (loc->found) {
        const Found& f = *loc->found;
        if (f.info.isDirectory()) return fail(FsError::AccessDenied, quoted(path) + " is a folder");
        if (disposition == Disposition::CreateNew) return fail(FsError::Exists, quoted(path) + " already exists");
        // CreateAlways and TruncateExisting empty an existing file; the other dispositions keep
        // its content.
        bool truncate = disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting;
        if ((write || truncate) && (f.info.attributes & attr::ReadOnly))
            return fail(FsError::AccessDenied, quoted(path) + " is read-only");
        if (write || truncate)
            if (FsStatus s = checkWritable(); !s) return s;
        Result<std::shared_ptr<Node>> got = nodeFor(loc->parent, f);
        if (!got) return got.status();
        node = *got;
        if (truncate) {
            node->attributes |= attr::Archive;
            if (FsStatus s = resize(*node, 0); !s) {
                // A node that nobody holds is taken out of open_ again; after a dismount, open_ is
                // already empty.
                if (node->handles == 0 && mounted_) open_.erase(node->key);
                return failed(s);
            }
        }
    } else {
        if (disposition == Disposition::OpenExisting || disposition == Disposition::TruncateExisting)
            return fail(FsError::NotFound, quoted(path) + " not found");
        if (FsStatus s = checkWritable(); !s) return s;
        std::array<std::uint8_t, entry::kSize> tmpl;
        names::ShortBytes blank;
        blank.fill(' ');
        // New files always get Archive, and only the changeable bits of the requested attributes
        // are kept.
        std::uint8_t attributes = std::uint8_t((createAttributes & attr::Changeable) | attr::Archive);
        entry::makeShort(tmpl, blank, attributes, 0, 0, now());
        Result<std::size_t> at = addEntry(loc->parent, loc->name, tmpl);
        if (!at) return failed(at.status());
        // The new entry's cluster and size stay 0, so nodeFor reads no chain.
        Found f;
        f.index = *at;
        f.info.attributes = attributes;
        f.info.longName = loc->name;
        Result<std::shared_ptr<Node>> got = nodeFor(loc->parent, f);
        if (!got) return got.status();
        node = *got;
    }
    return std::unique_ptr<File>(new File(*this, node, write));
}

// Rewrites the node's 8.3 entry in place. The sector is read fresh from the medium, so other
// entries written to the same sector are kept, and only the attributes, cluster, size and write
// time change.
FsStatus Volume::updateEntry(Node& node) {
    std::array<std::uint8_t, kSectorBytes> sector;
    if (IoStatus io = device_.read(node.entrySector, 1, sector); io != IoStatus::Ok)
        return ioFail(io, "reading folder sector " + std::to_string(node.entrySector));
    std::span<std::uint8_t> e(sector.data() + node.entryOffset, entry::kSize);
    e[entry::kAttr] = node.attributes;
    entry::put16(e, entry::kClusterHigh, 0);
    entry::put16(e, entry::kCluster, std::uint16_t(node.firstCluster));
    entry::put32(e, entry::kFileSize, node.size);
    entry::setWriteStamp(e, now());
    if (IoStatus io = device_.write(node.entrySector, 1, sector); io != IoStatus::Ok)
        return ioFail(io, "writing folder sector " + std::to_string(node.entrySector));
    return {};
}

FsStatus Volume::ensureClusters(Node& node, std::uint64_t bytes, bool hold) {
    const std::uint64_t cb = geometry_.clusterBytes();
    // Covers bytes in whole clusters. For example, with 4096-byte clusters, 10000 bytes need 3, so
    // a 1-cluster chain gets 2 more. With hold set, the new links stay in memory until the next
    // flush.
    std::uint64_t need = (bytes + cb - 1) / cb;
    if (need <= node.chain.size()) return {};
    Result<std::vector<std::uint32_t>> got = fat_.allocate(std::uint32_t(need - node.chain.size()));
    if (!got) return got.status();
    if (!node.chain.empty()) fat_.set(node.chain.back(), got->front());
    if (!hold)
        if (FsStatus s = fat_.flush(device_); !s) return s;
    // The node changes only once allocation, and the flush when not held, have succeeded.
    if (node.chain.empty()) node.firstCluster = got->front();
    node.chain.insert(node.chain.end(), got->begin(), got->end());
    return {};
}

void Volume::dropClustersAfter(Node& node, std::size_t keep) {
    // Cuts the chain back to its first keep clusters. The new last cluster gets the end mark, or
    // firstCluster becomes 0 when none remain, and the rest are freed.
    if (node.chain.size() <= keep) return;
    std::vector<std::uint32_t> drop(node.chain.begin() + std::ptrdiff_t(keep), node.chain.end());
    node.chain.resize(keep);
    if (node.chain.empty())
        node.firstCluster = 0;
    else
        fat_.set(node.chain.back(), fat_.endMark());
    fat_.release(drop);
    // Best effort: when the device itself failed this may fail too, and the clusters
    // are then lost ones that a disk check reclaims.
    (void)fat_.flush(device_);
}

// Moves bytes between the node's clusters and whichever of readInto and writeFrom is non-empty,
// with position as a byte offset in the file. Aligned runs of whole sectors go straight to the
// device, up to kMaxSectorsPerTransfer per call. Partial sectors go through a bounce buffer that
// is read, patched and written back.
FsStatus Volume::transfer(Node& node, std::uint64_t position, std::span<std::uint8_t> readInto,
                          std::span<const std::uint8_t> writeFrom) {
    const bool writing = !writeFrom.empty();
    const std::size_t length = writing ? writeFrom.size() : readInto.size();
    const std::uint32_t cb = geometry_.clusterBytes();
    std::array<std::uint8_t, kSectorBytes> bounce;
    for (std::size_t done = 0; done < length;) {
        std::uint64_t p = position + done;
        std::size_t ci = std::size_t(p / cb);
        std::uint32_t inCluster = std::uint32_t(p % cb);
        if (ci >= node.chain.size()) return fail(FsError::Corrupt, "file data reaches past its clusters");
        std::uint64_t sector = geometry_.clusterSector(node.chain[ci]) + inCluster / kSectorBytes;
        std::uint32_t inSector = inCluster % kSectorBytes;
        std::size_t left = length - done;
        IoStatus io = IoStatus::Ok;
        if (inSector == 0 && left >= kSectorBytes) {
            // Whole sectors, as many as the clusters lying side by side allow.
            std::uint64_t most = std::min<std::uint64_t>(left / kSectorBytes, kMaxSectorsPerTransfer);
            std::uint64_t count = std::min<std::uint64_t>(most, (cb - inCluster) / kSectorBytes);
            // For example, with 4-sector clusters, chain {10,11,12,20} and 24 sectors to move from
            // cluster index 0, count starts at 4 and grows to 8 and 12 as 11 and 12 follow, then
            // stops at 20. One call moves 12 sectors.
            for (std::size_t cj = ci;
                 count < most && cj + 1 < node.chain.size() && node.chain[cj + 1] == node.chain[cj] + 1; ++cj)
                count = std::min<std::uint64_t>(most, count + geometry_.sectorsPerCluster);
            std::size_t n = std::size_t(count) * kSectorBytes;
            io = writing ? device_.write(sector, std::uint32_t(count), writeFrom.subspan(done, n))
                         : device_.read(sector, std::uint32_t(count), readInto.subspan(done, n));
            done += n;
        } else {
            // Reading the sector first keeps the bytes around the part being written.
            std::size_t n = std::min<std::size_t>(left, kSectorBytes - inSector);
            io = device_.read(sector, 1, bounce);
            if (io == IoStatus::Ok) {
                if (writing) {
                    std::copy_n(writeFrom.begin() + done, n, bounce.begin() + inSector);
                    io = device_.write(sector, 1, bounce);
                } else {
                    std::copy_n(bounce.begin() + inSector, n, readInto.begin() + done);
                }
            }
            done += n;
        }
        if (io != IoStatus::Ok)
            return ioFail(
                io, std::string(writing ? "writing" : "reading") + " file data at sector " + std::to_string(sector));
    }
    return {};
}

FsStatus Volume::zeroFill(Node& node, std::uint64_t from, std::uint64_t to) {
    // The buffer is at most 64 KiB and never larger than the gap, and it is reused for each chunk.
    std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(kZeroChunk, to - from), 0);
    for (std::uint64_t p = from; p < to;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(zeros.size(), to - p));
        if (FsStatus s = transfer(node, p, {}, std::span(zeros).first(n)); !s) return s;
        p += n;
    }
    return {};
}

// Grows by allocating and zeroing the new bytes before the entry records the size, and on any
// failure restores the size and frees what it added. Shrinks by recording the new size in the
// entry first and then freeing clusters, so a cut leaves taken clusters rather than an entry
// pointing at free ones.
FsStatus Volume::resize(Node& node, std::uint32_t newSize) {
    if (newSize > node.size) {
        const std::size_t had = node.chain.size();
        if (FsStatus s = ensureClusters(node, newSize); !s) return s;
        FsStatus s = zeroFill(node, node.size, newSize);
        if (s) {
            const std::uint32_t oldSize = node.size;
            node.size = newSize;
            s = updateEntry(node);
            if (!s) node.size = oldSize;
        }
        if (!s) dropClustersAfter(node, had);
        return s;
    }
    const std::uint64_t cb = geometry_.clusterBytes();
    // keep is newSize rounded up to whole clusters: 5000 bytes with 4096-byte clusters keep 2, and
    // size 0 keeps none and sets firstCluster to 0.
    std::size_t keep = std::size_t((std::uint64_t(newSize) + cb - 1) / cb);
    node.size = newSize;
    std::vector<std::uint32_t> drop(node.chain.begin() + std::ptrdiff_t(std::min(keep, node.chain.size())),
                                    node.chain.end());
    node.chain.resize(std::min(keep, node.chain.size()));
    if (node.chain.empty()) node.firstCluster = 0;
    if (FsStatus s = updateEntry(node); !s) return s;
    if (drop.empty()) return {};
    if (!node.chain.empty()) fat_.set(node.chain.back(), fat_.endMark());
    fat_.release(drop);
    return fat_.flush(device_);
}

void Volume::release(Node& node) {
    if (node.handles > 0) --node.handles;
    // A node from an earlier mount is not in open_, and the generation check stops it from erasing
    // a newer node with the same key.
    if (node.handles == 0 && node.generation == generation_) open_.erase(node.key);
}

// ---- File ----

File::File(Volume& volume, std::shared_ptr<Volume::Node> node, bool write)
    : volume_(volume), node_(std::move(node)), write_(write) {
    ++node_->handles;
}

File::~File() {
    std::lock_guard lock(volume_.mutex_);
    // A failure here dismounts the volume (the file stays as it was at its last
    // flush); File::flush is the call that reports it.
    if (volume_.pending_ == node_) (void)volume_.flushPending();
    volume_.release(*node_);
}

FsStatus File::usable() const {
    // A remount changes the generation and a dismount clears mounted_, and either makes the handle
    // unusable.
    if (node_->generation != volume_.generation_ || !volume_.mounted_)
        return fail(FsError::Dismounted, "the volume was dismounted since the file was opened");
    return {};
}

Result<std::uint32_t> File::read(std::span<std::uint8_t> data) {
    std::lock_guard lock(volume_.mutex_);
    if (FsStatus s = usable(); !s) return s;
    if (position_ >= node_->size || data.empty()) return std::uint32_t(0);
    // Reads stop at the size. At position 900 of a 1000-byte file, a 512-byte read returns 100; at
    // or past the end it returns 0.
    std::size_t n = std::size_t(std::min<std::uint64_t>(data.size(), node_->size - position_));
    if (FsStatus s = volume_.transfer(*node_, position_, data.first(n), {}); !s) return s;
    position_ += n;
    return std::uint32_t(n);
}

Result<std::uint32_t> File::write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(volume_.mutex_);
    if (FsStatus s = usable(); !s) return s;
    if (!write_) return fail(FsError::AccessDenied, "the file was opened for reading");
    if (FsStatus s = volume_.checkWritable(); !s) return s;
    if (data.empty()) return std::uint32_t(0);
    // end is computed in 64 bits, so position plus length cannot wrap before the 4 GB - 1 check.
    std::uint64_t end = position_ + data.size();
    if (end > kMaxFileSize) return fail(FsError::InvalidArgument, "a file cannot grow past 4 GB - 1 byte");
    // Another file's held-back changes go out first: at most one file at a time
    // differs on the medium from what it holds.
    if (volume_.pending_ != node_)
        if (FsStatus s = volume_.flushPending(); !s) return s;
    Volume::Node& node = *node_;
    // The clusters this write takes are linked in the FAT in memory only, and the
    // entry's new size waits too (both go out at the next flush): the data lands in
    // clusters the medium still shows free. When the write fails they are given
    // back, and what was held back before it goes out.
    const std::size_t had = node.chain.size();
    // Used only after clusters may have been taken: it frees those from had on, pushes out what
    // was held back before, and reports the original failure.
    const auto undo = [&](FsStatus s) {
        volume_.dropClustersAfter(node, had);
        if (volume_.pending_ == node_) (void)volume_.flushPending();
        return volume_.failed(s);
    };
    // With hold set nothing is written here, and allocation fails only before it has changed
    // anything, so no undo is needed.
    if (FsStatus s = volume_.ensureClusters(node, end, true); !s) return volume_.failed(s);
    // A write past the end first fills the gap from the old size with zeros, so the file never
    // exposes stale bytes.
    if (position_ > node.size)
        if (FsStatus s = volume_.zeroFill(node, node.size, position_); !s) return undo(s);
    if (FsStatus s = volume_.transfer(node, position_, {}, data); !s) return undo(s);
    // A write inside the file changes the size only if it reaches past the end.
    node.size = std::max<std::uint32_t>(node.size, std::uint32_t(end));
    node.attributes |= attr::Archive;
    // This node now holds the pending changes, which go out at its flush, at the next changing
    // call, or when one of its Files is destroyed.
    volume_.pending_ = node_;
    position_ = end;
    return std::uint32_t(data.size());
}

Result<std::uint64_t> File::seek(std::int64_t offset, SeekFrom from) {
    std::lock_guard lock(volume_.mutex_);
    if (FsStatus s = usable(); !s) return s;
    // End counts from the current size. Positions past the end are allowed up to 4 GB - 1, and a
    // later write fills the gap.
    std::int64_t base = from == SeekFrom::Begin ? 0 : from == SeekFrom::Current ? std::int64_t(position_) : node_->size;
    std::int64_t target = base + offset;
    if (target < 0 || std::uint64_t(target) > kMaxFileSize)
        return fail(FsError::InvalidArgument, "position " + std::to_string(target) + " is outside a file");
    position_ = std::uint64_t(target);
    return position_;
}

FsStatus File::setEndOfFile() {
    std::lock_guard lock(volume_.mutex_);
    if (FsStatus s = usable(); !s) return s;
    if (!write_) return fail(FsError::AccessDenied, "the file was opened for reading");
    if (FsStatus s = volume_.checkWritable(); !s) return s;
    // Pending changes, this file's included, go out before resize rewrites the entry and frees
    // clusters.
    if (FsStatus s = volume_.flushPending(); !s) return s;
    node_->attributes |= attr::Archive;
    // The file now ends at the current position, growing with zeros or shrinking.
    return volume_.failed(volume_.resize(*node_, std::uint32_t(position_)));
}

FsStatus File::flush() {
    std::lock_guard lock(volume_.mutex_);
    // Once a held-back write has been lost, that status is returned on every later call, even
    // after a remount.
    if (!node_->lost.ok()) return node_->lost;
    if (FsStatus s = usable(); !s) return s;
    // Nothing is held back for this file, so there is nothing to write.
    if (volume_.pending_ != node_) return {};
    return volume_.flushPending();
}

Result<std::uint32_t> File::size() const {
    std::lock_guard lock(volume_.mutex_);
    if (FsStatus s = usable(); !s) return s;
    // The size includes held-back writes that the entry does not show yet.
    return node_->size;
}

EntryKey File::key() const {
    std::lock_guard lock(volume_.mutex_);
    return node_->key;
}

}  // namespace storage::fatfs
