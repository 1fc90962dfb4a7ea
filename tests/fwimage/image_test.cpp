#include "fwimage/image.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fwimage/raw_image.h"
#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"
#include "tests/fwimage/support.h"

namespace {

using fwtest::Bytes;
using fwtest::Record;

std::string Text(const fw::SrecError& e) { return fw::SrecErrorText(e); }

const std::vector<std::uint8_t> kPairs{0x00, 0x07, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04};
const std::string kText = Record('0', 0x0001, {}) + "\r\n" + Record('1', 0x0200, {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3}) +
                          "\r\n" + Record('9', 0, kPairs) + "\r\n";

TEST(BuildSRecordImage, PrefixSegmentsAndEndHeaderUnderTheBootTransform) {
    const std::vector<std::uint8_t> prefix{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    fw::Image image;
    ASSERT_EQ(fw::BuildSRecordImage(Bytes(kText), prefix, 32, &image), fw::ImageError::None);
    EXPECT_EQ(image.versions, (fw::VersionPairs{{7, 8}, {0x0102, 0x0304}}));
    EXPECT_EQ(image.bufferSize, 3u * 16384);

    const auto body = fwtest::Unframe(image.bytes);
    ASSERT_TRUE(body.has_value()) << "boot header or checksum word wrong";
    const std::vector<std::uint8_t> expected{
        0x33, 0x22, 0x11, 0x66, 0x55, 0x44,  // prefix, bytes 0 and 2 of each word exchanged
        0x00, 0x02, 0x20, 0x02, 0x00, 0x00,  // segment header
        0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3,  // data
        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,  // end header
    };
    EXPECT_EQ(*body, expected);
    EXPECT_EQ(image.bytes.size(), fw::InspectSRecords(Bytes(kText), prefix.size()).imageLength);
}

TEST(BuildSRecordImage, EmptyPrefixFramesTheSegmentsAlone) {
    fw::Image image;
    ASSERT_EQ(fw::BuildSRecordImage(Bytes(kText), {}, 32, &image), fw::ImageError::None);
    std::vector<std::uint8_t> segments(64);
    std::size_t length = 0;
    ASSERT_TRUE(fw::ConvertSRecords(Bytes(kText), segments, &length));
    segments.resize(length);
    segments.insert(segments.end(), std::begin(fw::kEndHeader), std::end(fw::kEndHeader));
    EXPECT_EQ(image.bytes, fwtest::ReferenceFrame(segments));
}

// The recovery loader's image: no prefix, segment headers whose last byte keeps
// the work buffer's 0x30, and a memory space from the load address where no S0
// record gives one; the library's options refuse such a file, naming the record.
TEST(BuildBootImage, TheRecoveryLoaderVariant) {
    const std::string text = Record('1', 0x1235, {0x01, 0x02, 0x03}) + "\n" + Record('0', 0x0003, {}) + "\n" +
                             Record('1', 0x0040, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}) + "\n" +
                             Record('0', 0x0007, {}) + "\n" + Record('1', 0x00AF, {0x07, 0x08, 0x09}) + "\n" +
                             Record('9', 0, {}) + "\n";
    fw::Image image;
    const fw::BootImageOptions loader{.fill = 0x30, .unknownSpace = fw::SegmentOptions::UnknownSpace::FromLoadAddress};
    ASSERT_EQ(fw::BuildBootImage(Bytes(text), 3 * text.size(), loader, &image), fw::ImageError::None);
    const auto body = fwtest::Unframe(image.bytes);
    ASSERT_TRUE(body.has_value());
    const std::vector<std::uint8_t> expected{
        0x35, 0x12, 0x50, 0x01, 0x00, 0x30, 0x01, 0x02, 0x03,  // before any S0: space 5 from address 0x1235
        0x40, 0x00, 0x30, 0x01, 0x00, 0x30,                    // S0 digit 3: code 3, one 6-byte word
        0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,                    //
        0xAF, 0x00, 0xF0, 0x01, 0x00, 0x30, 0x07, 0x08, 0x09,  // S0 digit 7: space F from address 0x00AF
        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,                    // end header
    };
    EXPECT_EQ(*body, expected);
    EXPECT_EQ(image.bytes.size(), expected.size() + 9);

    fw::SrecError err;
    EXPECT_EQ(fw::BuildBootImage(Bytes(text), 3 * text.size(), {}, &image, &err), fw::ImageError::BadFile);
    EXPECT_EQ(err.line, 1u);
    EXPECT_EQ(Text(err), "S1 record comes before any S0 record, so its memory space is unknown");
}

// The library's image keeps zero in the segment headers' last byte, the bytes
// past the image in its buffer are zero, and the device-code download's image is
// the same without a prefix.
TEST(BuildBootImage, TheLibrarysBufferAndTheDownloadVariant) {
    std::vector<std::uint8_t> buffer(64, 0);
    std::size_t length = 0;
    ASSERT_EQ(fw::AssembleBootImage(Bytes(kText), buffer, {}, &length), fw::AssemblyError::None);
    fw::Image download;
    ASSERT_EQ(fw::BuildBootImage(Bytes(kText), 64, {}, &download), fw::ImageError::None);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(length)), download.bytes);
    EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(length), buffer.end(), [](auto b) { return b == 0; }));
    const auto body = fwtest::Unframe(download.bytes);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, (std::vector<std::uint8_t>{0x00, 0x02, 0x20, 0x02, 0x00, 0x00, 0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3,
                                                0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}));

    // Too small a buffer for the end header, then for the boot header; a prefix of
    // part of a word, or longer than the buffer. Each refusal says so, naming no line.
    struct Refusal {
        std::size_t bufferSize;
        std::size_t prefixSize;
        fw::AssemblyError error;
        const char* says;
    };
    const Refusal refusals[] = {
        {12 + 3, 0, fw::AssemblyError::EndHeaderDoesNotFit, "the end header does not fit the image buffer"},
        {18 + 6, 0, fw::AssemblyError::BootHeaderDoesNotFit, "the boot header does not fit the image buffer"},
        {64, 2, fw::AssemblyError::PrefixNotWords, "prefix length 2 is not a multiple of 3"},
        {5, 6, fw::AssemblyError::DoesNotConvert, "the prefix does not fit the image buffer"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::uint8_t> tight(r.bufferSize, 0);
        const std::vector<std::uint8_t> prefix(r.prefixSize);
        fw::SrecError err;
        EXPECT_EQ(fw::AssembleBootImage(Bytes(kText), tight, {.prefix = prefix}, &length, &err), r.error) << r.says;
        EXPECT_EQ(Text(err), r.says);
        EXPECT_EQ(err.line, 0u) << r.says;
    }
}

TEST(BuildSRecordImage, Refusals) {
    fw::Image image;
    fw::SrecError err;
    EXPECT_EQ(fw::BuildSRecordImage(Bytes(kText), std::vector<std::uint8_t>(4), 32, &image, &err),
              fw::ImageError::BadFile);
    EXPECT_EQ(Text(err), "prefix length 4 is not a multiple of 3");
    EXPECT_TRUE(image.bytes.empty());

    const std::string broken = kText + fwtest::RecordWithBadChecksum('1', 0, {1, 2, 3}) + "\r\n";
    EXPECT_EQ(fw::BuildSRecordImage(Bytes(broken), {}, 32, &image, &err), fw::ImageError::BadFile);
    EXPECT_EQ(err.line, 4u);

    EXPECT_EQ(fw::BuildSRecordImage(Bytes(kText), {}, 0, &image), fw::ImageError::BadGeometry);

    // An absent file has no image at all, whatever the prefix.
    EXPECT_EQ(fw::BuildSRecordImage({}, std::vector<std::uint8_t>(4), 32, &image), fw::ImageError::None);
    EXPECT_TRUE(image.bytes.empty());
}

TEST(BuildSRecordImage, LargeSampleRoundTrips) {
    const fw::VersionPairs v{{0, 1}, {2, 3}};
    const std::string text = fw::MakeSampleSRecord(11, 60000, v, '2');
    fw::Image image;
    ASSERT_EQ(fw::BuildSRecordImage(Bytes(text), {}, 32, &image), fw::ImageError::None);
    EXPECT_EQ(image.versions, v);
    const auto body = fwtest::Unframe(image.bytes);
    ASSERT_TRUE(body.has_value());
    const auto segments = fwtest::ParseSegments(*body, true);
    ASSERT_TRUE(segments.has_value());
    std::size_t data = 0;
    for (const auto& s : *segments) {
        EXPECT_EQ(s.space, 0x10);
        EXPECT_EQ(s.reserved, 0);
        data += s.data.size();
    }
    EXPECT_EQ(data, 60000u);
}

TEST(BuildRawImage, PacksAndReadsTheTrailer) {
    const fw::VersionPairs v{{5, 6}, {7, 8}};
    const auto raw = fw::MakeSampleRaw(3, 1500, v);
    fw::Image image;
    ASSERT_EQ(fw::BuildRawImage(raw, 16, &image), fw::ImageError::None);
    EXPECT_EQ(image.versions, v);
    EXPECT_EQ(image.bytes.size(), 1536u);
    EXPECT_EQ(image.bufferSize, 8192u);
    std::vector<std::uint8_t> expected(1536);
    ASSERT_TRUE(fw::RepackRaw(raw, expected));
    EXPECT_EQ(image.bytes, expected);

    EXPECT_EQ(fw::BuildRawImage({}, 16, &image), fw::ImageError::None);
    EXPECT_TRUE(image.bytes.empty());
    EXPECT_EQ(fw::BuildRawImage(raw, 0, &image), fw::ImageError::BadGeometry);
}

}  // namespace
