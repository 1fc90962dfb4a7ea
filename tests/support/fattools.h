// Real tools as judges of the FAT volumes this system writes: fsck.fat (dosfstools)
// checks a volume's structure, mdir (mtools) reads it the way a file system driver
// would. The tools are started with fork/exec and an argument vector, never through a
// shell, so no path needs quoting.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fat {

struct ToolResult {
    int status;          // exit status; 128 + signal when killed; -1 when the tool could not be started
    std::string output;  // stdout and stderr, interleaved as written
};

// True when both fsck.fat and mdir can be found (PATH, then /usr/sbin and /sbin).
bool toolsAvailable();
// Runs a program (a name found on PATH, or a path) with arguments, never through a
// shell; `env` holds "NAME=value" overrides.
ToolResult runTool(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& env = {});

// `fsck.fat -n <image>`: checks without changing anything. The image must hold the
// volume from byte 0 (fsck.fat has no offset option: give it the partition alone).
ToolResult fsckFat(const std::string& imagePath);

// `mdir -i <image>@@<offset> ::` with MTOOLS_SKIP_CHECK=1, so mtools lists the root
// directory without objecting to a geometry that does not describe a whole disk.
ToolResult mdir(const std::string& imagePath, std::uint64_t offsetBytes = 0);

// What fsck.fat -n said about an image, reduced to a verdict.
//
// fsck.fat always objects to a blank volume label in the boot sector, which the
// volumes of this system have: the flash volume's boot record has no extended boot
// signature (its label bytes are zeros) and the card's has the signature with eleven
// spaces. fsck.fat reports that as exactly these two lines, status 1:
//     Label '' stored in boot sector is not valid.
//       Auto-removing label from boot sector.
// That pair, with an empty label between the quotes, is the one complaint accepted.
// Besides it only the banner ("fsck.fat 4.2 (...)"), "Leaving filesystem unchanged.",
// blank lines and the summary "<image>: N files, U/C clusters" may appear; every other
// line is a complaint, and so is any status other than 0 or 1 (or 1 without the
// accepted label complaint).
struct FsckVerdict {
    bool clean = false;                   // no complaint left
    std::vector<std::string> complaints;  // the lines that made it not clean
    std::uint32_t files = 0;              // from the summary line
    std::uint32_t usedClusters = 0;
    std::uint32_t clusters = 0;  // the cluster count fsck.fat found: it decides the FAT type from it
    std::string output;          // fsck.fat's whole output, for failure messages
};
FsckVerdict judgeFsck(const ToolResult& result);

// fsckFat + judgeFsck.
FsckVerdict checkVolume(const std::string& imagePath);

// A fresh, empty folder under the system's temporary folder (TMPDIR or /tmp).
// Throws std::runtime_error when it cannot be made.
std::string tempDir();

// A fresh folder that is removed with everything in it when the object goes.
class ScopedTempDir {
public:
    ScopedTempDir() : path_(tempDir()) {}
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A disk image file of a fixed size that costs only the sectors written: it is
// created sparse (every unwritten byte reads as zero). Throws std::runtime_error on
// any failure, naming the file.
class SparseImage {
public:
    SparseImage(const std::string& path, std::uint64_t sizeBytes);
    ~SparseImage();
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;
    // Writes `bytes` at `offsetBytes`; refuses a write that would run past the image's
    // end (std::out_of_range) rather than make the image longer.
    void write(std::uint64_t offsetBytes, std::span<const std::uint8_t> bytes);
    void writeSector(std::uint64_t sector, std::span<const std::uint8_t> bytes) { write(sector * 512, bytes); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::uint64_t size_;
    int fd_ = -1;
};

}  // namespace fat
