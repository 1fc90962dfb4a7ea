// JukeLink as a jukebox host uses it: loaded with LoadLibraryA from the
// install folder, created through "CreateIF2", driven through the virtual
// functions, on a PC whose player volumes are RAM disks that answer as the
// miniport driver's disks do.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devlib/params.h"
#include "jukeplugin/JukeLink.h"
#include "labtools/jukelink_module.h"
#include "platform/jukehost/PortableDevice2.h"
#include "platform/machine/process.h"
#include "platform/win32/module_files.h"
#include "platform/win32/windows.h"
#include "tests/drivelocate/locate_fixture.h"

namespace {

namespace fs = std::filesystem;
using machine::Os;
using FileInfo = CZidiZizIF::FileInfo;
using StorageInfo = CZidiZizIF::StorageInfo;

// The install folder as the plug-in sees it. LoadedPlugin creates the same folder under driveC and
// stores this path as Install Folder.
constexpr char kInstall[] = "C:\\Program Files\\Varneth\\ZQ-71";

// The plug-in loaded on machine `m` (whose drive C: is `driveC`) as the host loads it.
class LoadedPlugin {
public:
    // The order matters. The module file and the Install Folder value must exist before
    // LoadLibraryA, because the full path is built from kInstall. A missing module or export only
    // fails an expectation and leaves the object null.
    LoadedPlugin(machine::Machine& m, const fs::path& driveC) {
        m.setDriveC(driveC.string());
        const fs::path install = driveC / "Program Files" / "Varneth" / "ZQ-71";
        fs::create_directories(install);
        labtools::writeJukeLinkFile(install);
        m.registry().setString(hvmp3::kParamsPath, "Install Folder", kInstall);
        labtools::offerJukeLink(m);
        module_ = LoadLibraryA((std::string(kInstall) + "\\JukeLink.dll").c_str());
        EXPECT_NE(module_, nullptr);
        if (!module_) return;
        auto create = reinterpret_cast<CreateIF2Proc>(GetProcAddress(module_, "CreateIF2"));
        destroy_ = reinterpret_cast<DestroyIF2Proc>(GetProcAddress(module_, "DestroyIF2"));
        EXPECT_TRUE(create && destroy_);
        if (create) object_ = create();
    }
    // The object is destroyed through the module's own DestroyIF2 before the module is freed,
    // since that function lives in the module.
    ~LoadedPlugin() {
        if (object_ && destroy_) destroy_(object_);
        if (module_) FreeLibrary(module_);
    }
    CZidiZizIF2* operator->() { return object_; }
    CZidiZizIF2* get() { return object_; }
    HMODULE module() { return module_; }
    // Forgets the object without destroying it (after the test destroyed it).
    void release() { object_ = nullptr; }

private:
    HMODULE module_ = nullptr;
    DestroyIF2Proc destroy_ = nullptr;
    CZidiZizIF2* object_ = nullptr;
};

void putFile(const std::string& path, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    CloseHandle(h);
}

std::string readFile(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // "<missing>" marks a file that could not be opened. The result is cut to the bytes actually
    // read.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out(GetFileSize(h, nullptr), '\0');
    DWORD got = 0;
    ReadFile(h, out.data(), DWORD(out.size()), &got, nullptr);
    CloseHandle(h);
    return out.substr(0, got);
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Position-dependent bytes, so a chunk written at the wrong offset changes the file. For seed
    // 1, byte 0 is 7 and byte 1 is 138.
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 977) & 0xFF);
    return s;
}

// The names of a folder's children in list order, folders with a trailing '\'.
std::vector<std::string> names(const FileInfo* folder) {
    std::vector<std::string> out;
    for (const FileInfo* c = folder->firstChild; c; c = c->nextSibling)
        out.push_back(std::string(c->name) + (c->isFolder ? "\\" : ""));
    return out;
}

// Compares the exact, case-sensitive name and returns null when no child matches. The tests pass
// lower-case names because the listing lowers them.
FileInfo* child(FileInfo* folder, const std::string& name) {
    for (FileInfo* c = folder->firstChild; c; c = c->nextSibling)
        if (name == c->name) return c;
    return nullptr;
}

class JukeLinkTest : public testsupport::LocateTest {
protected:
    // Each test gets a freshly loaded plug-in on the fixture's machine. TearDown unloads it before
    // the fixture's members go.
    void SetUp() override { plugin_.emplace(machine_, drive_.path()); }
    void TearDown() override { plugin_.reset(); }

    CZidiZizIF2& plugin() { return *plugin_->get(); }

    // The storage of the one player, listed afresh.
    StorageInfo* storage() {
        int count = -1;
        CZidiZizIF2::DeviceInfo2* list = nullptr;
        EXPECT_EQ(plugin().GetDeviceInfo2(&count, &list), CZidiZizIF::RESULT_SUCCESS);
        EXPECT_EQ(count, 1);
        if (!list) return nullptr;
        int storages = 0;
        StorageInfo* s = nullptr;
        EXPECT_EQ(plugin().GetStorageInfo(list, &storages, &s), CZidiZizIF::RESULT_SUCCESS);
        EXPECT_EQ(storages, 1);
        return s;
    }
    // A file of drive C: with `data`; its path on the PC.
    std::string cFile(const std::string& name, const std::string& data) {
        std::ofstream(drive_.path() / name, std::ios::binary) << data;
        return "C:\\" + name;
    }
    // Runs progress requests until one reports 100; the percents seen.
    std::vector<int> drain(int limit = 1000) {
        std::vector<int> seen;
        int percent = -1;
        while (percent != 100 && limit-- > 0) {
            EXPECT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
            seen.push_back(percent);
        }
        return seen;
    }

    fat::ScopedTempDir drive_;
    std::optional<LoadedPlugin> plugin_;
};

TEST_F(JukeLinkTest, TheLibraryExportsTwoFunctionsUnderFourNames) {
    HMODULE m = plugin_->module();
    // The two export names of each pair share one address, and create and destroy differ.
    EXPECT_EQ(GetProcAddress(m, "CreateIF"), GetProcAddress(m, "CreateIF2"));
    EXPECT_EQ(GetProcAddress(m, "DestroyIF"), GetProcAddress(m, "DestroyIF2"));
    EXPECT_NE(GetProcAddress(m, "CreateIF"), GetProcAddress(m, "DestroyIF"));
    EXPECT_STREQ(plugin().GetDeviceName(), "Varneth ZQ-71");
    EXPECT_TRUE(plugin().ReservedTrue14());
    EXPECT_TRUE(plugin().ReservedTrue20());
    // Slots the plug-in leaves to the host keep the host's answers.
    EXPECT_EQ(plugin().UploadFile(nullptr, "x"), CZidiZizIF::RESULT_NOT_SUPPORTED);
    EXPECT_FALSE(plugin().DoesUpload());
    reinterpret_cast<DestroyIF2Proc>(GetProcAddress(m, "DestroyIF"))(nullptr);  // null is ignored
}

// Each row builds its own machine and drive. The disk at address(3, 0) becomes E: and carries
// U3_D0 in its product id. 98 and Me prefix the vendor field "ZQ-71___" to the name; the NT family
// reports the product id alone.
TEST_F(JukeLinkTest, EnumerationNamesThePlayerByUnitAndTargetForEachSystemAndRight) {
    struct Case {
        Os os;
        bool administrator;
        const char* name;
    } const cases[] = {
        {Os::WinXP, true, "ZQ-71______U3_D0"},   // product-id way
        {Os::WinXP, false, "ZQ-71______U3_D0"},  // mounted-devices way
        {Os::Win2000, false, "ZQ-71______U3_D0"},
        {Os::Win98, true, "ZQ-71___ZQ-71______U3_D0"},  // SetupAPI way, the 9x name
        {Os::WinMe, true, "ZQ-71___ZQ-71______U3_D0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(machine::osName(c.os) + std::string(c.administrator ? " admin" : " user"));
        fat::ScopedTempDir driveC;
        machine::Machine m(machine::Clock::Mode::Virtual, c.os);
        m.setAdministrator(c.administrator);
        auto disk = std::make_shared<testsupport::RamDisk>(playerImage(), "ZQ-71___", "ZQ-71______U3_D0", "");
        ASSERT_EQ(storage::StorageStack::of(m).plug(disk, address(3, 0)).letter, 'E');
        LoadedPlugin p(m, driveC.path());
        int count = -1;
        CZidiZizIF2::DeviceInfo2* list = nullptr;
        ASSERT_EQ(p->GetDeviceInfo2(&count, &list), CZidiZizIF::RESULT_SUCCESS);
        ASSERT_EQ(count, 1);
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->name, c.name);
        EXPECT_STREQ(list->formats, "mp3,wma");
        EXPECT_EQ(list->driveLetter, 'E');
        EXPECT_EQ(list->next, nullptr);
        ASSERT_NE(list->storage, nullptr);
        EXPECT_STREQ(list->storage->name, "E:");
        EXPECT_STREQ(list->storage->root->path, "E:");
        EXPECT_EQ(list->storage->root->depth, 0);
        // Slot 7 gives the same list.
        int again = -1;
        CZidiZizIF::DeviceInfo* base = nullptr;
        // The base interface's list reports the same first name.
        EXPECT_EQ(p->GetDeviceInfo(&again, &base), CZidiZizIF::RESULT_SUCCESS);
        EXPECT_EQ(again, 1);
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(base->name, c.name);
    }
}

TEST_F(JukeLinkTest, SpaceIsTheDrivesAndNoPlayerMeansAnEmptyList) {
    int count = -1;
    // The output is preset to a junk non-null pointer, to show the call writes null when there are
    // no players.
    CZidiZizIF2::DeviceInfo2* list = reinterpret_cast<CZidiZizIF2::DeviceInfo2*>(this);
    ASSERT_EQ(plugin().GetDeviceInfo2(&count, &list), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);

    // Two players: newest first in the list, so the one found last leads.
    plugMiniport(0, 0, 'E');
    plugMiniport(1, 0, 'F');
    ASSERT_EQ(plugin().GetDeviceInfo2(&count, &list), CZidiZizIF::RESULT_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list->name, "ZQ-71______U1_D0");
    EXPECT_STREQ(list->next->name, "ZQ-71______U0_D0");
    int n = 0;
    StorageInfo* s = nullptr;
    ASSERT_EQ(plugin().GetStorageInfo(list->next, &n, &s), CZidiZizIF::RESULT_SUCCESS);
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeClusters, &total));
    // Both sizes equal clusters × sectors per cluster × bytes per sector from GetDiskFreeSpaceA
    // for E:.
    EXPECT_EQ(s->totalBytes, std::uint64_t(spc) * bps * total);
    EXPECT_EQ(s->freeBytes, std::uint64_t(spc) * bps * freeClusters);
    EXPECT_GT(s->freeBytes, 0u);
    EXPECT_TRUE(s->writable);
}

TEST_F(JukeLinkTest, ListingShowsLowerCaseMp3FilesAndFoldersDownToTheDepthRule) {
    plugMiniport(0, 0, 'E');
    for (const char* dir : {"E:\\Music", "E:\\Music\\Artist", "E:\\Music\\Artist\\Album",
                            "E:\\Music\\Artist\\Album\\Disc 1", "E:\\Music\\Artist\\Album\\Disc 1\\Bonus"})
        ASSERT_TRUE(CreateDirectoryA(dir, nullptr)) << dir;
    putFile("E:\\LOUD SONG.MP3", "abc");
    // Only names ending exactly in ".mp3", in any case, are listed; "d.mp3.wav" and "a.mp3x" are
    // not.
    for (const char* skipped : {"E:\\a.mp3x", "E:\\b.mp", "E:\\c.txt", "E:\\mp3", "E:\\d.mp3.wav"})
        putFile(skipped, "x");
    putFile("E:\\Music\\Artist\\Album\\Track.Mp3", std::string(70000, 'x'));
    putFile("E:\\Music\\Artist\\Album\\Disc 1\\Deep.mp3", "d");
    putFile("E:\\Music\\Artist\\Album\\Disc 1\\Bonus\\Deeper.mp3", "e");

    StorageInfo* s = storage();
    ASSERT_NE(s, nullptr);
    // Names are lower-cased, and the folder comes before the file even though "loud" sorts before
    // "music".
    EXPECT_EQ(names(s->root), (std::vector<std::string>{"music\\", "loud song.mp3"}));
    FileInfo* song = child(s->root, "loud song.mp3");
    EXPECT_STREQ(song->path, "E:\\loud song.mp3");
    EXPECT_EQ(song->size, 3u);
    EXPECT_EQ(song->depth, 1);
    EXPECT_EQ(song->parent, s->root);
    FileInfo* album = child(child(child(s->root, "music"), "artist"), "album");
    ASSERT_NE(album, nullptr);
    // Depth counts from the root at 0, so album is 3 and its files 4. Its subfolder "Disc 1" is
    // not listed.
    EXPECT_EQ(album->depth, 3);
    EXPECT_STREQ(album->path, "E:\\music\\artist\\album");
    EXPECT_TRUE(album->canHoldFiles);
    // Three levels down the files are listed and the subfolders are not.
    EXPECT_EQ(names(album), (std::vector<std::string>{"track.mp3"}));
    EXPECT_EQ(child(album, "track.mp3")->size, 70000u);
    EXPECT_EQ(child(album, "track.mp3")->depth, 4);

    // A new folder three levels down is listed with its parent; a fourth is not.
    EXPECT_EQ(plugin().CreateFolder(child(child(s->root, "music"), "artist"), "Live"), CZidiZizIF::RESULT_SUCCESS);
    FileInfo* artist = child(child(s->root, "music"), "artist");
    EXPECT_EQ(names(artist), (std::vector<std::string>{"album\\", "live\\"}));
    EXPECT_TRUE(exists("E:\\Music\\Artist\\Live"));
    EXPECT_EQ(plugin().CreateFolder(artist, "live"), CZidiZizIF::RESULT_FILE_SYSTEM);  // exists already
    FileInfo* live = child(artist, "live");
    EXPECT_EQ(plugin().CreateFolder(live, "Too Deep"), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_TRUE(exists("E:\\Music\\Artist\\Live\\Too Deep"));
    // Under live, at depth 4, the folder is made on disk, but no record is added.
    EXPECT_EQ(live->firstChild, nullptr);
    // A path that does not fit the record's buffer is refused, not cut.
    EXPECT_EQ(plugin().CreateFolder(s->root, std::string(300, 'n').c_str()), CZidiZizIF::RESULT_FILE_SYSTEM);
}

TEST_F(JukeLinkTest, CopyingMovesOneChunkPerProgressRequest) {
    plugMiniport(0, 0, 'E');
    StorageInfo* s = storage();
    ASSERT_NE(s, nullptr);
    const std::uint64_t freeBefore = s->freeBytes;
    const std::string data = pattern(25000, 1);
    ASSERT_EQ(plugin().DownloadFile(s->root, cFile("song.mp3", data).c_str(), "New Song.mp3"),
              CZidiZizIF::RESULT_SUCCESS);
    // A second copy while one runs would lose the first one's files.
    EXPECT_EQ(plugin().DownloadFile(s->root, cFile("other.mp3", "x").c_str(), "other.mp3"), CZidiZizIF::RESULT_BUSY);
    // Each request copies 10240 bytes and reports the truncated percent: 10240/25000 gives 40,
    // 20480/25000 gives 81, and the last 4520 bytes give 100.
    EXPECT_EQ(drain(), (std::vector<int>{40, 81, 100}));  // 10240 and 20480 of 25000 bytes, then the rest
    EXPECT_EQ(readFile("E:\\New Song.mp3"), data);
    // Idle: 100 at once; nothing to cancel.
    int percent = -1;
    EXPECT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(plugin().CancelTransfer(), CZidiZizIF::RESULT_NOTHING_TO_DO);

    // A file of exactly two chunks takes two requests.
    ASSERT_EQ(plugin().DownloadFile(s->root, cFile("two.mp3", pattern(20480, 2)).c_str(), "two.mp3"),
              CZidiZizIF::RESULT_SUCCESS);
    // 10240/20480 gives 50; the second chunk ends the file and reports 100 with no extra request.
    EXPECT_EQ(drain(), (std::vector<int>{50, 100}));
    EXPECT_EQ(readFile("E:\\two.mp3"), pattern(20480, 2));
    StorageInfo* after = storage();
    // 25000 + 20480 = 45480 bytes were written, so free space drops by more than 45000.
    EXPECT_LT(after->freeBytes, freeBefore - 45000);
    EXPECT_EQ(names(after->root), (std::vector<std::string>{"new song.mp3", "two.mp3"}));
}

TEST_F(JukeLinkTest, ACancelledCopyLeavesNoFileAndTheNextRequestReports100) {
    plugMiniport(0, 0, 'E');
    StorageInfo* s = storage();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(plugin().DownloadFile(s->root, cFile("big.mp3", pattern(100000, 3)).c_str(), "big.mp3"),
              CZidiZizIF::RESULT_SUCCESS);
    int percent = -1;
    ASSERT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
    // The first chunk of 100000 bytes gives 10240/100000, which truncates to 10. The file already
    // exists after that chunk.
    EXPECT_EQ(percent, 10);
    EXPECT_TRUE(exists("E:\\big.mp3"));
    EXPECT_EQ(plugin().CancelTransfer(), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_TRUE(exists("E:\\big.mp3"));  // the next request handles the cancel
    percent = 42;
    // This request only carries out the cancel. It removes the file and leaves percent as it was;
    // the next request reports 100.
    EXPECT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_EQ(percent, 42);  // left as it was
    EXPECT_FALSE(exists("E:\\big.mp3"));
    EXPECT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_EQ(percent, 100);

    // The host letting go in the middle of a copy is a cancel too.
    ASSERT_EQ(plugin().DownloadFile(s->root, cFile("big.mp3", pattern(100000, 3)).c_str(), "left.mp3"),
              CZidiZizIF::RESULT_SUCCESS);
    ASSERT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_TRUE(exists("E:\\left.mp3"));
    // Destroying the object during a copy deletes the partial file.
    plugin_.reset();
    EXPECT_FALSE(exists("E:\\left.mp3"));
}

TEST_F(JukeLinkTest, CopyFailuresGiveTheirResultsAndLeaveNothingBehind) {
    plugMiniport(0, 0, 'E');
    StorageInfo* s = storage();
    ASSERT_NE(s, nullptr);
    const std::string song = cFile("song.mp3", "music");
    struct Case {
        const char* what;
        std::string source, name;
        int result;
    } const cases[] = {
        {"empty source", cFile("empty.mp3", ""), "empty.mp3", CZidiZizIF::RESULT_SOURCE},
        {"missing source", "C:\\nothing.mp3", "nothing.mp3", CZidiZizIF::RESULT_SOURCE},
        {"name not allowed", song, "what?.mp3", CZidiZizIF::RESULT_DESTINATION},
        {"destination path of 256 characters", song, std::string(253, 'n'), CZidiZizIF::RESULT_DESTINATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plugin().DownloadFile(s->root, c.source.c_str(), c.name.c_str()), c.result);
        int percent = -1;
        // After each refused copy no transfer is left running, so the first progress request
        // reports 100.
        EXPECT_EQ(plugin().GetTransferProgress(&percent), CZidiZizIF::RESULT_SUCCESS);  // idle
        EXPECT_EQ(percent, 100);
    }
    // A folder record whose folder is gone from the player.
    ASSERT_TRUE(CreateDirectoryA("E:\\Gone", nullptr));
    s = storage();
    FileInfo* gone = child(s->root, "gone");
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(RemoveDirectoryA("E:\\Gone"));
    EXPECT_EQ(plugin().DownloadFile(gone, song.c_str(), "song.mp3"), CZidiZizIF::RESULT_DESTINATION);
    // The refused copy left no file at the root.
    EXPECT_EQ(names(storage()->root), std::vector<std::string>{});
}

TEST_F(JukeLinkTest, DeletingStopsAtTheFirstChildThatFailsAndStillTriesTheFolder) {
    plugMiniport(0, 0, 'E');
    ASSERT_TRUE(CreateDirectoryA("E:\\Album", nullptr));
    ASSERT_TRUE(CreateDirectoryA("E:\\Album\\Extras", nullptr));
    putFile("E:\\Album\\Extras\\x.mp3", "x");
    putFile("E:\\Album\\1.mp3", "1");
    putFile("E:\\Album\\2.mp3", "2");
    putFile("E:\\Album\\3.mp3", "3");
    putFile("E:\\Album\\notes.txt", "not listed");
    ASSERT_TRUE(SetFileAttributesA("E:\\Album\\2.mp3", FILE_ATTRIBUTE_READONLY));
    StorageInfo* s = storage();
    FileInfo* album = child(s->root, "album");
    ASSERT_EQ(names(album), (std::vector<std::string>{"extras\\", "1.mp3", "2.mp3", "3.mp3"}));
    // Deletion goes depth first in list order. Extras and its file go, then 1.mp3; 2.mp3 is
    // read-only and fails, so 3.mp3 is not tried. The folder's own removal is still tried and
    // fails.
    EXPECT_EQ(plugin().DeleteItem(album), CZidiZizIF::RESULT_FILE_SYSTEM);
    // Depth first up to the read-only file; what follows it stays, and so does the folder.
    EXPECT_FALSE(exists("E:\\Album\\Extras"));
    EXPECT_FALSE(exists("E:\\Album\\1.mp3"));
    EXPECT_TRUE(exists("E:\\Album\\2.mp3"));
    EXPECT_TRUE(exists("E:\\Album\\3.mp3"));
    EXPECT_TRUE(exists("E:\\Album"));

    ASSERT_TRUE(SetFileAttributesA("E:\\Album\\2.mp3", 0));
    // notes.txt is not listed, so it is never deleted and keeps the folder from being removed.
    ASSERT_TRUE(DeleteFileA("E:\\Album\\notes.txt"));  // files the plug-in does not show keep a folder
    s = storage();
    EXPECT_EQ(plugin().DeleteItem(child(s->root, "album")), CZidiZizIF::RESULT_SUCCESS);
    EXPECT_FALSE(exists("E:\\Album"));
    // A null item gives RESULT_FILE_SYSTEM.
    EXPECT_EQ(plugin().DeleteItem(nullptr), CZidiZizIF::RESULT_FILE_SYSTEM);
}

TEST_F(JukeLinkTest, DeviceFileNamePutsTheThirdFieldFirst) {
    const char* name = nullptr;
    ASSERT_EQ(plugin().MakeDeviceFileName("A", "B", "C", &name), CZidiZizIF::RESULT_SUCCESS);
    const std::string pad(15, ' ');
    // Each field is padded or cut to 16 characters, and the fields are joined by single spaces in
    // the order third, first, second, then ".mp3" is added.
    EXPECT_EQ(std::string(name), "C" + pad + " A" + pad + " B" + pad + ".mp3");
    ASSERT_EQ(plugin().MakeDeviceFileName("A title longer than sixteen", "", "Artist", &name),
              CZidiZizIF::RESULT_SUCCESS);
    // "Artist" is padded to 16 characters, the title is cut to "A title longer t", and the empty
    // field becomes 16 spaces.
    EXPECT_EQ(std::string(name), "Artist           A title longer t                 .mp3");
}

TEST_F(JukeLinkTest, FormattingStartsTheFormatterFromTheInstallFolderAndWaits) {
    plugMiniport(0, 0, 'E');
    StorageInfo* s = storage();
    ASSERT_NE(s, nullptr);
    // Not installed: the call returns at once.
    EXPECT_EQ(plugin().FormatStorage(s), CZidiZizIF::RESULT_SUCCESS);

    std::string seen;
    machine::Millis ended = 0;
    // Registers the process body run for "hvmp3format". Sleep advances the virtual clock by 5000
    // ms, so `ended` records the process's finish time.
    machine::registerProgram({"hvmp3format", [&](machine::Process& self) {
                                  seen = self.commandLine;
                                  Sleep(5000);
                                  ended = machine_.clock().now();
                                  return 0u;
                              }});
    // Windows starts a program only from its file: the formatter's file in the install folder.
    std::ofstream(fs::path(machine_.driveC()) / "Program Files" / "Varneth" / "ZQ-71" / "hvmp3format.exe")
        << win32::moduleFileText("hvmp3format");
    const machine::Millis start = machine_.clock().now();
    EXPECT_EQ(plugin().FormatStorage(s), CZidiZizIF::RESULT_SUCCESS);
    // The formatter gets the drive as "E:" on its command line.
    EXPECT_EQ(seen, "E:");
    EXPECT_GE(ended, start + 5000);
    EXPECT_GE(machine_.clock().now(), ended);  // it waited for the formatter to end
    const auto processes = machine::Processes::of(machine_).all();
    ASSERT_FALSE(processes.empty());
    EXPECT_EQ(processes.back()->name, "hvmp3format");

    // Without an install folder the formatter cannot be found.
    machine_.registry().deleteValue(hvmp3::kParamsPath, "Install Folder");
    // Without Install Folder in the registry, the result is RESULT_DESTINATION.
    EXPECT_EQ(plugin().FormatStorage(s), CZidiZizIF::RESULT_DESTINATION);
}

}  // namespace
