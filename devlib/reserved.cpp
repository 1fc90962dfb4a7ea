// The reserved system area at the top of the flash: its configured size and
// the checks the programming operations make against it.
#include "devlib/flash.h"
#include "devlib/params.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace hvmp3 {

std::uint32_t ReadReservedBlocks(std::uint32_t pagesPerBlock) {
    if (pagesPerBlock == 0) return 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParamsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    std::uint8_t raw[4] = {};
    DWORD size = sizeof raw;
    const LONG read = RegQueryValueExA(key, kReservedValue, nullptr, nullptr, raw, &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return 0;  // a shorter value leaves the high bytes zero
    const std::uint64_t kilobytes = le::get32(raw);
    const std::uint64_t blockBytes = std::uint64_t(flashpage::kData) * pagesPerBlock;
    // A partly used block still takes a whole block.
    return static_cast<std::uint32_t>((kilobytes * 1024 + blockBytes - 1) / blockBytes);
}

bool SystemAreaMatches(unsigned char media) {
    Geometry g;
    const MediumState* s = State(media);
    return s && MediumGeometry(media, &g) && ReadReservedBlocks(g.pagesPerBlock) == s->systemBlockCount;
}

bool FilesFit(unsigned long sizeIndex, std::uint64_t bytes) {
    Geometry g;
    if (!GeometryOf(sizeIndex, &g)) return false;
    return bytes / (std::uint64_t(flashpage::kData) * g.pagesPerBlock) < ReadReservedBlocks(g.pagesPerBlock);
}

}  // namespace hvmp3
