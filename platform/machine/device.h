// A kernel device reachable through a user-mode link ("\\.\NAME") in the
// machine's object namespace. Drivers of the platform (the USB function
// driver, volumes) implement it.
#pragma once
#include <cstdint>
#include <span>

namespace machine {

struct TransferResult {
    bool pending = false;       // the transfer stays outstanding until cancelled
    std::uint32_t error = 0;    // Win32 error code when not pending
    std::uint32_t bytes = 0;    // bytes moved
    std::uint32_t delayMs = 0;  // the transfer completes this long after it started
};

// The handle a call arrives through, for devices that keep per-handle state
// (share modes, volume locks). Ids are never reused within a process.
struct OpenInfo {
    std::uint64_t handleId = 0;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    std::uint32_t disposition = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // Per-handle forms of open, close and ioctl, which CreateFileA, CloseHandle
    // and DeviceIoControl call. By default they forward to the plain forms.
    virtual std::uint32_t openHandle(const OpenInfo& info) { return open(info.access, info.share); }
    virtual void closeHandle(std::uint64_t /*handleId*/) { close(); }
    virtual std::uint32_t ioctlOn(std::uint64_t /*handleId*/, std::uint32_t code, std::span<const std::uint8_t> in,
                                  std::span<std::uint8_t> out, std::uint32_t& returned) {
        return ioctl(code, in, out, returned);
    }
    // A virtual device driver of Windows 95/98/Me ("\\.\vwin32") opens whatever
    // creation disposition it is given; every other device wants OPEN_EXISTING.
    virtual bool ignoresDisposition() const { return false; }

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
