// Helpers of the emulated COM that only hosts and tests use (no Windows
// program sees them).
#pragma once
#include <string>
#include <vector>

#include "platform/win32/guiddef.h"

namespace com {

// "{41BAD023-93C0-43C3-B197-81EAB1A0E5B0}": as the registry names classes.
std::string guidString(REFGUID g);
// Reads that form back (hex digits in either case); false for anything else.
bool parseGuid(const std::string& text, GUID* g);
// The server libraries COM holds loaded on the current machine, by path.
std::vector<std::string> loadedServers();

}  // namespace com
