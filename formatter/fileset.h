// The firmware file set configuration shared by the formatter and both
// updaters: the Params key, the install folder, and the file set of the
// player's chip generation with the built-in sets as fallback.
#pragma once
#include <cstddef>

#include "devlib/HvMp3.h"

// The settings are read under hvmp3::kParamsKey (devlib/params.h).

// Reads "Install Folder" into buffer (size bytes, terminated). False when the
// value is missing or does not fit; the buffer then holds an empty string.
bool ReadInstallFolder(char* buffer, std::size_t size);
// Loads the file set of the chip generation `chipId` names. True only when every
// value came from the registry; a missing chip subkey applies the built-in set.
bool LoadBinaryFilesInformation(unsigned long chipId, _BinaryFilesInformation* record);
// Writes the built-in set of the chip generation into the record; entries
// beyond the set are left as they were.
bool SetDefaultBinaryFiles(unsigned long chipId, _BinaryFilesInformation* record);
bool IsWindowsNT();
bool IsWin95Or98();
