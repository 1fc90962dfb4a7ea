// The emulated ASPI layer as a test or lab sets it up: how long it holds each
// SCSI request before completing it, and how many requests it holds now.
#pragma once
#include <cstddef>

#include "platform/machine/machine.h"

namespace aspi {

// From now on each SC_EXEC_SCSI_CMD request completes `ms` after it was sent
// (0, the default: before SendASPI32Command returns). Until then the layer
// holds the request block and writes the data into the caller's buffer only
// when the request completes.
void holdRequests(machine::Machine& m, machine::Millis ms);
// Requests sent and not yet completed or aborted.
std::size_t heldRequests(machine::Machine& m);

}  // namespace aspi
