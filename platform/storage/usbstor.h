// The system's USB mass-storage class driver: it carries the SCSI commands of
// the PC's storage stack to a mass-storage device on the USB bus and reports the
// device as one SCSI target (one logical unit). It does no more than the bus
// does: a transfer longer than 64 KB is refused before it reaches the device, as
// the driver never sends one, and once the device is unplugged every command
// finds no device. The disk class above splits its reads and writes to
// maxTransferBytes().
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/storage/scsi_target.h"

namespace storage {

inline constexpr std::uint32_t kUsbStorMaxTransfer = 64 * 1024;

class UsbStor : public ScsiTarget {
public:
    // `device` is what answers on the bus: the player's mass-storage personality.
    explicit UsbStor(std::shared_ptr<ScsiTarget> device);

    // The device leaves the bus. Commands already on their way finish; later ones
    // find no device.
    void unplug();
    bool plugged() const { return plugged_.load(); }

    ScsiResult execute(const ScsiRequest& request) override;
    std::uint32_t maxTransferBytes() const override;

private:
    std::atomic<bool> plugged_{true};
    std::mutex m_;  // one command at a time on the bulk pipes
    std::shared_ptr<ScsiTarget> device_;
};

}  // namespace storage
