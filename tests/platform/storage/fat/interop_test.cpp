// The file system against the real tools: volumes that mkfs.fat made and mtools
// filled are read as mtools wrote them, and after every kind of change the file
// system makes, fsck.fat -n accepts the volume and mtools reads the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/platform/storage/fat/fixture.h"

namespace storage::fatfs::testing {
namespace {

const Format kFormats[] = {
    {12, 1440, 1},         // a floppy-sized FAT12, one sector per cluster
    {12, 4096, 4},         // FAT12 with 2 KB clusters
    {16, 8192, 1},         // FAT16, 16 thousand clusters of one sector
    {16, 65536, 8},        // FAT16 with 4 KB clusters
    {16, 262144, 64, 64},  // FAT16 with 32 KB clusters and a small root folder
};

class FatInterop : public ::testing::TestWithParam<Format> {};

// Keyed by long name; an entry with a repeated name replaces the earlier one.
std::map<std::string, DirEntryInfo> byName(const std::vector<DirEntryInfo>& list) {
    std::map<std::string, DirEntryInfo> out;
    for (const auto& e : list) out[e.longName] = e;
    return out;
}

TEST_P(FatInterop, ReadsWhatMtoolsWrote) {
    ImageFixture img(GetParam(), "ZQ MUSIC");
    // Bytes per cluster, e.g. 64 * 512 = 32768 for the last format.
    const std::uint32_t cluster = GetParam().clusterSectors * 512;
    // Three whole clusters plus 17 bytes, so the chain ends in a partly used cluster.
    const auto track = pattern(3 * cluster + 17, 1);
    const auto small = bytesOf("hello\r\n");
    // 143 characters at 13 per long-name entry need 11 entries ahead of the short entry.
    const std::string longName = std::string(120, 'L') + " with Spaces.Mixed.Case";
    img.mtoolOk("mmd", {"::/Music"});
    img.mtoolOk("mmd", {"::/Music/Some Album"});
    img.put("::/Music/Some Album/01 Track One.mp3", track);
    img.put("::/README.TXT", small);
    img.put("::/lower.txt", small);
    img.put("::/" + longName, pattern(cluster, 2));
    // An empty file, size 0.
    img.put("::/empty.dat", {});

    ImageDevice dev(img.image());
    Volume v(dev);
    ASSERT_TRUE(v.mount().ok());
    auto info = v.info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->label, "ZQ MUSIC");
    EXPECT_EQ(info->serial, 0x12345678u);
    EXPECT_EQ(info->fatBits, GetParam().fatBits);

    auto root = v.list("\\");
    ASSERT_TRUE(root.ok()) << root.status().detail;
    auto names = byName(*root);
    // The label is not among the five listed entries.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_TRUE(names["Music"].isDirectory());
    EXPECT_EQ(names["README.TXT"].size, small.size());
    // mtools gives the lower-case name an upper-case short name.
    EXPECT_EQ(names["lower.txt"].shortName, "LOWER.TXT");
    EXPECT_EQ(names[longName].size, cluster);
    EXPECT_EQ(names["empty.dat"].size, 0u);

    // The lookup ignores case in every part of the path.
    auto album = v.list("\\music\\SOME ALBUM");
    ASSERT_TRUE(album.ok()) << album.status().detail;
    auto albumNames = byName(*album);
    // A subfolder lists its dot entries, while the root's five entries have none.
    EXPECT_TRUE(albumNames.count(".") && albumNames.count(".."));
    EXPECT_EQ(albumNames["01 Track One.mp3"].size, track.size());

    EXPECT_EQ(readFile(v, "\\Music\\Some Album\\01 Track One.mp3"), track);
    auto albumEntry = v.stat("\\Music\\Some Album");
    ASSERT_TRUE(albumEntry.ok());
    // A path may mix long and short names, here a short folder name with a short file name.
    EXPECT_EQ(readFile(v, "\\MUSIC\\" + albumEntry->shortName + "\\" + albumNames["01 Track One.mp3"].shortName),
              track);
    EXPECT_EQ(readFile(v, "\\readme.txt"), small);
    EXPECT_EQ(readFile(v, "\\" + longName), pattern(cluster, 2));
    EXPECT_TRUE(readFile(v, "\\empty.dat").empty());
}

// Every kind of change, each followed by fsck.fat -n and, at the end, every file
// read back by mtools byte for byte.
TEST_P(FatInterop, EveryChangeLeavesAVolumeTheToolsAccept) {
    ImageFixture img(GetParam());
    const std::uint32_t cluster = GetParam().clusterSectors * 512;
    ImageDevice dev(img.image());
    // A fixed clock keeps the timestamps written the same on every run.
    Volume v(dev, [] { return DateTime{2024, 5, 17, 13, 45, 31, 250}; });
    std::map<std::string, std::vector<std::uint8_t>> expected;  // mtools path -> contents

    // Writes through the volume and records the bytes under the mtools path, e.g. \DATA\F0.BIN
    // becomes ::/DATA/F0.BIN.
    auto put = [&](const std::string& path, std::vector<std::uint8_t> bytes) {
        writeFile(v, path, bytes);
        std::string m = "::" + path;
        for (char& c : m)
            if (c == '\\') c = '/';
        expected[m] = std::move(bytes);
    };
    auto forget = [&](const std::string& m) { expected.erase(m); };
    auto ok = [](const FsStatus& s) { EXPECT_TRUE(s.ok()) << toString(s.error) << ": " << s.detail; };

    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"folders",
         [&] {
             ok(v.makeDirectory("\\Music"));
             ok(v.makeDirectory("\\Music\\Some Album"));
             ok(v.makeDirectory("\\Music\\Some Album\\Disc 2"));
             ok(v.makeDirectory("\\DATA"));
         }},
        {"files of edge sizes",
         [&] {
             // Sizes just around the sector and cluster boundaries. Index i names file Fi, so F1
             // holds 1 byte, F7 cluster + 1, F8 3 * cluster + 5 and F9 70000.
             const std::size_t sizes[] = {0,    1, 511, 512, 513, cluster - 1, cluster, cluster + 1, 3 * cluster + 5,
                                          70000};
             for (std::size_t i = 0; i < std::size(sizes); ++i)
                 put("\\DATA\\F" + std::to_string(i) + ".BIN", pattern(sizes[i], std::uint32_t(i)));
         }},
        {"long and pure 8.3 names",
         [&] {
             put("\\Music\\Some Album\\01 The First Song.mp3", pattern(5000, 11));
             put("\\Music\\Some Album\\02 The First Song (Reprise).mp3", pattern(7000, 12));
             put("\\readme.txt", bytesOf("lower case"));
             put("\\Mixed.Txt", bytesOf("mixed case"));
             put("\\settings.dat", pattern(100, 13));
         }},
        {"a folder that grows by clusters",
         [&] {
             // Each long name needs several directory entries, so forty of them outgrow one
             // cluster of Disc 2, at least for the small cluster sizes.
             for (int i = 0; i < 40; ++i)
                 put("\\Music\\Some Album\\Disc 2\\Track number " + std::to_string(i) + " of many.mp3",
                     pattern(std::size_t(i) * 37, std::uint32_t(100 + i)));
         }},
        {"overwrite, append and seek past the end",
         [&] {
             auto f = v.open("\\DATA\\F9.BIN", Disposition::OpenExisting, true);
             ASSERT_TRUE(f.ok());
             auto& bytes = expected["::/DATA/F9.BIN"];
             auto patch = pattern(3000, 77);
             // Overwrites bytes 1000 to 3999 inside the 70000-byte file, and the expected copy
             // takes the same change.
             ASSERT_TRUE((*f)->seek(1000, SeekFrom::Begin).ok());
             ASSERT_TRUE((*f)->write(patch).ok());
             std::copy(patch.begin(), patch.end(), bytes.begin() + 1000);
             // Seeking 2 * cluster + 100 past the end and writing leaves a gap. The expected copy
             // fills it with zeros, so the file grows to 70000 + 2 * cluster + 100 + 3000 bytes.
             ASSERT_TRUE((*f)->seek(2 * cluster + 100, SeekFrom::End).ok());
             ASSERT_TRUE((*f)->write(patch).ok());
             bytes.resize(bytes.size() + 2 * cluster + 100, 0);
             bytes.insert(bytes.end(), patch.begin(), patch.end());
         }},
        {"truncate and extend",
         [&] {
             auto f = v.open("\\DATA\\F8.BIN", Disposition::OpenExisting, true);
             ASSERT_TRUE(f.ok());
             ASSERT_TRUE((*f)->seek(10, SeekFrom::Begin).ok());
             ok((*f)->setEndOfFile());
             expected["::/DATA/F8.BIN"].resize(10);
             auto g = v.open("\\DATA\\F1.BIN", Disposition::OpenExisting, true);
             ASSERT_TRUE(g.ok());
             // F1 holds one byte; setEndOfFile past its end extends it to 2 * cluster + 3 bytes,
             // with zeros after the first.
             ASSERT_TRUE((*g)->seek(cluster * 2 + 3, SeekFrom::Begin).ok());
             ok((*g)->setEndOfFile());
             expected["::/DATA/F1.BIN"].resize(cluster * 2 + 3, 0);
             // Opening with TruncateExisting alone empties F7.
             auto h = v.open("\\DATA\\F7.BIN", Disposition::TruncateExisting, true);
             ASSERT_TRUE(h.ok());
             expected["::/DATA/F7.BIN"].clear();
         }},
        {"delete files and a folder",
         [&] {
             ok(v.removeFile("\\DATA\\F2.BIN"));
             forget("::/DATA/F2.BIN");
             ok(v.removeFile("\\settings.dat"));
             forget("::/settings.dat");
             // A folder made and removed again must leave nothing fsck complains about.
             ok(v.makeDirectory("\\Gone"));
             ok(v.removeDirectory("\\Gone"));
         }},
        {"rename in place, across folders, and a folder",
         [&] {
             ok(v.rename("\\DATA\\F3.BIN", "\\DATA\\Renamed Long Name.bin"));
             expected["::/DATA/Renamed Long Name.bin"] = expected["::/DATA/F3.BIN"];
             forget("::/DATA/F3.BIN");
             ok(v.rename("\\DATA\\F4.BIN", "\\Music\\moved.bin"));
             expected["::/Music/moved.bin"] = expected["::/DATA/F4.BIN"];
             forget("::/DATA/F4.BIN");
             // The two names differ only in case.
             ok(v.rename("\\readme.txt", "\\README.TXT"));
             expected["::/README.TXT"] = expected["::/readme.txt"];
             forget("::/readme.txt");
             ok(v.rename("\\Music\\Some Album\\Disc 2", "\\DATA\\Second Disc"));
             std::map<std::string, std::vector<std::uint8_t>> moved;
             // Re-keys every expected file under the moved folder's old prefix; rfind(from, 0) ==
             // 0 tests for that prefix.
             for (auto it = expected.begin(); it != expected.end();) {
                 const std::string from = "::/Music/Some Album/Disc 2/";
                 if (it->first.rfind(from, 0) == 0) {
                     moved["::/DATA/Second Disc/" + it->first.substr(from.size())] = it->second;
                     it = expected.erase(it);
                 } else {
                     ++it;
                 }
             }
             expected.merge(moved);
         }},
        {"attributes and label",
         [&] {
             ok(v.setAttributes("\\Mixed.Txt", attr::ReadOnly | attr::Hidden));
             ok(v.setLabel("New Label"));
             // Only the last label set should remain; mtools shows it upper-cased as SECOND.
             ok(v.setLabel("Second"));
         }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        // A failed ASSERT inside a step returns only from its lambda. Stopping here keeps later
        // steps from running on a half-made volume.
        if (::testing::Test::HasFatalFailure()) return;
        // fsck.fat runs after every step, so each step must leave a consistent volume by itself.
        img.expectClean();
    }
    for (const auto& [path, bytes] : expected) EXPECT_EQ(img.get(path), bytes) << path;
    fat::ToolResult label = img.mtool("mlabel", {"-s", "::"});
    EXPECT_NE(label.output.find("SECOND"), std::string::npos) << label.output;
    fat::ToolResult attrib = img.mtool("mattrib", {"::/Mixed.Txt"});
    EXPECT_NE(attrib.output.find("R"), std::string::npos) << attrib.output;
    EXPECT_NE(attrib.output.find("H"), std::string::npos) << attrib.output;
    fat::ToolResult listing = img.mtool("mdir", {"::/DATA/Second Disc"});
    EXPECT_NE(listing.output.find("Track number 39 of many.mp3"), std::string::npos) << listing.output;

    // And the volume reads the same after a fresh mount.
    v.dismount();
    // substr(2) strips the "::", so the volume gets the mtools path with forward slashes, e.g.
    // /DATA/F0.BIN.
    for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(v, path.substr(2)), bytes) << path;
}

INSTANTIATE_TEST_SUITE_P(Formats, FatInterop, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return describe(info.param); });

TEST(FatInteropLabels, ReadsAndWritesLabelsAsMlabelDoes) {
    ImageFixture img({12, 1440, 1});
    img.mtoolOk("mlabel", {"::PLAYER"});
    ImageDevice dev(img.image());
    Volume v(dev);
    // info is called without a prior mount.
    EXPECT_EQ(v.info()->label, "PLAYER");
    // An empty label clears it.
    ASSERT_TRUE(v.setLabel("").ok());
    EXPECT_EQ(v.info()->label, "");
    img.expectClean();
    ASSERT_TRUE(v.setLabel("my music").ok());
    // The label is stored upper-cased.
    EXPECT_EQ(v.info()->label, "MY MUSIC");
    img.expectClean();
    EXPECT_NE(img.mtool("mlabel", {"-s", "::"}).output.find("MY MUSIC"), std::string::npos);
    // "twelve chars" is 12 characters, one more than the 11 a FAT label holds; the next label is
    // refused for its dot.
    EXPECT_EQ(v.setLabel("twelve chars").error, FsError::InvalidName);
    EXPECT_EQ(v.setLabel("a.b").error, FsError::InvalidName);
}

}  // namespace
}  // namespace storage::fatfs::testing
