/*
 * Builds the PC's storage stack and tracks every SCSI target plugged into it. The constructor
 * links C: and D: as administrator-gated drive devices, adds the vwin32 device, and offers the
 * ASPI module on demand. plug starts the disk class without holding lock_, re-checks the address
 * under lock_, picks a letter and creates a Volume, then writes the registry and the \\.\X: link
 * after releasing the lock. unplug takes the entry out under lock_ and detaches the disk and
 * volume outside it. entries_ is the shared state that disks(), volume(), driveType(),
 * aspiAdapters() and diskDriveDevices() copy from under lock_.
 */
#include "platform/storage/stack.h"

#include <algorithm>
#include <cstring>

#include "platform/storage/fat_mount.h"
#include "platform/storage/pnp_names.h"
#include "platform/storage/vwin32_device.h"
#include "platform/win32/modules.h"
#include "platform/win32/winioctl.h"

namespace aspi {
// Supplies the exports that a program receives when it loads kAspiModule; the constructor's
// provider calls it.
win32::ModuleExports moduleExports();  // platform/aspi/wnaspi32.cpp
}

namespace storage {

namespace {

// Registry roots for NT-family device instances and class keys; an instance path or class subkey
// name is appended to each.
constexpr char kNtEnum[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char kNtClass[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// Values named \DosDevices\X: under this key hold each volume's mount data; chooseLetterLocked and
// registerArrival match on that data.
constexpr char kMountedDevices[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices";
constexpr char kDosDevices[] = "\\DosDevices\\";
// Windows 95/98/Me roots: device instances under Enum\SCSI, class subkeys under DiskDrive.
constexpr char k9xEnum[] = "HKEY_LOCAL_MACHINE\\Enum\\SCSI\\";
constexpr char k9xClass[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\DiskDrive";
constexpr char kAspiModule[] = "WNASPI32.DLL";
// INQUIRY bytes 0-35 hold the standard header plus the vendor, product and revision texts;
// inquiryOf fills only these.
constexpr std::size_t kInquiryTextEnd = 36;

// INQUIRY data of a device, for the PC's own drives.
std::array<std::uint8_t, scsi::kInquiryBytes> inquiryOf(std::uint8_t type, bool removable, const char* vendor,
                                                        const char* product, const char* revision) {
    // All 96 bytes start at zero, so everything past byte 35 reads as zero.
    std::array<std::uint8_t, scsi::kInquiryBytes> d{};
    d[0] = type;
    d[1] = removable ? scsi::kRemovableBit : 0;
    // Bytes 2 and 3 are the version and response-data-format bytes, both set to 2.
    d[2] = 2;
    d[3] = 2;
    // The additional length counts the bytes after byte 4: 36 - 5 = 31, so a reader sees 36 bytes
    // of valid data.
    d[4] = kInquiryTextEnd - 5;
    // Spaces pad bytes 8 to 35, so a short text such as a four-character product leaves trailing
    // spaces rather than NULs.
    std::memset(&d[scsi::kVendorOffset], ' ', kInquiryTextEnd - scsi::kVendorOffset);
    // A longer text is cut to its field: a 10-character vendor keeps its first 8 bytes, and no
    // terminator is written.
    std::memcpy(&d[scsi::kVendorOffset], vendor, std::min(std::strlen(vendor), scsi::kVendorLength));
    std::memcpy(&d[scsi::kProductOffset], product, std::min(std::strlen(product), scsi::kProductLength));
    std::memcpy(&d[scsi::kRevisionOffset], revision, std::min(std::strlen(revision), scsi::kRevisionLength));
    return d;
}

// Built once at static initialisation; NoDiscCdrom's INQUIRY reply and SystemDrive's property
// query both read these.
const auto kCdromInquiry = inquiryOf(scsi::kCdromDevice, true, "LABPC", "CD-ROM DRIVE", "1.00");
const auto kHardDiskInquiry = inquiryOf(scsi::kDirectAccessDevice, false, "LABPC", "HARD DISK", "1.00");

// The lab PC's CD-ROM drive: it identifies itself and has no disc.
class NoDiscCdrom : public ScsiTarget {
public:
    ScsiResult execute(const ScsiRequest& request) override {
        ScsiResult r;
        if (!request.cdb.empty() && request.cdb[0] == scsi::kInquiry) {
            // Copies the smallest of the caller's buffer, the 96 bytes held and the allocation
            // length in CDB byte 4: a CDB asking for 36 bytes into a 255-byte buffer moves 36.
            const std::size_t n = std::min({request.data.size(), kCdromInquiry.size(), std::size_t(request.cdb[4])});
            std::memcpy(request.data.data(), kCdromInquiry.data(), n);
            // Transport and SCSI status keep their Ok and Good defaults, so the reply counts as
            // good().
            r.transferred = std::uint32_t(n);
            return r;
        }
        // Everything else: NOT READY, medium not present.
        r.scsiStatus = kScsiStatusCheckCondition;
        r.senseValid = true;
        // Fixed-format sense: 0x70 marks a current error, byte 7 = 10 additional bytes makes 18
        // bytes in all, and byte 12 is the code that senseAsc reads.
        r.sense[0] = 0x70;
        r.sense[2] = scsi::kSenseNotReady;
        r.sense[7] = 10;
        r.sense[12] = scsi::kAscMediumNotPresent;
        return r;
    }
    // Reported as the largest single transfer, though every data command fails before any data
    // moves.
    std::uint32_t maxTransferBytes() const override { return 64 * 1024; }
};

// "\\.\C:" and "\\.\D:": the PC's hard disk (always in use: it holds the
// system) and its CD-ROM drive. Opening them for reading or writing needs an
// administrator, which is how programs find out whether the user is one.
class SystemDrive : public machine::Device {
public:
    // C: is built with a null target, so pass-through on it is refused; D: gets the shared no-disc
    // CD-ROM.
    SystemDrive(machine::Machine& m, char letter, std::shared_ptr<ScsiTarget> target)
        : machine_(m), letter_(letter), target_(std::move(target)) {}

    // On Windows 95/98/Me these names do not exist. On NT any open succeeds, but one asking for
    // GENERIC_READ or GENERIC_WRITE needs an administrator; an open with neither right works for
    // anyone.
    std::uint32_t openHandle(const machine::OpenInfo& info) override {
        if (machine::versionOf(machine_.os()).platformId != VER_PLATFORM_WIN32_NT) return ERROR_FILE_NOT_FOUND;
        if ((info.access & (GENERIC_READ | GENERIC_WRITE)) && !machine_.administrator()) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    }
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::uint32_t& returned) override {
        returned = 0;
        const bool cdrom = letter_ == kCdromDriveLetter;
        switch (code) {
            case FSCTL_LOCK_VOLUME:
            // Neither drive can be locked or dismounted: the CD-ROM reports not ready and the
            // system disk refuses access.
            case FSCTL_DISMOUNT_VOLUME: return cdrom ? ERROR_NOT_READY : ERROR_ACCESS_DENIED;
            // The lock always fails, so there is never a lock to release.
            case FSCTL_UNLOCK_VOLUME: return ERROR_NOT_LOCKED;
            case IOCTL_STORAGE_QUERY_PROPERTY:
                // in[0] is the first byte of the query's property id; only the device property is
                // answered.
                if (in.size() < sizeof(STORAGE_PROPERTY_QUERY)) return ERROR_INVALID_PARAMETER;
                if (in[0] != StorageDeviceProperty) return ERROR_NOT_SUPPORTED;
                // Passing false makes the descriptor report the SCSI bus type for both drives.
                return writeDeviceDescriptor(cdrom ? kCdromInquiry : kHardDiskInquiry, false, out, returned);
            case IOCTL_SCSI_PASS_THROUGH:
                if (!target_) return ERROR_NOT_SUPPORTED;
                // runPassThrough checks the SCSI_PASS_THROUGH buffer, runs its CDB on the target
                // and writes back status, sense and data.
                return runPassThrough([this](const ScsiRequest& r) { return target_->execute(r); }, in, out, returned);
            default: return ERROR_INVALID_FUNCTION;
        }
    }
    // No data moves through a drive handle itself; only its ioctls do anything.
    machine::TransferResult write(std::span<const std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }
    machine::TransferResult read(std::span<std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }

private:
    machine::Machine& machine_;
    char letter_;
    std::shared_ptr<ScsiTarget> target_;
};

// 'E' gives \\.\E:, the name under which a volume's device is linked.
std::string driveLink(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// Class subkeys are four decimal digits: 7 gives 0007.
std::string classKeyName(unsigned n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", n);
    return buf;
}

}  // namespace

StorageStack::StorageStack(machine::Machine& machine)
    : machine_(machine),
      cdrom_(std::make_shared<NoDiscCdrom>()),
      factory_([&machine](SectorDevice& s) { return mountFat(machine, s); }) {
    // C: gets no target; D: shares cdrom_ with aspiAdapters() and cdrom().
    machine_.addLink(driveLink(kSystemDriveLetter),
                     std::make_shared<SystemDrive>(machine_, kSystemDriveLetter, nullptr));
    machine_.addLink(driveLink(kCdromDriveLetter), std::make_shared<SystemDrive>(machine_, kCdromDriveLetter, cdrom_));
    machine_.addLink("\\\\.\\vwin32", makeVwin32Device(machine_));
    // The provider decides when it is called, not at construction, so a later
    // setAspiInstalled(false) or an NT machine leaves the DLL unavailable.
    win32::Modules::of(machine_).provide(kAspiModule, [this]() -> std::optional<win32::ModuleExports> {
        if (isNt() || !aspiInstalled()) return std::nullopt;
        return aspi::moduleExports();
    });
}

StorageStack::~StorageStack() = default;

// Read from the machine's OS on every call, so each registry and letter decision follows the
// current OS.
bool StorageStack::isNt() const { return machine::versionOf(machine_.os()).platformId == VER_PLATFORM_WIN32_NT; }

// Volumes copy factory_ under this same lock in plug, so each new volume sees either the old
// factory or the new one.
void StorageStack::setFileSystemFactory(FileSystemFactory factory) {
    std::lock_guard g(lock_);
    factory_ = std::move(factory);
}

void StorageStack::setAspiInstalled(bool yes) {
    std::lock_guard g(lock_);
    aspi_ = yes;
}

bool StorageStack::aspiInstalled() {
    std::lock_guard g(lock_);
    return aspi_;
}

// The caller holds lock_, because entries_ is read. C and D always count as used. On NT, a
// remembered letter is tried first: a MountedDevices value whose binary data equals mountData.
// Otherwise the first free letter from C to Z is taken, and 0 is returned when all are used.
char StorageStack::chooseLetterLocked(const std::vector<std::uint8_t>& mountData) const {
    auto used = [&](char c) {
        return c == kSystemDriveLetter || c == kCdromDriveLetter ||
               std::any_of(entries_.begin(), entries_.end(), [c](const Entry& e) { return e.letter == c; });
    };
    if (isNt()) {
        // The mount point remembered for this volume, when it is free.
        auto& reg = machine_.registry();
        for (const auto& name : reg.valueNames(kMountedDevices)) {
            if (name.size() != std::strlen(kDosDevices) + 2 || name.compare(0, std::strlen(kDosDevices), kDosDevices))
                continue;
            // The letter is the second-to-last character, upper-cased, so a stored \DosDevices\f:
            // still matches F.
            const char c = char(std::toupper(static_cast<unsigned char>(name[name.size() - 2])));
            auto v = reg.value(kMountedDevices, name);
            // A remembered letter now held by another disk is skipped, and the scan below picks a
            // free one instead.
            if (v && v->type == machine::kRegBinary && v->data == mountData && c >= 'C' && c <= 'Z' && !used(c))
                return c;
        }
    }
    for (char c = 'C'; c <= 'Z'; ++c)
        if (!used(c)) return c;
    return 0;
}

// Returns the class key reference stored as the device's Driver value: the class GUID or
// DiskDrive, then a backslash and a four-digit subkey. A returning device reuses its stored Driver
// value; the REG_SZ data ends with a NUL, which end() - 1 drops.
std::string StorageStack::classInstance(const std::string& instancePath) {
    auto& reg = machine_.registry();
    if (auto v = reg.value(instancePath, "Driver"); v && v->type == machine::kRegSz && v->data.size() > 1)
        return std::string(v->data.begin(), v->data.end() - 1);
    const std::string base = isNt() ? std::string(kNtClass) + pnp::kDiskClassGuid : std::string(k9xClass);
    const char* description = isNt() ? "Disk drive" : "Disk drives";
    // 0000 is the PC's own hard disk.
    if (!reg.keyExists(base + "\\" + classKeyName(0)))
        reg.setString(base + "\\" + classKeyName(0), "DriverDesc", description);
    // Takes the first unused number from 1: with 0000 to 0002 present, a new disk takes 0003.
    unsigned n = 1;
    while (n < 10000 && reg.keyExists(base + "\\" + classKeyName(n))) ++n;
    // Writing DriverDesc claims the subkey, so the next arrival skips it.
    reg.setString(base + "\\" + classKeyName(n), "DriverDesc", description);
    return (isNt() ? std::string(pnp::kDiskClassGuid) : std::string("DiskDrive")) + "\\" + classKeyName(n);
}

// Runs after plug has released lock_; e.letter and mountData come from plug. It writes the
// instance values each system family keeps for a present disk.
void StorageStack::registerArrival(Entry& e, const std::vector<std::uint8_t>& mountData) {
    auto& reg = machine_.registry();
    const auto inq = e.disk->inquiry();
    const std::string& key = e.instancePath;
    // Called before Driver is rewritten, so a returning device finds its old class key and keeps
    // it.
    const std::string driver = classInstance(key);
    reg.setString(key, "Class", "DiskDrive");
    reg.setString(key, "Driver", driver);
    reg.setString(key, "Mfg", "(Standard disk drives)");
    if (isNt()) {
        reg.setString(key, "DeviceDesc", "Disk drive");
        reg.setString(key, "FriendlyName", pnp::friendlyName(inq, e.address.usb));
        reg.setValue(key, "HardwareID", {machine::kRegMultiSz, pnp::multiSz(pnp::ntHardwareIds(inq))});
        reg.setValue(key, "CompatibleIDs", {machine::kRegMultiSz, pnp::multiSz({"SCSI\\Disk", "SCSI\\RAW"})});
        reg.setString(key, "ClassGUID", pnp::kDiskClassGuid);
        reg.setString(key, "Service", "disk");
        // Derived from the instance key, the same value plug passes to removableMountData for a
        // removable disk.
        reg.setString(key, "ParentIdPrefix", pnp::parentIdPrefix(key));
        reg.setDword(key, "ConfigFlags", 0);
        // The Control subkey marks the device as present; registerRemoval deletes it.
        reg.setString(key + "\\Control", "ActiveService", "disk");
        if (e.letter) {
            const std::string dosName = std::string(kDosDevices) + e.letter + ":";
            // Every other \DosDevices name holding this volume's mount data is removed, so a
            // volume that returns under a new letter loses its old one.
            for (const auto& name : reg.valueNames(kMountedDevices)) {
                auto v = reg.value(kMountedDevices, name);
                if (name.compare(0, std::strlen(kDosDevices), kDosDevices) == 0 && v && v->data == mountData)
                    reg.deleteValue(kMountedDevices, name);  // a volume has one drive letter
            }
            reg.setValue(kMountedDevices, dosName, {machine::kRegBinary, mountData});
            // The volume GUID name maps to the same mount data as the letter.
            reg.setValue(kMountedDevices, pnp::volumeGuidName(key), {machine::kRegBinary, mountData});
        }
    } else {
        reg.setString(key, "DeviceDesc", pnp::deviceDescription(inq));
        reg.setString(key, "HardwareID", pnp::win9xHardwareId(inq) + ",GenDisk");
        // Target and LUN are stored as decimal strings: target 3 becomes "3".
        reg.setString(key, "SCSITargetID", std::to_string(e.address.target));
        reg.setString(key, "SCSILUN", std::to_string(e.address.lun));
        // One byte, 1 for removable media and 0 otherwise.
        reg.setValue(key, "Removable", {machine::kRegBinary, {std::uint8_t(e.disk->removable() ? 1 : 0)}});
        if (e.letter) {
            reg.setString(key, "CurrentDriveLetterAssignment", std::string(1, e.letter));
            // The protected-mode disk driver serves the drive (no BIOS drive behind it).
            reg.setValue(key, "Int13", {machine::kRegBinary, {0}});
            reg.setValue(key, "PModeInt13", {machine::kRegBinary, {0}});
        }
    }
}

// Only the marks of presence are removed; the instance key, its Driver value and the
// MountedDevices entries stay for a later arrival.
void StorageStack::registerRemoval(const Entry& e) {
    auto& reg = machine_.registry();
    if (isNt()) {
        reg.deleteKey(e.instancePath + "\\Control");
    } else {
        reg.deleteValue(e.instancePath, "CurrentDriveLetterAssignment");
    }
}

// The address is checked twice: once before Disk::start, so no disk class is started on an
// occupied address, and again under lock_ afterwards, because another plug at the same address may
// have finished while start ran without the lock.
StorageStack::Arrival StorageStack::plug(std::shared_ptr<ScsiTarget> target, const TargetAddress& address) {
    Arrival result;
    {
        std::lock_guard g(lock_);
        for (const auto& e : entries_)
            if (e.address == address) {
                result.error = "a disk is already present at this address";
                return result;
            }
    }
    // On failure Disk::start fills result.error, and result.disk stays null.
    auto disk = Disk::start(std::move(target), address, &result.error);
    if (!disk) return result;
    result.disk = disk;

    Entry e;
    e.address = address;
    e.disk = disk;
    const auto inq = disk->inquiry();
    // Built from the INQUIRY data and the address, so the same device at the same address returns
    // to the same key.
    e.instancePath = isNt() ? std::string(kNtEnum) + address.enumerator + "\\" + pnp::ntDeviceKey(inq) + "\\" +
                                  pnp::ntInstance(address)
                            : std::string(k9xEnum) + pnp::win9xHardwareId(inq) + "\\" + pnp::win9xInstance(address);
    // Removable media are identified by the parent ID prefix and fixed disks by signature plus the
    // volume's byte offset: a volume starting at sector 63 gives 63 * 512 = 32256.
    std::vector<std::uint8_t> mountData;
    if (auto extent = disk->volumeExtent()) {
        mountData = disk->removable() ? pnp::removableMountData(pnp::parentIdPrefix(e.instancePath))
                                      : pnp::fixedMountData(disk->signature(), extent->first * kSectorBytes);
    }
    {
        std::lock_guard g(lock_);
        for (const auto& other : entries_)
            if (other.address == address) {
                result.error = "a disk is already present at this address";
                result.disk = nullptr;
                return result;
            }
        // The letter is chosen under the same lock that adds the entry, so two arrivals cannot
        // take one letter. A disk whose volume finds no free letter gets no Volume.
        if (auto extent = disk->volumeExtent()) {
            e.letter = chooseLetterLocked(mountData);
            if (e.letter) e.volume = std::make_shared<Volume>(machine_, e.letter, disk, *extent, factory_);
        }
        // The entry is visible to disks() and volume() before its registry entries and link exist.
        entries_.push_back(e);
    }
    registerArrival(e, mountData);
    // The link is added last, so \\.\X: opens only once the registry describes the volume.
    if (e.volume) machine_.addLink(driveLink(e.letter), e.volume);
    result.letter = e.letter;
    return result;
}

// Taking the entry out under lock_ frees its address and letter for the next plug; detaching and
// registry work happen without the lock.
bool StorageStack::unplug(const TargetAddress& address) {
    Entry e;
    {
        std::lock_guard g(lock_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.address == address; });
        if (it == entries_.end()) return false;
        e = *it;
        entries_.erase(it);
    }
    e.disk->detach();
    if (e.volume) {
        // Removing the link first stops new opens of \\.\X:; handles already open find the volume
        // gone through Volume::detach.
        machine_.removeLink(driveLink(e.letter));
        e.volume->detach();
    }
    registerRemoval(e);
    return true;
}

// Copies under lock_, so callers may run commands on the disks without holding it.
std::vector<StorageStack::DiskEntry> StorageStack::disks() {
    std::lock_guard g(lock_);
    std::vector<DiskEntry> out;
    for (const auto& e : entries_) out.push_back({e.disk, e.volume, e.letter});
    return out;
}

// Case-insensitive; returns null for C, D and any letter no present volume holds.
std::shared_ptr<Volume> StorageStack::volume(char letter) {
    letter = char(std::toupper(static_cast<unsigned char>(letter)));
    std::lock_guard g(lock_);
    for (const auto& e : entries_)
        if (e.letter == letter) return e.volume;
    return nullptr;
}

DriveType StorageStack::driveType(char letter) {
    letter = char(std::toupper(static_cast<unsigned char>(letter)));
    // C and D are answered without consulting entries_.
    if (letter == kSystemDriveLetter) return DriveType::Fixed;
    if (letter == kCdromDriveLetter) return DriveType::Cdrom;
    auto v = volume(letter);
    if (!v) return DriveType::None;
    return v->disk().removable() ? DriveType::Removable : DriveType::Fixed;
}

// Adapter 0 always holds the CD-ROM as target 0, LUN 0. Disks are grouped by adapter name and port
// in order of first arrival: entries on (A,1), (B,0), (A,1) give adapter 1 holding the first and
// third disks and adapter 2 holding the second.
std::vector<std::vector<StorageStack::AspiUnit>> StorageStack::aspiAdapters() {
    std::vector<std::vector<AspiUnit>> adapters;
    // A local copy is captured, so each unit's function keeps its target alive on its own.
    auto cdrom = cdrom_;
    adapters.push_back({AspiUnit{0, 0, [cdrom](const ScsiRequest& r) { return cdrom->execute(r); }}});
    std::vector<std::pair<std::string, std::uint8_t>> order;
    // Taken after adapter 0 is added and held until the return.
    std::lock_guard g(lock_);
    for (const auto& e : entries_) {
        const auto key = std::make_pair(e.address.adapter, e.address.port);
        auto it = std::find(order.begin(), order.end(), key);
        if (it == order.end()) {
            order.push_back(key);
            adapters.emplace_back();
            it = order.end() - 1;
        }
        // Each unit holds the disk's shared pointer, so it stays callable after an unplug.
        auto disk = e.disk;
        // The index skips adapter 0: the first group is adapter 1.
        adapters[1 + (it - order.begin())].push_back(
            AspiUnit{e.address.target, e.address.lun, [disk](const ScsiRequest& r) { return disk->execute(r); }});
    }
    return adapters;
}

// The first entry describes the PC's own hard disk with fixed IDs in each system family's form;
// one entry follows for each present disk, built from its INQUIRY data.
std::vector<StorageStack::DeviceProperties> StorageStack::diskDriveDevices() {
    const bool nt = isNt();
    std::vector<DeviceProperties> out;
    if (nt) {
        out.push_back({{"IDE\\DiskLABPC_HARD_DISK_______________________1.00____", "LABPC_HARD_DISK", "GenDisk"},
                       "Disk drive",
                       "LABPC HARD DISK"});
    } else {
        out.push_back({{"GENERIC_IDE__DISK_TYPE80_", "GenDisk"}, "GENERIC IDE  DISK TYPE80", ""});
    }
    // disks() takes lock_ itself; this method holds no lock.
    for (const auto& e : disks()) {
        const auto inq = e.disk->inquiry();
        if (nt) {
            out.push_back({pnp::ntHardwareIds(inq), "Disk drive", pnp::friendlyName(inq, e.disk->address().usb)});
        } else {
            out.push_back({{pnp::win9xHardwareId(inq), "GenDisk"}, pnp::deviceDescription(inq), ""});
        }
    }
    return out;
}

}  // namespace storage
