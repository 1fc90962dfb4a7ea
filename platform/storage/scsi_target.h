// One SCSI logical unit as the PC's storage stack sees it: a CDB goes in,
// data moves in one direction, and a status with sense data comes back. The
// disk class, the pass-through and ASPI paths talk to every target through
// this face, whether a ScsiPort miniport or the USB mass-storage driver is
// behind it, so a volume never knows which transport carries its sectors.
#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace storage {

enum class DataDirection : std::uint8_t { None, In, Out };

// How the command fared on its way, apart from the target's own SCSI status.
enum class Transport : std::uint8_t {
    Ok,        // the target answered; look at scsiStatus
    NoDevice,  // nothing answers at this address any more (unplugged, powered off)
    Timeout,   // no answer within the request's time-out; the bus was reset
    Error,     // the transfer failed on the bus
};

constexpr std::uint8_t kScsiStatusGood = 0x00;
constexpr std::uint8_t kScsiStatusCheckCondition = 0x02;
constexpr std::uint8_t kScsiStatusBusy = 0x08;
constexpr std::size_t kSenseBytes = 18;  // fixed-format sense data

struct ScsiRequest {
    std::span<const std::uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    // In: filled by the target (up to its size). Out: sent to the target.
    std::span<std::uint8_t> data;
    std::uint32_t timeoutSeconds = 10;
};

struct ScsiResult {
    Transport transport = Transport::Ok;
    std::uint8_t scsiStatus = kScsiStatusGood;
    std::uint32_t transferred = 0;  // data bytes actually moved
    bool senseValid = false;        // auto request sense ran after CHECK CONDITION
    std::array<std::uint8_t, kSenseBytes> sense{};

    bool good() const { return transport == Transport::Ok && scsiStatus == kScsiStatusGood; }
};

class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;
    // Runs one command to completion on the calling (emulated) thread; the
    // target may block on the machine's clock while its device works.
    virtual ScsiResult execute(const ScsiRequest& request) = 0;
    // The largest data transfer of one command, in bytes (the disk class splits
    // longer reads and writes).
    virtual std::uint32_t maxTransferBytes() const = 0;
};

}  // namespace storage
