// The file system's behaviour through its interface: dispositions, errors, names,
// open files, space, dismount and a device that goes away during a change.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/platform/storage/fat/fixture.h"

namespace storage::fatfs::testing {
namespace {

class FatVolume : public ::testing::Test {
protected:
    FatVolume() : img({12, 1440, 1, 16}), dev(img.image()), v(dev, [this] { return clock; }) {}
    ImageFixture img;
    ImageDevice dev;
    DateTime clock{2021, 3, 4, 5, 6, 7, 0};
    Volume v;
};

TEST_F(FatVolume, DispositionsFollowCreateFile) {
    writeFile(v, "\\a.txt", bytesOf("12345"));
    struct Case {
        Disposition disposition;
        bool exists;
        FsError error;
        std::uint32_t sizeAfter;
    };
    const Case cases[] = {
        {Disposition::CreateNew, true, FsError::Exists, 5},
        {Disposition::CreateNew, false, FsError::Ok, 0},
        {Disposition::CreateAlways, true, FsError::Ok, 0},
        {Disposition::CreateAlways, false, FsError::Ok, 0},
        {Disposition::OpenExisting, true, FsError::Ok, 5},
        {Disposition::OpenExisting, false, FsError::NotFound, 0},
        {Disposition::OpenAlways, true, FsError::Ok, 5},
        {Disposition::OpenAlways, false, FsError::Ok, 0},
        {Disposition::TruncateExisting, true, FsError::Ok, 0},
        {Disposition::TruncateExisting, false, FsError::NotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.disposition) * 2 + c.exists);
        if (c.exists) {
            writeFile(v, "\\a.txt", bytesOf("12345"));
        } else if (v.stat("\\a.txt").ok()) {
            ASSERT_TRUE(v.removeFile("\\a.txt").ok());
        }
        auto f = v.open("\\a.txt", c.disposition, true);
        EXPECT_EQ(f.error(), c.error);
        if (c.error == FsError::Ok || c.exists) {
            EXPECT_EQ(v.stat("\\a.txt")->size, c.sizeAfter);
        } else {
            EXPECT_EQ(v.stat("\\a.txt").error(), FsError::NotFound);
        }
    }
    img.expectClean();
}

TEST_F(FatVolume, ErrorsNameWhatWentWrong) {
    ASSERT_TRUE(v.makeDirectory("\\dir").ok());
    writeFile(v, "\\dir\\file.txt", bytesOf("x"));
    struct Case {
        const char* what;
        FsStatus status;
        FsError expected;
    };
    const Case cases[] = {
        {"missing file", v.open("\\dir\\nope", Disposition::OpenExisting, false).status(), FsError::NotFound},
        {"missing folder", v.open("\\nope\\x", Disposition::OpenAlways, true).status(), FsError::PathNotFound},
        {"file as folder", v.open("\\dir\\file.txt\\x", Disposition::OpenAlways, true).status(), FsError::PathNotFound},
        {"folder as file", v.open("\\dir", Disposition::OpenExisting, false).status(), FsError::AccessDenied},
        {"root as file", v.open("\\", Disposition::OpenExisting, false).status(), FsError::AccessDenied},
        {"mkdir existing", v.makeDirectory("\\DIR"), FsError::Exists},
        {"mkdir over file", v.makeDirectory("\\dir\\file.txt"), FsError::Exists},
        {"rmdir not empty", v.removeDirectory("\\dir"), FsError::NotEmpty},
        {"rmdir a file", v.removeDirectory("\\dir\\file.txt"), FsError::AccessDenied},
        {"rmdir root", v.removeDirectory("\\"), FsError::AccessDenied},
        {"delete a folder", v.removeFile("\\dir"), FsError::AccessDenied},
        {"delete missing", v.removeFile("\\dir\\nope"), FsError::NotFound},
        {"reserved character", v.open("\\a?b", Disposition::CreateNew, true).status(), FsError::InvalidName},
        {"name too long", v.makeDirectory("\\" + std::string(256, 'n')), FsError::InvalidName},
        {"rename onto existing", v.rename("\\dir\\file.txt", "\\dir"), FsError::Exists},
        {"rename into itself", v.rename("\\dir", "\\dir\\sub"), FsError::AccessDenied},
        {"rename missing", v.rename("\\nope", "\\x"), FsError::NotFound},
        {"list a file", v.list("\\dir\\file.txt").status(), FsError::PathNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status.error, c.expected) << c.what << ": " << toString(c.status.error) << " " << c.status.detail;
        EXPECT_FALSE(c.status.detail.empty()) << c.what;
    }
    EXPECT_EQ(readFile(v, "\\dir\\file.txt"), bytesOf("x"));
    img.expectClean();
}

TEST_F(FatVolume, ReadOnlyFilesRefuseDeletionAndWriting) {
    writeFile(v, "\\settings.dat", bytesOf("keep"));
    ASSERT_TRUE(v.setAttributes("\\settings.dat", attr::ReadOnly | attr::Directory).ok());
    EXPECT_EQ(v.stat("\\settings.dat")->attributes, attr::ReadOnly);  // the folder bit is not the caller's
    EXPECT_EQ(v.removeFile("\\settings.dat").error, FsError::AccessDenied);
    EXPECT_EQ(v.open("\\settings.dat", Disposition::OpenExisting, true).error(), FsError::AccessDenied);
    EXPECT_EQ(v.open("\\settings.dat", Disposition::CreateAlways, false).error(), FsError::AccessDenied);
    EXPECT_EQ(readFile(v, "\\settings.dat"), bytesOf("keep"));
    // What the updater does: clear the attributes, then delete.
    ASSERT_TRUE(v.setAttributes("\\settings.dat", 0).ok());
    EXPECT_TRUE(v.removeFile("\\settings.dat").ok());
    EXPECT_EQ(v.stat("\\settings.dat").error(), FsError::NotFound);
}

TEST_F(FatVolume, NamesMatchLongAndShortIgnoringCase) {
    writeFile(v, "\\Long File Name.txt", bytesOf("1"));
    writeFile(v, "\\Long File Name Two.txt", bytesOf("2"));
    writeFile(v, "\\readme.txt", bytesOf("3"));
    writeFile(v, "\\Readme2.txt", bytesOf("4"));
    auto one = v.stat("\\LONG FILE NAME.TXT");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->longName, "Long File Name.txt");
    EXPECT_EQ(one->shortName, "LONGFI~1.TXT");
    EXPECT_EQ(v.stat("\\Long File Name Two.txt")->shortName, "LONGFI~2.TXT");
    EXPECT_EQ(readFile(v, "\\longfi~2.txt"), bytesOf("2"));
    auto lower = v.stat("\\README.TXT");
    EXPECT_EQ(lower->longName, "readme.txt");
    EXPECT_EQ(lower->shortName, "README.TXT");
    EXPECT_EQ(v.stat("\\readme2.TXT")->longName, "Readme2.txt");
    // A pure 8.3 name in lower case takes one entry; mixed case needs a long name entry.
    EXPECT_EQ(lower->key.index + 1, v.stat("\\Readme2.txt")->key.index - 1);
    // Trailing dots and spaces are not part of a name.
    EXPECT_EQ(readFile(v, "\\readme.txt. "), bytesOf("3"));
    fat::ToolResult dir = img.mtool("mdir", {"::/"});
    EXPECT_NE(dir.output.find("LONGFI~2 TXT"), std::string::npos) << dir.output;
    EXPECT_NE(dir.output.find("Long File Name Two.txt"), std::string::npos) << dir.output;
    EXPECT_NE(dir.output.find("readme   txt"), std::string::npos) << dir.output;
    img.expectClean();
}

TEST_F(FatVolume, ListsEntriesWithTimesFromTheClock) {
    ASSERT_TRUE(v.makeDirectory("\\Sub Dir").ok());
    clock = {2022, 12, 31, 23, 59, 58, 990};
    writeFile(v, "\\Sub Dir\\x.bin", pattern(1234, 1));
    auto list = v.list("\\Sub Dir");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].longName, ".");
    EXPECT_EQ((*list)[1].longName, "..");
    const DirEntryInfo& x = (*list)[2];
    EXPECT_EQ(x.size, 1234u);
    EXPECT_EQ(x.attributes, attr::Archive);
    EXPECT_EQ(x.created, clock);  // creation keeps 10 ms
    EXPECT_EQ(x.modified, (DateTime{2022, 12, 31, 23, 59, 58, 0}));
    EXPECT_EQ(x.accessed, (DateTime{2022, 12, 31, 0, 0, 0, 0}));
    EXPECT_EQ(v.stat("\\Sub Dir")->created, (DateTime{2021, 3, 4, 5, 6, 7, 0}));
}

TEST_F(FatVolume, RootFolderHasAFixedSizeSubfoldersGrow) {
    // The image's root holds 16 entries; each of these names takes 2 entries.
    int made = 0;
    FsStatus last;
    while ((last = v.makeDirectory("\\Folder " + std::to_string(made))).ok()) ++made;
    EXPECT_EQ(made, 8);
    EXPECT_EQ(last.error, FsError::DiskFull);
    for (int i = 0; i < 100; ++i) writeFile(v, "\\Folder 0\\A rather long file name " + std::to_string(i), {});
    EXPECT_EQ(v.list("\\Folder 0")->size(), 102u);
    img.expectClean();
}

TEST_F(FatVolume, FullDiskRefusesAndKeepsTheVolumeSound) {
    auto space = v.space();
    ASSERT_TRUE(space.ok());
    EXPECT_EQ(space->bytesPerSector, 512u);
    EXPECT_EQ(space->sectorsPerCluster, 1u);
    EXPECT_EQ(space->freeClusters, space->totalClusters);
    writeFile(v, "\\small", pattern(1000, 3));
    EXPECT_EQ(v.space()->freeClusters, space->totalClusters - 2);
    auto f = v.open("\\big", Disposition::CreateNew, true);
    ASSERT_TRUE(f.ok());
    auto huge = pattern(std::size_t(space->totalClusters) * 512, 4);
    EXPECT_EQ((*f)->write(huge).error(), FsError::DiskFull);
    EXPECT_EQ(*(*f)->size(), 0u);
    auto fits = std::span(huge).first(std::size_t(v.space()->freeClusters) * 512);
    EXPECT_TRUE((*f)->write(fits).ok());
    EXPECT_EQ(v.space()->freeClusters, 0u);
    EXPECT_EQ((*f)->write(bytesOf("x")).error(), FsError::DiskFull);
    f->reset();
    img.expectClean();
    EXPECT_EQ(img.get("::/big"), std::vector<std::uint8_t>(fits.begin(), fits.end()));
    ASSERT_TRUE(v.removeFile("\\big").ok());
    EXPECT_EQ(v.space()->freeClusters, space->totalClusters - 2);
}

TEST_F(FatVolume, AFailedWriteGivesBackTheClustersItTook) {
    // Writes beyond the first 300 sectors fail while the device stays: the file
    // keeps what it had, and no cluster is left taken without a file.
    writeFile(v, "\\grown", pattern(1000, 5));
    const std::uint32_t before = v.space()->freeClusters;
    dev.failWritesFrom(300);
    for (const char* path : {"\\fresh", "\\grown"}) {
        SCOPED_TRACE(path);
        auto f = v.open(path, Disposition::OpenAlways, true);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE((*f)->seek(0, SeekFrom::End).ok());
        EXPECT_EQ((*f)->write(pattern(400 * 512, 6)).error(), FsError::IoError);
    }
    dev.reconnect();
    EXPECT_EQ(v.space()->freeClusters, before);
    EXPECT_EQ(readFile(v, "\\grown"), pattern(1000, 5));
    EXPECT_EQ(readFile(v, "\\fresh").size(), 0u);
    img.expectClean();
}

TEST_F(FatVolume, LabelGoesToTheRootAndTheBootSector) {
    // A boot sector without the extended fields (as the player's own format writes
    // it) gets them, so that fsck.fat finds the same label in both places.
    std::vector<std::uint8_t> boot(512);
    ASSERT_EQ(dev.read(0, 1, boot), IoStatus::Ok);
    std::fill(boot.begin() + 36, boot.begin() + 54, std::uint8_t(0));
    ASSERT_EQ(dev.write(0, 1, boot), IoStatus::Ok);
    v.dismount();
    ASSERT_TRUE(v.setLabel("newlabel").ok());
    img.expectClean();
    EXPECT_EQ(v.info()->label, "NEWLABEL");
    ASSERT_TRUE(v.setLabel("").ok());
    img.expectClean();
    ASSERT_TRUE(v.setLabel("SECOND").ok());
    img.expectClean();
}

TEST_F(FatVolume, OpenFilesAreKnownAndShareOneSize) {
    writeFile(v, "\\song.mp3", pattern(10, 1));
    auto a = v.open("\\song.mp3", Disposition::OpenExisting, true);
    auto b = v.open("\\SONG.MP3", Disposition::OpenExisting, false);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->key(), (*b)->key());
    EXPECT_TRUE(v.isOpen((*a)->key()));
    EXPECT_EQ(v.openFileCount(), 2u);
    EXPECT_EQ((*b)->write(bytesOf("x")).error(), FsError::AccessDenied);
    ASSERT_TRUE((*a)->seek(0, SeekFrom::End).ok());
    ASSERT_TRUE((*a)->write(bytesOf("more")).ok());
    EXPECT_EQ(*(*b)->size(), 14u);
    EXPECT_EQ(v.removeFile("\\song.mp3").error, FsError::InUse);
    // Renaming an open file keeps its handles working under the new key.
    ASSERT_TRUE(v.makeDirectory("\\new").ok());
    ASSERT_TRUE(v.rename("\\song.mp3", "\\new\\Renamed Song.mp3").ok());
    EXPECT_TRUE(v.isOpen((*a)->key()));
    ASSERT_TRUE((*a)->write(bytesOf("!")).ok());
    EXPECT_EQ(v.stat("\\new\\Renamed Song.mp3")->size, 15u);
    a->reset();
    EXPECT_EQ(v.openFileCount(), 1u);
    EXPECT_TRUE(v.isOpen((*b)->key()));
    b->reset();
    EXPECT_EQ(v.openFileCount(), 0u);
    img.expectClean();
}

TEST_F(FatVolume, DismountDropsHandlesAndSeesRawChanges) {
    writeFile(v, "\\a.txt", bytesOf("abc"));
    auto f = v.open("\\a.txt", Disposition::OpenExisting, false);
    ASSERT_TRUE(f.ok());
    // mtools changes the volume behind the file system's back...
    img.put("::/b.txt", bytesOf("from outside"));
    // ...which it sees once it has let go of what it held (its copy of the FAT).
    v.dismount();
    EXPECT_EQ(v.openFileCount(), 0u);
    std::vector<std::uint8_t> buf(3);
    EXPECT_EQ((*f)->read(buf).error(), FsError::Dismounted);
    EXPECT_EQ(readFile(v, "\\b.txt"), bytesOf("from outside"));
    EXPECT_TRUE(v.mounted());
}

TEST_F(FatVolume, SeekAndReadFollowTheFileEnd) {
    writeFile(v, "\\f", pattern(2000, 9));
    auto f = v.open("\\f", Disposition::OpenExisting, true);
    ASSERT_TRUE(f.ok());
    std::vector<std::uint8_t> buf(600);
    ASSERT_TRUE((*f)->seek(-100, SeekFrom::End).ok());
    EXPECT_EQ(*(*f)->read(buf), 100u);
    EXPECT_EQ(*(*f)->read(buf), 0u);
    EXPECT_EQ((*f)->seek(-1, SeekFrom::Begin).error(), FsError::InvalidArgument);
    EXPECT_EQ((*f)->position(), 2000u);
    ASSERT_TRUE((*f)->seek(700, SeekFrom::Begin).ok());
    ASSERT_TRUE((*f)->seek(-50, SeekFrom::Current).ok());
    EXPECT_EQ(*(*f)->read(buf), 600u);
    auto want = pattern(2000, 9);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + 650));
}

// Two threads changing the same volume at once: every call takes the volume's lock.
TEST_F(FatVolume, ThreadsShareOneVolume) {
    ASSERT_TRUE(v.makeDirectory("\\Shared").ok());
    auto writer = [this](int id) {
        auto f = v.open("\\Shared\\Thread file " + std::to_string(id), Disposition::CreateNew, true);
        ASSERT_TRUE(f.ok());
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE((*f)->write(pattern(700, std::uint32_t(id * 100 + i))).ok());
            ASSERT_TRUE(v.list("\\Shared").ok());
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    for (int id : {1, 2}) {
        std::vector<std::uint8_t> want;
        for (int i = 0; i < 40; ++i) {
            auto part = pattern(700, std::uint32_t(id * 100 + i));
            want.insert(want.end(), part.begin(), part.end());
        }
        EXPECT_EQ(img.get("::/Shared/Thread file " + std::to_string(id)), want);
    }
    img.expectClean();
}

// A file written in many calls: each call writes its data, and the FAT links of
// the clusters it took and the file's entry go out once, when the file is flushed
// or closed, before another file is written, and before any call by path. Until
// then the medium shows the file as it was, and fsck.fat finds nothing to repair.
TEST_F(FatVolume, WritesOfOneFileHoldBackItsEntryAndFatLinks) {
    auto f = v.open("\\song.mp3", Disposition::CreateNew, true);
    ASSERT_TRUE(f.ok());
    std::vector<std::uint8_t> song;
    const auto add = [&](File& file, std::vector<std::uint8_t>& to, std::size_t size, std::uint32_t seed) {
        const auto part = pattern(size, seed);
        ASSERT_TRUE(file.write(part).ok());
        to.insert(to.end(), part.begin(), part.end());
    };
    const std::uint64_t before = dev.writes;
    for (std::uint32_t i = 0; i < 8; ++i) add(**f, song, 4096, i);
    EXPECT_EQ(dev.writes - before, 8u) << "one write of data per call, nothing else";
    EXPECT_TRUE(img.get("::/song.mp3").empty());
    img.expectClean();
    const std::uint64_t data = dev.writes;
    ASSERT_TRUE((*f)->flush().ok());
    EXPECT_EQ(dev.writes - data, 3u) << "each FAT copy once, the entry once";
    EXPECT_EQ(img.get("::/song.mp3"), song);
    ASSERT_TRUE((*f)->flush().ok());
    EXPECT_EQ(dev.writes - data, 3u) << "nothing left to write";

    add(**f, song, 700, 20);
    EXPECT_EQ(v.stat("\\song.mp3")->size, song.size());  // a call by path flushes first
    auto g = v.open("\\other.bin", Disposition::CreateNew, true);
    ASSERT_TRUE(g.ok());
    std::vector<std::uint8_t> other;
    add(**g, other, 3000, 21);
    add(**f, song, 900, 22);  // another file's write flushes first
    EXPECT_EQ(img.get("::/other.bin"), other);
    EXPECT_EQ(img.get("::/song.mp3").size(), song.size() - 900);
    f->reset();  // closing flushes
    EXPECT_EQ(img.get("::/song.mp3"), song);
    g->reset();
    img.expectClean();
}

// A device that goes away during a change fails that call and nothing else: the
// other files read as before, and the volume mounts again once the device is back.
TEST_F(FatVolume, DeviceLostDuringAChangeFailsThatCallOnly) {
    ASSERT_TRUE(v.makeDirectory("\\Music").ok());
    const auto keep = pattern(5000, 1);
    writeFile(v, "\\Music\\keep.mp3", keep);
    const std::uint64_t before = dev.writes;
    writeFile(v, "\\Music\\probe.mp3", pattern(20000, 2));
    const std::uint64_t perCall = dev.writes - before;
    ASSERT_TRUE(v.removeFile("\\Music\\probe.mp3").ok());

    for (std::uint32_t cut = 0; cut < perCall + 2; ++cut) {
        SCOPED_TRACE(cut);
        dev.failAfterWrites(cut);
        FsStatus status;
        {
            auto f = v.open("\\Music\\New song " + std::to_string(cut) + ".mp3", Disposition::CreateNew, true);
            if (f.ok())
                status = (*f)->write(pattern(20000, 2)).status();
            else
                status = f.status();
        }
        if (!status.ok()) {
            EXPECT_EQ(status.error, FsError::IoError) << status.detail;
            EXPECT_EQ(status.io, IoStatus::NoMedia);
            EXPECT_FALSE(v.mounted());
        }
        dev.reconnect();
        EXPECT_EQ(readFile(v, "\\Music\\keep.mp3"), keep);
        EXPECT_EQ(img.get("::/Music/keep.mp3"), keep);
        // fsck.fat may find lost clusters or an over-long chain of the file in flight,
        // never a problem with anything else.
        fat::FsckVerdict verdict = fat::checkVolume(img.image());
        for (const std::string& line : verdict.complaints)
            EXPECT_EQ(line.find("keep.mp3"), std::string::npos) << verdict.output;
    }
}

// Each kind of change, cut after every possible number of device writes: the call
// fails cleanly, the files it was not about read as before (through the tools and
// through a fresh mount), and the file it was about is there whole under its old
// or its new name.
TEST(FatVolumeCuts, ACutDuringAnyChangeLosesOnlyWhatWasInFlight) {
    const auto keep = pattern(3000, 1), moving = pattern(1500, 2);
    struct Op {
        const char* name;
        std::function<FsStatus(Volume&)> run;
    };
    const Op ops[] = {
        {"mkdir", [](Volume& vol) { return vol.makeDirectory("\\Data\\A New Folder"); }},
        {"rename across folders",
         [](Volume& vol) { return vol.rename("\\Data\\Moving File.bin", "\\Other\\Moved File.bin"); }},
        {"rename a folder", [](Volume& vol) { return vol.rename("\\Other", "\\Data\\Other Moved"); }},
        {"delete", [](Volume& vol) { return vol.removeFile("\\Data\\Moving File.bin"); }},
        {"truncate",
         [](Volume& vol) {
             auto f = vol.open("\\Data\\Moving File.bin", Disposition::TruncateExisting, true);
             return f.ok() ? FsStatus{} : f.status();
         }},
        {"label", [](Volume& vol) { return vol.setLabel("CUT"); }},
        {"append in three writes",
         [](Volume& vol) {
             auto f = vol.open("\\Data\\Moving File.bin", Disposition::OpenExisting, true);
             if (!f.ok()) return f.status();
             if (auto at = (*f)->seek(0, SeekFrom::End); !at.ok()) return at.status();
             for (std::uint32_t i = 0; i < 3; ++i)
                 if (auto n = (*f)->write(pattern(1000, 10 + i)); !n.ok()) return n.status();
             return (*f)->flush();
         }},
        {"folder growth",
         [](Volume& vol) {
             for (int i = 0; i < 12; ++i) {
                 auto f = vol.open("\\Other\\Some long name number " + std::to_string(i), Disposition::CreateNew, true);
                 if (!f.ok()) return f.status();
             }
             return FsStatus{};
         }},
    };
    for (const Op& op : ops) {
        for (std::uint32_t cut = 0;; ++cut) {
            SCOPED_TRACE(std::string(op.name) + ", cut after " + std::to_string(cut) + " writes");
            ImageFixture fresh({12, 1440, 1, 16});
            ImageDevice device(fresh.image());
            Volume vol(device);
            ASSERT_TRUE(vol.makeDirectory("\\Data").ok());
            ASSERT_TRUE(vol.makeDirectory("\\Other").ok());
            writeFile(vol, "\\Data\\Keep File.bin", keep);
            writeFile(vol, "\\Data\\Moving File.bin", moving);
            device.failAfterWrites(cut);
            FsStatus status = op.run(vol);
            device.reconnect();
            if (!status.ok()) {
                EXPECT_EQ(status.error, FsError::IoError) << status.detail;
                EXPECT_EQ(status.io, IoStatus::NoMedia);
            }
            EXPECT_EQ(fresh.get("::/Data/Keep File.bin"), keep);
            vol.dismount();
            EXPECT_EQ(readFile(vol, "\\Data\\Keep File.bin"), keep);
            const std::string op1 = op.name;
            if (op1 == "rename across folders") {
                bool atOld = vol.stat("\\Data\\Moving File.bin").ok(), atNew = vol.stat("\\Other\\Moved File.bin").ok();
                EXPECT_TRUE(atOld || atNew);
                if (atOld) {
                    EXPECT_EQ(readFile(vol, "\\Data\\Moving File.bin"), moving);
                }
                if (atNew) {
                    EXPECT_EQ(readFile(vol, "\\Other\\Moved File.bin"), moving);
                }
            } else if (op1 == "append in three writes") {
                // Its entry and FAT links go out at the flush: until then the file
                // is the old one, never a part of the appended bytes.
                std::vector<std::uint8_t> appended = moving;
                for (std::uint32_t i = 0; i < 3; ++i) {
                    const auto part = pattern(1000, 10 + i);
                    appended.insert(appended.end(), part.begin(), part.end());
                }
                EXPECT_EQ(readFile(vol, "\\Data\\Moving File.bin"), status.ok() ? appended : moving);
            } else if (op1 != "delete" && op1 != "truncate") {
                EXPECT_EQ(readFile(vol, "\\Data\\Moving File.bin"), moving);
            }
            if (status.ok()) {
                // The whole change is on the medium: the tools find nothing to repair.
                fresh.expectClean();
                break;
            }
            ASSERT_LT(cut, 50u) << "the change never completed";
        }
    }
}

// A long name whose slots straddle two sectors of a folder's cluster: deleting or
// renaming it, cut after any number of device writes, never leaves part of a name.
TEST(FatVolumeCuts, ANameAcrossTwoSectorsChangesInOneWrite) {
    const std::string longName = "A name long enough for three slots.mp3";
    for (const char* op : {"delete", "rename"}) {
        for (std::uint32_t cut = 0;; ++cut) {
            SCOPED_TRACE(std::string(op) + ", cut after " + std::to_string(cut) + " writes");
            ImageFixture fresh({12, 1440, 4, 16});
            ImageDevice device(fresh.image());
            Volume vol(device);
            ASSERT_TRUE(vol.makeDirectory("\\Album").ok());
            // "." and "..", then six names of two slots: the next name starts at slot
            // 14 of the folder's 16 per sector.
            for (int i = 0; i < 6; ++i) writeFile(vol, "\\Album\\Track " + std::to_string(i), pattern(10, 1));
            writeFile(vol, "\\Album\\" + longName, pattern(3000, 2));
            device.failAfterWrites(cut);
            const FsStatus status = std::string(op) == "delete"
                                        ? vol.removeFile("\\Album\\" + longName)
                                        : vol.rename("\\Album\\" + longName, "\\Album\\Short.mp3");
            device.reconnect();
            const fat::FsckVerdict verdict = fat::checkVolume(fresh.image());
            // Lost clusters, or a second FAT copy that still has them (the cut fell
            // between the copies): fsck.fat takes the first and frees them.
            for (const std::string& line : verdict.complaints)
                EXPECT_TRUE(line.starts_with("Reclaimed ") || line == "FATs differ but appear to be intact." ||
                            line == "  Using first FAT." || line == "(exit status 1)")
                    << verdict.output;
            if (status.ok()) break;
            ASSERT_LT(cut, 10u) << "the change never completed";
        }
    }
}

}  // namespace
}  // namespace storage::fatfs::testing
