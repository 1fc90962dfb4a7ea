// The whole driver path of the emulated PC as a drive letter, for the
// benchmarks that work through Win32 file calls: a source that includes the
// kernel's headers cannot include the Win32 ones, so the driver and its
// kernel live behind this small face.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sim/player.h"

namespace benchsupport {

class DriverDrive {
public:
    virtual ~DriverDrive() = default;
    // Transfers the driver started on the USB link so far.
    virtual std::uint64_t lowerTransfers() = 0;
    char letter = 0;      // 0 when no volume came up
    std::string problem;  // why not
};

// A new emulated PC (the current machine from now on) with the player behind
// the USB driver's kernel face, hvscsi loaded by ScsiPort and its flash target
// plugged into the storage stack. `reservedKb` is the Params value
// "TotalKiloBytesReserved".
std::unique_ptr<DriverDrive> plugDriverDrive(std::shared_ptr<sim::Player> player, std::uint32_t reservedKb);

}  // namespace benchsupport
