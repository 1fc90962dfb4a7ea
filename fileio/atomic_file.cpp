/*
 * Carries out the temporary-file replacement with POSIX calls: the constructor creates the
 * temporary with mkostemp, write and writeAt fill it with pwrite, and commit sets its mode,
 * flushes, closes, renames and flushes the folder. fd_ is the state all calls share: fail()
 * records the message and discards the temporary, so after any failure every later call returns
 * false.
 */
#include "fileio/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fileio {

namespace {

constexpr mode_t kFileMode = 0644;  // what a newly created file gets from the usual umask

// The folder a path lies in, for flushing its entries: "." for a bare name.
std::string folderOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)), temp_(target_ + ".tmp-XXXXXX") {
    // mkostemp fills in the XXXXXX of temp_ in place, so temp_ then holds the real name that
    // unlink and rename use.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a temporary file next to", target_, errno);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    // Nothing happens once fd_ is -1, so after commit() has taken the descriptor the destructor
    // never unlinks the renamed file.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

bool AtomicFile::fail(const std::string& what, const std::string& path, int errorNumber) {
    error_ = what + " " + path + ": " + std::strerror(errorNumber);
    discard();
    return false;
}

bool AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (!writeAt(end_, bytes)) return false;
    end_ += bytes.size();
    return true;
}

bool AtomicFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return false;
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, data, left, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as ENOSPC; a short write advances
        // the pointer and offset and loops.
        if (n <= 0) return fail("cannot write", temp_, n < 0 ? errno : ENOSPC);
        data += n;
        offset += std::uint64_t(n);
        left -= std::size_t(n);
    }
    return true;
}

bool AtomicFile::setLength(std::uint64_t bytes) {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, off_t(bytes)) != 0) return fail("cannot size", temp_, errno);
    return true;
}

bool AtomicFile::commit() {
    if (fd_ < 0) return false;
    if (::fchmod(fd_, kFileMode) != 0) return fail("cannot set the mode of", temp_, errno);
    if (::fsync(fd_) != 0) return fail("cannot flush", temp_, errno);
    // fd_ is cleared before close so that no later discard() closes it twice; close's own result
    // is still checked.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        error_ = "cannot write " + temp_ + ": " + std::strerror(e);
        return false;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        error_ = "cannot rename " + temp_ + " to " + target_ + ": " + std::strerror(e);
        return false;
    }
    // The new name must reach the disk too, or a crash could bring back the old file.
    const std::string folder = folderOf(target_);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Here the rename has already happened: false means the new contents are in place but may not
    // survive a crash.
    if (dir < 0 || ::fsync(dir) != 0) {
        const int e = errno;
        if (dir >= 0) ::close(dir);
        error_ = "cannot flush the folder " + folder + " after writing " + target_ + ": " + std::strerror(e);
        return false;
    }
    ::close(dir);
    return true;
}

bool replaceFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
    AtomicFile file(path);
    if (file.ok() && file.write(bytes) && file.commit()) return true;
    if (error) *error = file.error();
    return false;
}

}  // namespace fileio
