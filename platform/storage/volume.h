// A volume with a drive letter: the first partition of a disk (or a disk used
// as a whole), reachable from user mode as "\\.\X:" on the NT family.
//
// The volume keeps what every open of it or of a file on it shares: the open
// handles with their access rights and share modes, the volume lock, and the
// mounted file system. The file layer takes part through acquire()/release()
// for every file it opens and through withFileSystem(); the volume does not
// know how the file system works (FileSystem is its only face), so a FAT layer
// can be plugged in with StorageStack::setFileSystemFactory.
//
// Locking. FSCTL_LOCK_VOLUME (NT) and the logical-volume lock of vwin32 (9x)
// both take the one lock: it succeeds only while no handle other than the
// locker's has the volume or a file on it open, and while it is held nobody
// else can open anything on the volume. Closing the locking handle unlocks.
// FSCTL_DISMOUNT_VOLUME drops the mounted file system; the next access mounts
// it again from the sectors, so raw writes made meanwhile are seen.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/machine/device.h"
#include "platform/storage/disk.h"
#include "platform/storage/sector_device.h"

namespace machine {
class Machine;
}

namespace storage {

struct VolumeInfo {
    std::string label;  // without trailing blanks; empty when there is none
    std::uint32_t serial = 0;
    std::string fileSystem;  // "FAT"
    std::uint32_t maxComponentLength = 255;
    std::uint32_t flags = 0;  // FILE_CASE_PRESERVED_NAMES, ...
};

// What a mounted file system tells the volume layer. Results are Win32 error
// codes, 0 for success.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual std::uint32_t volumeInfo(VolumeInfo& info) = 0;
    // `label`: at most 11 characters, already checked and upper-cased; empty
    // removes the label.
    virtual std::uint32_t setLabel(const std::string& label) = 0;
};
// Mounts a file system on the volume's sectors; null when it does not
// recognise them.
using FileSystemFactory = std::function<std::unique_ptr<FileSystem>(SectorDevice& sectors)>;

// Until a file system is plugged in: the FAT volume's label (the root folder's
// label entry, else the boot sector's) and serial; a new label is written to
// both places.
std::unique_ptr<FileSystem> mountBootSector(SectorDevice& sectors);

// Checks a volume label as the FAT file system accepts it and upper-cases it;
// false for more than 11 characters or a character labels cannot hold.
bool normaliseLabel(const std::string& in, std::string* out);

class Volume : public machine::Device {
public:
    Volume(machine::Machine& machine, char letter, std::shared_ptr<Disk> disk, Partition extent,
           FileSystemFactory factory);

    char letter() const { return letter_; }
    Disk& disk() { return *disk_; }
    std::shared_ptr<Disk> diskPtr() { return disk_; }
    SectorDevice& sectors() { return sectors_; }

    // Handle accounting, for volume handles and for files on the volume:
    // refuses (Win32 error) a lock held by someone else, or a share-mode
    // conflict with the handles already open.
    std::uint32_t acquire(std::uint64_t handleId, std::uint32_t access, std::uint32_t share);
    void release(std::uint64_t handleId);
    std::size_t openCount() const;

    // The one lock (see above). `owner` is a handle id; a lock may be taken
    // again by its owner (the lock levels of vwin32), and is freed by as
    // many unlocks or by release() of the owner.
    std::uint32_t lock(std::uint64_t owner);
    std::uint32_t unlock(std::uint64_t owner);  // ERROR_NOT_LOCKED when `owner` holds no lock
    bool locked() const;
    bool lockedBy(std::uint64_t owner) const;

    // Removable-media locks of vwin32 (the pending lock count).
    std::uint32_t mediaLocks() const;
    bool addMediaLock();     // false when the count is at its limit
    bool removeMediaLock();  // false when there is none

    // Runs `fn` on the mounted file system, mounting it first if needed.
    // Returns ERROR_NOT_READY when the volume is gone, ERROR_UNRECOGNIZED_VOLUME
    // when nothing can be mounted, else what `fn` returns.
    std::uint32_t withFileSystem(const std::function<std::uint32_t(FileSystem&)>& fn);
    void dismount();
    // Sectors changed under the file system: it is mounted again on the next access.
    void invalidate() { stale_.store(true); }
    bool mounted() const;
    std::uint64_t mountCount() const;  // mounts so far

    // The disk has left: every later call fails.
    void detach();
    bool gone() const;

    // Device: the "\\.\X:" link (NT family only).
    std::uint32_t openHandle(const machine::OpenInfo& info) override;
    void closeHandle(std::uint64_t handleId) override;
    std::uint32_t ioctlOn(std::uint64_t handleId, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out, std::uint32_t& returned) override;
    std::uint32_t ioctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>, std::uint32_t&) override;
    machine::TransferResult write(std::span<const std::uint8_t> data) override;
    machine::TransferResult read(std::span<std::uint8_t> data) override;

private:
    struct Open {
        std::uint32_t access = 0;
        std::uint32_t share = 0;
    };
    std::uint32_t queryProperty(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);
    std::uint32_t passThrough(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);

    machine::Machine& machine_;
    const char letter_;
    std::shared_ptr<Disk> disk_;
    PartitionDevice sectors_;
    FileSystemFactory factory_;

    mutable std::mutex lock_;  // never held across I/O
    std::map<std::uint64_t, Open> opens_;
    std::uint64_t lockOwner_ = 0;
    std::uint32_t lockDepth_ = 0;
    std::uint32_t mediaLocks_ = 0;
    bool gone_ = false;
    std::uint64_t mounts_ = 0;

    // Mounting reads the medium, which may wait on the machine's clock, so the
    // file system is guarded by a lock that waits through the clock too.
    class FsGuard;
    std::unique_ptr<FileSystem> fs_;  // guarded by FsGuard
    bool fsBusy_ = false;             // guarded by the clock's kernel lock
    std::atomic<bool> mounted_{false};
    std::atomic<bool> stale_{false};
};

// Win32 error codes of the volume layer not in the general list.
constexpr std::uint32_t kErrorUnrecognizedVolume = 1005;

// The storage device descriptor of IOCTL_STORAGE_QUERY_PROPERTY for a device
// with this INQUIRY data, written into `out` as far as it fits.
std::uint32_t writeDeviceDescriptor(std::span<const std::uint8_t> inquiry, bool usb, std::span<std::uint8_t> out,
                                    std::uint32_t& returned);
// IOCTL_SCSI_PASS_THROUGH on a buffer pair against a command runner.
std::uint32_t runPassThrough(const std::function<ScsiResult(const ScsiRequest&)>& execute,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);

}  // namespace storage
