#include "platform/storage/usbstor.h"

#include <algorithm>

namespace storage {

UsbStor::UsbStor(std::shared_ptr<ScsiTarget> device) : device_(std::move(device)) {}

void UsbStor::unplug() { plugged_.store(false); }

std::uint32_t UsbStor::maxTransferBytes() const {
    return device_ ? std::min(kUsbStorMaxTransfer, device_->maxTransferBytes()) : kUsbStorMaxTransfer;
}

ScsiResult UsbStor::execute(const ScsiRequest& request) {
    std::lock_guard lock(m_);
    ScsiResult r;
    if (!plugged_.load() || !device_) {
        r.transport = Transport::NoDevice;
        return r;
    }
    if (request.direction != DataDirection::None && request.data.size() > maxTransferBytes()) {
        r.transport = Transport::Error;  // longer than one transfer of the driver
        return r;
    }
    ScsiRequest sent = request;
    if (request.direction == DataDirection::None) sent.data = {};
    r = device_->execute(sent);
    if (!plugged_.load()) {
        // Unplugged while the command ran: whatever came back never reached the PC.
        ScsiResult gone;
        gone.transport = Transport::NoDevice;
        return gone;
    }
    return r;
}

}  // namespace storage
