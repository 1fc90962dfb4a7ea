#include "fwimage/image.h"

#include <gtest/gtest.h>

#include "fwimage/raw_image.h"
#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "tests/fwimage/support.h"

namespace {

using fwtest::Bytes;
using fwtest::Record;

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
        0x33, 0x22, 0x11, 0x66, 0x55, 0x44,                   // prefix, bytes 0 and 2 of each word exchanged
        0x00, 0x02, 0x20, 0x02, 0x00, 0x00,                   // segment header
        0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3,                   // data
        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,                   // end header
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

TEST(BuildSRecordImage, Refusals) {
    fw::Image image;
    fw::SrecError err;
    EXPECT_EQ(fw::BuildSRecordImage(Bytes(kText), std::vector<std::uint8_t>(4), 32, &image, &err),
              fw::ImageError::BadFile);
    EXPECT_NE(err.what.find("prefix length 4"), std::string::npos);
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
