// The registry key that holds the suite's settings, and the rule that names the
// subkey of a chip generation's firmware file set. The library reads the
// reserved-area size from it; the file set module, the programs and the lab
// tools read and write the rest.
#pragma once
#if !defined(ZQ_KERNEL)
#include <string>
#endif

#include "protocol/wire.h"

namespace hvmp3 {

// Under HKEY_LOCAL_MACHINE, as RegOpenKeyExA takes it.
inline constexpr const char* kParamsKey = "SOFTWARE\\Varneth\\Varneth ZQ-71\\Params";
inline constexpr const char* kReservedValue = "TotalKiloBytesReserved";

// The file set of the second-generation chip lives under "2610"; every other chip
// identifier reads the first generation's "2600".
inline const char* ChipSubkey(unsigned long chipId) { return chipId == wire::kChipId2610 ? "2610" : "2600"; }
#if !defined(ZQ_KERNEL)  // the kernel driver has no std::string
// The same key with its root, as the machine's registry and its .reg files name it.
inline const std::string kParamsPath = std::string("HKEY_LOCAL_MACHINE\\") + kParamsKey;
// The chip's file set key relative to HKEY_LOCAL_MACHINE (`root` false) or with its root.
inline std::string ChipKey(unsigned long chipId, bool root = false) {
    return (root ? kParamsPath : std::string(kParamsKey)) + "\\" + ChipSubkey(chipId);
}
#endif

}  // namespace hvmp3
