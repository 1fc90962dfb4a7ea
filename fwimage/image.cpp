/*
 * Turns firmware files into the images written to the player's system area. AssembleBootImage
 * works inside a caller's buffer: it checks the prefix, converts the records into the space after
 * the prefix, writes the prefix with its bytes reversed, appends the end header and finally runs
 * the boot transform over everything. BuildBootImage gets its own uninitialised work buffer for
 * that and copies out only the finished image, and BuildSRecordImage sizes that buffer with
 * SRecordImageBufferSize. BuildRawImage does not convert anything: it packs the bytes into sectors
 * with RepackRaw. Every Build function resets *out first, so a failure returns an empty Image.
 */
#include "fwimage/image.h"

#include <cstring>
#if !defined(ZQ_KERNEL)
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#endif

#include "fwimage/boot_transform.h"
#include "fwimage/raw_image.h"
#include "fwimage/srecord_convert.h"

namespace fw {

namespace {

#if !defined(ZQ_KERNEL)  // the kernel driver assembles into its own pool buffer
// Both BlockRound and RawImageLength return this value when a size would overflow, so it is
// checked as a failure rather than used as a size.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// A buffer of `size` bytes of `fill`, or false when memory runs out.
bool Allocate(std::vector<std::uint8_t>* buffer, std::size_t size, std::uint8_t fill = 0) {
    // assign throws bad_alloc when memory runs out and length_error when size exceeds max_size.
    // Both are reported the same way, as false.
    try {
        buffer->assign(size, fill);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}
#endif

void Refuse(SrecError* err, SrecProblem problem) {
    // err is optional, and every refusal made here is of kind Capacity.
    if (err != nullptr) *err = SrecError{.kind = SrecErrorKind::Capacity, .problem = problem};
}

}  // namespace

AssemblyError AssembleBootImage(std::span<const std::uint8_t> text, std::span<std::uint8_t> buffer,
                                const BootImageOptions& options, std::size_t* length, SrecError* err,
                                VersionPairs* versions) {
    *length = 0;
    const auto prefix = options.prefix;
    // This check runs before anything is written, so a prefix that is not whole words leaves the
    // buffer untouched.
    if (prefix.size() % 3 != 0) {
        if (err != nullptr) {
            *err = SrecError{
                .kind = SrecErrorKind::Layout, .problem = SrecProblem::PrefixNotWords, .value = {prefix.size(), 0}};
        }
        return AssemblyError::PrefixNotWords;
    }
    // The segments go after the room left for the prefix.
    if (prefix.size() > buffer.size()) {
        Refuse(err, SrecProblem::PrefixDoesNotFit);
        return AssemblyError::DoesNotConvert;
    }
    std::size_t segments = 0;
    const SegmentOptions segmentOptions{.headerFill = options.fill, .unknownSpace = options.unknownSpace};
    // segments receives the number of bytes ConvertSRecords wrote, counted from the end of the
    // prefix room.
    if (!ConvertSRecords(text, buffer.subspan(prefix.size()), &segments, err, segmentOptions, versions))
        return AssemblyError::DoesNotConvert;

    // The prefix file holds its words in the opposite byte order to the image.
    for (std::size_t i = 0; i < prefix.size(); i += 3) {
        // Each word's first and third bytes are swapped; for example, prefix bytes 01 02 03 land
        // as 03 02 01.
        buffer[i] = prefix[i + 2];
        buffer[i + 1] = prefix[i + 1];
        buffer[i + 2] = prefix[i];
    }

    std::size_t n = prefix.size() + segments;
    // At least 6 bytes must remain after the prefix and segments for kEndHeader.
    if (buffer.size() - n < sizeof kEndHeader) {
        Refuse(err, SrecProblem::EndHeaderDoesNotFit);
        return AssemblyError::EndHeaderDoesNotFit;
    }
    std::memcpy(buffer.data() + n, kEndHeader, sizeof kEndHeader);
    n += sizeof kEndHeader;
    // FinishBootImage needs BootImageLength(n) = (n + 2) / 3 * 3 + 9 bytes; for n = 12 that is 21.
    // It checks this before writing, so on failure only the end header has been added.
    if (!FinishBootImage(buffer, n, length)) {
        Refuse(err, SrecProblem::BootHeaderDoesNotFit);
        return AssemblyError::BootHeaderDoesNotFit;
    }
    return AssemblyError::None;
}

#if !defined(ZQ_KERNEL)
ImageError BuildBootImage(std::span<const std::uint8_t> text, std::size_t bufferSize, const BootImageOptions& options,
                          Image* out, SrecError* err) {
    *out = Image{};
    // Empty text means the file is absent, which is not an error.
    if (text.empty()) return ImageError::None;
    // The assembly writes every byte of the image it returns, in order, so the work
    // buffer is left unfilled: of its three times the text, only the pages the image
    // reaches are ever touched.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferSize]);
    // The nothrow new gives null instead of throwing, and that null is reported as NoMemory.
    if (!buffer) return ImageError::NoMemory;
    std::size_t length = 0;
    VersionPairs versions;
    // Every AssemblyError becomes BadFile here; the detail is left in err.
    if (AssembleBootImage(text, std::span(buffer.get(), bufferSize), options, &length, err, &versions) !=
        AssemblyError::None)
        return ImageError::BadFile;
    out->versions = versions;
    out->bufferSize = bufferSize;
    try {
        // Only the first length bytes are copied. If the copy throws, out is reset so that no
        // half-filled Image is returned.
        out->bytes.assign(buffer.get(), buffer.get() + length);
    } catch (const std::bad_alloc&) {
        *out = Image{};
        return ImageError::NoMemory;
    }
    return ImageError::None;
}

ImageError BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix,
                             std::uint32_t pagesPerBlock, Image* out, SrecError* err) {
    *out = Image{};
    if (pagesPerBlock == 0) return ImageError::BadGeometry;
    if (text.empty()) return ImageError::None;
    const std::size_t bufferSize = SRecordImageBufferSize(text.size(), prefix.size(), pagesPerBlock);
    // pagesPerBlock has already been checked, so 0 here can only mean the size overflowed.
    if (bufferSize == 0) return ImageError::NoMemory;
    return BuildBootImage(text, bufferSize, {.prefix = prefix}, out, err);
}

std::size_t SRecordImageBufferSize(std::size_t textSize, std::size_t prefixSize, std::uint32_t pagesPerBlock) {
    if (pagesPerBlock == 0) return 0;
    // The first test guards the addition against overflow. For example, with 16 pages per block, a
    // 6000-byte text and no prefix: ceil(6000 / 510) = 12 sectors = 6144 bytes, which rounds up to
    // one 8192-byte block, tripled to 24576.
    const std::size_t rounded = textSize > kMax - prefixSize ? kMax : BlockRound(pagesPerBlock, textSize + prefixSize);
    // Testing against kMax / 3 keeps the tripling itself from overflowing.
    if (rounded == kMax || rounded > kMax / 3) return 0;
    return rounded * 3;
}

ImageError BuildRawImage(std::span<const std::uint8_t> bytes, std::uint32_t pagesPerBlock, Image* out) {
    *out = Image{};
    if (pagesPerBlock == 0) return ImageError::BadGeometry;
    if (bytes.empty()) return ImageError::None;

    const std::size_t size = BlockRound(pagesPerBlock, bytes.size());
    if (size == kMax) return ImageError::NoMemory;
    std::vector<std::uint8_t> buffer;
    if (!Allocate(&buffer, size)) return ImageError::NoMemory;
    // The version trailer is read from the unpacked input, so it must be the last bytes of the
    // file as given.
    out->versions = ReadRawVersion(bytes);
    // BlockRound never gives less than the packed length, so this cannot fail.
    RepackRaw(bytes, buffer);
    // bufferSize keeps the block-rounded size before the buffer is trimmed to the packed length.
    out->bufferSize = buffer.size();
    buffer.resize(RawImageLength(bytes.size()));
    out->bytes = std::move(buffer);
    return ImageError::None;
}

#endif  // !ZQ_KERNEL

}  // namespace fw
