// `zq71 run LAB HvUsbMscFormat` on msc labs: the player, updated by the library and
// plugged into the lab's PC as a USB disk, formatted through the Media Format page
// by the scripted user; the volume the flash then holds is judged by fsck.fat.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fatlayout/layout.h"
#include "protocol/bytes.h"
#include "tests/support/fattools.h"

namespace {

fat::ToolResult zq71(std::vector<std::string> args) {
    return fat::runTool(ZQ71_PATH, std::move(args), {"ZQ71_CLOCK=emulated"});
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RunFormatter, SelectStartWaitCompleteOnMscLabs) {
    ASSERT_TRUE(fat::toolsAvailable());
    struct Case {
        unsigned sizeIndex;
        const char* os;
    };
    // One lab: the library's full update of a larger flash costs too long for the
    // suite; every capacity is formatted through the engine and the page elsewhere.
    for (const Case& c : {Case{3, "xp"}}) {
        SCOPED_TRACE(std::string("size index ") + std::to_string(c.sizeIndex) + " on " + c.os);
        fat::ScopedTempDir dir;
        const std::string lab = dir.file("lab");
        auto r = zq71({"lab", "init", lab, "--size-index", std::to_string(c.sizeIndex), "--link", "msc", "--os", c.os});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"device", lab, "full-update"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = zq71({"pc", lab, "plug"});
        ASSERT_EQ(r.status, 0) << r.output;
        // Something on the volume that the format must remove.
        const std::string song = dir.file("song.mp3");
        std::ofstream(song) << "not music";
        r = zq71({"pc", lab, "put", song, "E:\\song.mp3"});
        ASSERT_EQ(r.status, 0) << r.output;

        const std::string transcript = dir.file("run.txt");
        r = zq71({"run", lab, "HvUsbMscFormat", "E:", "--do",
                  "select 1004 E:; click Start; wait phase Complete; wait 1014 at 100; click Close", "--transcript",
                  transcript});
        ASSERT_EQ(r.status, 0) << r.output;
        std::ifstream in(transcript);
        const std::string frames((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* line : {"1013 edit readonly \"Initializing\"", "1013 edit readonly \"Creating FAT\"",
                                 "1013 edit readonly \"Closing Device\"", "1013 edit readonly \"Complete\"",
                                 "1014 bar 25", "1014 bar 75", "1014 bar 100"})
            EXPECT_NE(frames.find(line), std::string::npos) << line;

        const std::string image = dir.file("volume.img");
        r = zq71({"player", lab, "export-volume", image});
        ASSERT_EQ(r.status, 0) << r.output;
        const fat::FsckVerdict verdict = fat::checkVolume(image);
        EXPECT_TRUE(verdict.clean) << verdict.output;
        EXPECT_EQ(verdict.files, 0u) << "the old file is gone";

        // The boot sector and the FATs carry the row of the player's size.
        const fat::Row& row = fat::kLayout[c.sizeIndex];
        const auto bytes = readFile(image);
        ASSERT_GE(bytes.size(), std::size_t(row.fat2 - row.hidden + 1) * 512);
        EXPECT_EQ(bytes[0], 0xE9);
        EXPECT_EQ(bytes[13], row.sectorsPerCluster);
        EXPECT_EQ(le::get16(&bytes[22]), row.sectorsPerFat);
        EXPECT_EQ(le::get16(&bytes[24]), row.sectorsPerTrack);
        EXPECT_EQ(le::get16(&bytes[26]), row.heads);
        EXPECT_EQ(le::get32(&bytes[28]), row.hidden);
        const std::uint32_t total = le::get16(&bytes[19]) ? le::get16(&bytes[19]) : le::get32(&bytes[32]);
        // The partition the player reports room for: the base total less the lab's
        // 2048 KB reserved area, as the library's own format writes it.
        const std::uint32_t pagesPerBlock = c.sizeIndex == 3 ? 16 : 32;
        EXPECT_EQ(total, fat::quickTotal(c.sizeIndex, pagesPerBlock, 2048 * 2 / pagesPerBlock));
        EXPECT_EQ(std::string(bytes.begin() + 54, bytes.begin() + 62),
                  row.fatType == fat::FatType::Fat12 ? "FAT12   " : "FAT16   ");
        for (std::uint32_t fatStart : {row.fat1, row.fat2}) {
            const std::size_t at = std::size_t(fatStart - row.hidden) * 512;
            EXPECT_EQ(bytes[at], 0xF8);
            EXPECT_EQ(bytes[at + 3], row.fatType == fat::FatType::Fat16 ? 0xFF : 0x00);
        }
    }
}

}  // namespace
