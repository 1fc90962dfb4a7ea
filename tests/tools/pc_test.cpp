// zq71 pc: the lab's player as a disk of the lab's PC (a USB mass-storage disk,
// or hvscsi's disk over the USB driver), checked from outside with fsck.fat and
// mtools on the volume the flash holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Every regular file under `root`, by relative path, with its contents.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
    return out;
}

// A music folder of 104 files over three levels: long names with spaces and
// mixed case, plain 8.3 names, sizes from 0 bytes to 3 MB (about 5 MB in all).
void makeTree(const fs::path& root) {
    std::mt19937 rng(71);
    auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = char(rng());
        return s;
    };
    spit(root / "Big Live Recording.mp3", bytes(3u << 20));
    spit(root / "EMPTY.TXT", "");
    spit(root / "Mixed Case Album" / "Track Of One Megabyte.MP3", bytes(1u << 20));
    for (int a = 0; a < 4; ++a) {
        const fs::path artist = root / ("Artist Number " + std::to_string(a));
        for (int b = 0; b < 2; ++b) {
            const fs::path album = artist / (b ? "ALBUM2" : "The First Album");
            for (int t = 0; t < 12; ++t) {
                const std::string name = t % 3 == 0 ? "TRACK" + std::to_string(t) + ".MP3"
                                                    : std::to_string(t) + " - A Song Called " + char('A' + t) + ".mp3";
                spit(album / name, bytes(std::size_t(rng() % 20000)));
            }
        }
        spit(artist / ("Notes for artist " + std::to_string(a) + ".txt"), bytes(std::size_t(a * 100)));
    }
    ASSERT_GE(treeOf(root).size(), 100u);
}

class PcTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fat::toolsAvailable()) GTEST_SKIP() << "fsck.fat and mtools are needed";
    }
    // A lab whose player went through the updater's full update: it boots as a disk.
    void updatedLab(const std::string& os = "xp", const std::string& link = "msc") {
        auto r = zq71({"lab", "init", lab(), "--size-index", "4", "--link", link, "--os", os});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"device", lab(), "full-update"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The volume as the flash holds it, checked by fsck.fat, and its files as mtools reads them.
    std::map<std::string, std::string> exportAndRead(const std::string& folder) {
        const std::string image = dir_.file("volume.img");
        fs::remove(image);
        auto r = zq71({"player", lab(), "export-volume", image});
        EXPECT_EQ(r.status, 0) << r.output;
        const auto verdict = fat::checkVolume(image);
        EXPECT_TRUE(verdict.clean) << verdict.output;
        const fs::path out = dir_.file("mtools-" + folder);
        fs::create_directories(out);
        r = fat::runTool("mcopy", {"-s", "-n", "-i", image, "::/" + folder, out.string()}, {"MTOOLS_SKIP_CHECK=1"});
        EXPECT_EQ(r.status, 0) << r.output;
        return treeOf(out / folder);
    }
    std::string lab() { return dir_.file("lab"); }
    fat::ScopedTempDir dir_;
};

TEST_F(PcTest, ATreePutOnThePlayerIsWhatFatToolsAndGetSee) {
    updatedLab();
    auto r = zq71({"pc", lab(), "plug"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "drives", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto drives = nlohmann::json::parse(r.output)["drives"];
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0]["letter"], "E:");
    EXPECT_EQ(drives[0]["vendor"], "Varneth ");
    EXPECT_EQ(drives[0]["product"], "ZQ-71           ");
    EXPECT_EQ(drives[0]["adapter"], "USBSTOR");
    EXPECT_EQ(drives[0]["file_system"], "FAT");
    EXPECT_EQ(drives[0]["removable"], true);

    const fs::path music = dir_.file("Music");
    makeTree(music);
    r = zq71({"pc", lab(), "put", music.string(), "E:\\"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto original = treeOf(music);
    const auto seen = exportAndRead("Music");
    EXPECT_EQ(seen.size(), original.size());
    for (const auto& [path, data] : original) {
        auto it = seen.find(path);
        ASSERT_NE(it, seen.end()) << path;
        EXPECT_TRUE(it->second == data) << path;
    }
    // A new zq71 process brings the same files back.
    const fs::path back = dir_.file("back");
    r = zq71({"pc", lab(), "get", "E:\\Music", back.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(treeOf(back) == original);

    r = zq71({"pc", lab(), "ls", "E:\\Music\\Artist Number 1\\The First Album", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto entries = nlohmann::json::parse(r.output)["entries"];
    ASSERT_EQ(entries.size(), 12u);
    bool listed = false;
    for (const auto& e : entries) {
        if (e["name"] != "1 - A Song Called B.mp3") continue;
        listed = true;
        EXPECT_EQ(e["short_name"], "1-ASON~1.MP3");
    }
    EXPECT_TRUE(listed);
}

TEST_F(PcTest, LabelSpaceRemovalAndTheLog) {
    updatedLab();
    ASSERT_EQ(zq71({"pc", lab(), "plug"}).status, 0);
    auto r = zq71({"pc", lab(), "df", "E:", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto before = nlohmann::json::parse(r.output);
    const fs::path file = dir_.file("Song.mp3");
    spit(file, std::string(100000, 'x'));
    ASSERT_EQ(zq71({"pc", lab(), "mkdir", "E:\\New Folder"}).status, 0);
    r = zq71({"pc", lab(), "put", file.string(), "E:\\New Folder"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "df", "E:", "--json"});
    const auto after = nlohmann::json::parse(r.output);
    EXPECT_LT(after["free_bytes"].get<std::uint64_t>(), before["free_bytes"].get<std::uint64_t>() - 99000);
    ASSERT_EQ(zq71({"pc", lab(), "label", "E:", "My Player"}).status, 0);
    r = zq71({"pc", lab(), "drives", "--json"});
    EXPECT_EQ(nlohmann::json::parse(r.output)["drives"][0]["label"], "MY PLAYER");

    // Clear refusals, non-zero status.
    r = zq71({"pc", lab(), "rm", "E:\\New Folder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not empty"), std::string::npos) << r.output;
    r = zq71({"pc", lab(), "get", "E:\\nothing.mp3", dir_.file("x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("E:\\nothing.mp3"), std::string::npos) << r.output;
    r = zq71({"pc", lab(), "ls", "Music"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("not a path on a drive"), std::string::npos) << r.output;
    ASSERT_EQ(zq71({"pc", lab(), "rm", "-r", "E:\\New Folder"}).status, 0);
    EXPECT_EQ(zq71({"pc", lab(), "ls", "E:\\New Folder"}).status, 1);

    r = zq71({"pc", lab(), "log", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> shell;
    const auto log = nlohmann::json::parse(r.output);
    for (const auto& e : log["entries"])
        if (e["kind"] == "shell") shell.push_back(e["item1"]);
    EXPECT_EQ(shell, (std::vector<std::string>{"E:\\New Folder", "E:\\New Folder\\Song.mp3", "E:\\",
                                               "E:\\New Folder\\Song.mp3", "E:\\New Folder"}));

    // What Windows keeps across restarts: the device and the letter it had.
    const std::string reg = slurp(fs::path(lab()) / "registry.reg");
    EXPECT_NE(reg.find("\"\\\\DosDevices\\\\E:\"=hex:"), std::string::npos);
    EXPECT_NE(reg.find("Disk&Ven_Varneth&Prod_ZQ-71&Rev_"), std::string::npos);
    r = zq71({"pc", lab(), "unplug"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "drives", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(r.output)["drives"].empty());
}

TEST_F(PcTest, APlayerWithoutItsSystemAreaIsNoDisk) {
    // A factory-fresh player has never had its firmware written.
    auto r = zq71({"lab", "init", lab(), "--size-index", "4", "--link", "msc"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "plug"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("does not come up as a disk"), std::string::npos) << r.output;
    r = zq71({"pc", lab(), "drives", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(r.output)["drives"].empty());
    // Through hvscsi the unformatted flash is a disk without a volume.
    const std::string other = dir_.file("zu3diz");
    ASSERT_EQ(zq71({"lab", "init", other, "--size-index", "3"}).status, 0);
    r = zq71({"pc", other, "plug"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("no volume"), std::string::npos) << r.output;
}

TEST_F(PcTest, UnpluggingDuringAPutFailsItAndKeepsEveryOtherFile) {
    updatedLab();
    ASSERT_EQ(zq71({"pc", lab(), "plug"}).status, 0);
    const fs::path first = dir_.file("First");
    spit(first / "Kept One.mp3", std::string(300000, '1'));
    spit(first / "KEPT2.MP3", std::string(5000, '2'));
    ASSERT_EQ(zq71({"pc", lab(), "put", first.string(), "E:\\"}).status, 0);
    const fs::path second = dir_.file("Second");
    spit(second / "a.mp3", std::string(200000, 'a'));
    spit(second / "b.mp3", std::string(400000, 'b'));
    spit(second / "c.mp3", std::string(10000, 'c'));
    auto r = zq71({"pc", lab(), "put", second.string(), "E:\\", "--unplug-after", "300000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot write 'E:\\Second\\b.mp3'"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not connected"), std::string::npos) << r.output;
    // fsck.fat finds nothing wrong; the earlier files and the completed copy are intact,
    // and the cut-short copy never took the real name.
    EXPECT_TRUE(exportAndRead("First") == treeOf(first));
    const auto seen = exportAndRead("Second");
    ASSERT_TRUE(seen.count("a.mp3"));
    EXPECT_TRUE(seen.at("a.mp3") == std::string(200000, 'a'));
    EXPECT_FALSE(seen.count("b.mp3"));
    EXPECT_FALSE(seen.count("c.mp3"));
}

// Names at the edges of what a user may type: the longest names Windows allows are
// stored (the copy's temporary name fits wherever the final name fits), device names
// are refused, and removing a drive's root is refused before anything is touched.
TEST_F(PcTest, LongNamesDeviceNamesAndTheRoot) {
    updatedLab();
    ASSERT_EQ(zq71({"pc", lab(), "plug"}).status, 0);
    const fs::path src = dir_.file("src");
    spit(src / "keep.mp3", std::string(20000, 'k'));
    ASSERT_EQ(zq71({"pc", lab(), "put", (src / "keep.mp3").string(), "E:\\keep.mp3"}).status, 0);
    // In the root the path of a 255-character name is 258 characters: its temporary
    // copy's path must be no longer.
    for (std::size_t n : {242u, 250u, 255u}) {
        const std::string name = std::string(n - 4, 'L') + ".mp3";
        spit(src / "long.mp3", std::string(n * 10, 'x'));
        auto r = zq71({"pc", lab(), "put", (src / "long.mp3").string(), "E:\\" + name});
        ASSERT_EQ(r.status, 0) << n << ": " << r.output;
        r = zq71({"pc", lab(), "get", "E:\\" + name, dir_.file("back.mp3")});
        ASSERT_EQ(r.status, 0) << n << ": " << r.output;
        EXPECT_EQ(slurp(dir_.file("back.mp3")), std::string(n * 10, 'x'));
    }
    for (const std::string name : {"CON", "nul.mp3", "Com1.txt", "LPT9", "aux", "PRN.x.y"}) {
        auto r = zq71({"pc", lab(), "put", (src / "keep.mp3").string(), "E:\\" + name});
        EXPECT_EQ(r.status, 1) << name << ": " << r.output;
        EXPECT_NE(r.output.find("device name"), std::string::npos) << r.output;
        r = zq71({"pc", lab(), "mkdir", "-p", "E:\\music\\" + name + "\\x"});
        EXPECT_EQ(r.status, 1) << name << ": " << r.output;
    }
    for (const std::string root : {"E:\\", "E:\\..", "E:\\keep.mp3\\..\\.."}) {
        auto r = zq71({"pc", lab(), "rm", "-r", root});
        EXPECT_EQ(r.status, 1) << root << ": " << r.output;
        EXPECT_NE(r.output.find("root folder"), std::string::npos) << r.output;
    }
    auto r = zq71({"pc", lab(), "get", "E:\\keep.mp3", dir_.file("kept.mp3")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(slurp(dir_.file("kept.mp3")), std::string(20000, 'k'));
    EXPECT_EQ(exportAndRead("").size(), 4u);  // keep.mp3 and the three long names, no leftover
}

// The mass-storage player reports only what it can store: after the library's quick
// format and after the formatter's fixed layout, on XP and on 98, filling the drive
// ends with "disk is full", and the failed copy leaves no cluster behind.
TEST_F(PcTest, FillingTheDriveEndsWithDiskFullAfterEveryFormat) {
    const fs::path big = dir_.file("Big");
    for (int i = 0; i < 9; ++i)
        spit(big / ("Song " + std::to_string(i) + ".mp3"), std::string(1u << 20, char('a' + i)));
    struct Case {
        std::string os;
        bool formatter;
    };
    for (const auto& [os, formatter] : {Case{"xp", false}, Case{"xp", true}, Case{"98", true}}) {
        {
            SCOPED_TRACE(os + (formatter ? ", formatter" : ", library format"));
            fs::remove_all(lab());
            auto r =
                zq71({"lab", "init", lab(), "--size-index", "3", "--reserved-kb", "512", "--link", "msc", "--os", os});
            ASSERT_EQ(r.status, 0) << r.output;
            ASSERT_EQ(zq71({"device", lab(), "full-update"}).status, 0);
            ASSERT_EQ(zq71({"pc", lab(), "plug"}).status, 0);
            if (formatter) {
                r = zq71({"run", lab(), "HvUsbMscFormat", "E:", "--do",
                          "click Start; wait phase Complete; wait 1014 at 100; click Close"});
                ASSERT_EQ(r.status, 0) << r.output;
                exportAndRead("");  // fsck.fat accepts the fresh volume
            }
            r = zq71({"pc", lab(), "put", big.string(), "E:\\"});
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find("disk is full (error 112)"), std::string::npos) << r.output;
            const auto seen = exportAndRead("Big");  // fsck.fat: no lost cluster
            EXPECT_GE(seen.size(), 6u);
            for (const auto& [name, bytes] : seen) EXPECT_EQ(bytes, slurp(big / name)) << name;
        }
    }
}

// The same tree through hvscsi: the driver downloads the device code, keeps the
// flash's logical format itself, and the volume it writes is what the FAT
// tools and the mass-storage path of the same flash read.
TEST_F(PcTest, ThroughTheDriverATreeIsWhatFatToolsAndTheMassStoragePathSee) {
    updatedLab("xp", "zu3diz");
    auto r = zq71({"pc", lab(), "plug"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"pc", lab(), "drives", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto drives = nlohmann::json::parse(r.output)["drives"];
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0]["letter"], "E:");
    EXPECT_EQ(drives[0]["vendor"], "ZQ-71___");
    EXPECT_EQ(drives[0]["product"], "ZQ-71______U0_D0");
    EXPECT_EQ(drives[0]["adapter"], "hvscsi");
    EXPECT_EQ(drives[0]["file_system"], "FAT");

    const fs::path music = dir_.file("Music");
    makeTree(music);
    r = zq71({"pc", lab(), "put", music.string(), "E:\\"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto original = treeOf(music);
    EXPECT_TRUE(exportAndRead("Music") == original);

    // The other path to the same flash: the player as a mass-storage disk.
    auto state = nlohmann::json::parse(slurp(fs::path(lab()) / "pc.json"));
    state["link"] = "msc";
    spit(fs::path(lab()) / "pc.json", state.dump());
    const fs::path back = dir_.file("back");
    r = zq71({"pc", lab(), "get", "E:\\Music", back.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(treeOf(back) == original);
    const fs::path more = dir_.file("More");
    spit(more / "From The Other Side.mp3", std::string(70000, 'm'));
    ASSERT_EQ(zq71({"pc", lab(), "put", more.string(), "E:\\"}).status, 0);

    // And back through the driver.
    state["link"] = "zu3diz";
    spit(fs::path(lab()) / "pc.json", state.dump());
    const fs::path again = dir_.file("again");
    r = zq71({"pc", lab(), "get", "E:\\More", again.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(treeOf(again) == treeOf(more));
    r = zq71({"pc", lab(), "df", "E:", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
}

TEST_F(PcTest, TheTargetsOptionShowsTheCardSlotAsASecondDisk) {
    auto r = zq71({"lab", "init", lab(), "--size-index", "4", "--targets", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(zq71({"device", lab(), "full-update"}).status, 0);
    ASSERT_EQ(zq71({"pc", lab(), "plug"}).status, 0);
    r = zq71({"pc", lab(), "drives", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    // No card in the slot: the second target is there, without a volume.
    EXPECT_NE(r.output.find("ZQ-71______U0_D0"), std::string::npos) << r.output;
    EXPECT_NE(zq71({"lab", "init", dir_.file("bad"), "--targets", "3"}).status, 0);
}

}  // namespace

// Whether the PC has WNASPI32.DLL is a lab setting kept with the link; a damaged
// setting is refused rather than guessed.
TEST_F(PcTest, TheAspiSettingIsKeptWithTheLab) {
    for (const bool aspi : {true, false}) {
        fs::remove_all(lab());
        std::vector<std::string> args{"lab", "init", lab(), "--os", "98", "--link", "msc"};
        if (!aspi) args.push_back("--no-aspi");
        auto r = zq71(args);
        ASSERT_EQ(r.status, 0) << r.output;
        const auto state = nlohmann::json::parse(slurp(fs::path(lab()) / "pc.json"));
        EXPECT_EQ(state["aspi"], aspi);
    }
    spit(fs::path(lab()) / "pc.json", R"({"link": "msc", "plugged": false, "aspi": "yes"})");
    const auto r = zq71({"pc", lab(), "drives"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("aspi"), std::string::npos) << r.output;
}
