// A player disk of any size held sparsely in memory (only written sectors take
// room), for the formatter's engine tests: it answers INQUIRY with the player's
// texts, media type code and size bytes, READ CAPACITY, TEST UNIT READY and
// READ(10)/WRITE(10), can fail the read or write of chosen sectors, and counts the
// sectors written.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/storage/scsi_target.h"

namespace formattest {

// A single mutex guards every field, so the engine's I/O thread and the test's accessors can run
// at the same time. Sectors that were never written read back as zeros of the sector size.
class SparseDisk : public storage::ScsiTarget {
public:
    // Byte 4 is the additional length: 91 + 5 = 96 bytes, which is the whole of inquiry_. The
    // media type goes at byte 40 and megabytes big-endian at bytes 41–42, so 300 MB gives 0x01
    // 0x2C.
    SparseDisk(std::uint32_t sectors, std::uint8_t mediaType, std::uint16_t megabytes, std::uint32_t sectorBytes = 512)
        : sectors_(sectors), sectorBytes_(sectorBytes) {
        inquiry_[1] = 0x80;  // removable
        inquiry_[2] = 2;
        inquiry_[3] = 2;
        inquiry_[4] = 91;
        // Fills bytes 8–35, covering the 8-byte vendor, 16-byte product and 4-byte revision fields
        // in turn.
        std::memcpy(&inquiry_[8], "Varneth ZQ-71           1.00", 28);
        inquiry_[40] = mediaType;
        inquiry_[41] = std::uint8_t(megabytes >> 8);
        inquiry_[42] = std::uint8_t(megabytes);
    }

    std::vector<std::uint8_t> sector(std::uint32_t lba) {
        std::lock_guard g(m_);
        auto it = data_.find(lba);
        return it == data_.end() ? std::vector<std::uint8_t>(sectorBytes_, 0) : it->second;
    }
    // Pads or cuts the data to the sector size. It does not check failWrites_ or the disk size,
    // and it does not count toward writes().
    void setSector(std::uint32_t lba, std::vector<std::uint8_t> bytes) {
        std::lock_guard g(m_);
        bytes.resize(sectorBytes_);
        data_[lba] = std::move(bytes);
    }
    // Returns a copy, so the caller can inspect it while I/O goes on; sectors set with setSector
    // appear here too.
    std::map<std::uint32_t, std::vector<std::uint8_t>> written() {
        std::lock_guard g(m_);
        return data_;
    }
    void failRead(std::uint32_t lba) {
        std::lock_guard g(m_);
        failReads_.insert(lba);
    }
    void failWrite(std::uint32_t lba) {
        std::lock_guard g(m_);
        failWrites_.insert(lba);
    }
    // Counts only sectors stored by WRITE(10), including those stored before a failing sector in
    // the same command.
    std::uint32_t writes() {
        std::lock_guard g(m_);
        return writes_;
    }

    storage::ScsiResult execute(const storage::ScsiRequest& request) override {
        std::lock_guard g(m_);
        storage::ScsiResult r;
        // An empty CDB maps to 0xFF, which falls to the default branch as an illegal request with
        // ASC 0x20.
        const std::uint8_t op = request.cdb.empty() ? 0xFF : request.cdb[0];
        switch (op) {
            case 0x12: {
                // The INQUIRY reply is cut to the smallest of the caller's buffer, the 96 stored
                // bytes and the allocation length in CDB byte 4.
                const std::size_t n = std::min<std::size_t>({request.data.size(), inquiry_.size(), request.cdb[4]});
                std::memcpy(request.data.data(), inquiry_.data(), n);
                r.transferred = std::uint32_t(n);
                return r;
            }
            case 0x00: return r;
            case 0x25: {
                if (request.data.size() < 8) return check(0x5, 0x24);
                // READ CAPACITY reports the last LBA, not the count; a 1000-sector disk replies
                // 999, followed by the sector size, both big-endian.
                const std::uint32_t last = sectors_ - 1;
                const std::uint8_t cap[8] = {std::uint8_t(last >> 24),         std::uint8_t(last >> 16),
                                             std::uint8_t(last >> 8),          std::uint8_t(last),
                                             std::uint8_t(sectorBytes_ >> 24), std::uint8_t(sectorBytes_ >> 16),
                                             std::uint8_t(sectorBytes_ >> 8),  std::uint8_t(sectorBytes_)};
                std::memcpy(request.data.data(), cap, 8);
                r.transferred = 8;
                return r;
            }
            case 0x28:
            case 0x2A: {
                const std::uint32_t lba = std::uint32_t(request.cdb[2]) << 24 | request.cdb[3] << 16 |
                                          request.cdb[4] << 8 | request.cdb[5];
                const std::uint32_t count = std::uint32_t(request.cdb[7]) << 8 | request.cdb[8];
                // Summed in 64 bits so that an LBA near 0xFFFFFFFF plus a count cannot wrap past
                // the range check.
                if (std::uint64_t(lba) + count > sectors_) return check(0x5, 0x21);
                if (request.data.size() < std::size_t(count) * sectorBytes_) return check(0x5, 0x24);
                // Sectors are handled in order; a failing sector returns at once, so earlier
                // sectors are already copied or stored, while transferred stays 0.
                for (std::uint32_t k = 0; k < count; ++k) {
                    auto chunk = request.data.subspan(std::size_t(k) * sectorBytes_, sectorBytes_);
                    if (op == 0x28) {
                        if (failReads_.count(lba + k)) return check(0x3, 0x11);  // unrecovered read error
                        auto it = data_.find(lba + k);
                        if (it == data_.end())
                            std::fill(chunk.begin(), chunk.end(), 0);
                        else
                            std::copy(it->second.begin(), it->second.end(), chunk.begin());
                    } else {
                        if (failWrites_.count(lba + k)) return check(0x3, 0x0C);  // write error
                        data_[lba + k].assign(chunk.begin(), chunk.end());
                        ++writes_;
                    }
                }
                r.transferred = count * sectorBytes_;
                return r;
            }
            default: return check(0x5, 0x20);
        }
    }
    // 64 KB is 128 sectors of 512 bytes.
    std::uint32_t maxTransferBytes() const override { return 64 * 1024; }

private:
    // Builds fixed-format sense data: response code 0x70, sense key at byte 2, additional length
    // 10 (18 bytes in all), and ASC at byte 12.
    static storage::ScsiResult check(std::uint8_t key, std::uint8_t asc) {
        storage::ScsiResult r;
        r.scsiStatus = storage::kScsiStatusCheckCondition;
        r.senseValid = true;
        r.sense[0] = 0x70;
        r.sense[2] = key;
        r.sense[7] = 10;
        r.sense[12] = asc;
        return r;
    }

    std::mutex m_;
    std::uint32_t sectors_;
    std::uint32_t sectorBytes_;
    std::array<std::uint8_t, 96> inquiry_{};
    std::map<std::uint32_t, std::vector<std::uint8_t>> data_;
    std::set<std::uint32_t> failReads_, failWrites_;
    std::uint32_t writes_ = 0;
};

}  // namespace formattest
