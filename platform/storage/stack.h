// The PC's storage stack: its own drives (C: the hard disk holding the lab's
// drive_c folder, D: a CD-ROM drive with no disc) and every SCSI target that
// arrives from an adapter (a ScsiPort miniport, the USB mass-storage driver).
//
// Arrival runs the disk class on the target (disk.h); a disk whose medium
// holds a volume gets the next free drive letter (the first player volume is
// E:), the "\\.\X:" link, and the registry entries the system keeps for it:
// on the NT family the Enum instance with its "Control" subkey while present
// and SYSTEM\MountedDevices "\DosDevices\X:"; on Windows 95/98/Me the
// Enum\SCSI instance with "Driver", "CurrentDriveLetterAssignment", "Int13"
// and "PModeInt13". Removal takes the disk, volume, letter and the entries
// that mark the device present away again; like Windows, the registry keeps
// the device's instance key and its remembered mount point, so a disk that
// returns gets its letter back when that letter is free. pnp_names.h says how
// each name is built.
//
// One stack per machine (StorageStack::of). Thread-safe; no lock is held
// while a command runs on a target.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/disk.h"
#include "platform/storage/volume.h"

namespace storage {

enum class DriveType { None, Removable, Fixed, Cdrom };

// The drive letters of the PC itself.
constexpr char kSystemDriveLetter = 'C';
constexpr char kCdromDriveLetter = 'D';

class StorageStack {
public:
    explicit StorageStack(machine::Machine& machine);
    ~StorageStack();
    StorageStack(const StorageStack&) = delete;
    StorageStack& operator=(const StorageStack&) = delete;

    static StorageStack& of(machine::Machine& m) { return m.part<StorageStack>(); }

    struct Arrival {
        std::shared_ptr<Disk> disk;  // null when the target is no disk (then `error` says why)
        char letter = 0;             // 0 when no volume got a letter
        std::string error;
    };
    // A target arrives at `address` (plug-in, or an adapter that found it).
    Arrival plug(std::shared_ptr<ScsiTarget> target, const TargetAddress& address);
    // The target at `address` leaves; false when none is there.
    bool unplug(const TargetAddress& address);

    struct DiskEntry {
        std::shared_ptr<Disk> disk;
        std::shared_ptr<Volume> volume;  // null without a volume
        char letter = 0;
    };
    std::vector<DiskEntry> disks();  // present disks, in order of arrival
    std::shared_ptr<Volume> volume(char letter);
    DriveType driveType(char letter);

    // Mounts the volumes' file system (default: mountFat, fat_mount.h). Volumes that
    // arrive later use it; mounted ones keep theirs until dismounted.
    void setFileSystemFactory(FileSystemFactory factory);

    // ASPI for Win32 on Windows 95/98/Me: installed unless the machine is made without it.
    void setAspiInstalled(bool yes);
    bool aspiInstalled();

    // The SCSI host adapters as ASPI numbers them: 0 is the CD-ROM drive's,
    // then every adapter of a present disk, in order of first arrival.
    struct AspiUnit {
        std::uint8_t target = 0, lun = 0;
        std::function<ScsiResult(const ScsiRequest&)> execute;
    };
    std::vector<std::vector<AspiUnit>> aspiAdapters();

    // The devices of the disk-drive setup class, as SetupAPI lists them: the
    // PC's own hard disk, then the present disks.
    struct DeviceProperties {
        std::vector<std::string> hardwareIds;
        std::string deviceDesc;
        std::string friendlyName;
    };
    std::vector<DeviceProperties> diskDriveDevices();

    // The CD-ROM drive (D:), a target that never has a disc.
    std::shared_ptr<ScsiTarget> cdrom() { return cdrom_; }

private:
    struct Entry {
        TargetAddress address;
        std::shared_ptr<Disk> disk;
        std::shared_ptr<Volume> volume;
        char letter = 0;
        std::string instancePath;  // the registry key of the device
    };
    bool isNt() const;
    char chooseLetterLocked(const std::vector<std::uint8_t>& mountData) const;
    std::string classInstance(const std::string& instancePath);
    void registerArrival(Entry& e, const std::vector<std::uint8_t>& mountData);
    void registerRemoval(const Entry& e);

    machine::Machine& machine_;
    std::shared_ptr<ScsiTarget> cdrom_;
    std::mutex lock_;
    std::vector<Entry> entries_;
    FileSystemFactory factory_;
    bool aspi_ = true;
};

}  // namespace storage
