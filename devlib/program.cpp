// The two system-area operations: the full preparation of the flash
// (HvMp3FatFormatEx) and the update of the firmware files in place
// (HvMp3ProgramDroxMedia). Every argument problem is found before the first
// write; once writing has begun a failure stops at once.
#include <algorithm>

#include "devlib/flash.h"
#include "devlib/images.h"
#include "devlib/system_area.h"
#include "fwimage/raw_image.h"
#include "smartmedia/block_map.h"

namespace hvmp3 {

namespace {

// Reserved-area copies start above the boot manager's blocks after the CIS block.
constexpr std::uint32_t kReservedCursor = 100;
// Both operations write only the internal flash, and only by the map of a scan of this size.
constexpr MediumNeeds kNeeds{.flashOnly = true, .needsMap = true};

// The checks both operations make, in order, before anything is written.
PROGRAM_MEDIA_STATUS Prepare(unsigned long* sizes, unsigned char media, bool program, unsigned char* const* data,
                             const unsigned long* dataSize, unsigned char* const* prefix,
                             const unsigned long* prefixSize, const _BinaryFilesInformation* files,
                             FileImages* images) {
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, kNeeds); s != PROGRAM_MEDIA_OK) return s;
    if (const PROGRAM_MEDIA_STATUS s = CheckFileSet(files); s != PROGRAM_MEDIA_OK) return s;
    if (program) {
        const PROGRAM_MEDIA_STATUS s = PrepareImages(sizes[media], data, dataSize, prefix, prefixSize, files, images);
        if (s != PROGRAM_MEDIA_OK) return s;
    }
    Geometry g;
    GeometryOf(sizes[media], &g);
    std::uint64_t total = 0;
    for (std::size_t length : images->length) total += fw::BlockRound(g.pagesPerBlock, length);
    if (!FilesFit(sizes[media], total)) return PROGRAM_MEDIA_NO_ROOM;
    // File 0's first copy goes into the three boot blocks after the CIS block. A
    // larger image would run on into the reserved area, where the reserved copies
    // (written from block 100 on by the update in place) overwrite it.
    const std::uint64_t bootPages = (std::uint64_t(images->length[0]) + 511) / 512;
    if ((bootPages + g.pagesPerBlock - 1) / g.pagesPerBlock > kBootBlocks) return PROGRAM_MEDIA_NO_ROOM;
    unsigned long version = 0;
    if (!HvMp3DDGetDeviceVersion(&version)) return PROGRAM_MEDIA_DEVICE_ERROR;
    return PROGRAM_MEDIA_OK;
}

bool WriteFile(const FileImages& images, int k, std::uint32_t* cursor, unsigned char media, const FileSetView& files) {
    const std::uint8_t code = files.code[k];
    return WriteSystemFile(images.image[k], images.length[k], images.bufferSize[k], code, cursor, media, files) &&
           WriteVersionMarks(media, code, images.versions[k]);
}

// Phase 5: file 0 into the first system blocks after the CIS block, then every
// present file into the reserved area. `raiseCursor` keeps a cursor that is
// already past block 100 where file 0 left it.
bool ProgramFiles(const FileImages& images, unsigned char media, const FileSetView& files, void* event,
                  bool raiseCursor, std::uint32_t* cursor) {
    HvMp3SetPhase(HVMP3_PHASE_WRITING_FILES, 0.0, event);
    *cursor = 0;
    // File 0 goes first whatever its length: an absent file 0 writes no block but
    // still marks its versions (0, 0), and fails when no reserved block carries its code.
    if (!WriteFile(images, 0, cursor, media, files)) return false;
    *cursor = raiseCursor ? std::max(*cursor, kReservedCursor) : kReservedCursor;
    for (int k = 0; k < static_cast<int>(files.count); ++k)
        if (images.length[k] != 0 && !WriteFile(images, k, cursor, media, files)) return false;
    HvMp3SetPhase(HVMP3_PHASE_WRITING_FILES, 100.0, event);
    return true;
}

}  // namespace

}  // namespace hvmp3

using namespace hvmp3;

PROGRAM_MEDIA_STATUS HvMp3FatFormatEx(unsigned long* sizes, unsigned char media, int program,
                                      unsigned char** const data, unsigned long* const dataSize,
                                      unsigned char** const prefix, unsigned long* const prefixSize,
                                      _BinaryFilesInformation* files, void* event) {
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, {.flashOnly = true}); s != PROGRAM_MEDIA_OK) return s;
    LibraryLock lock;
    FileImages images;
    const PROGRAM_MEDIA_STATUS checked =
        Prepare(sizes, media, program != 0, data, dataSize, prefix, prefixSize, files, &images);
    if (checked != PROGRAM_MEDIA_OK) return checked;
    const FileSetView view = ViewFileSet(files);  // checked with the images

    HvMp3SetPhase(HVMP3_PHASE_ERASING_MEDIUM, 0.0, event);
    if (!EraseMedium(media, view)) return PROGRAM_MEDIA_FORMAT_FAILED;
    HvMp3SetPhase(HVMP3_PHASE_ERASING_MEDIUM, 100.0, event);

    HvMp3SetPhase(HVMP3_PHASE_MARKING_SYSTEM, 0.0, event);
    if (!MarkSystemArea(media, view)) return PROGRAM_MEDIA_FORMAT_FAILED;
    HvMp3SetPhase(HVMP3_PHASE_MARKING_SYSTEM, 100.0, event);

    std::uint32_t cursor = 0;
    if (!program) return VerifySystemArea(media, view, images) ? PROGRAM_MEDIA_OK : PROGRAM_MEDIA_FORMAT_FAILED;
    if (!ProgramFiles(images, media, view, event, true, &cursor)) return PROGRAM_MEDIA_PROGRAM_FAILED;
    return VerifySystemArea(media, view, images) ? PROGRAM_MEDIA_OK : PROGRAM_MEDIA_PROGRAM_FAILED;
}

PROGRAM_MEDIA_STATUS HvMp3ProgramDroxMedia(unsigned long* sizes, unsigned char media, unsigned char** const data,
                                           unsigned long* const dataSize, unsigned char** const prefix,
                                           unsigned long* const prefixSize, _BinaryFilesInformation* files,
                                           void* event) {
    if (const PROGRAM_MEDIA_STATUS s = GuardMedium(sizes, media, {.flashOnly = true}); s != PROGRAM_MEDIA_OK) return s;
    LibraryLock lock;
    FileImages images;
    const PROGRAM_MEDIA_STATUS checked =
        Prepare(sizes, media, true, data, dataSize, prefix, prefixSize, files, &images);
    if (checked != PROGRAM_MEDIA_OK) return checked;
    if (!SystemAreaMatches(media)) return PROGRAM_MEDIA_NO_SYSTEM_AREA;
    const FileSetView view = ViewFileSet(files);  // checked with the images

    std::uint32_t cursor = 0;
    if (!ProgramFiles(images, media, view, event, false, &cursor)) return PROGRAM_MEDIA_PROGRAM_FAILED;

    HvMp3SetPhase(HVMP3_PHASE_MARKING_SYSTEM, 0.0, event);
    if (!CloseReservedArea(media, cursor, view.code[view.count - 1], view)) return PROGRAM_MEDIA_PROGRAM_FAILED;
    HvMp3SetPhase(HVMP3_PHASE_MARKING_SYSTEM, 100.0, event);
    return VerifySystemArea(media, view, images) ? PROGRAM_MEDIA_OK : PROGRAM_MEDIA_PROGRAM_FAILED;
}
