// zq71 jukebox: a jukebox host on the lab's PC that loads JukeLink from the
// install folder and sends real MP3 files (made by lame, tagged through
// TagLib) to the player through the miniport driver; the volume is then
// checked from outside with fsck.fat and read back with mtools.
#include <gtest/gtest.h>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>

#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool with only ZQ71_CLOCK=emulated added to its environment.
fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

// Appends --json, checks the exit status against the expected one (0 unless given) and returns the
// parsed object.
nlohmann::json zq71Json(std::vector<std::string> args, int status = 0) {
    args.push_back("--json");
    const auto r = zq71(args);
    EXPECT_EQ(r.status, status) << r.output;
    // Messages on standard error may come before or after the object.
    const auto from = r.output.find('{'), to = r.output.rfind('}');
    // The object is taken from the first '{' to the last '}'; if either is missing an empty string
    // is parsed, which yields a discarded value, and since the checks are EXPECTs the caller still
    // receives it and goes on.
    const auto j = nlohmann::json::parse(
        from == std::string::npos || to == std::string::npos ? std::string() : r.output.substr(from, to - from + 1),
        nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.output;
    return j;
}

// Whole file as bytes, or an empty string if it cannot be opened.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates any missing parent folders first, then writes the bytes unchanged.
void spit(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// lame counts as available when `lame --version` exits with 0.
bool haveLame() { return fat::runTool("lame", {"--version"}).status == 0; }

// A real MP3 of `seconds` of a tone, encoded by lame, with tags written by TagLib.
void makeMp3(const fs::path& out, double seconds, double hz, const std::string& title, const std::string& artist,
             const std::string& album) {
    // Mono 16-bit PCM at 8000 samples a second with a peak of 8000; for example 3 seconds gives
    // 24000 samples, so 48000 bytes.
    const int rate = 8000;
    std::string pcm;
    for (int i = 0; i < int(seconds * rate); ++i) {
        const auto v = std::int16_t(8000 * std::sin(2 * std::numbers::pi * hz * i / rate));
        // Low byte first, matching the --little-endian and --signed flags passed to lame below.
        pcm += char(v & 0xFF);
        pcm += char((v >> 8) & 0xFF);
    }
    // The raw samples go next to the output with ".raw" appended and are removed once encoding
    // succeeds.
    const fs::path raw = out.string() + ".raw";
    spit(raw, pcm);
    // -r reads raw input, -s 8 sets 8 kHz, -m m mono and -b 32 a bitrate of 32 kbit/s, so lame
    // reads the samples exactly as they were written.
    const auto r = fat::runTool("lame", {"--quiet", "-r", "-s", "8", "--bitwidth", "16", "--signed", "--little-endian",
                                         "-m", "m", "-b", "32", raw.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    fs::remove(raw);
    // Tags are written into the encoded file; a null FileRef means TagLib could not open it as a
    // supported file.
    TagLib::FileRef f(out.c_str());
    ASSERT_FALSE(f.isNull());
    f.tag()->setTitle(title);
    f.tag()->setArtist(artist);
    f.tag()->setAlbum(album);
    ASSERT_TRUE(f.save());
}

// Pads with spaces or cuts to exactly 16 characters: "Live" becomes "Live" plus 12 spaces, "A Very
// Long Title For A Song" becomes "A Very Long Titl".
std::string field(const std::string& s) { return (s + std::string(16, ' ')).substr(0, 16); }

class JukeboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped when the FAT tools are missing, since exportAndRead needs fsck.fat and mcopy.
        if (!fat::toolsAvailable()) GTEST_SKIP() << "fsck.fat and mtools are needed";
    }
    // A lab whose player got its firmware and a volume, plugged in through hvscsi.
    void plugged(const std::string& os = "xp") {
        // A non-bare lab, so the suite and JukeLink.dll are already installed under Program Files.
        auto r = zq71({"lab", "init", lab(), "--size-index", "4", "--os", os});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(fs::exists(fs::path(lab()) / "drive_c/Program Files/Varneth/ZQ-71/JukeLink.dll"));
        // The library file names the module that stands for it on its first line.
        EXPECT_EQ(slurp(fs::path(lab()) / "drive_c/Program Files/Varneth/ZQ-71/JukeLink.dll")
                      .rfind("zq71-module JUKELINK.DLL\r\n", 0),
                  0u);
        // Firmware and volume come before plugging in, so the player shows as a drive.
        r = zq71({"device", lab(), "full-update"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"pc", lab(), "plug"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The files of a player folder as mtools reads them from the exported
    // volume, after fsck.fat accepted it.
    std::map<std::string, std::string> exportAndRead(const std::string& folder) {
        // Any earlier image is removed first, so the volume checked is always the freshly exported
        // one.
        const std::string image = dir_.file("volume.img");
        fs::remove(image);
        auto r = zq71({"player", lab(), "export-volume", image});
        EXPECT_EQ(r.status, 0) << r.output;
        const auto verdict = fat::checkVolume(image);
        // fsck.fat must accept the exported volume before its files are read.
        EXPECT_TRUE(verdict.clean) << verdict.output;
        const fs::path out = dir_.file("mtools");
        fs::remove_all(out);
        fs::create_directories(out);
        // -s copies recursively; with an empty folder the root's contents are copied.
        // MTOOLS_SKIP_CHECK=1 lets mtools read the image without its own sanity checks.
        r = fat::runTool("mcopy", {"-s", "-n", "-i", image, folder.empty() ? "::/*" : "::/" + folder, out.string()},
                         {"MTOOLS_SKIP_CHECK=1"});
        EXPECT_EQ(r.status, 0) << r.output;
        std::map<std::string, std::string> files;
        // Only regular files directly inside the folder are returned, keyed by file name;
        // subfolders are not followed.
        for (const auto& e : fs::directory_iterator(folder.empty() ? out : out / folder))
            if (e.is_regular_file()) files[e.path().filename().string()] = slurp(e.path());
        return files;
    }
    std::string lab() { return dir_.file("lab"); }
    fat::ScopedTempDir dir_;
};

TEST_F(JukeboxTest, DevicesAreThePlayersDrivesWithTheirSpace) {
    plugged();
    const auto j = zq71Json({"jukebox", lab(), "devices"});
    EXPECT_EQ(j["device_name"], "Varneth ZQ-71");
    ASSERT_EQ(j["count"], 1);
    ASSERT_EQ(j["devices"].size(), 1u);
    const auto& d = j["devices"][0];
    EXPECT_EQ(d["name"], "ZQ-71______U0_D0");
    EXPECT_EQ(d["formats"], "mp3,wma");
    ASSERT_EQ(d["storages"].size(), 1u);
    EXPECT_EQ(d["storages"][0]["name"], "E:");
    const auto df = zq71Json({"pc", lab(), "df", "E:"});
    // The space the plug-in reports for E: must equal what the PC's df reports for the same drive.
    EXPECT_EQ(d["storages"][0]["total_bytes"], df["total_bytes"]);
    EXPECT_EQ(d["storages"][0]["free_bytes"], df["free_bytes"]);

    ASSERT_EQ(zq71({"pc", lab(), "unplug"}).status, 0);
    const auto none = zq71Json({"jukebox", lab(), "devices"});
    EXPECT_EQ(none["count"], 0);
    EXPECT_TRUE(none["devices"].empty());
    // With the player unplugged, send fails with status 1 and names the missing player.
    const auto r = zq71({"jukebox", lab(), "send", dir_.file("lab")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no player is attached"), std::string::npos) << r.output;
}

// Under Windows 98 the device name gains a prefix, while the storage is still E:.
TEST_F(JukeboxTest, OnWindows98ThePlayerHasThe9xName) {
    plugged("98");
    const auto j = zq71Json({"jukebox", lab(), "devices"});
    ASSERT_EQ(j["count"], 1);
    EXPECT_EQ(j["devices"][0]["name"], "ZQ-71___ZQ-71______U0_D0");
    EXPECT_EQ(j["devices"][0]["storages"][0]["name"], "E:");
}

TEST_F(JukeboxTest, TaggedMp3sArriveNamedFromTheirTracksAndIntact) {
    if (!haveLame()) GTEST_SKIP() << "lame is needed to make MP3 files";
    plugged();
    const fs::path music = dir_.file("music");
    makeMp3(music / "one.mp3", 3, 440, "Morning", "The Quiet Band", "First Light");
    makeMp3(music / "two.mp3", 5, 523, "A Very Long Title For A Song", "Orchestra Of Many Names", "Live");
    // Empty artist and album fall back to "Unknown Artist" and "Unknown Album", and '/' and '?'
    // become '_' in the name, as the expected map shows.
    makeMp3(music / "three.mp3", 1, 660, "What/Why?", "", "");
    ASSERT_EQ(zq71({"jukebox", lab(), "mkdir", "E:\\", "Music"}).status, 0);
    // Sent to "E:\music", while the folder was made as "Music" and is later read back as "Music",
    // so the path is matched without regard to case.
    const auto sent = zq71Json({"jukebox", lab(), "send", (music / "one.mp3").string(), (music / "two.mp3").string(),
                                (music / "three.mp3").string(), "--to", "E:\\music", "--tags"});
    ASSERT_EQ(sent["files"].size(), 3u);
    EXPECT_FALSE(sent["cancelled"]);
    // Fields in the order the host passes them (title, album, artist); the plug-in puts the artist first.
    const std::map<std::string, std::string> expected = {
        {field("The Quiet Band") + " " + field("Morning") + " " + field("First Light") + ".mp3", "one.mp3"},
        {field("Orchestra Of Many Names") + " " + field("A Very Long Title For A Song") + " " + field("Live") + ".mp3",
         "two.mp3"},
        {field("Unknown Artist") + " " + field("What_Why_") + " " + field("Unknown Album") + ".mp3", "three.mp3"},
    };
    for (const auto& f : sent["files"]) {
        EXPECT_EQ(f["result"], 0);
        EXPECT_TRUE(expected.count(f["name"].get<std::string>())) << f["name"];
        EXPECT_EQ(f["path"], "E:\\music\\" + f["name"].get<std::string>());
        // A progress request per 10240 bytes, the last one with the rest.
        EXPECT_EQ(f["progress_calls"], (f["bytes"].get<std::uint64_t>() + 10239) / 10240) << f["name"];
    }
    const auto onPlayer = exportAndRead("Music");
    ASSERT_EQ(onPlayer.size(), 3u);
    for (const auto& [name, source] : expected) {
        auto it = onPlayer.find(name);
        ASSERT_NE(it, onPlayer.end()) << "'" << name << "'";
        // Byte-for-byte equality with the source, so the tagged audio arrives unchanged.
        EXPECT_TRUE(it->second == slurp(music / source)) << name;
    }
    // Nothing of the host's staging is left on drive C:.
    EXPECT_FALSE(fs::exists(fs::path(lab()) / "drive_c" / "Jukebox"));
}

TEST_F(JukeboxTest, LsShowsTheTreeAsThePluginListsIt) {
    plugged();
    const fs::path tree = dir_.file("tree");
    // Each file holds its own relative path as content, so its size is known: "A/B/b.mp3" is 9
    // bytes.
    for (const char* name : {"Loud.MP3", "keep.mp3", "x.mp3x", "y.mp", "notes.txt", "A/B/b.mp3", "A/B/C/deep.mp3"})
        spit(tree / name, name);
    auto r = zq71({"pc", lab(), "put", tree.string(), "E:\\"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Names are sorted, since only the set of children is checked, not the order the plug-in lists
    // them in.
    auto childNames = [](const nlohmann::json& item) {
        std::vector<std::string> names;
        for (const auto& c : item["children"]) names.push_back(c["name"]);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Only names ending in .mp3, in any case, are listed, and names come back in lower case;
    // x.mp3x, y.mp and notes.txt are left out.
    EXPECT_EQ(childNames(zq71Json({"jukebox", lab(), "ls", "E:\\Tree"})["item"]),
              (std::vector<std::string>{"a", "keep.mp3", "loud.mp3"}));
    // E:\tree\a\b is three levels down: its files are listed, its subfolders not.
    const auto b = zq71Json({"jukebox", lab(), "ls", "e:\\TREE\\a\\b"})["item"];
    EXPECT_EQ(b["depth"], 3);
    EXPECT_EQ(b["path"], "E:\\tree\\a\\b");
    ASSERT_EQ(childNames(b), std::vector<std::string>{"b.mp3"});
    EXPECT_EQ(b["children"][0]["size"], std::string("A/B/b.mp3").size());
    EXPECT_EQ(b["children"][0]["depth"], 4);
    // C sits at depth 4, below the deepest folder whose subfolders are listed, so ls cannot reach
    // it.
    r = zq71({"jukebox", lab(), "ls", "E:\\Tree\\A\\B\\C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("is not on the player as the plug-in lists it"), std::string::npos) << r.output;

    // rm deletes what the plug-in lists, depth first; the folder it does not
    // list keeps its parents, so the delete answers 3 and the rest is gone.
    r = zq71({"jukebox", lab(), "rm", "E:\\tree\\a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("answered 3"), std::string::npos) << r.output;
    EXPECT_EQ(zq71({"pc", lab(), "ls", "E:\\Tree\\A\\B\\b.mp3"}).status, 1);
    EXPECT_EQ(zq71({"pc", lab(), "ls", "E:\\Tree\\A\\B\\C\\deep.mp3"}).status, 0);
    r = zq71({"jukebox", lab(), "rm", "E:\\tree\\keep.mp3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(zq71({"pc", lab(), "ls", "E:\\Tree\\keep.mp3"}).status, 1);
}

TEST_F(JukeboxTest, CancelsAndFailuresLeaveNothingOnThePlayer) {
    plugged();
    const fs::path song = dir_.file("Big Song.mp3");
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    spit(song, data);
    // 30 % of 200000 is 60000 bytes; five chunks of 10240 reach only 51200 and the sixth reaches
    // 61440, so the cancel falls on the sixth request.
    const auto cancelled = zq71Json({"jukebox", lab(), "send", song.string(), "--cancel-at", "30"}, 1);
    ASSERT_EQ(cancelled["files"].size(), 1u);
    EXPECT_TRUE(cancelled["cancelled"]);
    EXPECT_TRUE(cancelled["files"][0]["cancelled"]);
    EXPECT_EQ(cancelled["files"][0]["percent_after_cancel"], 100);
    EXPECT_EQ(cancelled["files"][0]["progress_calls"], 6);  // 30 % of 200000 bytes is passed after 6 chunks
    // The cancelled file is not left on the player.
    EXPECT_EQ(zq71({"pc", lab(), "ls", "E:\\Big Song.mp3"}).status, 1);

    const fs::path empty = dir_.file("empty.mp3");
    spit(empty, "");
    const fs::path odd = dir_.file("what?.mp3");
    spit(odd, "music");
    // The song is sent a second time here, now without a cancel.
    const auto failed = zq71Json({"jukebox", lab(), "send", empty.string(), odd.string(), song.string()}, 1);
    ASSERT_EQ(failed["files"].size(), 3u);
    EXPECT_EQ(failed["files"][0]["result"], 4);  // an empty source
    EXPECT_EQ(failed["files"][1]["result"], 6);  // a name the volume cannot hold
    EXPECT_EQ(failed["files"][2]["result"], 0);  // the rest is still sent
    EXPECT_EQ(failed["failed"], 2);
    // Only the song sent in full is on the volume's root; the cancelled, empty and badly named
    // files left nothing behind.
    const auto files = exportAndRead("");
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count("Big Song.mp3"));

    // A folder cannot be made where a file of that name already exists; the plug-in answers 3.
    auto r = zq71({"jukebox", lab(), "mkdir", "E:\\", "Big Song.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("answered 3"), std::string::npos) << r.output;
}

TEST_F(JukeboxTest, NameAndFormat) {
    plugged();
    auto r = zq71({"jukebox", lab(), "name", "A", "B", "C"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string pad(15, ' ');
    // Given A, B and C, the third comes first and each field is padded to 16 characters, so the
    // result reads "C", 15 spaces, " A", 15 spaces, " B", 15 spaces, ".mp3".
    EXPECT_EQ(r.output, "C" + pad + " A" + pad + " B" + pad + ".mp3\n");
    r = zq71({"jukebox", lab(), "format"});
    // The command exits 0 even though its output says the formatter could not be started.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("could not start the formatter for E:"), std::string::npos) << r.output;
}

}  // namespace
