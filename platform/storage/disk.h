// The disk class: what the PC's system does with every SCSI target that
// arrives. It identifies the target (INQUIRY), waits for it to become ready
// (TEST UNIT READY, repeated after UNIT ATTENTION), sizes it (READ CAPACITY)
// and moves sectors with READ(10)/WRITE(10), split so that no command carries
// more than the target's maximum transfer. The master boot record's first
// partition becomes the disk's volume; a disk without a partition table whose
// first sector is a FAT boot sector is one volume as a whole (as removable
// media often are).
//
// The disk adds no lock of its own: the target serialises its commands (one
// request at a time per unit), and split transfers may interleave between
// threads exactly as separate requests would.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/storage/scsi.h"
#include "platform/storage/scsi_target.h"
#include "platform/storage/sector_device.h"

namespace storage {

// Where a target sits, as the system names it. `adapter` is the adapter's
// service name ("hvscsi" for the miniport, "USBSTOR" for the mass-storage
// driver); `enumerator` is the branch of the Plug and Play registry its disks
// appear under on the NT family.
struct TargetAddress {
    std::string adapter = "hvscsi";
    std::string enumerator = "SCSI";
    std::uint8_t port = 0;  // the adapter's instance number
    std::uint8_t bus = 0;
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    bool usb = false;  // the storage bus is USB (else SCSI)
    bool operator==(const TargetAddress&) const = default;
};

struct Partition {
    std::uint64_t first = 0;  // sectors from the start of the disk
    std::uint64_t count = 0;
    std::uint8_t type = 0;  // partition type byte; 0 for a disk used as a whole
};

// The disk class's tries at TEST UNIT READY while the target reports UNIT
// ATTENTION (a medium that changed or a target that was reset) or NOT READY
// becoming ready, with a pause between tries for a target that is spinning up.
constexpr int kTestUnitReadyTries = 5;
constexpr std::uint32_t kBecomingReadyPauseMs = 100;

class Disk {
public:
    // Runs the start-up sequence. Returns null with `error` set when the
    // target does not identify itself as a direct-access disk.
    static std::shared_ptr<Disk> start(std::shared_ptr<ScsiTarget> target, const TargetAddress& address,
                                       std::string* error);

    const TargetAddress& address() const { return address_; }
    std::span<const std::uint8_t> inquiry() const { return inquiry_; }
    std::string vendor() const { return scsi::inquiryText(inquiry_, scsi::kVendorOffset, scsi::kVendorLength); }
    std::string product() const { return scsi::inquiryText(inquiry_, scsi::kProductOffset, scsi::kProductLength); }
    std::string revision() const { return scsi::inquiryText(inquiry_, scsi::kRevisionOffset, scsi::kRevisionLength); }
    bool removable() const { return (inquiry_[1] & scsi::kRemovableBit) != 0; }
    bool ready() const { return ready_; }  // a medium answered READ CAPACITY
    std::uint64_t sectorCount() const { return sectors_; }
    std::uint32_t sectorBytes() const { return blockBytes_; }
    // The volume's place on the disk, when there is one.
    std::optional<Partition> volumeExtent() const { return extent_; }
    // The 32-bit disk signature of the master boot record (0 without one).
    std::uint32_t signature() const { return signature_; }

    IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data);
    IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data);

    // A command straight to the target (pass-through, ASPI).
    ScsiResult execute(const ScsiRequest& request);
    // The target has left: every later command fails with NoDevice.
    void detach() { gone_.store(true); }
    bool gone() const { return gone_.load(); }
    // Set when a command reported UNIT ATTENTION after start-up: the medium
    // may have changed, so whatever is mounted on it must be read again.
    bool takeMediaChanged() { return mediaChanged_.exchange(false); }

private:
    Disk(std::shared_ptr<ScsiTarget> target, TargetAddress address);
    bool waitReady(std::string* error);
    bool readCapacity();
    void readPartitionTable();
    IoStatus transfer(bool write, std::uint64_t first, std::uint32_t count, std::uint8_t* data);

    std::shared_ptr<ScsiTarget> target_;
    TargetAddress address_;
    std::array<std::uint8_t, scsi::kInquiryBytes> inquiry_{};
    bool ready_ = false;
    std::uint64_t sectors_ = 0;
    std::uint32_t blockBytes_ = 0;
    std::optional<Partition> extent_;
    std::uint32_t signature_ = 0;
    std::atomic<bool> gone_{false};
    std::atomic<bool> mediaChanged_{false};
};

// The disk's volume extent as a sector device.
class PartitionDevice : public SectorDevice {
public:
    PartitionDevice(std::shared_ptr<Disk> disk, Partition extent) : disk_(std::move(disk)), extent_(extent) {}
    std::uint64_t sectorCount() const override { return extent_.count; }
    IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) override;
    IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) override;
    const Partition& extent() const { return extent_; }

private:
    std::shared_ptr<Disk> disk_;
    Partition extent_;
};

}  // namespace storage
