// A FAT volume image made by mkfs.fat in a temporary folder, with helpers that run
// mtools on it, and a Volume mounted on it.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/storage/fat/fat_volume.h"
#include "tests/platform/storage/fat/devices.h"
#include "tests/support/fattools.h"

namespace storage::fatfs::testing {

struct Format {
    // Passed to mkfs.fat -F.
    int fatBits;           // 12 or 16
    std::uint32_t sizeKb;  // image size
    int clusterSectors;    // mkfs.fat -s
    int rootEntries = 0;   // mkfs.fat -r; 0: its default
};

// Builds the test's name from the format, e.g. {12, 1440, 1} gives FAT12_1440K_s1.
// INSTANTIATE_TEST_SUITE_P uses it, so each format must give a distinct name.
inline std::string describe(const Format& f) {
    return "FAT" + std::to_string(f.fatBits) + "_" + std::to_string(f.sizeKb) + "K_s" +
           std::to_string(f.clusterSectors);
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The same size and seed always give the same bytes, so a test can rebuild what a file should
// hold. Each byte is the low byte of the state after a shift-and-xor step.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = std::uint8_t(x);
    }
    return out;
}

// An unreadable or missing file gives an empty vector.
inline std::vector<std::uint8_t> readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeHostFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class ImageFixture {
public:
    // image_ is initialised from dir_, which works because dir_ is declared first and so built
    // first.
    explicit ImageFixture(const Format& f, const std::string& label = "") : image_(dir_.file("vol.img")) {
        { fat::SparseImage blank(image_, std::uint64_t(f.sizeKb) * 1024); }
        std::vector<std::string> args = {
            "-F", std::to_string(f.fatBits), "-s", std::to_string(f.clusterSectors), "-i", "12345678"};
        if (f.rootEntries) args.insert(args.end(), {"-r", std::to_string(f.rootEntries)});
        if (!label.empty()) args.insert(args.end(), {"-n", label});
        args.push_back(image_);
        fat::ToolResult r = fat::runTool("mkfs.fat", args);
        if (r.status != 0) throw std::runtime_error("mkfs.fat failed: " + r.output);
    }

    const std::string& image() const { return image_; }
    std::string hostFile(const std::string& name) const { return dir_.file(name); }

    fat::ToolResult mtool(const std::string& tool, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-i", image_});
        return fat::runTool(tool, args, {"MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=0", "LC_ALL=C.UTF-8"});
    }
    void mtoolOk(const std::string& tool, std::vector<std::string> args) const {
        fat::ToolResult r = mtool(tool, args);
        // A failed ASSERT here only returns from this helper; the calling test goes on.
        ASSERT_EQ(r.status, 0) << tool << ": " << r.output;
    }
    // Puts `bytes` on the volume at `volumePath` ("::/dir/name") with mcopy.
    void put(const std::string& volumePath, const std::vector<std::uint8_t>& bytes) const {
        // Every put reuses one host file, rewriting it each time; mcopy -o overwrites a file of
        // that name already on the volume.
        std::string host = dir_.file("put.bin");
        writeHostFile(host, bytes);
        mtoolOk("mcopy", {"-o", host, volumePath});
    }
    // Reads a file back with mcopy; fails the test when mcopy cannot.
    std::vector<std::uint8_t> get(const std::string& volumePath) const {
        std::string host = dir_.file("get.bin");
        // Removing the old copy keeps a failed mcopy from handing back bytes from an earlier get.
        std::remove(host.c_str());
        fat::ToolResult r = mtool("mcopy", {"-n", volumePath, host});
        EXPECT_EQ(r.status, 0) << "mcopy " << volumePath << ": " << r.output;
        return readHostFile(host);
    }
    // fsck.fat -n must find nothing to complain about.
    void expectClean() const {
        fat::FsckVerdict v = fat::checkVolume(image_);
        EXPECT_TRUE(v.clean) << v.output;
    }

private:
    // Must stay declared before image_; see the constructor.
    fat::ScopedTempDir dir_;
    std::string image_;
};

// Writes `bytes` to a new file through the volume.
inline void writeFile(Volume& v, const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto f = v.open(path, Disposition::CreateAlways, true);
    ASSERT_TRUE(f.ok()) << path << ": " << f.status().detail;
    auto n = (*f)->write(bytes);
    ASSERT_TRUE(n.ok()) << path << ": " << n.status().detail;
    // The file must take every byte in one write call.
    ASSERT_EQ(*n, bytes.size());
}

inline std::vector<std::uint8_t> readFile(Volume& v, const std::string& path) {
    auto f = v.open(path, Disposition::OpenExisting, false);
    EXPECT_TRUE(f.ok()) << path << ": " << f.status().detail;
    if (!f.ok()) return {};
    // The buffer is sized from the open file, so the whole file is read in one call. A failed open
    // returns an empty vector.
    std::vector<std::uint8_t> out(*(*f)->size());
    auto n = (*f)->read(out);
    EXPECT_TRUE(n.ok()) << n.status().detail;
    return out;
}

}  // namespace storage::fatfs::testing
