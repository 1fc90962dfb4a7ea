// The player as a USB mass-storage device: what it answers the PC's SCSI
// commands with when it was switched on in normal mode and its firmware booted.
//
// Switching on runs the boot ROM's check of the system area (msc_boot.h); a flash
// whose boot manager or player firmware is missing or damaged does not come up as
// a disk (every command then finds no device) and the player must be started in
// recovery mode instead. Once up it mounts its translation layer (msc_ftl.h) and
// answers as a removable direct-access disk:
//   - INQUIRY: 96 bytes, vendor "Varneth ", product "ZQ-71" and eleven spaces,
//     revision the player firmware's version as four hex digits, byte 40 the media
//     type code 1, bytes 41-42 the medium size in MB (big-endian);
//   - READ CAPACITY: what the player can store: Hidden + the base total of the
//     quick format's layout row less its reserved firmware area (the system blocks
//     at the top of the flash), which is exactly the partition the library's quick
//     format writes; less again when a zone has too few good blocks to keep its
//     logical blocks and one erased block for the next copy (msc_ftl.h). A disk
//     that reports N sectors accepts writes to all N, and the formatter's fixed
//     layout (blockCount - Hidden) describes the library's partition;
//   - TEST UNIT READY, REQUEST SENSE, READ(10), WRITE(10), VERIFY(10), MODE SENSE(6)
//     (write-protect bit, block descriptor, caching page), START STOP UNIT (eject
//     unless removal is prevented), PREVENT ALLOW MEDIUM REMOVAL;
//   - after mounting (switching on, a medium change, loading after an eject) the
//     next command other than INQUIRY and REQUEST SENSE ends with one UNIT
//     ATTENTION (0x28, not ready to ready change);
//   - malformed or unknown CDBs: ILLEGAL REQUEST with the byte at fault.
// When the flash loses power in the middle of a command the player is off: the
// command and every later one find no device until it is switched on again.
//
// Thread safety: one lock around every command and state change.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/storage/scsi_target.h"
#include "scsi/sense.h"
#include "sim/latency.h"
#include "sim/msc_boot.h"
#include "sim/msc_ftl.h"
#include "sim/player.h"

namespace sim {

inline constexpr char kMscVendor[] = "Varneth ";
inline constexpr char kMscProduct[] = "ZQ-71           ";
inline constexpr std::uint8_t kMscMediaType = 1;

// The size index (3..35) of a flash geometry; nullopt for one the player never has.
std::optional<unsigned> sizeIndexOfGeometry(const NandGeometry& g);
// The medium size in MB the player reports: 8 for size index 3, 16 x (n - 3) above.
std::uint16_t mediumMegabytes(unsigned sizeIndex);
// Logical sectors the disk reports: Hidden + the quick total of the layout row with
// `reservedBlocks` blocks of `pagesPerBlock` pages reserved, at most the sectors of
// `storableBlocks` logical blocks; 0 for a size index without a layout row.
std::uint32_t mscCapacitySectors(unsigned sizeIndex, std::uint32_t pagesPerBlock, std::uint32_t reservedBlocks,
                                 std::uint32_t storableBlocks);

class MassStorage : public storage::ScsiTarget {
public:
    explicit MassStorage(std::shared_ptr<Player> player);

    // The player is switched on: boot check and mount. True when it is now a disk;
    // false (with problem() saying why) when it is not.
    bool powerOn();
    void powerOff();
    bool up() const;
    std::string problem() const;
    SystemAreaCheck bootCheck() const;

    // The flash was changed behind the player's back: mount again and report one
    // UNIT ATTENTION.
    void mediumChanged();
    void setWriteProtected(bool on);
    bool removalPrevented() const;
    std::uint32_t capacitySectors() const;
    FtlCounters ftlCounters() const;

    // The player takes the time its work needs: after each command, `wait`
    // is given the whole milliseconds the latency model owes (never called
    // for none). No latency by default: the player answers at once.
    void setLatency(const Latency& latency, std::function<void(std::uint32_t ms)> wait);

    storage::ScsiResult execute(const storage::ScsiRequest& request) override;
    std::uint32_t maxTransferBytes() const override;

private:
    bool mountLocked();
    storage::ScsiResult run(const storage::ScsiRequest& request);
    storage::ScsiResult readWrite(const storage::ScsiRequest& request);
    storage::ScsiResult verify(const storage::ScsiRequest& request);
    storage::ScsiResult inquiry(const storage::ScsiRequest& request);
    storage::ScsiResult modeSense(const storage::ScsiRequest& request);
    storage::ScsiResult ftlFailure(FtlStatus status, const FtlFault& fault);
    storage::ScsiResult offline();

    mutable std::mutex m_;
    std::shared_ptr<Player> player_;
    MscFtl ftl_;
    bool up_ = false;
    bool loaded_ = false;  // false after an eject
    bool unitAttention_ = false;
    bool prevented_ = false;
    bool writeProtected_ = false;
    unsigned sizeIndex_ = 0;
    std::uint32_t capacity_ = 0;
    SystemAreaCheck boot_;
    std::string problem_;
    Latency latency_;
    std::function<void(std::uint32_t)> wait_;
    double latencyDebtUs_ = 0;
};

}  // namespace sim
