/*
 * Implements a drive-letter volume over a disk partition, and a label-only FAT reader. Volume
 * tracks open handles with share-mode checks, a nesting exclusive lock and a one-byte media-lock
 * count, all under lock_. The file system is mounted on first use in withFileSystem, serialised by
 * FsGuard through the machine's clock, and dropped on a media change, a stale_ flag or a dismount.
 * Handle ioctls go through ioctlOn, which checks the handle's access rights before locking,
 * dismounting, answering a property query or passing a CDB through. writeDeviceDescriptor and
 * runPassThrough also serve the PC's own drives.
 */
#include "platform/storage/volume.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/winioctl.h"

namespace storage {

namespace {

// FAT boot sector fields of the extended boot record (FAT12/FAT16).
constexpr std::size_t kExtBootSignatureOffset = 38;
// A byte 0x29 at offset 38 marks that the serial and label fields exist in the boot sector.
constexpr std::uint8_t kExtBootSignature = 0x29;
constexpr std::size_t kSerialOffset = 39;
constexpr std::size_t kLabelOffset = 43;
constexpr std::size_t kLabelLength = 11;
// Eleven characters: the boot-sector label written when a volume has no label.
constexpr char kNoLabel[] = "NO NAME    ";

// Either the generic right or the matching data right counts as asking for reads or writes.
constexpr std::uint32_t kReadRights = GENERIC_READ | 0x1;    // FILE_READ_DATA
constexpr std::uint32_t kWriteRights = GENERIC_WRITE | 0x2;  // FILE_WRITE_DATA

// Little-endian: 0x12345678 is stored as 78 56 34 12.
void putLe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t getLe32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::uint16_t getLe16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

// Any other status, including OutOfRange and MediaError, becomes ERROR_IO_DEVICE.
std::uint32_t errorOf(IoStatus status) {
    switch (status) {
        case IoStatus::Ok: return ERROR_SUCCESS;
        case IoStatus::WriteProtected: return ERROR_WRITE_PROTECT;
        case IoStatus::NoMedia: return ERROR_NOT_READY;
        default: return ERROR_IO_DEVICE;
    }
}

// FAT12/16 fields the label lives in: the boot sector's label (with the
// extended boot signature) and the root folder's volume label entry, which
// is the one the system reports. Both are kept equal, as the FAT tools expect.
constexpr std::size_t kBytesPerSectorOffset = 11, kReservedOffset = 14, kFatCountOffset = 16, kRootEntriesOffset = 17,
                      kSectorsPerFatOffset = 22;
constexpr std::size_t kDirEntryBytes = 32;
// A long-name entry's attribute 0x0F includes the label bit, so label searches exclude it
// explicitly.
constexpr std::uint8_t kAttrLabel = 0x08, kAttrLongName = 0x0F, kEntryFree = 0x00, kEntryDeleted = 0xE5;
constexpr std::size_t kAttrOffset = 11;

// A file system that answers only volume information and label changes, reading the boot sector
// and the fixed root folder.
class BootSectorInfo : public FileSystem {
public:
    BootSectorInfo(SectorDevice& sectors, const std::array<std::uint8_t, kSectorBytes>& boot)
        : sectors_(sectors), boot_(boot) {
        // The root folder follows the reserved sectors and the FATs: 1 reserved plus 2 FATs of 9
        // sectors gives sector 19.
        rootFirst_ = getLe16(boot_, kReservedOffset) +
                     std::uint64_t(boot_[kFatCountOffset]) * getLe16(boot_, kSectorsPerFatOffset);
        // Root entries times 32 bytes, rounded up to whole sectors: 224 entries make 7168 bytes,
        // 14 sectors.
        rootSectors_ =
            (std::uint32_t(getLe16(boot_, kRootEntriesOffset)) * kDirEntryBytes + kSectorBytes - 1) / kSectorBytes;
        // With rootSectors_ 0, findLabel finds no label and no free slot, so only the boot sector
        // label is read or written, and setting a non-empty label is refused.
        if (getLe16(boot_, kBytesPerSectorOffset) != kSectorBytes || rootFirst_ + rootSectors_ > sectors_.sectorCount())
            rootSectors_ = 0;  // no root folder where it should be: the boot sector alone speaks
        label_ = readLabel();  // what the mounted volume says until it is dismounted
    }

    std::uint32_t volumeInfo(VolumeInfo& info) override {
        info = {};
        info.fileSystem = "FAT";
        info.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
        // Without the extended signature the serial stays 0 from the reset above.
        if (boot_[kExtBootSignatureOffset] == kExtBootSignature) info.serial = getLe32(boot_, kSerialOffset);
        info.label = label_;
        return ERROR_SUCCESS;
    }

    // The root entry is written first, then the boot sector; label_ and boot_ change only after
    // the writes they depend on succeed.
    std::uint32_t setLabel(const std::string& label) override {
        Slot slot;
        if (const std::uint32_t e = findLabel(&slot)) return e;
        // Clearing a label that has no root entry needs no root write; otherwise the existing
        // entry is reused or the first free slot is claimed.
        if (!label.empty() || slot.found) {
            if (!slot.found && slot.freeSector == kNone) return ERROR_NOT_SUPPORTED;  // root folder full
            if (!slot.found) {
                slot.lba = slot.freeSector;
                slot.offset = slot.freeOffset;
                slot.sector = slot.freeData;
                // A claimed slot is zeroed and marked as a label entry before the name goes in.
                std::fill_n(&slot.sector[slot.offset], kDirEntryBytes, 0);
                slot.sector[slot.offset + kAttrOffset] = kAttrLabel;
            }
            if (label.empty()) {
                // Marking the entry deleted leaves its other bytes as they were.
                slot.sector[slot.offset] = kEntryDeleted;
            } else {
                // Padded with spaces to 11: USB becomes USB followed by 8 spaces.
                for (std::size_t i = 0; i < kLabelLength; ++i)
                    slot.sector[slot.offset + i] = i < label.size() ? std::uint8_t(label[i]) : ' ';
            }
            if (const std::uint32_t e = errorOf(sectors_.write(slot.lba, 1, slot.sector))) return e;
        }
        if (boot_[kExtBootSignatureOffset] == kExtBootSignature) {
            // Written from a copy, so boot_ changes only once the sector is on the medium.
            auto boot = boot_;
            // An empty label writes the no-label text into the boot sector.
            const std::string text = label.empty() ? std::string(kNoLabel) : label;
            for (std::size_t i = 0; i < kLabelLength; ++i) boot[kLabelOffset + i] = i < text.size() ? text[i] : ' ';
            if (const std::uint32_t e = errorOf(sectors_.write(0, 1, boot))) return e;
            boot_ = boot;
        }
        // label_ holds the text as given, unpadded.
        label_ = label;
        return ERROR_SUCCESS;
    }

private:
    // All bits set marks "no free slot found".
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    struct Slot {
        bool found = false;
        std::uint64_t lba = 0;
        std::size_t offset = 0;
        std::array<std::uint8_t, kSectorBytes> sector{};
        std::uint64_t freeSector = kNone;  // the first free entry, for a new label
        std::size_t freeOffset = 0;
        std::array<std::uint8_t, kSectorBytes> freeData{};
    };

    // The root folder's entry wins over the boot sector; trailing spaces and NULs are trimmed, and
    // a boot label equal to the no-label text reads as empty.
    std::string readLabel() {
        std::string label;
        Slot slot;
        if (findLabel(&slot) == ERROR_SUCCESS && slot.found) {
            label.assign(reinterpret_cast<const char*>(&slot.sector[slot.offset]), kLabelLength);
        } else if (boot_[kExtBootSignatureOffset] == kExtBootSignature) {
            label.assign(reinterpret_cast<const char*>(&boot_[kLabelOffset]), kLabelLength);
            if (label == kNoLabel) label.clear();
        }
        while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
        return label;
    }

    // Walks the root folder up to its end marker for the label entry.
    std::uint32_t findLabel(Slot* slot) {
        // Records the first free or deleted entry as it goes, even when a label follows it, and
        // stops at the first entry starting with 0x00. A read error is returned; reaching the end
        // without a label returns success with found false.
        std::array<std::uint8_t, kSectorBytes> sector{};
        for (std::uint32_t i = 0; i < rootSectors_; ++i) {
            if (const std::uint32_t e = errorOf(sectors_.read(rootFirst_ + i, 1, sector))) return e;
            for (std::size_t at = 0; at < kSectorBytes; at += kDirEntryBytes) {
                const std::uint8_t first = sector[at], attr = sector[at + kAttrOffset];
                // The free slot is recorded before the end check, so the end marker itself can
                // take a new label.
                if ((first == kEntryFree || first == kEntryDeleted) && slot->freeSector == kNone) {
                    slot->freeSector = rootFirst_ + i;
                    slot->freeOffset = at;
                    slot->freeData = sector;
                }
                if (first == kEntryFree) return ERROR_SUCCESS;
                // A deleted entry or a long-name entry is never taken as the label, even with the
                // label bit set.
                if (first != kEntryDeleted && attr != kAttrLongName && (attr & kAttrLabel)) {
                    slot->found = true;
                    slot->lba = rootFirst_ + i;
                    slot->offset = at;
                    slot->sector = sector;
                    return ERROR_SUCCESS;
                }
            }
        }
        return ERROR_SUCCESS;
    }

    SectorDevice& sectors_;
    std::array<std::uint8_t, kSectorBytes> boot_;
    std::uint64_t rootFirst_ = 0;
    std::uint32_t rootSectors_ = 0;
    std::string label_;
};

// Ok and Error both give ERROR_IO_DEVICE; runPassThrough calls this only when the transport is not
// Ok.
std::uint32_t errorOf(Transport t) {
    switch (t) {
        case Transport::NoDevice: return ERROR_DEVICE_NOT_CONNECTED;
        case Transport::Timeout: return ERROR_SEM_TIMEOUT;
        default: return ERROR_IO_DEVICE;
    }
}

}  // namespace

// Accepts a boot sector that starts with a jump byte (0xEB or 0xE9) and ends with 0x55 0xAA at
// bytes 510-511; an empty device, a failed read or a failed check gives null.
std::unique_ptr<FileSystem> mountBootSector(SectorDevice& sectors) {
    std::array<std::uint8_t, kSectorBytes> boot{};
    if (sectors.sectorCount() == 0 || sectors.read(0, 1, boot) != IoStatus::Ok) return nullptr;
    if (!(boot[0] == 0xEB || boot[0] == 0xE9) || boot[510] != 0x55 || boot[511] != 0xAA) return nullptr;
    return std::make_unique<BootSectorInfo>(sectors, boot);
}

// Rejects labels longer than 11 characters, control characters, DEL and the listed punctuation.
// The rest is upper-cased and trailing spaces are dropped, so "my disk " becomes "MY DISK". On
// failure *out is left untouched.
bool normaliseLabel(const std::string& in, std::string* out) {
    static constexpr char kForbidden[] = "\"*+,./:;<=>?[\\]|";
    if (in.size() > kLabelLength) return false;
    std::string s;
    for (char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::strchr(kForbidden, c)) return false;
        s += static_cast<char>(std::toupper(u));
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    *out = s;
    return true;
}

// sectors_ presents the partition extent of the disk as the sector device the factory mounts.
Volume::Volume(machine::Machine& machine, char letter, std::shared_ptr<Disk> disk, Partition extent,
               FileSystemFactory factory)
    : machine_(machine),
      letter_(letter),
      disk_(disk),
      sectors_(std::move(disk), extent),
      factory_(std::move(factory)) {}

// Sharing is checked both ways: a new open must allow every existing open's reads and writes, and
// every existing open must allow the new one's. After an open with read access that shares only
// reads, a second open asking for writes is refused. Opens without data rights conflict with
// nothing, and a locked volume admits only its owner.
std::uint32_t Volume::acquire(std::uint64_t handleId, std::uint32_t access, std::uint32_t share) {
    std::lock_guard g(lock_);
    if (gone_) return ERROR_NOT_READY;
    if (lockOwner_ != 0 && lockOwner_ != handleId) return ERROR_ACCESS_DENIED;
    const bool reads = access & kReadRights, writes = access & kWriteRights;
    for (const auto& [id, o] : opens_) {
        const bool oReads = o.access & kReadRights, oWrites = o.access & kWriteRights;
        if ((reads && !(o.share & FILE_SHARE_READ)) || (writes && !(o.share & FILE_SHARE_WRITE)) ||
            (oReads && !(share & FILE_SHARE_READ)) || (oWrites && !(share & FILE_SHARE_WRITE)))
            return ERROR_SHARING_VIOLATION;
    }
    opens_[handleId] = Open{access, share};
    return ERROR_SUCCESS;
}

// Closing the lock owner's handle drops the whole lock, whatever its depth.
void Volume::release(std::uint64_t handleId) {
    std::lock_guard g(lock_);
    opens_.erase(handleId);
    if (lockOwner_ == handleId) {
        lockOwner_ = 0;
        lockDepth_ = 0;
    }
}

std::size_t Volume::openCount() const {
    std::lock_guard g(lock_);
    return opens_.size();
}

// The same owner nests; a first lock needs every other open handle closed, though the owner's own
// open may remain.
std::uint32_t Volume::lock(std::uint64_t owner) {
    std::lock_guard g(lock_);
    if (gone_) return ERROR_NOT_READY;
    if (lockOwner_ == owner && lockDepth_ > 0) {
        ++lockDepth_;
        return ERROR_SUCCESS;
    }
    if (lockOwner_ != 0) return ERROR_ACCESS_DENIED;
    for (const auto& [id, o] : opens_)
        if (id != owner) return ERROR_ACCESS_DENIED;
    lockOwner_ = owner;
    lockDepth_ = 1;
    return ERROR_SUCCESS;
}

// Each unlock undoes one lock; the last one clears the owner.
std::uint32_t Volume::unlock(std::uint64_t owner) {
    std::lock_guard g(lock_);
    if (lockOwner_ != owner || lockDepth_ == 0) return ERROR_NOT_LOCKED;
    if (--lockDepth_ == 0) lockOwner_ = 0;
    return ERROR_SUCCESS;
}

bool Volume::locked() const {
    std::lock_guard g(lock_);
    return lockOwner_ != 0;
}

bool Volume::lockedBy(std::uint64_t owner) const {
    std::lock_guard g(lock_);
    return lockOwner_ == owner && lockDepth_ > 0;
}

std::uint32_t Volume::mediaLocks() const {
    std::lock_guard g(lock_);
    return mediaLocks_;
}

// Capped at 255 so the count fits one byte.
bool Volume::addMediaLock() {
    std::lock_guard g(lock_);
    if (mediaLocks_ >= 0xFF) return false;  // the count is one byte
    ++mediaLocks_;
    return true;
}

// Returns false when no media lock is held.
bool Volume::removeMediaLock() {
    std::lock_guard g(lock_);
    if (mediaLocks_ == 0) return false;
    --mediaLocks_;
    return true;
}

// The file system's guard waits through the machine's clock: its holder may
// be waiting for the medium, and a thread blocked elsewhere would stop time.
class Volume::FsGuard {
public:
    // Waits under the clock's kernel lock until fsBusy_ clears, with no time limit, then claims
    // it.
    explicit FsGuard(Volume& v) : v_(v) {
        machine::Clock& clock = v_.machine_.clock();
        std::unique_lock lk(clock.kernelLock());
        if (v_.fsBusy_)
            clock.waitUntil(
                lk, [this] { return !v_.fsBusy_; }, std::nullopt);
        v_.fsBusy_ = true;
    }
    // Clears the flag and wakes every waiter on the clock, including those waiting for other
    // conditions.
    ~FsGuard() {
        machine::Clock& clock = v_.machine_.clock();
        std::unique_lock lk(clock.kernelLock());
        v_.fsBusy_ = false;
        clock.notifyAll();
    }
    FsGuard(const FsGuard&) = delete;
    FsGuard& operator=(const FsGuard&) = delete;

private:
    Volume& v_;
};

// The guard is not re-entrant: fn must not call withFileSystem or dismount on this volume, or it
// waits for itself. The bitwise | runs both checks, so a pending media change and a stale flag are
// both consumed in one call.
std::uint32_t Volume::withFileSystem(const std::function<std::uint32_t(FileSystem&)>& fn) {
    FsGuard guard(*this);
    if (gone()) return ERROR_NOT_READY;
    if (disk_->takeMediaChanged() | stale_.exchange(false)) {
        fs_.reset();
        mounted_.store(false);
    }
    if (!fs_) {
        fs_ = factory_ ? factory_(sectors_) : nullptr;
        // With no factory, or a factory that recognises nothing, the call fails, and the next call
        // tries to mount again.
        if (!fs_) return kErrorUnrecognizedVolume;
        mounted_.store(true);
        std::lock_guard g(lock_);
        ++mounts_;
    }
    // fn runs with fsBusy_ claimed but lock_ free, so it may call the handle and lock methods.
    return fn(*fs_);
}

// The next withFileSystem mounts anew and counts another mount.
void Volume::dismount() {
    FsGuard guard(*this);
    fs_.reset();
    mounted_.store(false);
}

bool Volume::mounted() const { return mounted_.load(); }

std::uint64_t Volume::mountCount() const {
    std::lock_guard g(lock_);
    return mounts_;
}

// The disk is detached before gone_ is set; media locks are cleared because the medium left with
// the device.
void Volume::detach() {
    disk_->detach();
    std::lock_guard g(lock_);
    gone_ = true;
    mediaLocks_ = 0;
}

bool Volume::gone() const {
    std::lock_guard g(lock_);
    return gone_;
}

std::uint32_t Volume::openHandle(const machine::OpenInfo& info) {
    // Windows 95/98/Me have no volume devices; their programs use vwin32.
    if (machine::versionOf(machine_.os()).platformId != VER_PLATFORM_WIN32_NT) return ERROR_FILE_NOT_FOUND;
    // Opens with data rights need an administrator; the open is then recorded and its share mode
    // checked by acquire.
    if ((info.access & (kReadRights | kWriteRights)) && !machine_.administrator()) return ERROR_ACCESS_DENIED;
    return acquire(info.handleId, info.access, info.share);
}

// Releasing also drops a volume lock this handle held.
void Volume::closeHandle(std::uint64_t handleId) { release(handleId); }

std::uint32_t Volume::ioctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>, std::uint32_t&) {
    return ERROR_INVALID_FUNCTION;  // every control of a volume comes through a handle
}

// The handle's access is read under lock_ and the lock is released before the switch, because
// lock, unlock and lockedBy take lock_ themselves.
std::uint32_t Volume::ioctlOn(std::uint64_t handleId, std::uint32_t code, std::span<const std::uint8_t> in,
                              std::span<std::uint8_t> out, std::uint32_t& returned) {
    returned = 0;
    std::uint32_t access = 0;
    {
        std::lock_guard g(lock_);
        if (gone_) return ERROR_NOT_READY;
        auto it = opens_.find(handleId);
        if (it == opens_.end()) return ERROR_INVALID_HANDLE;
        access = it->second.access;
    }
    const bool dataAccess = access & (kReadRights | kWriteRights);
    switch (code) {
        case FSCTL_LOCK_VOLUME: {
            if (!dataAccess) return ERROR_ACCESS_DENIED;
            // A second FSCTL_LOCK_VOLUME on the same handle fails, although lock() itself nests.
            if (lockedBy(handleId)) return ERROR_ACCESS_DENIED;  // no nesting through a volume handle
            return lock(handleId);
        }
        case FSCTL_UNLOCK_VOLUME: return unlock(handleId);
        case FSCTL_DISMOUNT_VOLUME: {
            if (!dataAccess) return ERROR_ACCESS_DENIED;
            // Any handle with data rights may dismount an unlocked volume; a locked one only its
            // owner.
            if (locked() && !lockedBy(handleId)) return ERROR_ACCESS_DENIED;
            dismount();
            return ERROR_SUCCESS;
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: return queryProperty(in, out, returned);
        case IOCTL_SCSI_PASS_THROUGH: {
            // Pass-through needs both read and write rights on the handle.
            if ((access & kReadRights) == 0 || (access & kWriteRights) == 0) return ERROR_ACCESS_DENIED;
            return passThrough(in, out, returned);
        }
        default: return ERROR_INVALID_FUNCTION;
    }
}

std::uint32_t Volume::queryProperty(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::uint32_t& returned) {
    if (in.size() < sizeof(STORAGE_PROPERTY_QUERY)) return ERROR_INVALID_PARAMETER;
    // The query holds the property id at byte 0 and the query type at byte 4, little-endian.
    const std::uint32_t property = getLe32(in, 0), type = getLe32(in, 4);
    if (property != StorageDeviceProperty) return ERROR_NOT_SUPPORTED;
    // An existence query succeeds and writes nothing.
    if (type == PropertyExistsQuery) return ERROR_SUCCESS;
    if (type != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;
    return writeDeviceDescriptor(disk_->inquiry(), disk_->address().usb, out, returned);
}

std::uint32_t Volume::passThrough(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                  std::uint32_t& returned) {
    return runPassThrough([this](const ScsiRequest& r) { return disk_->execute(r); }, in, out, returned);
}

machine::TransferResult Volume::write(std::span<const std::uint8_t>) { return {false, ERROR_INVALID_FUNCTION, 0, 0}; }

machine::TransferResult Volume::read(std::span<std::uint8_t>) { return {false, ERROR_INVALID_FUNCTION, 0, 0}; }

// The descriptor is built whole and then cut to fit out, so a caller with only 8 bytes learns Size
// and can ask again. Text offsets follow the fixed part: a vendor of ABC sits at
// sizeof(STORAGE_DEVICE_DESCRIPTOR) and the product 4 bytes later. INQUIRY bytes 0, 1 and 7 are
// read.
std::uint32_t writeDeviceDescriptor(std::span<const std::uint8_t> inquiry, bool usb, std::span<std::uint8_t> out,
                                    std::uint32_t& returned) {
    constexpr std::size_t kHeaderBytes = 8;  // Version and Size: enough to learn the size
    if (out.size() < kHeaderBytes) return ERROR_INSUFFICIENT_BUFFER;
    // The texts follow the fixed part, each NUL-terminated.
    const std::string vendor = scsi::inquiryText(inquiry, scsi::kVendorOffset, scsi::kVendorLength);
    const std::string product = scsi::inquiryText(inquiry, scsi::kProductOffset, scsi::kProductLength);
    const std::string revision = scsi::inquiryText(inquiry, scsi::kRevisionOffset, scsi::kRevisionLength);
    std::vector<std::uint8_t> d(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    const std::uint32_t vendorAt = std::uint32_t(d.size());
    d.insert(d.end(), vendor.begin(), vendor.end());
    d.push_back(0);
    const std::uint32_t productAt = std::uint32_t(d.size());
    d.insert(d.end(), product.begin(), product.end());
    d.push_back(0);
    const std::uint32_t revisionAt = std::uint32_t(d.size());
    d.insert(d.end(), revision.begin(), revision.end());
    d.push_back(0);
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, Version), sizeof(STORAGE_DEVICE_DESCRIPTOR));
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, Size), std::uint32_t(d.size()));
    // The low 5 bits of byte 0 are the peripheral device type.
    d[offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType)] = inquiry[0] & scsi::kPeripheralTypeMask;
    d[offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceTypeModifier)] = inquiry[1] & 0x7F;
    d[offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia)] = (inquiry[1] & scsi::kRemovableBit) ? 1 : 0;
    // Bit 1 of INQUIRY byte 7 reports command queueing.
    d[offsetof(STORAGE_DEVICE_DESCRIPTOR, CommandQueueing)] = (inquiry[7] & 0x02) ? 1 : 0;
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset), vendorAt);
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset), productAt);
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset), revisionAt);
    putLe32(d, offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), usb ? BusTypeUsb : BusTypeScsi);
    // Returns success even when truncated; returned tells how much was written.
    const std::size_t n = std::min(d.size(), out.size());
    std::memcpy(out.data(), d.data(), n);
    returned = std::uint32_t(n);
    return ERROR_SUCCESS;
}

std::uint32_t runPassThrough(const std::function<ScsiResult(const ScsiRequest&)>& execute,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned) {
    constexpr std::size_t kHeader = sizeof(SCSI_PASS_THROUGH);
    if (in.size() < kHeader || out.size() < kHeader) return ERROR_INVALID_PARAMETER;
    SCSI_PASS_THROUGH spt;
    std::memcpy(&spt, in.data(), kHeader);
    // Length must equal the header size, the CDB must be between 1 byte and the Cdb array's size,
    // and the direction code must be 0, 1 or 2.
    if (spt.Length != kHeader || spt.CdbLength == 0 || spt.CdbLength > sizeof spt.Cdb || spt.DataIn > 2)
        return ERROR_INVALID_PARAMETER;
    // Summed in 64 bits so a large offset plus length cannot wrap.
    const std::uint64_t dataEnd = std::uint64_t(spt.DataBufferOffset) + spt.DataTransferLength;
    const bool dataIn = spt.DataIn == SCSI_IOCTL_DATA_IN, dataOut = spt.DataIn == SCSI_IOCTL_DATA_OUT;
    if (spt.DataTransferLength > 0) {
        // Data must lie after the header, in out for incoming or unspecified data and in in for
        // outgoing data.
        if (spt.DataBufferOffset < kHeader) return ERROR_INVALID_PARAMETER;
        // Data of unspecified direction is taken as coming in.
        if (!dataOut && dataEnd > out.size()) return ERROR_INVALID_PARAMETER;
        if (dataOut && dataEnd > in.size()) return ERROR_INVALID_PARAMETER;
    }
    // A requested sense area must also lie after the header and fit within out.
    if (spt.SenseInfoLength > 0 &&
        (spt.SenseInfoOffset < kHeader || std::uint64_t(spt.SenseInfoOffset) + spt.SenseInfoLength > out.size()))
        return ERROR_INVALID_PARAMETER;

    // In and out may be one buffer: take what goes to the target first.
    std::vector<std::uint8_t> data(spt.DataTransferLength);
    // Outgoing data is copied before anything is written to out, which may share its memory.
    if (dataOut && !data.empty()) std::memcpy(data.data(), in.data() + spt.DataBufferOffset, data.size());
    ScsiRequest request;
    request.cdb = std::span<const std::uint8_t>(spt.Cdb, spt.CdbLength);
    // No data means no direction; data with an unspecified direction goes in.
    request.direction = data.empty() ? DataDirection::None
                        : dataIn     ? DataDirection::In
                        : dataOut    ? DataDirection::Out
                                     : DataDirection::In;
    request.data = data;
    // A zero time-out keeps the request's 10-second default.
    if (spt.TimeOutValue) request.timeoutSeconds = spt.TimeOutValue;
    const ScsiResult r = execute(request);
    // A transport failure returns an error and writes nothing to out.
    if (r.transport != Transport::Ok) return errorOf(r.transport);

    // The reported length never exceeds what the caller asked for.
    const std::uint32_t moved = std::min<std::uint32_t>(r.transferred, spt.DataTransferLength);
    // Sense is returned only when it is valid, clamped to the caller's length and to 18 bytes.
    const std::uint8_t senseLen =
        r.senseValid ? std::uint8_t(std::min<std::size_t>(spt.SenseInfoLength, kSenseBytes)) : 0;
    spt.ScsiStatus = r.scsiStatus;
    spt.DataTransferLength = moved;
    spt.SenseInfoLength = senseLen;
    // The header goes back with the SCSI status, the moved length and the sense length.
    std::memcpy(out.data(), &spt, kHeader);
    std::size_t end = kHeader;
    if (senseLen) {
        std::memcpy(out.data() + spt.SenseInfoOffset, r.sense.data(), senseLen);
        end = std::max<std::size_t>(end, spt.SenseInfoOffset + senseLen);
    }
    if (request.direction == DataDirection::In && moved) {
        std::memcpy(out.data() + spt.DataBufferOffset, data.data(), moved);
        end = std::max<std::size_t>(end, spt.DataBufferOffset + moved);
    }
    // Covers the furthest byte written: with 18 sense bytes at offset S and 512 data bytes at
    // offset D, returned is the larger of S + 18 and D + 512.
    returned = std::uint32_t(end);
    return ERROR_SUCCESS;
}

}  // namespace storage
