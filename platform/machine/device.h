// A kernel device reachable through a user-mode link ("\\.\NAME") in the
// machine's object namespace. Drivers of the platform (the USB function
// driver, volumes) implement it.
#pragma once
#include <cstdint>
#include <span>

namespace machine {

struct TransferResult {
    bool pending = false;      // the transfer stays outstanding until cancelled
    std::uint32_t error = 0;   // Win32 error code when not pending
    std::uint32_t bytes = 0;   // bytes moved
    std::uint32_t delayMs = 0; // the transfer completes this long after it started
};

class Device {
public:
    virtual ~Device() = default;
    // Called by CreateFileA; returns a Win32 error code, 0 to accept.
    virtual std::uint32_t open(std::uint32_t /*access*/, std::uint32_t /*share*/) { return 0; }
    virtual void close() {}
    // DeviceIoControl; returns a Win32 error code (0 = success).
    virtual std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t& returned) = 0;
    // Overlapped data transfers.
    virtual TransferResult write(std::span<const std::uint8_t> data) = 0;
    virtual TransferResult read(std::span<std::uint8_t> data) = 0;
    // The pending transfer of this device was cancelled by CancelIo.
    virtual void cancelled() {}
};

}  // namespace machine
