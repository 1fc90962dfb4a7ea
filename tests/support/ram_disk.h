// A SCSI disk held in memory, for the tests of the PC's storage stack: it
// answers INQUIRY, TEST UNIT READY, READ CAPACITY, READ(10) and WRITE(10) as a
// removable direct-access disk does, reports UNIT ATTENTION as often as a test
// asks, limits each transfer to a set size, and keeps every CDB it was sent.
// diskImage() builds a disk with a master boot record and a FAT volume that
// mkfs.fat made.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/storage/scsi_target.h"
#include "tests/support/fattools.h"

namespace testsupport {

class RamDisk : public storage::ScsiTarget {
public:
    static constexpr std::uint32_t kSector = 512;

    RamDisk(std::vector<std::uint8_t> image, std::string vendor = "Varneth ", std::string product = "ZQ-71",
            std::string revision = "1.00", bool removable = true)
        : image_(std::move(image)) {
        inquiry_[0] = 0x00;
        inquiry_[1] = removable ? 0x80 : 0x00;
        inquiry_[2] = 2;
        inquiry_[3] = 2;
        inquiry_[4] = 91;  // 96 bytes in all
        put(8, 8, vendor);
        put(16, 16, product);
        put(32, 4, revision);
    }

    // INQUIRY byte `at` (the player's media type and size live in bytes 40-42).
    void setInquiryByte(std::size_t at, std::uint8_t v) { inquiry_.at(at) = v; }
    void setMaxTransferBytes(std::uint32_t n) { maxTransfer_ = n; }
    void queueUnitAttentions(int n) {
        std::lock_guard g(lock_);
        unitAttentions_ += n;
    }
    std::vector<std::vector<std::uint8_t>> cdbs() {
        std::lock_guard g(lock_);
        return cdbs_;
    }
    void clearCdbs() {
        std::lock_guard g(lock_);
        cdbs_.clear();
    }
    std::vector<std::uint8_t> image() {
        std::lock_guard g(lock_);
        return image_;
    }
    void poke(std::size_t offset, std::span<const std::uint8_t> bytes) {
        std::lock_guard g(lock_);
        std::copy(bytes.begin(), bytes.end(), image_.begin() + std::ptrdiff_t(offset));
    }

    storage::ScsiResult execute(const storage::ScsiRequest& request) override {
        std::lock_guard g(lock_);
        storage::ScsiResult r;
        cdbs_.emplace_back(request.cdb.begin(), request.cdb.end());
        const std::uint8_t op = request.cdb.empty() ? 0xFF : request.cdb[0];
        if (op == 0x12) {  // INQUIRY: answered whatever the unit's state
            const std::size_t n = std::min<std::size_t>({request.data.size(), inquiry_.size(), request.cdb[4]});
            std::memcpy(request.data.data(), inquiry_.data(), n);
            r.transferred = std::uint32_t(n);
            return r;
        }
        if (unitAttentions_ > 0) {
            --unitAttentions_;
            return check(r, 0x6, 0x28);  // not ready to ready change, medium may have changed
        }
        const std::uint64_t sectors = image_.size() / kSector;
        switch (op) {
            case 0x00: return r;  // TEST UNIT READY
            case 0x25: {          // READ CAPACITY(10)
                if (request.data.size() < 8) return check(r, 0x5, 0x24);
                const std::uint32_t last = std::uint32_t(sectors - 1);
                const std::uint8_t cap[8] = {std::uint8_t(last >> 24),
                                             std::uint8_t(last >> 16),
                                             std::uint8_t(last >> 8),
                                             std::uint8_t(last),
                                             0,
                                             0,
                                             0x02,
                                             0x00};
                std::memcpy(request.data.data(), cap, 8);
                r.transferred = 8;
                return r;
            }
            case 0x28:
            case 0x2A: {  // READ(10), WRITE(10)
                const std::uint64_t lba =
                    std::uint64_t(request.cdb[2]) << 24 | request.cdb[3] << 16 | request.cdb[4] << 8 | request.cdb[5];
                const std::uint32_t count = std::uint32_t(request.cdb[7]) << 8 | request.cdb[8];
                const std::size_t bytes = std::size_t(count) * kSector;
                if (lba + count > sectors) return check(r, 0x5, 0x21);  // LBA out of range
                if (bytes > maxTransfer_ || request.data.size() < bytes) return check(r, 0x5, 0x24);
                auto at = image_.begin() + std::ptrdiff_t(lba * kSector);
                if (op == 0x28) {
                    std::copy(at, at + std::ptrdiff_t(bytes), request.data.begin());
                } else {
                    std::copy(request.data.begin(), request.data.begin() + std::ptrdiff_t(bytes), at);
                }
                r.transferred = std::uint32_t(bytes);
                return r;
            }
            default: return check(r, 0x5, 0x20);  // invalid command operation code
        }
    }
    std::uint32_t maxTransferBytes() const override { return maxTransfer_; }

private:
    void put(std::size_t at, std::size_t width, const std::string& text) {
        for (std::size_t i = 0; i < width; ++i) inquiry_[at + i] = i < text.size() ? std::uint8_t(text[i]) : ' ';
    }
    static storage::ScsiResult check(storage::ScsiResult& r, std::uint8_t key, std::uint8_t asc) {
        r.scsiStatus = storage::kScsiStatusCheckCondition;
        r.senseValid = true;
        r.sense = {};
        r.sense[0] = 0x70;
        r.sense[2] = key;
        r.sense[7] = 10;
        r.sense[12] = asc;
        return r;
    }

    std::mutex lock_;
    std::vector<std::uint8_t> image_;
    std::array<std::uint8_t, 96> inquiry_{};
    std::uint32_t maxTransfer_ = 64 * 1024;
    int unitAttentions_ = 0;
    std::vector<std::vector<std::uint8_t>> cdbs_;
};

// A disk of `diskSectors` with one FAT partition from sector `firstSector`
// to the end, formatted by mkfs.fat with `label` and serial `serial`.
inline std::vector<std::uint8_t> diskImage(std::uint32_t diskSectors = 8192, std::uint32_t firstSector = 32,
                                           const std::string& label = "PLAYER", std::uint32_t serial = 0x12345678) {
    fat::ScopedTempDir dir;
    const std::string volume = dir.file("volume.img");
    const std::uint32_t volumeSectors = diskSectors - firstSector;
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "%08X", serial);
    auto r = fat::runTool("mkfs.fat", {"-C", "-n", label, "-i", serialText, "-h", std::to_string(firstSector), volume,
                                       std::to_string(volumeSectors / 2)});
    if (r.status != 0) throw std::runtime_error("mkfs.fat failed: " + r.output);
    std::ifstream in(volume, std::ios::binary);
    std::vector<std::uint8_t> fatVolume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> disk(std::size_t(diskSectors) * RamDisk::kSector, 0);
    std::copy(fatVolume.begin(), fatVolume.end(), disk.begin() + std::ptrdiff_t(firstSector) * RamDisk::kSector);
    // Master boot record: disk signature, one FAT16 partition entry, 55 AA.
    const std::uint32_t signature = 0xC0DE0071;
    for (int i = 0; i < 4; ++i) disk[440 + i] = std::uint8_t(signature >> (8 * i));
    std::uint8_t* e = &disk[446];
    e[0] = 0x80;
    e[4] = 0x06;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = std::uint8_t(firstSector >> (8 * i));
        e[12 + i] = std::uint8_t(volumeSectors >> (8 * i));
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

}  // namespace testsupport
