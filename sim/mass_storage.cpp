/*
 * Serves the player's SCSI commands as a removable USB disk. powerOn checks the player's mode,
 * maps the flash geometry to a size index, mounts the translation layer (which also fixes the
 * capacity) and runs the boot ROM's system-area check, in that order; only then is the device up.
 * execute holds the one lock, turns requests away while the device is down or the flash is
 * unpowered, dispatches through run, and then charges the latency model for the flash work the
 * command caused. run answers most commands from the state flags, while READ, WRITE and VERIFY go
 * to the translation layer, whose failures become sense data. A power loss found there takes the
 * device offline for every later command.
 */
#include "sim/mass_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatlayout/layout.h"
#include "scsi/scsi.h"
#include "smartmedia/zones.h"

namespace sim {
namespace {

using storage::ScsiResult;
using storage::Transport;

constexpr std::uint32_t kSector = 512;
// maxTransferBytes is this count times the sector size: 65535 x 512 = 33553920 bytes.
constexpr std::uint32_t kMaxTransferBlocks = 0xFFFF;  // a READ(10)'s length field

// Sets only the transferred count; every other field keeps ScsiResult's defaults.
ScsiResult good(std::uint32_t transferred = 0) {
    ScsiResult r;
    r.transferred = transferred;
    return r;
}

// Copies the encoded sense bytes into the front of r.sense and marks them valid alongside CHECK
// CONDITION.
ScsiResult check(const scsi::Sense& sense) {
    ScsiResult r;
    r.scsiStatus = storage::kScsiStatusCheckCondition;
    r.senseValid = true;
    const auto bytes = scsi::encodeSense(sense);
    std::copy(bytes.begin(), bytes.end(), r.sense.begin());
    return r;
}

// A fault at byte 0 of a full-length CDB means the opcode itself is refused. Any other fault names
// its byte, so a fault at byte 2 gives invalidField(2).
ScsiResult refused(const scsi::CdbFault& fault) {
    if (fault.byte == 0 && !fault.shortCdb) return check(scsi::sense::kInvalidOpcode);
    return check(scsi::sense::invalidField(fault.byte));
}

// Copies `bytes` into the data buffer as far as both the buffer and the
// allocation length reach.
template <std::size_t N>
ScsiResult give(const storage::ScsiRequest& request, const std::array<std::uint8_t, N>& bytes, std::size_t allocation) {
    // For example, the INQUIRY reply with an allocation of 36 and a 512-byte buffer moves 36 bytes
    // and reports 36 transferred.
    const std::size_t n = std::min({bytes.size(), allocation, request.data.size()});
    std::copy_n(bytes.begin(), n, request.data.begin());
    return good(std::uint32_t(n));
}

}  // namespace

// 16 pages per block with 1024 blocks is index 3. Otherwise only 32-page blocks are known: 1 to 32
// zones filling whole zones, or the nine-zone part with 9126 blocks. The index is the zone count
// plus 3, so two zones give 5.
std::optional<unsigned> sizeIndexOfGeometry(const NandGeometry& g) {
    if (g.pagesPerBlock == 16 && g.blocks == 1024) return 3;
    if (g.pagesPerBlock != 32) return std::nullopt;
    const std::uint32_t zones = sm::zoneCount(g.blocks);
    if (zones < 1 || zones > 32) return std::nullopt;
    const bool whole = g.blocks == zones * sm::kZoneBlocks;
    const bool shortNinth = zones == 9 && g.blocks == 9126;  // the 144 MB part
    if (!whole && !shortNinth) return std::nullopt;
    return zones + 3;
}

// Index 5 reports (5 - 3) x 16 = 32 MB.
std::uint16_t mediumMegabytes(unsigned sizeIndex) { return sizeIndex <= 3 ? 8 : std::uint16_t((sizeIndex - 3) * 16); }

// Each page counts as one sector. The sum is taken in 64 bits and then capped, so with Hidden 32,
// a quick total of 1000 and 30 storable 32-page blocks the result is min(1032, 960) = 960.
std::uint32_t mscCapacitySectors(unsigned sizeIndex, std::uint32_t pagesPerBlock, std::uint32_t reservedBlocks,
                                 std::uint32_t storableBlocks) {
    const fat::Row* row = fat::layoutRow(sizeIndex);
    if (!row) return 0;
    const std::uint32_t total = fat::quickTotal(sizeIndex, pagesPerBlock, reservedBlocks);
    if (total == 0) return 0;
    const std::uint64_t storable = std::uint64_t(storableBlocks) * pagesPerBlock;
    return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(row->hidden) + total, storable));
}

// player_ is declared before ftl_, so it is already set when ftl_ reads the flash from it here.
MassStorage::MassStorage(std::shared_ptr<Player> player) : player_(std::move(player)), ftl_(player_->nand()) {}

bool MassStorage::powerOn() {
    std::lock_guard lock(m_);
    // Clearing first means any early return leaves the device down with problem_ naming the step
    // that failed.
    up_ = false;
    problem_.clear();
    const PlayerMode mode = player_->mode();
    if (mode != PlayerMode::Normal && mode != PlayerMode::MassStorage) {
        problem_ = std::string("the player is in ") + modeName(mode) + " mode";
        return false;
    }
    const std::optional<unsigned> size = sizeIndexOfGeometry(player_->nand().geometry());
    if (!size) {
        problem_ = "the flash has a size the firmware does not know";
        return false;
    }
    sizeIndex_ = *size;
    // mountLocked needs sizeIndex_ for the capacity, so the index must be stored before this call.
    if (!mountLocked()) return false;
    boot_ = checkSystemArea(player_->nand(), ftl_.cisBlock());
    if (!boot_.ok) {
        problem_ = "system area: " + boot_.problem;
        return false;
    }
    // Success starts from a loaded, unlocked medium with one UNIT ATTENTION pending.
    up_ = true;
    loaded_ = true;
    prevented_ = false;
    unitAttention_ = true;
    player_->setMode(PlayerMode::MassStorage);
    return true;
}

// The caller holds m_. Each failure sets problem_ and returns false. A capacity of 0 is a failure,
// so every device that is up has at least one sector.
bool MassStorage::mountLocked() {
    if (!player_->nand().powered()) {
        problem_ = "the flash has no power";
        return false;
    }
    if (const FtlStatus st = ftl_.mount(); st != FtlStatus::Ok) {
        problem_ = std::string("mounting the flash: ") + ftlStatusName(st);
        return false;
    }
    capacity_ =
        mscCapacitySectors(sizeIndex_, ftl_.pagesPerBlock(), ftl_.reservedBlocks(), ftl_.storableLogicalBlocks());
    if (capacity_ == 0) {
        problem_ = "the flash has no room for a volume beside its reserved area";
        return false;
    }
    return true;
}

void MassStorage::powerOff() {
    std::lock_guard lock(m_);
    // Only up_ changes; powerOn sets the other flags again.
    up_ = false;
}

bool MassStorage::up() const {
    std::lock_guard lock(m_);
    return up_;
}

std::string MassStorage::problem() const {
    std::lock_guard lock(m_);
    return problem_;
}

SystemAreaCheck MassStorage::bootCheck() const {
    std::lock_guard lock(m_);
    return boot_;
}

void MassStorage::mediumChanged() {
    std::lock_guard lock(m_);
    if (!up_) return;
    // A failed remount takes the device down. The pending attention is then seen only after a
    // successful powerOn, which sets it anyway.
    up_ = mountLocked();
    unitAttention_ = true;
}

void MassStorage::setWriteProtected(bool on) {
    std::lock_guard lock(m_);
    writeProtected_ = on;
}

bool MassStorage::removalPrevented() const {
    std::lock_guard lock(m_);
    return prevented_;
}

std::uint32_t MassStorage::capacitySectors() const {
    std::lock_guard lock(m_);
    return capacity_;
}

FtlCounters MassStorage::ftlCounters() const {
    std::lock_guard lock(m_);
    return ftl_.counters();
}

std::uint32_t MassStorage::maxTransferBytes() const { return kMaxTransferBlocks * kSector; }

// Called with m_ held. up_ turns false, so this command and all later ones report no device until
// powerOn.
ScsiResult MassStorage::offline() {
    up_ = false;
    problem_ = "the flash lost power";
    ScsiResult r;
    r.transport = Transport::NoDevice;
    return r;
}

void MassStorage::setLatency(const Latency& latency, std::function<void(std::uint32_t ms)> wait) {
    std::lock_guard lock(m_);
    latency_ = latency;
    wait_ = std::move(wait);
    // The sub-millisecond carry of the old model is dropped so it is not charged under the new
    // one.
    latencyDebtUs_ = 0;
}

storage::ScsiResult MassStorage::execute(const storage::ScsiRequest& request) {
    std::unique_lock lock(m_);
    if (!up_) {
        ScsiResult r;
        r.transport = Transport::NoDevice;
        return r;
    }
    if (!player_->nand().powered()) return offline();
    // Without a wait callback the flash counters are not read at all.
    if (!wait_) return run(request);
    const NandCounters before = player_->nand().counters();
    ScsiResult r = run(request);
    // For example, a four-page read costs 50 + 4 x 10 = 90 us, which is 0 ms with 90 us carried.
    // The twelfth such read brings the debt to 1080 us, so it waits 1 ms and carries 80.
    const std::uint32_t ms = takeWholeMillis(latency_, before, player_->nand().counters(), latencyDebtUs_);
    // The callback is copied before the lock is released, so a concurrent setLatency cannot
    // replace it during the call. Waiting unlocked lets other calls run meanwhile.
    const auto wait = wait_;
    lock.unlock();
    if (ms) wait(ms);
    return r;
}

ScsiResult MassStorage::run(const storage::ScsiRequest& request) {
    const auto cdb = request.cdb;
    if (cdb.empty() || !scsi::opName(cdb[0])) return check(scsi::sense::kInvalidOpcode);
    // A CDB shorter than its opcode needs names its own length as the bad field; six bytes of a
    // READ(10) give invalidField(6).
    if (cdb.size() < scsi::cdbLength(cdb[0])) return check(scsi::sense::invalidField(std::uint16_t(cdb.size())));
    const auto op = scsi::Op(cdb[0]);
    scsi::CdbFault fault;

    // INQUIRY and REQUEST SENSE are answered before the pending UNIT ATTENTION is checked, so
    // neither one consumes it.
    if (op == scsi::Op::Inquiry) return inquiry(request);
    if (op == scsi::Op::RequestSense) {
        scsi::RequestSenseCdb c;
        if (!scsi::decode(cdb, &c, &fault)) return refused(fault);
        scsi::Sense s = scsi::sense::kNone;
        if (unitAttention_) {
            s = scsi::sense::kMediumChanged;
            unitAttention_ = false;
        } else if (!loaded_) {
            s = scsi::sense::kMediumNotPresent;
        }
        return give(request, scsi::encodeSense(s), c.allocation);
    }
    // Any other command consumes the attention and fails once; the next command runs normally.
    if (unitAttention_) {
        unitAttention_ = false;
        return check(scsi::sense::kMediumChanged);
    }

    switch (op) {
        case scsi::Op::TestUnitReady: {
            scsi::TestUnitReadyCdb c;
            if (!scsi::decode(cdb, &c, &fault)) return refused(fault);
            return loaded_ ? good() : check(scsi::sense::kMediumNotPresent);
        }
        case scsi::Op::ReadCapacity10: {
            scsi::ReadCapacity10Cdb c;
            if (!scsi::decode(cdb, &c, &fault)) return refused(fault);
            if (!loaded_) return check(scsi::sense::kMediumNotPresent);
            // capacity_ is never 0 while up, so capacity_ - 1 is the last valid LBA.
            return give(request, scsi::encodeCapacity({capacity_ - 1, kSector}), 8);
        }
        case scsi::Op::ModeSense6: return modeSense(request);
        case scsi::Op::StartStopUnit: {
            scsi::StartStopUnitCdb c;
            if (!scsi::decode(cdb, &c, &fault)) return refused(fault);
            // Without LOEJ the command changes nothing. An eject is refused while removal is
            // prevented, and a load after an eject raises a fresh attention.
            if (!c.loadEject) return good();
            if (!c.start) {
                if (prevented_) return check(scsi::sense::kRemovalPrevented);
                loaded_ = false;  // ejected: safe to unplug
                return good();
            }
            if (!loaded_) {
                loaded_ = true;
                unitAttention_ = true;
            }
            return good();
        }
        case scsi::Op::PreventAllowMediumRemoval: {
            scsi::PreventAllowCdb c;
            if (!scsi::decode(cdb, &c, &fault)) return refused(fault);
            prevented_ = c.prevent;
            return good();
        }
        case scsi::Op::Read10:
        case scsi::Op::Write10: return readWrite(request);
        case scsi::Op::Verify10: return verify(request);
        default: return check(scsi::sense::kInvalidOpcode);
    }
}

ScsiResult MassStorage::inquiry(const storage::ScsiRequest& request) {
    scsi::InquiryCdb c;
    scsi::CdbFault fault;
    if (!scsi::decode(request.cdb, &c, &fault)) return refused(fault);
    if (c.evpd) {
        // Only page 0 (the list of supported pages) exists.
        if (c.page != 0) return check(scsi::sense::invalidField(2));
        const std::array<std::uint8_t, 5> supported{0, 0, 0, 1, 0};  // only this list itself
        return give(request, supported, c.allocation);
    }
    scsi::InquiryData d;
    d.removable = true;
    d.version = 2;
    d.responseFormat = 2;
    d.vendor = scsi::textField<8>(kMscVendor);
    d.product = scsi::textField<16>(kMscProduct);
    char revision[8];
    // The version mark prints as four hex digits, so 0x0123 gives "0123".
    std::snprintf(revision, sizeof revision, "%04X", unsigned(boot_.playerVersion[0]));
    d.revision = scsi::textField<4>(revision);
    scsi::setPlayerBytes(d, kMscMediaType, mediumMegabytes(sizeIndex_));
    return give(request, scsi::encodeInquiry(d), c.allocation);
}

ScsiResult MassStorage::modeSense(const storage::ScsiRequest& request) {
    scsi::ModeSense6Cdb c;
    scsi::CdbFault fault;
    if (!scsi::decode(request.cdb, &c, &fault)) return refused(fault);
    if (c.page != scsi::kAllPages && c.page != scsi::kCachingPage && c.page != 0)
        return check(scsi::sense::invalidField(2));
    // Saved values (page control 3) are refused at byte 2, and any subpage at byte 3.
    if (c.pageControl == 3 || c.subpage != 0) return check(scsi::sense::invalidField(c.subpage ? 3 : 2));
    // Reply layout: a 4-byte header, an optional 8-byte block descriptor, then the optional
    // 20-byte caching page.
    std::array<std::uint8_t, 4 + 8 + 20> reply{};
    std::size_t n = 4;
    if (!c.disableBlockDescriptors) {
        // The descriptor's block count has 24 bits, so larger capacities are capped at 0xFFFFFF.
        const std::uint32_t blocks = std::min<std::uint32_t>(capacity_, 0xFFFFFF);
        scsi::putBe24(reply, n + 1, blocks);
        scsi::putBe24(reply, n + 5, kSector);
        n += 8;
    }
    if (c.page != 0) {
        // Caching: no write cache (writes reach the flash before the command ends),
        // read cache not disabled. Changeable values: none.
        reply[n] = scsi::kCachingPage;
        // A page length of 0x12 counts the 18 bytes after the 2-byte page header, 20 bytes in all.
        reply[n + 1] = 0x12;
        n += 20;
    }
    // The mode data length excludes its own byte. All pages with a descriptor give n = 32 and a
    // length of 31.
    const auto header = scsi::encodeModeHeader(
        {std::uint8_t(n - 1), 0, writeProtected_, std::uint8_t(c.disableBlockDescriptors ? 0 : 8)});
    std::copy(header.begin(), header.end(), reply.begin());
    const std::size_t moved = std::min({n, std::size_t(c.allocation), request.data.size()});
    std::copy_n(reply.begin(), moved, request.data.begin());
    return good(std::uint32_t(moved));
}

ScsiResult MassStorage::ftlFailure(FtlStatus status, const FtlFault& fault) {
    // The faulting sector is narrowed to 32 bits for the sense information field.
    const auto lba = std::uint32_t(fault.sector);
    switch (status) {
        case FtlStatus::PowerLost: return offline();
        case FtlStatus::Uncorrectable: return check(scsi::sense::at(scsi::sense::kUnrecoveredReadError, lba));
        case FtlStatus::NoFreeBlock: return check(scsi::sense::at(scsi::sense::kNoSpareBlock, lba));
        case FtlStatus::OutOfRange: return check(scsi::sense::kLbaOutOfRange);
        // Any status not listed, including one from a read, is reported as a write error at the
        // faulting sector.
        default: return check(scsi::sense::at(scsi::sense::kWriteError, lba));
    }
}

ScsiResult MassStorage::readWrite(const storage::ScsiRequest& request) {
    scsi::Rw10Cdb c;
    scsi::CdbFault fault;
    if (!scsi::decode(request.cdb, &c, &fault)) return refused(fault);
    if (!loaded_) return check(scsi::sense::kMediumNotPresent);
    // The sum is taken in 64 bits so it cannot wrap. With LBA 0xFFFFFFFF and 2 blocks it is 2^32 +
    // 1, which is refused.
    if (std::uint64_t(c.lba) + c.blocks > capacity_) return check(scsi::sense::kLbaOutOfRange);
    const std::size_t bytes = std::size_t(c.blocks) * kSector;
    if (request.data.size() < bytes) return check(scsi::sense::invalidField(7));  // more than the buffer holds
    // A zero-length command succeeds before the write-protect check, so even a protected medium
    // accepts a WRITE of 0 blocks.
    if (c.blocks == 0) return good();
    const bool write = c.op == scsi::Op::Write10;
    if (write && writeProtected_) return check(scsi::sense::kWriteProtected);
    FtlFault where;
    const FtlStatus st = write ? ftl_.write(c.lba, c.blocks, request.data.first(bytes), &where)
                               : ftl_.read(c.lba, c.blocks, request.data.first(bytes), &where);
    if (st != FtlStatus::Ok) return ftlFailure(st, where);
    return good(std::uint32_t(bytes));
}

// Nothing is transferred to the host; only read failures matter.
ScsiResult MassStorage::verify(const storage::ScsiRequest& request) {
    scsi::Rw10Cdb c;
    scsi::CdbFault fault;
    if (!scsi::decode(request.cdb, &c, &fault)) return refused(fault);
    if (c.flags & scsi::kBytchk) return check(scsi::sense::invalidField(1));  // no compare with sent data
    if (!loaded_) return check(scsi::sense::kMediumNotPresent);
    if (std::uint64_t(c.lba) + c.blocks > capacity_) return check(scsi::sense::kLbaOutOfRange);
    // Reads the sectors through the ECC, a flash block at a time.
    const std::uint32_t step = ftl_.pagesPerBlock();
    std::vector<std::uint8_t> scratch(std::size_t(step) * kSector);
    for (std::uint32_t done = 0; done < c.blocks;) {
        // The sectors are read at most one flash block of sectors at a time, so with 32 pages per
        // block a verify of 70 sectors reads 32, 32 and 6. A verify of 0 sectors reads nothing and
        // succeeds.
        const std::uint32_t n = std::min(step, std::uint32_t(c.blocks) - done);
        FtlFault where;
        if (const FtlStatus st = ftl_.read(c.lba + done, n, scratch, &where); st != FtlStatus::Ok)
            return ftlFailure(st, where);
        done += n;
    }
    return good();
}

}  // namespace sim
