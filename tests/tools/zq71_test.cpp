// zq71 as a person or a script uses it: the real program, run on labs in
// temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/fattools.h"

namespace {

namespace fs = std::filesystem;

// On the emulated clock with an instant player: what a command does does not
// depend on how long the flash takes, and the tests need not wait for it.
const std::string kEmulatedClock = "ZQ71_CLOCK=emulated";

// Every run passes exactly one environment assignment to the program at ZQ71_PATH. The default
// fixes the emulated clock; AnUnknownClockIsRefused passes a different value to reach the refusal.
// Callers read the exit status and search r.output for the messages the program prints.
fat::ToolResult zq71(std::vector<std::string> args, const std::string& clock = kEmulatedClock) {
    return fat::runTool(ZQ71_PATH, std::move(args), {clock});
}

// Reads the whole file in binary mode, so CR LF pairs and zero bytes come back as they lie on
// disk. The byte-for-byte comparisons of flash.nand and registry.reg rely on this.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own ScopedTempDir. Every lab, image and scratch file is a path inside it, so
// tests never share state.
class Zq71 : public ::testing::Test {
protected:
    // The default name "lab" is the lab most tests use. Other names hold a second lab, or name
    // paths that must never come into being, such as lab("x") and lab("missing").
    std::string lab(const std::string& name = "lab") { return dir_.file(name); }
    // Always passes --size-index 3 first, then appends the caller's options after it. The ASSERT
    // here returns only from init, so a test whose init failed goes on to its next line.
    void init(std::vector<std::string> extra = {}, const std::string& name = "lab") {
        std::vector<std::string> args = {"lab", "init", lab(name), "--size-index", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = zq71(args);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Parses with exceptions off, so output that is not JSON gives a discarded value instead of a
    // throw. InfoOfANewLab checks for that with is_discarded before reading fields.
    nlohmann::json json(std::vector<std::string> args) {
        auto r = zq71(args);
        EXPECT_EQ(r.status, 0) << r.output;
        return nlohmann::json::parse(r.output, nullptr, false);
    }
    fat::ScopedTempDir dir_;
};

TEST_F(Zq71, InfoOfANewLab) {
    init({"--chip", "2600", "--os", "98"});
    auto j = json({"device", lab(), "info", "--json"});
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["chip"], "2600");
    EXPECT_EQ(j["flash_size_index"], 3);
    EXPECT_EQ(j["power"], 0);
    EXPECT_EQ(j["device_code_version"], 0x101);
}

// Marks blocks 0 and 5 as factory bad and asks for the registry file set. The test then reads the
// flash, the registry and the install folder straight from disk.
TEST_F(Zq71, LabLayoutOnDisk) {
    init({"--file-set", "registry", "--bad-blocks", "0,5"});
    const fs::path root = lab();
    // 1024 blocks x 16 pages x 528 bytes, factory bad blocks all zero.
    EXPECT_EQ(fs::file_size(root / "player" / "flash.nand"), 1024u * 16 * 528);
    const std::string flash = slurp(root / "player" / "flash.nand");
    // 5 * 16 * 528 is where block 5 starts, one of the blocks named in --bad-blocks. Offset 100 is
    // still inside its first page's 512 data bytes.
    EXPECT_EQ(flash[5 * 16 * 528 + 100], '\0');
    // Block 1 starts at 1 * 16 * 528 = 8448. It was not listed as bad, so its first byte reads
    // 0xFF, the erased NAND value.
    EXPECT_EQ(static_cast<unsigned char>(flash[1 * 16 * 528]), 0xFF);
    const std::string reg = slurp(root / "registry.reg");
    // No --chip was given, so the key and every install file below carry 2610.
    EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params\\2610]"), std::string::npos);
    // 0x800 is 2048, the reserved kilobytes. The full-update test later counts that as 256 system
    // blocks of 8 KB, which is 16 pages of 512 data bytes each.
    EXPECT_NE(reg.find("\"TotalKiloBytesReserved\"=dword:00000800"), std::string::npos);
    const fs::path install = root / "drive_c" / "Program Files" / "Varneth" / "ZQ-71";
    for (const char* f : {"Booty_2610.s", "Droxsys_2610.s", "usbmsc.s", "resource_2610.bin", "dcc_2610.s"})
        EXPECT_TRUE(fs::exists(install / f)) << f;
    const std::string resource = slurp(install / "resource_2610.bin");
    // The last 15 bytes begin with the 7 letters of "Version", which leaves 8 bytes after the
    // word.
    EXPECT_EQ(resource.substr(resource.size() - 15, 7), "Version");
    // The sample S-records are well-formed for an independent reader.
    auto r =
        fat::runTool("srec_cat", {(install / "Droxsys_2610.s").string(), "-motorola", "-o", "/dev/null", "-binary"});
    // runTool reports -1 when the tool cannot be run. Without srec_cat, this cross-check is passed
    // over and the test does not fail.
    if (r.status != -1) {
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST_F(Zq71, TraceShowsTheDebuggerOutput) {
    init();
    // --trace placed before the sub-command. LabsAreProtectedFromMistakes checks the same option
    // placed after it.
    auto r = zq71({"--trace", "device", lab(), "info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Smartmedia DCC Version: 101"), std::string::npos) << r.output;
}

// Damages two copies of a good lab and runs one bad command per case. Status 1 is expected for bad
// data; status 2 for usage errors (an unknown command, an out-of-range --size-index, a missing
// file for inspect). Afterwards the damaged files must be unchanged, no lab "x" may exist, and no
// ".tmp-" file may be left.
TEST_F(Zq71, BadInputIsNamedAndChangesNothing) {
    init();
    const fs::path truncated = lab("truncated"), broken = lab("broken");
    fs::copy(lab(), truncated, fs::copy_options::recursive);
    fs::copy(lab(), broken, fs::copy_options::recursive);
    // 1000 bytes is far below the 1024 * 16 * 528 a size-3 flash must have.
    fs::resize_file(truncated / "player" / "flash.nand", 1000);
    { std::ofstream(broken / "registry.reg", std::ios::app) << "\"orphan\"=dword:zz\r\n"; }
    // Snapshot taken after the bad line was appended. The later comparison then proves that the
    // refusing command rewrote nothing.
    const std::string brokenReg = slurp(broken / "registry.reg");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    } cases[] = {
        {{"device", lab("missing"), "info"}, 1, "missing"},
        {{"device", truncated.string(), "info"}, 1, "flash.nand"},
        {{"device", broken.string(), "info"}, 1, "registry.reg', line"},
        {{"device", lab(), "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"lab", "init", lab()}, 1, "already exists"},
        {{"lab", "init", lab("x"), "--size-index", "99"}, 2, "size-index"},
        {{"lab", "init", lab("x"), "--bad-blocks", "4,zz"}, 1, "zz"},
        {{"lab", "init", lab("x"), "--size-index", "3", "--bad-blocks", "1024"}, 1, "outside the flash"},
        {{"firmware", "inspect", lab("none.s")}, 2, "none.s"},
    };
    for (const Case& c : cases) {
        auto r = zq71(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.output;
        EXPECT_NE(r.output.find(c.mentions), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << r.output;
    }
    EXPECT_EQ(fs::file_size(truncated / "player" / "flash.nand"), 1000u);
    EXPECT_EQ(slurp(broken / "registry.reg"), brokenReg);
    EXPECT_FALSE(fs::exists(lab("x")));
    // Only the top level of the temporary folder is scanned, which is where the labs and the "x"
    // target live.
    for (auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// "L" is no lab at all. Each --help must still succeed and print Usage, so help never needs a lab
// to open.
TEST_F(Zq71, EverySubcommandHasHelp) {
    const std::vector<std::vector<std::string>> commands = {{"lab", "init"},
                                                            {"device", "L", "info"},
                                                            {"device", "L", "scan"},
                                                            {"device", "L", "full-update"},
                                                            {"player", "L", "export-volume"},
                                                            {"firmware", "inspect"},
                                                            {"firmware", "image"}};
    for (auto args : commands) {
        args.push_back("--help");
        auto r = zq71(args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Usage"), std::string::npos);
    }
    auto r = zq71({"player", "L", "export-volume", "--help"});
    EXPECT_NE(r.output.find("starts at the partition boot record"), std::string::npos);
}

}  // namespace

namespace {

// Relative path, inside a lab, of the installed firmware files that lab init writes.
const char* kInstall = "drive_c/Program Files/Varneth/ZQ-71";

// One S-record line with its checksum: type, then the bytes after the count.
std::string srecLine(char type, const std::vector<unsigned> bytes) {
    // The count byte is the number of bytes after it: the caller's bytes plus one checksum byte.
    // The sum starts from that count. Worked example: '0' with {0x00, 0x01} gives count 3 and sum
    // 3 + 0 + 1 = 4, so the checksum is ~4 & 0xFF = 0xFB and the line is S0030001FB. Each byte
    // must be below 0x100 to print as two digits.
    unsigned sum = static_cast<unsigned>(bytes.size() + 1);
    char buf[8];
    std::string line = std::string("S") + type;
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(bytes.size() + 1));
    line += buf;
    for (unsigned b : bytes) {
        sum += b;
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
    }
    // The checksum is the low byte of the ones' complement of the sum of the count and every byte.
    std::snprintf(buf, sizeof buf, "%02X", ~sum & 0xFF);
    return line + buf + "\n";
}

TEST_F(Zq71, FullUpdateLeavesMatchingVersionsAndASoundVolume) {
    init();
    auto r = zq71({"device", lab(), "full-update"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Both the status and this result name are checked, so the update must both succeed and report
    // the media as programmed.
    EXPECT_NE(r.output.find("PROGRAM_MEDIA_OK"), std::string::npos);
    EXPECT_NE(r.output.find("phase 4: Copying boot files"), std::string::npos) << r.output;
    auto v = json({"device", lab(), "versions", "--json"});
    ASSERT_EQ(v["files"].size(), 5u);
    for (auto& f : v["files"]) {
        EXPECT_EQ(f["device_version"], f["file_version"]) << f["name"];
        EXPECT_EQ(f["device_version_aux"], f["file_version_aux"]) << f["name"];
        // The first version element must be non-zero. Otherwise two absent, zero versions would
        // also pass the equality checks above.
        EXPECT_NE(f["device_version"][0], 0) << f["name"];
    }
    const std::string image = dir_.file("volume.img");
    r = zq71({"player", lab(), "export-volume", image});
    ASSERT_EQ(r.status, 0) << r.output;
    const fat::FsckVerdict verdict = fat::checkVolume(image);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    // mdir must list the root folder, so mtools can read what fsck.fat accepted.
    EXPECT_EQ(fat::mdir(image).status, 0);

    // On a prepared player every other medium command goes through and the volume stays sound.
    for (const char* op : {"scan", "program", "quick-update", "erase-data", "quick-format"}) {
        // Each command runs on the same lab one after another. Any of them leaving the player
        // unprepared would fail the ones after it.
        r = zq71({"device", lab(), op});
        EXPECT_EQ(r.status, 0) << op << ": " << r.output;
        EXPECT_NE(r.output.find("PROGRAM_MEDIA_OK"), std::string::npos) << op << ": " << r.output;
    }
    auto scan = json({"device", lab(), "scan", "--json"});
    EXPECT_EQ(scan["system_block_count"], 256);  // 2048 KB in blocks of 8 KB
    EXPECT_EQ(scan["cis_block"], 0);
    // Exported and checked again, because erase-data and quick-format rewrite the volume after the
    // first check.
    ASSERT_EQ(zq71({"player", lab(), "export-volume", image}).status, 0);
    EXPECT_TRUE(fat::checkVolume(image).clean);
    v = json({"device", lab(), "versions", "--json"});
    for (auto& f : v["files"]) EXPECT_EQ(f["device_version"], f["file_version"]) << f["name"];
}

// A fresh lab has never had a full update, so quick-update must refuse it. The flash must stay
// byte-identical, not be partly written.
TEST_F(Zq71, QuickUpdateWithoutSystemAreaWritesNothing) {
    init();
    const std::string before = slurp(fs::path(lab()) / "player" / "flash.nand");
    auto r = zq71({"device", lab(), "quick-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("PROGRAM_MEDIA_NO_SYSTEM_AREA"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(fs::path(lab()) / "player" / "flash.nand"), before);
}

TEST_F(Zq71, BadFirmwareFileIsNamedAndNothingIsWritten) {
    init();
    const fs::path player = fs::path(lab()) / kInstall / "Droxsys_2610.s";
    std::string text = slurp(player);
    // Spoil the checksum of the third line.
    std::size_t line3 = text.find('\n', text.find('\n') + 1) + 1;
    // The line end is the first CR or LF, so the spoiled character is the last checksum digit
    // whether the file uses LF or CR LF.
    std::size_t end = text.find_first_of("\r\n", line3);
    // A '0' becomes '1' and anything else becomes '0', so the digit always changes and the
    // checksum no longer matches.
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    { std::ofstream(player, std::ios::binary | std::ios::trunc) << text; }
    auto r = zq71({"firmware", "inspect", player.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("line 3"), std::string::npos) << r.output;
    const std::string before = slurp(fs::path(lab()) / "player" / "flash.nand");
    // full-format reads the same file and must refuse with its name and line before touching the
    // flash.
    r = zq71({"device", lab(), "full-format"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Droxsys_2610.s', line 3"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(fs::path(lab()) / "player" / "flash.nand"), before);
}

// The image of a file as it lies in the reserved area of a size-3 flash: the
// blocks whose page 1 carries the file's tag, in order.
std::string storedImage(const std::string& flash, std::uint8_t tag) {
    // Walks blocks 100 to 1023 of 16 pages of 528 bytes. A block belongs to the file when bytes 6
    // and 7 of page 1's 16-byte spare area are 'M' and the tag. Its 16 pages' 512 data bytes are
    // appended, spare bytes left out. For block 100, page 1 starts at (100 * 16 + 1) * 528 =
    // 845328, so the tag byte is at 845328 + 519.
    constexpr std::size_t kPage = 528, kPages = 16;
    std::string stored;
    for (std::size_t b = 100; b < 1024; ++b) {
        const std::size_t page1 = (b * kPages + 1) * kPage;
        if (flash[page1 + 512 + 6] != 'M' || static_cast<std::uint8_t>(flash[page1 + 512 + 7]) != tag) continue;
        for (std::size_t p = 0; p < kPages; ++p) stored += flash.substr((b * kPages + p) * kPage, 512);
    }
    return stored;
}

TEST_F(Zq71, FirmwareImageIsWhatTheLibraryStores) {
    std::vector<unsigned char> binary(6000);
    // A fixed byte pattern, so every run feeds srec_cat the same 6000 bytes.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<unsigned char>((i * 7919) >> 3);
    const std::string bin = dir_.file("player.bin");
    { std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(binary.data()), binary.size()); }
    // srec_cat's records of 6 and of 30 data bytes, with its S5 count record.
    for (const char* lineLength : {"26", "74"}) {
        SCOPED_TRACE(lineLength);
        const std::string raw = dir_.file(std::string("raw") + lineLength + ".s");
        // Places the data at 0x100 with 2-byte addresses, so every data record srec_cat writes is
        // an S1 record.
        auto r =
            fat::runTool("srec_cat", {bin, "-binary", "-offset", "0x100", "-o", raw, "-motorola", "-address-length=2",
                                      std::string("-line-length=") + lineLength, "-output-block-packing"});
        // GTEST_SKIP ends the whole test, not just this line length.
        if (r.status == -1) GTEST_SKIP() << "srec_cat is not installed";
        ASSERT_EQ(r.status, 0) << r.output;
        // A memory space in the S0 record and versions in the S9 record.
        std::string text = slurp(raw);
        // The S5 count record must be present, because inspect is later expected to report exactly
        // one.
        ASSERT_NE(text.find("\nS5"), std::string::npos);
        // srec_cat's own first line is dropped and replaced with the S0 record 00 01 (S0030001FB),
        // the same header the refusal test uses.
        text = srecLine('0', {0x00, 0x01}) + text.substr(text.find('\n') + 1);
        // Erases from the start of the S9 line to the end of the text. The S9 record appended next
        // then ends the file.
        if (const auto s9 = text.find("\nS9"); s9 != std::string::npos) text.erase(s9 + 1);
        text += srecLine('9', {0, 0, 0, 3, 0, 4, 0, 7, 0, 0x2A});

        const std::string name = std::string("lab") + lineLength;
        // A separate lab for each line length (lab26, lab74), because lab init refuses a folder
        // that already exists.
        init({}, name);
        const fs::path install = fs::path(lab(name)) / kInstall;
        { std::ofstream(install / "Droxsys_2610.s", std::ios::binary | std::ios::trunc) << text; }
        r = zq71({"firmware", "inspect", (install / "Droxsys_2610.s").string(), "--json"});
        auto info = nlohmann::json::parse(r.output);
        // The appended S9 record carries 0x07 and 0x2A (42), which inspect reports as the version
        // pair.
        EXPECT_EQ(info["version"], nlohmann::json::array({7, 42}));
        EXPECT_EQ(info["records"]["S5"], 1);
        // full-format writes the edited Droxsys file and usbmsc.s into the reserved area that
        // storedImage reads back.
        r = zq71({"device", lab(name), "full-format"});
        ASSERT_EQ(r.status, 0) << r.output;

        const std::string flash = slurp(fs::path(lab(name)) / "player" / "flash.nand");
        // The srec_cat file (the player firmware, tag 0) and a sample file of our own (USB MSC, tag 1).
        for (auto [file, tag] : {std::pair{"Droxsys_2610.s", 0}, std::pair{"usbmsc.s", 1}}) {
            const std::string image = dir_.file(name + file + ".img");
            r = zq71({"firmware", "image", (install / file).string(), "-o", image});
            ASSERT_EQ(r.status, 0) << r.output;
            // storedImage returns whole blocks, so stored can be longer than the image. Only the
            // leading part of image's length is compared.
            const std::string expected = slurp(image), stored = storedImage(flash, static_cast<std::uint8_t>(tag));
            ASSERT_GE(stored.size(), expected.size()) << file;
            EXPECT_EQ(stored.substr(0, expected.size()), expected) << file;
        }
    }
}

// A file that does not convert is refused with its name, the line and what is
// wrong, in these words, and the image it was to replace stays as it was.
TEST_F(Zq71, FirmwareImageRefusalsNameTheFileAndKeepTheOldImage) {
    // s0 is srecLine('0', {0x00, 0x01}). s9 has count 3 and checksum ~3 & 0xFF = 0xFC. In good,
    // the first S1 sums 6 + 0x01 + 0x00 + 1 + 2 + 3 = 13, so its checksum is 0xF2. The second sums
    // to 25, giving 0xE6. badsum changes only that last value to 0xE7.
    const std::string s0 = "S0030001FB\n", s9 = "S9030000FC\n";
    const std::string good = s0 + "S1060100010203F2\nS1060103040506E6\n" + s9;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> options;
        std::string says;  // after "zq71: " and the file's path
    } cases[] = {
        {"badsum.s",
         s0 + "S1060100010203F2\nS1060103040506E7\n" + s9,
         {},
         ", line 3: S1 record: checksum 0xE7 does not match 0xE6 computed from the record"},
        {"lower.s",
         "S0030001FB\r\nS1060100010203f2\r\n",
         {},
         ", line 2: S1 record: 'f' is not an upper-case hex digit"},
        {"nos0.s",
         "S1060100010203F2\n",
         {},
         ", line 1: S1 record comes before any S0 record, so its memory space is unknown"},
        {"nos1.s", s0 + s9, {}, ": no S1 data records (S2, S3 and other records are not used)"},
        {"prefix.s", good, {"--prefix", dir_.file("four.ppd")}, ": prefix length 4 is not a multiple of 3"},
    };
    { std::ofstream(dir_.file("four.ppd"), std::ios::binary) << "ABCD"; }
    { std::ofstream(dir_.file("good.s"), std::ios::binary) << good; }
    // Holds placeholder text. Every refusal below must leave these exact bytes.
    const std::string image = dir_.file("old.img");
    { std::ofstream(image, std::ios::binary) << "old image"; }
    for (const Case& c : cases) {
        const std::string file = dir_.file(c.name);
        { std::ofstream(file, std::ios::binary) << c.text; }
        std::vector<std::string> args = {"firmware", "image", file, "-o", image};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = zq71(args);
        EXPECT_EQ(r.status, 1) << c.name;
        // The full line is matched: the prefix, the file's path, the case's wording and the
        // newline.
        EXPECT_NE(r.output.find("zq71: " + file + c.says + "\n"), std::string::npos) << c.name << ": " << r.output;
        EXPECT_EQ(slurp(image), "old image") << c.name;
    }
    { std::ofstream(dir_.file("empty.s"), std::ios::binary); }
    // A zero-length file gets its own message, with the path in quotes, unlike the messages above.
    auto r = zq71({"firmware", "image", dir_.file("empty.s"), "-o", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("zq71: '" + dir_.file("empty.s") + "' is empty\n"), std::string::npos) << r.output;
    // --raw with --prefix is refused as a mix of options before any file is converted.
    r = zq71({"firmware", "image", dir_.file("good.s"), "--raw", "--prefix", dir_.file("four.ppd"), "-o", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("zq71: --prefix applies to S-record files only\n"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(image), "old image");
    // Checks that no refusal left a ".tmp-" file in the folder that holds old.img.
    for (auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // The good file gives its image: boot header, segments and end header, 33 bytes.
    r = zq71({"firmware", "image", dir_.file("good.s"), "-o", image});
    ASSERT_EQ(r.status, 0) << r.output;
    // On success the output is exactly this one line, with the byte count and the target path.
    EXPECT_EQ(r.output, "wrote 33 bytes to " + image + "\n");
    EXPECT_EQ(fs::file_size(image), 33u);
}

}  // namespace

namespace {

TEST_F(Zq71, UnusableFirmwareAndFileSetsAreNamedBeforeThePlayerIsTouched) {
    // The lab is created as "lab/". Every later lab() call names it without the slash and must
    // reach the same folder.
    init({"--file-set", "registry"}, "lab/");  // a trailing separator is fine
    const fs::path root = lab(), install = root / kInstall, player = install / "Droxsys_2610.s";
    const std::string flash = slurp(root / "player" / "flash.nand");
    const std::string good = slurp(player);
    struct Case {
        std::function<void()> spoil;
        std::string mentions;
    } cases[] = {
        {[&] { std::ofstream(player, std::ios::trunc); }, "is empty"},
        {[&] { std::ofstream(player, std::ios::trunc) << "hello\n"; }, "no S1 data records"},
        {[&] { std::ofstream(install / "Droxsys_2610.ppd") << "ABCD"; }, "not a whole number of 3-byte words"},
        {[&] {
             // Removes the File3_Name line together with its newline: from the key to just past
             // the next '\n'.
             std::string reg = slurp(root / "registry.reg");
             const auto at = reg.find("\"File3_Name\"");
             reg.erase(at, reg.find('\n', at) + 1 - at);
             std::ofstream(root / "registry.reg", std::ios::trunc) << reg;
         },
         "Params\\2610] is incomplete"},
    };
    // Snapshot of the unspoiled registry, taken before any case runs, so each case can put it
    // back.
    const std::string reg = slurp(root / "registry.reg");
    for (const Case& c : cases) {
        // After each case the firmware, the .ppd file and the registry are all restored. Each case
        // then meets only its own damage.
        c.spoil();
        auto r = zq71({"device", lab(), "full-update"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.mentions), std::string::npos) << r.output;
        EXPECT_EQ(slurp(root / "player" / "flash.nand"), flash);
        { std::ofstream(player, std::ios::trunc) << good; }
        fs::remove(install / "Droxsys_2610.ppd");
        { std::ofstream(root / "registry.reg", std::ios::trunc) << reg; }
    }
}

// The lab's registry and the flash's sidecar prove they are whole and consistent:
// a registry.reg cut short at a line boundary, and a sidecar whose flash maker byte
// no longer matches the flash, are refused with the file named.
TEST_F(Zq71, DamagedLabFilesAreRefusedWithTheFileNamed) {
    init();
    const fs::path root = lab();
    const std::string reg = slurp(root / "registry.reg");
    const std::string meta = slurp(root / "player" / "flash.nand.meta");
    struct Case {
        std::function<void()> spoil;
        std::string mentions;
    } cases[] = {
        {[&] {
             // Cuts just before a section header in the second half, keeping the "\r\n". For
             // example, if the text is 4000 bytes and the next "\r\n[" after byte 2000 is at 2150,
             // the file keeps bytes 0 to 2151. It still ends on a whole line, so only the required
             // last line can give the cut away.
             const std::size_t half = reg.find("\r\n[", reg.size() / 2) + 2;
             std::ofstream(root / "registry.reg", std::ios::trunc | std::ios::binary) << reg.substr(0, half);
         },
         "registry.reg' does not end with the line"},
        {[&] {
             std::string m = meta;
             const auto at = m.find("maker = 0x");
             // Replaces exactly as many characters as "maker = 0xEC" has, so only the value after
             // 0x changes.
             m.replace(at, std::string("maker = 0xEC").size(), "maker = 0x98");
             std::ofstream(root / "player" / "flash.nand.meta", std::ios::trunc) << m;
         },
         "flash identity"},
    };
    for (const Case& c : cases) {
        c.spoil();
        auto r = zq71({"device", lab(), "info"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.mentions), std::string::npos) << r.output;
        { std::ofstream(root / "registry.reg", std::ios::trunc | std::ios::binary) << reg; }
        { std::ofstream(root / "player" / "flash.nand.meta", std::ios::trunc) << meta; }
    }
    // Once both files are restored, info works again. The refusals changed neither file.
    EXPECT_EQ(zq71({"device", lab(), "info"}).status, 0);
}

TEST_F(Zq71, LabsAreProtectedFromMistakes) {
    init();
    // The lab's own flash is not an export target.
    auto r = zq71({"player", lab(), "export-volume", (fs::path(lab()) / "player" / "flash.nand").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("player folder"), std::string::npos) << r.output;
    // One command at a time on a lab.
    const int fd = ::open((fs::path(lab()) / ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    r = zq71({"device", lab(), "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("in use"), std::string::npos) << r.output;
    ::close(fd);
    // Program options may follow the sub-command.
    r = zq71({"device", lab(), "info", "--trace"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Smartmedia DCC Version"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Zq71, ThePlayerCanBeMadeToFailAndRecover) {
    init();
    // Power cut, erase failures on blocks 7 and 9, and a flaky setting, stored in one call. The
    // next full-update must fail and leave the player unpowered.
    auto r = zq71({"player", lab(), "fault", "--power-cut-after", "20", "--erase-fail", "7,9", "--flaky", "3:1"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = zq71({"device", lab(), "full-update"});
    EXPECT_EQ(r.status, 1) << r.output;
    auto show = json({"player", lab(), "show", "--json"});
    EXPECT_EQ(show["powered"], false);
    EXPECT_EQ(show["erase_failures"], nlohmann::json::array({7, 9}));

    // Power comes back but the battery is low, so the update is refused with that reason.
    ASSERT_EQ(zq71({"player", lab(), "set", "--power-on", "--battery", "low"}).status, 0);
    r = zq71({"device", lab(), "full-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Battery is low"), std::string::npos) << r.output;

    // With the battery ok the update succeeds although the erase faults are still set.
    ASSERT_EQ(zq71({"player", lab(), "set", "--battery", "ok"}).status, 0);
    r = zq71({"device", lab(), "full-update"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Blocks that refuse their erase are passed over; the firmware is all there.
    const auto versions = json({"device", lab(), "versions", "--json"});
    for (auto& f : versions["files"]) EXPECT_EQ(f["device_version"], f["file_version"]) << f["name"];

    ASSERT_EQ(zq71({"player", lab(), "set", "--mode", "recovery"}).status, 0);
    // Recovery mode shows in info, and medium commands such as scan refuse to run in it.
    EXPECT_EQ(json({"device", lab(), "info", "--json"})["mode"], "recovery");
    r = zq71({"device", lab(), "scan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("recovery mode"), std::string::npos) << r.output;
    // The fields are block:page:byte:bit, as the cases in
    // AFaultOutsideTheFlashNamesTheFieldThatIsOut show. Bit 9 lies outside a byte's 0 to 7.
    r = zq71({"player", lab(), "fault", "--read-flip", "1:2:3:9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("bit 9"), std::string::npos) << r.output;
}

TEST_F(Zq71, ATornPowerCutIsKeptInTheLabAndRefusedWhenMeaningless) {
    init();
    // A zero count is refused, and so is --power-cut-during together with --power-cut-after.
    auto r = zq71({"player", lab(), "fault", "--power-cut-during", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("--power-cut-during"), std::string::npos) << r.output;
    r = zq71({"player", lab(), "fault", "--power-cut-during", "3", "--power-cut-after", "3"});
    EXPECT_NE(r.status, 0) << r.output;

    ASSERT_EQ(zq71({"player", lab(), "fault", "--power-cut-during", "30"}).status, 0);
    auto show = json({"player", lab(), "show", "--json"});
    // --power-cut-during is stored as power_cut_after with the tearing flag set.
    EXPECT_EQ(show["power_cut_after"], 30);
    EXPECT_EQ(show["power_cut_tears"], true);
    r = zq71({"device", lab(), "full-update"});
    EXPECT_EQ(r.status, 1) << r.output;
    show = json({"player", lab(), "show", "--json"});
    EXPECT_EQ(show["powered"], false);
    // The cut happened, which clears the tearing flag and leaves the player off. After power-on,
    // the update goes through.
    EXPECT_EQ(show["power_cut_tears"], false);
    ASSERT_EQ(zq71({"player", lab(), "set", "--power-on"}).status, 0);
    EXPECT_EQ(zq71({"device", lab(), "full-update"}).status, 0);
}

TEST_F(Zq71, AFaultOutsideTheFlashNamesTheFieldThatIsOut) {
    init();  // 1024 blocks of 16 pages
    // A size-3 flash has blocks 0 to 1023, pages 0 to 15 and bytes 0 to 527, so 528, 16 and 1024
    // are each the first value out. The message names only the field that is out.
    const std::pair<const char*, const char*> cases[] = {
        {"4:1:600:0", "byte 600"},
        {"4:1:528:0", "byte 528"},
        {"4:16:0:0", "page 16"},
        {"1024:0:0:0", "block 1024"},
    };
    for (const auto& [flip, blamed] : cases) {
        auto r = zq71({"player", lab(), "fault", "--read-flip", flip});
        EXPECT_EQ(r.status, 1) << flip;
        EXPECT_NE(r.output.find(std::string("--read-flip ") + flip + ": " + blamed), std::string::npos) << r.output;
    }
    auto r = zq71({"player", lab(), "fault", "--flaky", "3:16"});
    EXPECT_NE(r.output.find("--flaky 3:16: page 16"), std::string::npos) << r.output;
    r = zq71({"player", lab(), "fault", "--erase-fail", "1024"});
    EXPECT_NE(r.output.find("--erase-fail 1024: block 1024"), std::string::npos) << r.output;
    // None of the refused options above was saved, so no read flip is on record.
    EXPECT_TRUE(json({"player", lab(), "show", "--json"})["read_flips"].empty()) << "nothing was saved";
}

// A sidecar cut short must not bring the player back with factory settings that
// the next writing command would then save for good.
TEST_F(Zq71, ACutShortSidecarIsRefusedAndKept) {
    init({"--chip", "2600"});
    // Non-default battery and erase-fail settings make sure the sidecar holds values that a
    // default rewrite would lose.
    ASSERT_EQ(zq71({"player", lab(), "set", "--battery", "low"}).status, 0);
    ASSERT_EQ(zq71({"player", lab(), "fault", "--erase-fail", "7"}).status, 0);
    const fs::path meta = fs::path(lab()) / "player" / "flash.nand.meta";
    std::string text = slurp(meta);
    std::size_t cut = 0;
    // Keeps the first 14 lines, each with its newline, so the file still ends on a whole line.
    for (int line = 0; line < 14; ++line) cut = text.find('\n', cut) + 1;
    text.resize(cut);
    { std::ofstream(meta, std::ios::binary | std::ios::trunc) << text; }
    // Read-only and writing commands alike, including set, must refuse the cut-short sidecar.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"device", lab(), "info"},
                                                 {"device", lab(), "full-update"},
                                                 {"player", lab(), "show"},
                                                 {"player", lab(), "set", "--battery", "ok"}}) {
        auto r = zq71(args);
        EXPECT_EQ(r.status, 1) << args[2] << ": " << r.output;
        EXPECT_NE(r.output.find("flash.nand.meta: no 'end = complete' line"), std::string::npos) << r.output;
    }
    EXPECT_EQ(slurp(meta), text) << "nothing was written over it";
}

TEST_F(Zq71, AnUnknownClockIsRefused) {
    init();
    auto r = zq71({"device", lab(), "info"}, "ZQ71_CLOCK=fast");
    // An unknown clock value exits with 2 and quotes the value it was given.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("ZQ71_CLOCK is 'fast'"), std::string::npos) << r.output;
}

}  // namespace

namespace {

TEST_F(Zq71, ThePlayerCanWaitInItsBootRomForTheDeviceCode) {
    init();
    auto show = json({"player", lab(), "show", "--json"});
    // A new lab starts with its device code running and with no refused load images on record.
    EXPECT_EQ(show["device_code_running"], true);
    EXPECT_EQ(show["refused_load_images"], 0);
    EXPECT_TRUE(show["last_refused_load_image"].is_null());

    auto r = zq71({"player", lab(), "set", "--boot-rom", "--device-code-version", "0x100"});
    ASSERT_EQ(r.status, 0) << r.output;
    show = json({"player", lab(), "show", "--json"});
    EXPECT_EQ(show["boot_state"], "boot ROM, waiting for a load image");
    EXPECT_EQ(show["device_code_running"], false);
    EXPECT_EQ(show["device_code_version"], 0x100);
    EXPECT_EQ(show["mode"], "normal");
    r = zq71({"player", lab(), "show"});
    EXPECT_NE(r.output.find("device code:       boot ROM, waiting for a load image (version 0x100)"), std::string::npos)
        << r.output;

    // A value too large, one with trailing letters and a negative one are each refused.
    for (const char* bad : {"0x1000000", "12abc", "-1"}) {
        r = zq71({"player", lab(), "set", "--device-code-version", bad});
        EXPECT_EQ(r.status, 1) << bad;
    }
    // The boot ROM state cannot be combined with recovery mode in a single set.
    r = zq71({"player", lab(), "set", "--boot-rom", "--mode", "recovery"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot go with --mode recovery"), std::string::npos) << r.output;
    // Switched to normal mode the device code runs from the start again.
    ASSERT_EQ(zq71({"player", lab(), "set", "--mode", "recovery"}).status, 0);
    ASSERT_EQ(zq71({"player", lab(), "set", "--mode", "normal"}).status, 0);
    EXPECT_EQ(json({"player", lab(), "show", "--json"})["device_code_running"], true);
}

}  // namespace
