// Firmware and file versions: the pairs the player keeps in the marker pages of its
// system area, and the pairs carried by the firmware files in the install folder.
#include "devlib/versions.h"

#include <cstdio>
#include <span>
#include <string>

#include "devlib/flash.h"
#include "devlib/media.h"
#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"
#include "fwimage/versions.h"
#include "platform/win32/windows.h"
#include "smartmedia/smartmedia.h"

namespace hvmp3 {

namespace {

constexpr std::uint32_t kFirstMarkerPage = 2;
constexpr std::uint32_t kMarkerPages = 4;  // aux first and second, version first and second
constexpr std::uint32_t kFileFormatRaw = 0;

// Spare bytes 6-7 of page `p` of the pages read into the block buffer.
std::uint16_t MarkerValue(const std::uint8_t* buffer, std::uint32_t p) {
    const std::uint8_t* spare = buffer + p * sm::kPage + sm::kData;
    return std::uint16_t(spare[sm::kAddressField1At] | spare[sm::kAddressField1At + 1] << 8);
}

// A file set the library can act on: at most 12 files, each with a tag whose block
// code cannot be mistaken for a free, bad, assigned or CIS block.
bool FileSetUsable(const _BinaryFilesInformation* files) {
    if (!files || files->NumberOfBinaryFiles > kMaxBinaryFiles) return false;
    for (std::uint32_t k = 0; k < files->NumberOfBinaryFiles; ++k)
        if (!sm::isUsableFileTag(files->FileTag[k])) return false;
    return true;
}

_VERSION_PAIR Pair(const std::uint16_t (&values)[2]) { return {values[0], values[1]}; }

}  // namespace

bool ReadVersionMarks(unsigned char media, std::uint8_t code, _VERSION_PAIR* aux, _VERSION_PAIR* version) {
    const MediumState* state = State(media);
    Geometry g;
    if (!state || !state->blockMap || !MediumGeometry(media, &g) || !aux || !version) return false;
    if (g.pagesPerBlock < kFirstMarkerPage + kMarkerPages) return false;
    std::uint32_t block = state->firstReserved;
    while (block < g.blocks && state->blockMap[block] != code) ++block;
    if (block == g.blocks) return false;
    // Read without copying: the pages stay in the block buffer with their spare bytes.
    if (!ReadPages(nullptr, kMarkerPages, PageAddress(g, block, kFirstMarkerPage), media)) return false;
    *aux = {MarkerValue(state->blockBuffer, 0), MarkerValue(state->blockBuffer, 1)};
    *version = {MarkerValue(state->blockBuffer, 2), MarkerValue(state->blockBuffer, 3)};
    return true;
}

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3GetFirmwareVersion(unsigned long* sizes, unsigned char media,
                                             _BinaryFilesInformation* files) {
    // The version reading builds its own map.
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, {}); s != PROGRAM_MEDIA_OK) return s;
    if (!FileSetUsable(files)) return PROGRAM_MEDIA_BAD_FILE;

    LibraryLock lock;
    unsigned long deviceVersion = 0;
    if (!HvMp3DDGetDeviceVersion(&deviceVersion)) return PROGRAM_MEDIA_DEVICE_ERROR;
    // A memory card has no system area; the internal flash is not scanned for it.
    if (IsCard(media)) return PROGRAM_MEDIA_NO_SYSTEM_AREA;
    const FileSetView view = ViewFileSet(files);
    if (!BuildBlockMap(media, sizes[media], view, false)) return PROGRAM_MEDIA_DEVICE_ERROR;
    RefineSystemBlocks(media, view);
    if (!SystemAreaMatches(media)) return PROGRAM_MEDIA_NO_SYSTEM_AREA;

    for (std::uint32_t k = 0; k < view.count; ++k) {
        _VERSION_PAIR aux{}, version{};
        if (!ReadVersionMarks(media, view.code[k], &aux, &version)) {
            // The later files keep what they held.
            files->DeviceVersion[k] = {0, 0};
            files->DeviceVersionAux[k] = {0, 0};
            return PROGRAM_MEDIA_PROGRAM_FAILED;
        }
        files->DeviceVersion[k] = version;
        files->DeviceVersionAux[k] = aux;
    }
    return PROGRAM_MEDIA_OK;
}

PROGRAM_MEDIA_STATUS HvMp3GetFileVersion(unsigned char** const data, unsigned long* const dataSize,
                                         _BinaryFilesInformation* files) {
    if (!files || files->NumberOfBinaryFiles > kMaxBinaryFiles) return PROGRAM_MEDIA_BAD_FILE;
    if (files->NumberOfBinaryFiles > 0 && (!data || !dataSize)) return PROGRAM_MEDIA_BAD_FILE;
    for (std::uint32_t k = 0; k < files->NumberOfBinaryFiles; ++k) {
        // A missing file has no versions; contents without a buffer cannot be read.
        if (!data[k] && dataSize[k] != 0) return PROGRAM_MEDIA_BAD_FILE;
        const std::span<const std::uint8_t> bytes(data[k], data[k] ? dataSize[k] : 0);
        fw::VersionPairs v;
        if (files->FileFormatType[k] == kFileFormatRaw) {
            v = fw::ReadRawVersion(bytes);
        } else {
            fw::SrecError error;
            if (!fw::ReadSRecordVersion(bytes, &v, &error)) {
                char text[200];
                std::snprintf(text, sizeof text, "GetFileVersion: file %u line %zu: %s \n", unsigned(k + 1), error.line,
                              fw::SrecErrorText(error).c_str());
                OutputDebugStringA(text);
                return PROGRAM_MEDIA_BAD_FILE;
            }
        }
        files->FileVersionAux[k] = Pair(v.aux);
        files->FileVersion[k] = Pair(v.version);
    }
    return PROGRAM_MEDIA_OK;
}
