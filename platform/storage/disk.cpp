/*
 * Drives a SCSI target as a disk. start() sends INQUIRY, then waitReady() and readCapacity(), and
 * only when both succeed does readPartitionTable() look for a volume in sector 0. Every command
 * goes through execute(), so once detach() sets gone_ nothing more reaches the target. Sector
 * reads and writes all funnel into transfer(), which checks readiness and range, splits the
 * request into READ(10)/WRITE(10) chunks and maps failures to IoStatus through statusOf().
 * PartitionDevice checks ranges against its own extent, then adds the extent's first sector and
 * hands the request to the Disk.
 */
#include "platform/storage/disk.h"

#include <algorithm>

#include "platform/win32/windows.h"

namespace storage {

namespace {

// Master boot record: four 16-byte entries from byte 446, signature 55 AA.
constexpr std::size_t kMbrSignatureOffset = 510;
constexpr std::size_t kMbrDiskSignatureOffset = 440;
constexpr std::size_t kPartitionTableOffset = 446;
// Offsets inside one partition entry: the type byte, then the 32-bit little-endian first sector
// and sector count.
constexpr std::size_t kPartitionTypeOffset = 4;
constexpr std::size_t kPartitionStartOffset = 8;
constexpr std::size_t kPartitionCountOffset = 12;
// READ CAPACITY(10) answers with the last block address and the block length, 4 big-endian bytes
// each.
constexpr std::uint8_t kReadCapacityBytes = 8;

// Little-endian: bytes 00 08 00 00 give 2048.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// A sector that starts like a FAT boot sector: a jump instruction and 512
// bytes per sector.
bool looksLikeBootSector(std::span<const std::uint8_t> s) {
    // Bytes 11-12 hold bytes per sector in little-endian order, so 00 02 means 512.
    return (s[0] == 0xEB || s[0] == 0xE9) && s[11] == 0x00 && s[12] == 0x02;
}

// NoDevice and NOT READY become NoMedia, and DATA PROTECT becomes WriteProtected only for writes.
// Every other failure, including a bad transport or a failure without sense data, becomes
// MediaError.
IoStatus statusOf(const ScsiResult& r, bool write) {
    if (r.transport == Transport::NoDevice) return IoStatus::NoMedia;
    if (r.transport != Transport::Ok) return IoStatus::MediaError;
    if (r.senseValid) {
        const std::uint8_t key = scsi::senseKey(r.sense);
        if (key == scsi::kSenseNotReady) return IoStatus::NoMedia;
        if (write && key == scsi::kSenseDataProtect) return IoStatus::WriteProtected;
    }
    return IoStatus::MediaError;
}

}  // namespace

Disk::Disk(std::shared_ptr<ScsiTarget> target, TargetAddress address)
    : target_(std::move(target)), address_(std::move(address)) {}

ScsiResult Disk::execute(const ScsiRequest& request) {
    // After detach() the target is never called; the caller gets a result that looks like a
    // vanished device.
    if (gone_.load()) {
        ScsiResult r;
        r.transport = Transport::NoDevice;
        return r;
    }
    return target_->execute(request);
}

std::shared_ptr<Disk> Disk::start(std::shared_ptr<ScsiTarget> target, const TargetAddress& address,
                                  std::string* error) {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<Disk> disk(new Disk(std::move(target), address));
    const auto cdb = scsi::inquiryCdb();
    ScsiRequest inq{cdb, DataDirection::In, disk->inquiry_};
    const ScsiResult r = disk->execute(inq);
    // 36 bytes is the standard INQUIRY data up to and including the product revision, which
    // vendor(), product() and revision() read.
    if (!r.good() || r.transferred < 36) {
        if (error) *error = "the target does not answer INQUIRY";
        return nullptr;
    }
    // Peripheral qualifier (bits 5-7) 0 and device type 0: a disk is connected here.
    if ((disk->inquiry_[0] & ~scsi::kPeripheralTypeMask) != 0 ||
        (disk->inquiry_[0] & scsi::kPeripheralTypeMask) != scsi::kDirectAccessDevice) {
        if (error) *error = "the target is not a direct-access disk";
        return nullptr;
    }
    // A disk without a medium still arrives (a removable drive with nothing in it).
    if (disk->waitReady(nullptr) && disk->readCapacity()) disk->readPartitionTable();
    return disk;
}

bool Disk::waitReady(std::string* error) {
    const auto cdb = scsi::testUnitReadyCdb();
    // Each command, retried or not, uses one of the kTestUnitReadyTries. Running out of tries
    // falls through to the failure below.
    for (int attempt = 0; attempt < kTestUnitReadyTries; ++attempt) {
        const ScsiResult r = execute({cdb, DataDirection::None, {}});
        if (r.good()) return true;
        // A transport failure or a failure without sense data gives nothing to decide a retry on.
        if (r.transport != Transport::Ok || !r.senseValid) break;
        const std::uint8_t key = scsi::senseKey(r.sense);
        if (key == scsi::kSenseUnitAttention) continue;  // reported once; ask again at once
        // NOT READY with "medium not present" ends the wait at once. Any other NOT READY is taken
        // as becoming ready and is retried after a pause.
        if (key == scsi::kSenseNotReady && scsi::senseAsc(r.sense) != scsi::kAscMediumNotPresent) {
            Sleep(kBecomingReadyPauseMs);
            continue;
        }
        break;
    }
    if (error) *error = "the target is not ready";
    return false;
}

bool Disk::readCapacity() {
    const auto cdb = scsi::readCapacityCdb();
    std::array<std::uint8_t, kReadCapacityBytes> data{};
    ScsiResult r = execute({cdb, DataDirection::In, data});
    // A UNIT ATTENTION during start-up is consumed by one repeat of the command.
    if (!r.good() && r.senseValid && scsi::senseKey(r.sense) == scsi::kSenseUnitAttention)
        r = execute({cdb, DataDirection::In, data});
    if (!r.good() || r.transferred < kReadCapacityBytes) return false;
    blockBytes_ = scsi::be32(data, 4);
    // The reply gives the last address, so 0x0003FFFF means 262144 sectors.
    sectors_ = std::uint64_t(scsi::be32(data, 0)) + 1;
    // ready_ is set only here, and transfer() refuses every I/O until it is.
    ready_ = true;
    return true;
}

void Disk::readPartitionTable() {
    // Only 512-byte sectors carry a volume here.
    if (blockBytes_ != kSectorBytes) return;
    std::array<std::uint8_t, kSectorBytes> mbr{};
    // This read goes through transfer(), so it depends on readCapacity() having set ready_ and
    // blockBytes_.
    if (read(0, 1, mbr) != IoStatus::Ok) return;
    // A FAT boot sector also ends in 55 AA, so the jump-and-512 test keeps such a sector from
    // being read as a partition table.
    if (mbr[kMbrSignatureOffset] == 0x55 && mbr[kMbrSignatureOffset + 1] == 0xAA && !looksLikeBootSector(mbr)) {
        signature_ = le32(mbr, kMbrDiskSignatureOffset);
        const std::size_t e = kPartitionTableOffset;
        // Only the first of the four entries is ever read.
        Partition p{le32(mbr, e + kPartitionStartOffset), le32(mbr, e + kPartitionCountOffset),
                    mbr[e + kPartitionTypeOffset]};
        // An entry that is empty or reaches past the disk makes no volume.
        if (p.type != 0 && p.count != 0 && p.first != 0 && p.first + p.count <= sectors_) extent_ = p;
        // Once a valid table signature is seen, a rejected entry leaves no volume at all; the disk
        // signature is still kept.
        return;
    }
    // A disk used as a whole gets type 0 and spans every sector.
    if (looksLikeBootSector(mbr)) extent_ = Partition{0, sectors_, 0};
}

IoStatus Disk::read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) {
    // A buffer shorter than count sectors is passed on as null, which transfer() rejects as
    // OutOfRange. For example, count 2 needs 1024 bytes.
    return transfer(false, first, count, data.size() >= std::uint64_t(count) * kSectorBytes ? data.data() : nullptr);
}

IoStatus Disk::write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) {
    return transfer(
        true, first, count,
        data.size() >= std::uint64_t(count) * kSectorBytes ? const_cast<std::uint8_t*>(data.data()) : nullptr);
}

IoStatus Disk::transfer(bool write, std::uint64_t first, std::uint32_t count, std::uint8_t* data) {
    if (gone_.load()) return IoStatus::NoMedia;
    if (!ready_ || blockBytes_ != kSectorBytes) return IoStatus::NoMedia;
    if (!data && count) return IoStatus::OutOfRange;
    // Written so that first + count cannot overflow. first == sectors_ with count 0 passes and
    // moves nothing.
    if (first > sectors_ || count > sectors_ - first) return IoStatus::OutOfRange;
    // READ(10)/WRITE(10) address 32-bit blocks, at most 65535 per command.
    const std::uint32_t maxBlocks = std::min<std::uint32_t>(target_->maxTransferBytes() / kSectorBytes, 0xFFFF);
    // With no room for one sector, the loop below could never make progress.
    if (maxBlocks == 0) return IoStatus::MediaError;
    while (count > 0) {
        const std::uint32_t n = std::min(count, maxBlocks);
        // Each chunk's last block must fit READ(10)'s 32-bit address. Chunks sent before the one
        // that fails here have already been transferred.
        if (first + n - 1 > 0xFFFFFFFFu) return IoStatus::OutOfRange;
        const auto cdb =
            scsi::readWrite10Cdb(write ? scsi::kWrite10 : scsi::kRead10, std::uint32_t(first), std::uint16_t(n));
        const ScsiRequest req{cdb, write ? DataDirection::Out : DataDirection::In,
                              std::span<std::uint8_t>(data, std::size_t(n) * kSectorBytes)};
        ScsiResult r = execute(req);
        // UNIT ATTENTION after start-up flags a possible medium change for takeMediaChanged(), and
        // the same chunk is sent once more.
        if (!r.good() && r.senseValid && scsi::senseKey(r.sense) == scsi::kSenseUnitAttention) {
            mediaChanged_.store(true);
            r = execute(req);
        }
        if (!r.good()) return statusOf(r, write);
        // A chunk that moves fewer bytes than it asked for is treated as a media error rather than
        // being continued.
        if (r.transferred < n * kSectorBytes) return IoStatus::MediaError;
        first += n;
        count -= n;
        data += std::size_t(n) * kSectorBytes;
    }
    return IoStatus::Ok;
}

IoStatus PartitionDevice::read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) {
    // The same overflow-free check, made in partition terms; the Disk then checks again against
    // the whole disk.
    if (first > extent_.count || count > extent_.count - first) return IoStatus::OutOfRange;
    return disk_->read(extent_.first + first, count, data);
}

IoStatus PartitionDevice::write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) {
    if (first > extent_.count || count > extent_.count - first) return IoStatus::OutOfRange;
    return disk_->write(extent_.first + first, count, data);
}

}  // namespace storage
