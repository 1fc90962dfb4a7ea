// Corrupt volumes are refused or read safely (the sanitizers watch every access):
// a volume is made by the real tools, then one structure is broken.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/storage/fat/geometry.h"
#include "tests/platform/storage/fat/fixture.h"

namespace storage::fatfs::testing {
namespace {

class Patcher {
public:
    // Reads the boot sector and keeps its parsed geometry, which setFat and entryOffset rely on.
    // The caller builds the Patcher before breaking anything, so a case that damages the boot
    // sector still gets a geometry.
    explicit Patcher(const std::string& image) : image_(image) {
        std::vector<std::uint8_t> boot(512);
        read(0, boot);
        geometry = *Geometry::parse(boot, 1u << 30);
    }
    // Opens the image afresh on each call, so every edit is on the file before the next Volume
    // opens it.
    void read(std::uint64_t offset, std::span<std::uint8_t> out) const {
        std::ifstream in(image_, std::ios::binary);
        in.seekg(std::streamoff(offset));
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    }
    void write(std::uint64_t offset, std::vector<std::uint8_t> bytes) const {
        // Opening with in | out keeps the file's length and contents; only the given bytes are
        // overwritten.
        std::fstream io(image_, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(std::streamoff(offset));
        io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Little-endian: the low byte goes first, as FAT stores its 16-bit fields.
    void put16(std::uint64_t offset, std::uint16_t v) const { write(offset, {std::uint8_t(v), std::uint8_t(v >> 8)}); }
    // Sets a FAT12 entry in every FAT copy.
    void setFat(std::uint32_t cluster, std::uint32_t value) const {
        for (std::uint32_t copy = 0; copy < geometry.fatCount; ++copy) {
            // A FAT12 entry takes one and a half bytes, so cluster n starts at byte n + n / 2. For
            // example, cluster 5 starts at byte 7, in the FAT copy that begins at reservedSectors
            // + copy * fatSectors. The sector size is taken as 512.
            std::uint64_t at = (geometry.reservedSectors + copy * geometry.fatSectors) * 512ull + cluster + cluster / 2;
            std::uint8_t b[2];
            read(at, b);
            // For an odd cluster the entry is the high nibble of the first byte plus all of the
            // second byte. For an even cluster it is all of the first byte plus the low nibble of
            // the second. The other nibble belongs to the neighbouring entry and is kept.
            if (cluster & 1) {
                b[0] = std::uint8_t((b[0] & 0x0F) | (value << 4 & 0xF0));
                b[1] = std::uint8_t(value >> 4);
            } else {
                b[0] = std::uint8_t(value);
                b[1] = std::uint8_t((b[1] & 0xF0) | (value >> 8 & 0x0F));
            }
            write(at, {b[0], b[1]});
        }
    }
    // The byte offset of an entry (in the root, or in a one-cluster folder).
    std::uint64_t entryOffset(const DirEntryInfo& e) const {
        std::uint64_t start =
            e.key.parentCluster == 0 ? geometry.rootStart : geometry.clusterSector(e.key.parentCluster);
        // Directory entries are 32 bytes each. A parent cluster of 0 stands for the fixed root
        // area.
        return start * 512 + e.key.index * 32ull;
    }
    Geometry geometry;

private:
    std::string image_;
};

struct Files {
    // Entries taken before the image is broken, so the patches can find their targets.
    DirEntryInfo a, b, dir, c, longName;
};

enum class Outcome {
    MountRefused,   // mount answers Corrupt
    TargetRefused,  // mount works, the broken file or folder answers Corrupt
    ReadOnly,       // everything reads, every change answers Corrupt
    ReadsFine,      // nothing to refuse (the broken part is ignored)
};

struct Case {
    const char* name;
    std::function<void(const Patcher&, const Files&)> breakIt;
    Outcome outcome;
    // Empty for every outcome other than TargetRefused.
    const char* target;  // the path that must answer Corrupt (TargetRefused)
};

// Lists every folder and reads every file it can reach, accepting only Corrupt as
// an error; returns how many errors it met.
int walk(Volume& v, const std::string& folder, int depth = 0) {
    int errors = 0;
    auto list = v.list(folder);
    if (!list.ok()) {
        EXPECT_EQ(list.error(), FsError::Corrupt) << folder;
        return 1;
    }
    for (const DirEntryInfo& e : *list) {
        // Skipping the dot entries keeps the walk from revisiting a folder or its parent. The
        // depth limit of 8 on the next lines ends a walk that a folder loop would keep deepening.
        if (e.longName == "." || e.longName == "..") continue;
        std::string path = folder + "\\" + e.longName;
        if (e.isDirectory()) {
            if (depth < 8) errors += walk(v, path, depth + 1);
            continue;
        }
        auto f = v.open(path, Disposition::OpenExisting, false);
        if (!f.ok()) {
            EXPECT_EQ(f.error(), FsError::Corrupt) << path;
            ++errors;
            continue;
        }
        std::vector<std::uint8_t> buf(e.size);
        auto n = (*f)->read(buf);
        // A file that opens must read without error; only failures to list or open are counted.
        EXPECT_TRUE(n.ok()) << path;
    }
    return errors;
}

TEST(FatCorrupt, BrokenVolumesAreRefusedOrReadSafely) {
    const Case cases[] = {
        {"cross-linked chains",
         [](const Patcher& p, const Files& f) { p.setFat(f.a.firstCluster + 2, f.b.firstCluster); }, Outcome::ReadOnly,
         ""},
        {"chain loops", [](const Patcher& p, const Files& f) { p.setFat(f.a.firstCluster + 2, f.a.firstCluster); },
         Outcome::TargetRefused, "\\A.BIN"},
        {"chain runs into a free cluster", [](const Patcher& p, const Files& f) { p.setFat(f.a.firstCluster, 0); },
         Outcome::TargetRefused, "\\A.BIN"},
        {"entry points past the volume",
         [](const Patcher& p, const Files& f) { p.put16(p.entryOffset(f.a) + 26, 4000); }, Outcome::TargetRefused,
         "\\A.BIN"},
        {"size beyond the chain", [](const Patcher& p, const Files& f) { p.put16(p.entryOffset(f.a) + 30, 0x10); },
         Outcome::TargetRefused, "\\A.BIN"},
        {"folder chain loops",
         [](const Patcher& p, const Files& f) { p.setFat(f.dir.firstCluster, f.dir.firstCluster); },
         Outcome::TargetRefused, "\\dir"},
        {"folder without a cluster", [](const Patcher& p, const Files& f) { p.put16(p.entryOffset(f.dir) + 26, 0); },
         Outcome::TargetRefused, "\\dir"},
        {"folder points past the volume",
         [](const Patcher& p, const Files& f) { p.put16(p.entryOffset(f.dir) + 26, 0xFF0); }, Outcome::TargetRefused,
         "\\dir"},
        {"FAT links outside the volume", [](const Patcher& p, const Files& f) { p.setFat(f.b.firstCluster, 0xFF0); },
         Outcome::MountRefused, ""},
        {"FAT of the wrong size", [](const Patcher& p, const Files&) { p.put16(22, 1); }, Outcome::MountRefused, ""},
        {"sectors per cluster not a power of two", [](const Patcher& p, const Files&) { p.write(13, {3}); },
         Outcome::MountRefused, ""},
        {"bytes per sector 1024", [](const Patcher& p, const Files&) { p.put16(11, 1024); }, Outcome::MountRefused, ""},
        {"volume larger than the device", [](const Patcher& p, const Files&) { p.put16(19, 60000); },
         Outcome::MountRefused, ""},
        {"no FAT", [](const Patcher& p, const Files&) { p.write(16, {0}); }, Outcome::MountRefused, ""},
        {"FATs fill the volume", [](const Patcher& p, const Files&) { p.put16(14, 2880); }, Outcome::MountRefused, ""},
        {"long name with a wrong checksum",
         [](const Patcher& p, const Files& f) { p.write(p.entryOffset(f.longName) - 32 + 13, {0x5A}); },
         Outcome::ReadsFine, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new FAT12 floppy-sized image filled by mtools.
        ImageFixture img({12, 1440, 1});
        img.mtoolOk("mmd", {"::/dir"});
        img.put("::/A.BIN", pattern(3 * 512, 1));
        img.put("::/B.BIN", pattern(2 * 512, 2));
        img.put("::/dir/C.BIN", pattern(700, 3));
        img.put("::/A Long Name.bin", pattern(10, 4));
        Files files;
        {
            ImageDevice dev(img.image());
            Volume v(dev);
            files = {*v.stat("\\A.BIN"), *v.stat("\\B.BIN"), *v.stat("\\dir"), *v.stat("\\dir\\C.BIN"),
                     *v.stat("\\A Long Name.bin")};
        }
        Patcher patcher(img.image());
        c.breakIt(patcher, files);

        ImageDevice dev(img.image());
        Volume v(dev);
        FsStatus mounted = v.mount();
        if (c.outcome == Outcome::MountRefused) {
            EXPECT_EQ(mounted.error, FsError::Corrupt);
            EXPECT_FALSE(mounted.detail.empty());
            // After a refused mount, later calls keep answering Corrupt.
            EXPECT_EQ(v.list("\\").error(), FsError::Corrupt);
            continue;
        }
        ASSERT_TRUE(mounted.ok()) << mounted.detail;
        int errors = walk(v, "");
        switch (c.outcome) {
            case Outcome::TargetRefused: {
                EXPECT_GE(errors, 1);
                auto target = v.stat(c.target);
                ASSERT_TRUE(target.ok());
                // A folder is probed by listing it and a file by opening it.
                FsStatus s = target->isDirectory() ? v.list(c.target).status()
                                                   : v.open(c.target, Disposition::OpenExisting, false).status();
                EXPECT_EQ(s.error, FsError::Corrupt);
                // The undamaged file still reads, so the damage stays with its own file.
                EXPECT_EQ(readFile(v, "\\B.BIN"), pattern(2 * 512, 2));
                break;
            }
            case Outcome::ReadOnly:
                EXPECT_EQ(errors, 0);
                EXPECT_FALSE(v.writable());
                EXPECT_EQ(v.removeFile("\\B.BIN").error, FsError::Corrupt);
                EXPECT_EQ(v.open("\\new", Disposition::CreateNew, true).error(), FsError::Corrupt);
                EXPECT_EQ(readFile(v, "\\B.BIN"), pattern(2 * 512, 2));
                break;
            case Outcome::ReadsFine:
                EXPECT_EQ(errors, 0);
                // With the long name dropped, only the short name recorded before the damage still
                // finds the file.
                EXPECT_EQ(readFile(v, "\\" + files.longName.shortName), pattern(10, 4));
                EXPECT_EQ(v.stat("\\A Long Name.bin").error(), FsError::NotFound);
                break;
            case Outcome::MountRefused: break;
        }
    }
}

}  // namespace
}  // namespace storage::fatfs::testing
