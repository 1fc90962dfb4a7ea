// The atomic replace: the target holds the old contents or the new, and a failed
// or abandoned write leaves no temporary file behind.
#include "fileio/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Views the string's bytes without copying, so the string must outlive the span. Temporaries
// passed straight into a call last until that call returns.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AtomicFileTest : public ::testing::Test {
protected:
    AtomicFileTest() {
        std::random_device random;
        // Two random numbers in the name make it unlikely for concurrent runs to share a
        // directory.
        dir_ = fs::temp_directory_path() / ("fileio-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
    }
    ~AtomicFileTest() override {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // Sorting makes the comparisons of entries() independent of directory order.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheTargetOnlyOnCommit) {
    const std::string target = file("data.bin");
    std::ofstream(target) << "old";
    {
        fileio::AtomicFile f(target);
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_TRUE(f.write(bytesOf("new ")));
        ASSERT_TRUE(f.write(bytesOf("contents")));
        EXPECT_EQ(slurp(target), "old") << "the target is untouched before the commit";
        EXPECT_EQ(entries().size(), 2u) << "the temporary file lies next to the target";
        ASSERT_TRUE(f.commit()) << f.error();
    }
    EXPECT_EQ(slurp(target), "new contents");
    EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
    // Masking with perms::all compares only the permission bits, which are expected to be 0644.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Destroying the AtomicFile without commit must discard the written bytes and remove its temporary
// file.
TEST_F(AtomicFileTest, AbandonedWriteLeavesTheOldFileAndNoTemporary) {
    const std::string target = file("data.bin");
    std::ofstream(target) << "old";
    {
        fileio::AtomicFile f(target);
        ASSERT_TRUE(f.write(bytesOf("half")));
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

TEST_F(AtomicFileTest, WritesAtOffsetsLeaveZeroGaps) {
    const std::string target = file("sparse.img");
    fileio::AtomicFile f(target);
    // Length 16 with two bytes written at offset 4 gives 4 zero bytes, then "ab", then 10 zero
    // bytes.
    ASSERT_TRUE(f.setLength(16));
    ASSERT_TRUE(f.writeAt(4, bytesOf("ab")));
    ASSERT_TRUE(f.commit()) << f.error();
    EXPECT_EQ(slurp(target), std::string(4, '\0') + "ab" + std::string(10, '\0'));
}

TEST_F(AtomicFileTest, FailuresNameTheFileAndKeepTheOldContents) {
    // No folder to write in.
    std::string error;
    const std::string missing = file("missing/data.bin");
    EXPECT_FALSE(fileio::replaceFile(missing, bytesOf("x"), &error));
    EXPECT_NE(error.find("missing/data.bin"), std::string::npos) << error;

    // A folder in the way of the rename.
    fs::create_directory(dir_ / "taken");
    error.clear();
    EXPECT_FALSE(fileio::replaceFile(file("taken"), bytesOf("x"), &error));
    EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
    // The failed rename leaves no temporary file behind, only the folder.
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // A disk that fills up part way: the write fails, the old file stays whole.
    const std::string target = file("data.bin");
    std::ofstream(target) << "old";
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Ignoring SIGXFSZ keeps the process alive when a write crosses the 1000-byte limit, so the
    // write returns an error instead. The 5000-byte payload is sure to cross it.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    error.clear();
    const bool written = fileio::replaceFile(target, bytesOf(std::string(5000, 'n')), &error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    // The error names the temporary file, "<target>.tmp-" followed by a suffix, as the one that
    // failed.
    EXPECT_NE(error.find("cannot write " + target + ".tmp-"), std::string::npos) << error;
    EXPECT_EQ(slurp(target), "old");
    // Only the target and the earlier folder remain, so the temporary file from the failed write
    // was removed.
    EXPECT_EQ(entries(), (std::vector<std::string>{"data.bin", "taken"}));
}

}  // namespace
