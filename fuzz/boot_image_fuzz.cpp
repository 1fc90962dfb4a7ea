// The first byte picks the variant and the buffer slack; the rest is the S-record text.
// Besides staying inside its buffers, the conversion must agree with itself: a file
// that converts yields, from its one pass, the versions that ReadSRecordVersion
// finds on its own, and a refused file says why.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fwimage/image.h"
#include "fwimage/srecord_error_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::span<const std::uint8_t> text(data + 1, size - 1);
    static const std::uint8_t prefix[6] = {1, 2, 3, 4, 5, 6};
    fw::BootImageOptions options;
    if (pick & 1) options.prefix = std::span(prefix).first((pick >> 1 & 3) * 2);  // 0, 2, 4 or 6 bytes
    if (pick & 8) options.fill = 0x30;
    if (pick & 16) options.unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress;
    const std::size_t bufferSize = (pick & 32) ? text.size() * 3 : text.size() / 2 + 9;
    fw::Image image;
    fw::SrecError err;
    const fw::ImageError result = fw::BuildBootImage(text, bufferSize, options, &image, &err);
    if (result == fw::ImageError::None) {
        if (image.bytes.size() > image.bufferSize) __builtin_trap();
        fw::VersionPairs alone;
        if (!text.empty() && (!fw::ReadSRecordVersion(text, &alone) || !(alone == image.versions))) __builtin_trap();
    } else if (result == fw::ImageError::BadFile && fw::SrecErrorText(err).empty()) {
        __builtin_trap();
    }
    fw::BuildSRecordImage(text, options.prefix, 16, &image, &err);
    return 0;
}
