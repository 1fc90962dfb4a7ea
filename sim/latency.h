// How long the player takes for its work, in microseconds: each transfer over
// USB and each read, program and erase of its flash. Both ways the player
// reaches the PC (its own USB driver and the mass-storage disk) answer after
// the time this model gives for the flash work a transfer caused.
#pragma once
#include <cmath>
#include <cstdint>

#include "sim/nand.h"

namespace sim {

struct Latency {
    double perTransferUs = 0;
    double readPageUs = 0;
    double programPageUs = 0;
    double eraseBlockUs = 0;
};
// Roughly what the player's flash and USB take.
constexpr Latency kPlayerLatency{50, 10, 100, 250};

// Adds one transfer's time to `debtUs` and takes the whole milliseconds out
// of it; what is left below a millisecond is carried to the next transfer.
inline std::uint32_t takeWholeMillis(const Latency& l, const NandCounters& before, const NandCounters& after,
                                     double& debtUs) {
    debtUs += l.perTransferUs + l.readPageUs * double(after.reads - before.reads) +
              l.programPageUs * double(after.programs - before.programs) +
              l.eraseBlockUs * double(after.erases - before.erases);
    const double whole = std::floor(debtUs / 1000.0);
    debtUs -= whole * 1000.0;
    return static_cast<std::uint32_t>(whole);
}

}  // namespace sim
