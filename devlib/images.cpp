// Conversion of the firmware files into the images stored in the system area.
#include "devlib/images.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "devlib/flash.h"
#include "fwimage/fwimage.h"
#include "platform/win32/windows.h"
#include "smartmedia/block_map.h"

namespace hvmp3 {

namespace {

// The two format type values: CheckFileSet refuses any other, and PrepareImages runs one pass per
// value, S-records first.
constexpr std::uint32_t kRawFormat = 0, kSRecordFormat = 1;
// Stands for a buffer size that cannot be expressed: bufferSizeOf returns it when data plus prefix
// would overflow, and PrepareImages turns it into PROGRAM_MEDIA_NO_MEMORY.
constexpr std::size_t kNoSize = std::numeric_limits<std::size_t>::max();

// Writes one line naming the problem to the debugger output and always returns
// PROGRAM_MEDIA_BAD_FILE, so callers can return its result directly. `k` is the zero-based file
// index, shown one-based; -1 means the set as a whole, and then `files` is never read, so it may
// be null. The form is chosen by what is known: an S-record error with a line gets line and
// column, one without a line gets only its text, otherwise the file or the set is named.
PROGRAM_MEDIA_STATUS Refuse(const _BinaryFilesInformation* files, int k, const char* what, const fw::SrecError* e) {
    char name[kFileNameChars + 1] = {};
    if (k >= 0) std::memcpy(name, files->FileName[k], kFileNameChars);  // terminated by the extra byte
    // snprintf cuts a longer message to fit the 640 bytes and still terminates it.
    char line[640];
    // A line of 0 means the error carries no position in the text.
    if (e && e->line)
        std::snprintf(line, sizeof line, "Bad file %d (%s): %s: line %zu, column %zu: %s\n", k + 1, name, what, e->line,
                      e->column, fw::SrecErrorText(*e).c_str());
    else if (e)
        std::snprintf(line, sizeof line, "Bad file %d (%s): %s: %s\n", k + 1, name, what,
                      fw::SrecErrorText(*e).c_str());
    else if (k >= 0)
        std::snprintf(line, sizeof line, "Bad file %d (%s): %s\n", k + 1, name, what);
    else
        std::snprintf(line, sizeof line, "Bad file set: %s\n", what);
    // The text goes only to an attached debugger. The caller sees nothing but the status code.
    OutputDebugStringA(line);
    return PROGRAM_MEDIA_BAD_FILE;
}

// Committed VirtualAlloc pages come back zero-filled, which is the zeroed buffer BuildSRecord
// relies on. The result is null on failure, and each buffer is later released by ~FileImages.
std::uint8_t* AllocateImage(std::size_t bytes) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
}

// Prefix + segments + end header, then the boot transform, in the zeroed buffer.
PROGRAM_MEDIA_STATUS BuildSRecord(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix,
                                  std::span<std::uint8_t> buffer, const _BinaryFilesInformation* files, int k,
                                  std::size_t* length, fw::VersionPairs* versions) {
    // Filled in by AssembleBootImage, and read only in the DoesNotConvert case.
    fw::SrecError err;
    // The S9 versions come from the same pass over the text as the image.
    switch (fw::AssembleBootImage(text, buffer, {.prefix = prefix}, length, &err, versions)) {
        // On success AssembleBootImage has already stored the image length and the versions
        // through the pointers passed in.
        case fw::AssemblyError::None: break;
        // The prefix is taken as whole 3-byte words, so a prefix of, say, 10 bytes is refused
        // here.
        case fw::AssemblyError::PrefixNotWords:
            return Refuse(files, k, "prefix length is not a multiple of 3", nullptr);
        // Only this case passes the error on, so its message can show where in the text the
        // conversion failed.
        case fw::AssemblyError::DoesNotConvert: return Refuse(files, k, "S-records do not convert", &err);
        case fw::AssemblyError::EndHeaderDoesNotFit:
            return Refuse(files, k, "the end header does not fit the image buffer", nullptr);
        case fw::AssemblyError::BootHeaderDoesNotFit:
            return Refuse(files, k, "the boot header does not fit the image buffer", nullptr);
    }
    return PROGRAM_MEDIA_OK;
}

}  // namespace

// Releases every buffer PrepareImages managed to allocate, including those of a call that stopped
// part way. Null entries belong to absent files or to files that were never reached, and are
// skipped. MEM_RELEASE requires the size argument to be 0.
FileImages::~FileImages() {
    for (std::uint8_t* p : image)
        if (p) VirtualFree(p, 0, MEM_RELEASE);
}

PROGRAM_MEDIA_STATUS CheckFileSet(const _BinaryFilesInformation* files) {
    // Refuse with index -1 never touches `files`, so a null set can be reported.
    if (!files) return Refuse(files, -1, "no file set", nullptr);
    const std::uint32_t n = files->NumberOfBinaryFiles;
    // Keeping n within kMaxBinaryFiles also keeps every per-file array index below in range.
    if (n < 1 || n > kMaxBinaryFiles) return Refuse(files, -1, "the number of files is not 1 to 12", nullptr);
    // The boot manager number is one-based: with n = 3, only 1, 2 and 3 are accepted.
    if (files->BootManagerFileNumber < 1 || files->BootManagerFileNumber > n)
        return Refuse(files, -1, "the boot manager file number names no file of the set", nullptr);
    // Checks run file by file, and the first failure ends the check, so only one problem is
    // reported per call.
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint8_t tag = files->FileTag[k];
        // Tags 0xFB-0xFF would give the file's blocks the codes of free, bad or CIS blocks.
        if (!sm::isUsableFileTag(tag)) return Refuse(files, int(k), "the tag collides with a block map code", nullptr);
        // Two files with one tag could not be told apart on the flash, and the second
        // one's version marks would be programmed over the first one's.
        for (std::uint32_t j = 0; j < k; ++j)
            if (files->FileTag[j] == tag) return Refuse(files, int(k), "the tag is used by another file", nullptr);
        if (files->FileFormatType[k] != kRawFormat && files->FileFormatType[k] != kSRecordFormat)
            return Refuse(files, int(k), "the format type is neither 0 (raw) nor 1 (S-records)", nullptr);
    }
    // Only here has every file passed the tag and format checks.
    return PROGRAM_MEDIA_OK;
}

// Expects CheckFileSet to have accepted `files`: the set is read without a null check, and n is
// trusted to be within kMaxBinaryFiles. It returns PROGRAM_MEDIA_NOT_SUPPORTED for a size index
// without a geometry.
PROGRAM_MEDIA_STATUS PrepareImages(unsigned long sizeIndex, unsigned char* const* data, const unsigned long* dataSize,
                                   unsigned char* const* prefix, const unsigned long* prefixSize,
                                   const _BinaryFilesInformation* files, FileImages* out) {
    Geometry g;
    if (!GeometryOf(sizeIndex, &g)) return PROGRAM_MEDIA_NOT_SUPPORTED;
    const int n = static_cast<int>(files->NumberOfBinaryFiles);
    // Lengths are needed for every file, but `data` is checked only for files that are present.
    if (!dataSize) return Refuse(files, -1, "no file lengths", nullptr);

    // Yields an empty span when there is no prefix. A nonzero size without contents is refused at
    // 113 before this is called. Raw files never use it.
    auto prefixOf = [&](int k) -> std::span<const std::uint8_t> {
        if (!prefixSize || !prefix || prefixSize[k] == 0 || !prefix[k]) return {};
        return {prefix[k], prefixSize[k]};
    };
    // The prefix size is counted even for raw files. The overflow test comes before the addition:
    // with p = kNoSize - 5, a 10-byte file returns kNoSize instead of wrapping.
    auto bufferSizeOf = [&](int k) -> std::size_t {
        const std::size_t p = prefixSize ? prefixSize[k] : 0;
        if (dataSize[k] > kNoSize - p) return kNoSize;
        return fw::BlockRound(g.pagesPerBlock, dataSize[k] + p);
    };

    // S-record files first, then raw files; an absent file gets no image.
    for (std::uint32_t pass : {kSRecordFormat, kRawFormat}) {
        // Each pass walks every file but handles only those of its own format.
        for (int k = 0; k < n; ++k) {
            // An absent file keeps a null image and a length of 0, which is how later steps skip
            // it.
            if (files->FileFormatType[k] != pass || dataSize[k] == 0) continue;
            if (!data || !data[k]) return Refuse(files, k, "no file contents", nullptr);
            if (prefixSize && prefixSize[k] != 0 && (!prefix || !prefix[k]))
                return Refuse(files, k, "no prefix contents", nullptr);
            std::size_t size = bufferSizeOf(k);
            // Testing against kNoSize / 3 before the tripling keeps the multiplication at 117 from
            // wrapping.
            if (size == kNoSize || (pass == kSRecordFormat && size > kNoSize / 3)) return PROGRAM_MEDIA_NO_MEMORY;
            if (pass == kSRecordFormat) size *= 3;
            // A failure here leaves the earlier buffers in `out`, to be released by its
            // destructor.
            out->image[k] = AllocateImage(size);
            if (!out->image[k]) return PROGRAM_MEDIA_NO_MEMORY;
            // The allocated size is kept apart from the image length, because the later writing is
            // given both.
            out->bufferSize[k] = size;
            const std::span<const std::uint8_t> text(data[k], dataSize[k]);
            if (pass == kSRecordFormat) {
                const PROGRAM_MEDIA_STATUS s = BuildSRecord(text, prefixOf(k), {out->image[k], size}, files, k,
                                                            &out->length[k], &out->versions[k]);
                if (s != PROGRAM_MEDIA_OK) return s;
            } else {
                // The version is read from the raw text before it is repacked.
                out->versions[k] = fw::ReadRawVersion(text);
                // BlockRound is never below the packed length, so the repack always fits.
                if (!fw::RepackRaw(text, {out->image[k], size}))
                    return Refuse(files, k, "the raw image does not fit its buffer", nullptr);
                // The length follows from the text size, not from the buffer size.
                out->length[k] = fw::RawImageLength(text.size());
            }
        }
    }
    // Only here has every present file been converted.
    return PROGRAM_MEDIA_OK;
}

}  // namespace hvmp3
