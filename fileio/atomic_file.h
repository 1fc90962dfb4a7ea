// Replacing a file so that readers see either the old contents or the new, never a
// mixture, even when the program or the machine stops half way.
//
// The new contents go to a temporary file created exclusively in the target's own
// folder (rename only replaces atomically within one file system), named
// "<target>.tmp-XXXXXX". commit() flushes the file to the disk, renames it over the
// target and flushes the folder, so that the rename itself is on the disk when
// commit() returns. Until then the target is untouched; an AtomicFile destroyed
// without a successful commit() removes its temporary file.
//
// Errors are returned, not thrown: every failing call returns false and error()
// names what failed, the file and the reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fileio {

class AtomicFile {
public:
    // Creates the temporary file; ok() tells whether that worked.
    explicit AtomicFile(std::string target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& target() const { return target_; }

    // Appends at the current end of what was written.
    bool write(std::span<const std::uint8_t> bytes);
    // Writes at an offset; bytes never written read as zeros and, where the file
    // system allows it, take no space.
    bool writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Sets the file's length (zero-extended or cut).
    bool setLength(std::uint64_t bytes);

    // Flushes the file, gives it mode 0644, renames it over the target and flushes
    // the folder. Once only; afterwards the object holds nothing.
    bool commit();

private:
    bool fail(const std::string& what, const std::string& path, int errorNumber);
    void discard();

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::uint64_t end_ = 0;  // where write() appends
    std::string error_;
};

// The whole contents at once: false, with `error` naming the file, when any step fails.
bool replaceFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error);

}  // namespace fileio
