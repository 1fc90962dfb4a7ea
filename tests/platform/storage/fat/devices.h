// Sector devices for the file system's tests: a disk image file (so that the real
// FAT tools can judge what was written) that can be told to fail after a number of
// writes, as an unplugged player would.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/storage/sector_device.h"

namespace storage::fatfs::testing {

class ImageDevice : public SectorDevice {
public:
    explicit ImageDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {
        if (fd_ < 0) throw std::runtime_error("cannot open image " + path);
        sectors_ = std::uint64_t(::lseek(fd_, 0, SEEK_END)) / kSectorBytes;
    }
    ~ImageDevice() override { ::close(fd_); }
    ImageDevice(const ImageDevice&) = delete;
    ImageDevice& operator=(const ImageDevice&) = delete;

    std::uint64_t sectorCount() const override { return sectors_; }
    IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) override {
        ++reads;
        if (gone_) return *gone_;
        if (first + count > sectors_) return IoStatus::OutOfRange;
        ssize_t n = ::pread(fd_, data.data(), std::size_t(count) * kSectorBytes, off_t(first * kSectorBytes));
        return n == ssize_t(count) * ssize_t(kSectorBytes) ? IoStatus::Ok : IoStatus::MediaError;
    }
    IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) override {
        if (gone_) return *gone_;
        if (writesLeft_ && (*writesLeft_)-- == 0) {
            gone_ = failure_;
            return failure_;
        }
        ++writes;
        if (first + count > sectors_) return IoStatus::OutOfRange;
        if (failFrom_ && first + count > *failFrom_) return IoStatus::MediaError;
        ssize_t n = ::pwrite(fd_, data.data(), std::size_t(count) * kSectorBytes, off_t(first * kSectorBytes));
        return n == ssize_t(count) * ssize_t(kSectorBytes) ? IoStatus::Ok : IoStatus::MediaError;
    }

    // The device lets `writes` more write calls through, then fails every call
    // with `status` (reads too: the medium is gone).
    void failAfterWrites(std::uint32_t count, IoStatus status = IoStatus::NoMedia) {
        writesLeft_ = count;
        failure_ = status;
    }
    // Writes that reach sector `first` or beyond fail with a media error; the
    // device stays there (a medium that cannot store what it reports).
    void failWritesFrom(std::uint64_t first) { failFrom_ = first; }
    void reconnect() {
        gone_.reset();
        writesLeft_.reset();
    }

    std::uint64_t reads = 0, writes = 0;

private:
    int fd_;
    std::uint64_t sectors_ = 0;
    std::optional<std::uint32_t> writesLeft_;
    std::optional<IoStatus> gone_;
    std::optional<std::uint64_t> failFrom_;
    IoStatus failure_ = IoStatus::NoMedia;
};

}  // namespace storage::fatfs::testing
