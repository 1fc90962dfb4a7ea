// A run of 512-byte sectors that a file system mounts: a partition of a disk
// (through the disk class), or a flat image in tests and tools. Sector numbers
// are relative to the start of the volume.
#pragma once
#include <cstdint>
#include <span>

namespace storage {

constexpr std::uint32_t kSectorBytes = 512;

enum class IoStatus : std::uint8_t {
    Ok,
    NoMedia,     // the device is gone (unplugged) or has no medium
    MediaError,  // the medium could not be read or written
    OutOfRange,  // the request reaches past the last sector
    WriteProtected,
};

class SectorDevice {
public:
    virtual ~SectorDevice() = default;
    virtual std::uint64_t sectorCount() const = 0;
    // `data` holds count * kSectorBytes bytes. A write returns only once the
    // sectors are on the medium: nothing waits in a cache.
    virtual IoStatus read(std::uint64_t first, std::uint32_t count, std::span<std::uint8_t> data) = 0;
    virtual IoStatus write(std::uint64_t first, std::uint32_t count, std::span<const std::uint8_t> data) = 0;
};

}  // namespace storage
