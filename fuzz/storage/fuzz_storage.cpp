// libFuzzer target for what the storage stack reads from outside: the SCSI
// pass-through request a program hands to DeviceIoControl (and the target's
// answer to it), and a disk's first sectors (partition table, boot sector)
// with whatever capacity the disk claims.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/disk.h"
#include "platform/storage/volume.h"

namespace {

// A disk whose sectors are the fuzz input (zeros beyond it) and whose
// capacity is what the input says.
class FuzzDisk : public storage::ScsiTarget {
public:
    FuzzDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectors) : bytes_(std::move(bytes)), sectors_(sectors) {}
    storage::ScsiResult execute(const storage::ScsiRequest& rq) override {
        storage::ScsiResult r;
        switch (rq.cdb[0]) {
            case 0x12:
                std::fill(rq.data.begin(), rq.data.end(), 0);
                std::memcpy(rq.data.data() + 8, "FUZZ    DISK            0001", 28);
                r.transferred = std::uint32_t(rq.data.size());
                return r;
            case 0x00: return r;
            case 0x25: {
                const std::uint32_t last = sectors_ - 1;
                const std::uint8_t cap[8] = {std::uint8_t(last >> 24),
                                             std::uint8_t(last >> 16),
                                             std::uint8_t(last >> 8),
                                             std::uint8_t(last),
                                             0,
                                             0,
                                             2,
                                             0};
                std::memcpy(rq.data.data(), cap, 8);
                r.transferred = 8;
                return r;
            }
            case 0x28: {
                const std::uint64_t lba = std::uint64_t(rq.cdb[2]) << 24 | rq.cdb[3] << 16 | rq.cdb[4] << 8 | rq.cdb[5];
                for (std::size_t i = 0; i < rq.data.size(); ++i) {
                    const std::uint64_t at = lba * 512 + i;
                    rq.data[i] = at < bytes_.size() ? bytes_[at] : 0;
                }
                r.transferred = std::uint32_t(rq.data.size());
                return r;
            }
            default: r.scsiStatus = storage::kScsiStatusCheckCondition; return r;
        }
    }
    std::uint32_t maxTransferBytes() const override { return 4096; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t sectors_;
};

// One machine for the whole run, never destroyed: its main thread's clock
// record is thread-local and goes before static objects would.
machine::Machine& theMachine() {
    static machine::Machine* m = new machine::Machine();
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    theMachine();
    if (size < 8) return 0;
    const std::uint8_t mode = data[0];
    if (mode & 1) {
        // A pass-through request: the rest is the buffer (input and output, as
        // programs pass it); bytes 1-3 shape the target's answer.
        std::vector<std::uint8_t> buffer(data + 4, data + size);
        const std::uint8_t status = data[1], transferredShift = data[2] & 15;
        const bool sense = data[3] & 1;
        auto execute = [&](const storage::ScsiRequest& rq) {
            storage::ScsiResult r;
            if (rq.direction == storage::DataDirection::In) std::fill(rq.data.begin(), rq.data.end(), 0xAB);
            if (rq.direction == storage::DataDirection::Out && !rq.data.empty()) (void)rq.data.back();
            r.scsiStatus = status;
            r.transferred = std::uint32_t(rq.data.size()) >> transferredShift;
            r.senseValid = sense;
            r.sense.fill(0x70);
            return r;
        };
        std::uint32_t returned = 0;
        const std::size_t outSize = (mode & 2) ? buffer.size() : buffer.size() / 2;
        std::vector<std::uint8_t> out(outSize);
        storage::runPassThrough(execute, buffer, out, returned);
        storage::runPassThrough(execute, buffer, buffer, returned);
        std::vector<std::uint8_t> desc(buffer.size() % 64);
        std::vector<std::uint8_t> inquiry(96, 0);
        std::copy_n(buffer.begin(), std::min<std::size_t>(96, buffer.size()), inquiry.begin());
        storage::writeDeviceDescriptor(inquiry, mode & 4, desc, returned);
        return 0;
    }
    // A disk: bytes 1-3 its capacity in sectors, the rest its first sectors.
    const std::uint32_t sectors = 1 + (std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3]);
    auto target = std::make_shared<FuzzDisk>(std::vector<std::uint8_t>(data + 4, data + size), sectors);
    storage::TargetAddress address;
    auto disk = storage::Disk::start(target, address, nullptr);
    if (!disk || !disk->volumeExtent()) return 0;
    storage::PartitionDevice volume(disk, *disk->volumeExtent());
    std::vector<std::uint8_t> sector(512);
    (void)volume.read(0, 1, sector);
    (void)volume.read(volume.sectorCount() - 1, 1, sector);
    if (auto fs = storage::mountBootSector(volume)) {
        storage::VolumeInfo info;
        fs->volumeInfo(info);
    }
    std::string label;
    storage::normaliseLabel(std::string(reinterpret_cast<const char*>(data + 4), std::min<std::size_t>(size - 4, 16)),
                            &label);
    return 0;
}
