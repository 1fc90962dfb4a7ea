// The judge itself: which fsck.fat outputs count as a clean volume, and that the tools
// are run safely on any path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <stdexcept>
#include <string>

#include "fatlayout/layout.h"
#include "tests/fatlayout/volume_images.h"
#include "tests/support/fattools.h"

namespace fat {
namespace {

// These three pieces make up a fsck.fat transcript: banner, the blank-label complaint with its
// auto-removal line, and the summary. The cases below swap out one piece at a time.
const std::string kBanner = "fsck.fat 4.2 (2021-01-31)\n";
const std::string kLabel = "Label '' stored in boot sector is not valid.\n  Auto-removing label from boot sector.\n";
const std::string kTail = "\nLeaving filesystem unchanged.\nimg: 0 files, 0/4869 clusters\n";

// The table expects a clean verdict for exit status 0 with nothing reported, and for status 1 when
// the blank label with its action line is the whole complaint. A label with text, a missing action
// line, an extra complaint, an unexplained status 1, a run that died or one that never started are
// all expected to be unclean.
TEST(JudgeFsck, AcceptsOnlyTheBlankLabelComplaint) {
    struct Case {
        const char* what;
        ToolResult result;
        bool clean;
    };
    const Case cases[] = {
        {"blank label only", {1, kBanner + kLabel + kTail}, true},
        {"nothing to say", {0, kBanner + "img: 0 files, 0/4869 clusters\n"}, true},
        {"status 1 with no complaint to explain it", {1, kBanner + kTail}, false},
        {"another complaint beside the label",
         {1, kBanner + kLabel + "Reclaimed 1 unused cluster (16384 bytes).\n" + kTail},
         false},
        {"a label that is not blank",
         {1, kBanner + "Label 'ABC' stored in boot sector is not valid.\n  Auto-removing label from boot sector.\n" +
                 kTail},
         false},
        {"label complaint without its action line",
         {1, kBanner + "Label '' stored in boot sector is not valid.\n" + kTail},
         false},
        {"died before its summary", {4, kBanner + "Logical sector size is zero.\n"}, false},
        {"not started", {-1, "fsck.fat: not found"}, false},
    };
    for (const Case& c : cases) {
        const FsckVerdict verdict = judgeFsck(c.result);
        EXPECT_EQ(verdict.clean, c.clean) << c.what;
        // Checking the complaint list as well as the flag rules out a verdict that is clean yet
        // still lists complaints.
        EXPECT_EQ(verdict.complaints.empty(), c.clean) << c.what;
    }
    // Even with status 1, the summary "0 files, 0/4869 clusters" is expected to parse into files
    // 0, used clusters 0 and clusters 4869.
    const FsckVerdict parsed = judgeFsck({1, kBanner + kLabel + kTail});
    EXPECT_EQ(parsed.files, 0u);
    EXPECT_EQ(parsed.usedClusters, 0u);
    EXPECT_EQ(parsed.clusters, 4869u);
}

TEST(FatTools, PathsWithSpacesAndQuotesReachTheToolsIntact) {
    ASSERT_TRUE(toolsAvailable());
    ScopedTempDir dir;
    // The name holds an apostrophe, double quotes, a $(...) and a semicolon. A command line built
    // as shell text would split it or run part of it, so the test passes only if the name reaches
    // fsck.fat and mdir as one argument.
    const std::string odd = dir.file("it's a \"volume\" $(true);.img");
    const Row& row = kLayout[4];
    {
        SparseImage image(odd, std::uint64_t(row.baseTotal) * kSectorBytes);
        std::array<std::uint8_t, kSectorBytes> sector{};
        // Only sectors row.hidden through row.lastSector are written, each at u - row.hidden, so
        // the image starts at the boot sector rather than at the MBR.
        for (std::uint32_t u = row.hidden; u <= row.lastSector; ++u) {
            ASSERT_TRUE(buildSector(4, row, row.baseTotal, u, sector));
            image.writeSector(u - row.hidden, sector);
        }
    }
    const FsckVerdict verdict = checkVolume(odd);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    const ToolResult listing = mdir(odd);
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
}

TEST(FatTools, AMissingImageIsNotClean) {
    ASSERT_TRUE(toolsAvailable());
    ScopedTempDir dir;
    EXPECT_FALSE(checkVolume(dir.file("missing.img")).clean);
    EXPECT_NE(mdir(dir.file("missing.img")).status, 0);
}

// A 1 GiB image gets only two sectors written, the first and the last. A write starting one byte
// later would run past the end, so it must throw instead of growing the file. An allocated size
// under 1 MiB shows the rest stayed holes.
TEST(SparseImage, CostsOnlyTheSectorsWrittenAndRefusesToGrow) {
    ScopedTempDir dir;
    const std::string path = dir.file("big.img");
    const std::uint64_t size = std::uint64_t(1) << 30;
    SparseImage image(path, size);
    const std::array<std::uint8_t, kSectorBytes> sector{1, 2, 3};
    image.writeSector(0, sector);
    image.write(size - kSectorBytes, sector);
    EXPECT_THROW(image.write(size - kSectorBytes + 1, sector), std::out_of_range);
    EXPECT_THROW(image.write(size + kSectorBytes, sector), std::out_of_range);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(std::uint64_t(info.st_size), size);
    EXPECT_LT(std::uint64_t(info.st_blocks) * 512, std::uint64_t(1) << 20);
}

TEST(ScopedTempDir, IsFreshAndGoesAwayWithItsContents) {
    std::filesystem::path kept;
    {
        ScopedTempDir a, b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_empty(a.path()));
        // The temporary SparseImage creates a 512-byte file at once, so the directory is no longer
        // empty when it is removed at the end of the scope.
        SparseImage(a.file("x.img"), 512);
        kept = a.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace fat
