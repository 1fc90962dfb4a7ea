// The driver's trace: one routine, level-masked, to the debugger output.
#include <atomic>
#include <cstdio>

#include "miniport/port.h"

namespace {
// Zero at start: Trace prints nothing until HvSetTraceMask sets a bit.
std::atomic<ULONG> gTraceMask{0};
}

void HvSetTraceMask(ULONG mask) { gTraceMask.store(mask, std::memory_order_relaxed); }
ULONG HvTraceMask() { return gTraceMask.load(std::memory_order_relaxed); }

void Trace(ULONG level, const char* format, const ULONG* arg1, const ULONG* arg2) {
    // Any shared bit prints: level 0x4 prints under mask 0x5, not under mask 0x3.
    if (!(HvTraceMask() & level)) return;
    char line[256];
    // Text past 255 characters is cut.
    std::snprintf(line, sizeof line, format, arg1 ? *arg1 : 0u, arg2 ? *arg2 : 0u);
    DbgPrint("%s", line);
}
