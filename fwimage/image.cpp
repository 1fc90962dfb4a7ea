#include "fwimage/image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "fwimage/boot_transform.h"
#include "fwimage/raw_image.h"
#include "fwimage/srecord_convert.h"

namespace fw {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// A zeroed buffer of `size` bytes, or false when memory runs out.
bool Allocate(std::vector<std::uint8_t>* buffer, std::size_t size) {
    try {
        buffer->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

ImageError Refuse(SrecError* err, std::string what) {
    if (err != nullptr) *err = SrecError{0, 0, std::move(what), SrecErrorKind::Capacity};
    return ImageError::BadFile;
}

}  // namespace

ImageError BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix,
                             std::uint32_t pagesPerBlock, Image* out, SrecError* err) {
    *out = Image{};
    if (pagesPerBlock == 0) return ImageError::BadGeometry;
    if (text.empty()) return ImageError::None;
    if (prefix.size() % 3 != 0) {
        if (err != nullptr)
            *err = SrecError{0, 0, "prefix length " + std::to_string(prefix.size()) + " is not a multiple of 3",
                             SrecErrorKind::Layout};
        return ImageError::BadFile;
    }

    const std::size_t rounded = text.size() > kMax - prefix.size() ? kMax : BlockRound(pagesPerBlock, text.size() + prefix.size());
    if (rounded == kMax || rounded > kMax / 3) return ImageError::NoMemory;
    std::vector<std::uint8_t> buffer;
    if (!Allocate(&buffer, rounded * 3)) return ImageError::NoMemory;
    const std::span<std::uint8_t> whole(buffer);

    // The segments go after the room left for the prefix.
    if (prefix.size() > whole.size()) return Refuse(err, "the prefix does not fit the image buffer");
    std::size_t segments = 0;
    if (!ConvertSRecords(text, whole.subspan(prefix.size()), &segments, err)) return ImageError::BadFile;
    if (!ReadSRecordVersion(text, &out->versions, err)) return ImageError::BadFile;

    // The prefix file holds its words in the opposite byte order to the image.
    for (std::size_t i = 0; i < prefix.size(); i += 3) {
        buffer[i] = prefix[i + 2];
        buffer[i + 1] = prefix[i + 1];
        buffer[i + 2] = prefix[i];
    }

    std::size_t length = prefix.size() + segments;
    if (whole.size() - length < sizeof kEndHeader) return Refuse(err, "the end header does not fit the image buffer");
    std::memcpy(buffer.data() + length, kEndHeader, sizeof kEndHeader);
    length += sizeof kEndHeader;

    if (!FinishBootImage(whole, length, &length)) return Refuse(err, "the boot header does not fit the image buffer");

    out->bufferSize = buffer.size();
    buffer.resize(length);
    out->bytes = std::move(buffer);
    return ImageError::None;
}

ImageError BuildRawImage(std::span<const std::uint8_t> bytes, std::uint32_t pagesPerBlock, Image* out) {
    *out = Image{};
    if (pagesPerBlock == 0) return ImageError::BadGeometry;
    if (bytes.empty()) return ImageError::None;

    const std::size_t size = BlockRound(pagesPerBlock, bytes.size());
    if (size == kMax) return ImageError::NoMemory;
    std::vector<std::uint8_t> buffer;
    if (!Allocate(&buffer, size)) return ImageError::NoMemory;
    out->versions = ReadRawVersion(bytes);
    // BlockRound never gives less than the packed length, so this cannot fail.
    RepackRaw(bytes, buffer);
    out->bufferSize = buffer.size();
    buffer.resize(RawImageLength(bytes.size()));
    out->bytes = std::move(buffer);
    return ImageError::None;
}

}  // namespace fw
