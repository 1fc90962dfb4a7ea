/*
 * Tests FinishBootImage, which rewrites a buffer in place into the framed boot form and reports
 * the new length. It is checked three ways: against one worked word, against the support code's
 * ReferenceFrame and Unframe for lengths from zero through non-multiples of 3, and on refusal,
 * where both the buffer and the output length must stay untouched.
 */
#include "fwimage/boot_transform.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/fwimage/support.h"

namespace {

// Reads the buffer as little-endian 24-bit words, three bytes each; any trailing one or two bytes
// are dropped.
std::vector<std::uint32_t> Words(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3)
        words.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16));
    return words;
}

TEST(BootTransform, SingleWordExample) {
    std::vector<std::uint8_t> buffer(12, 0xEE);
    buffer[0] = 0x01, buffer[1] = 0x00, buffer[2] = 0x00;
    std::size_t length = 0;
    // Three image bytes grow to 12, which is four 3-byte words.
    ASSERT_TRUE(fw::FinishBootImage(buffer, 3, &length));
    EXPECT_EQ(length, 12u);
    // c = 0x000201 is split over the first two words; the image word's low bit moves into bit 23.
    EXPECT_EQ(Words(buffer), (std::vector<std::uint32_t>{0x000001, 0x000100, 0x800100, 0x000000}));
}

TEST(BootTransform, MatchesOneBitShiftOfTheWholeStream) {
    std::mt19937 random(7);
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 300u, 3001u}) {
        std::vector<std::uint8_t> body(length);
        for (auto& b : body) b = std::uint8_t(random());
        // Garbage after the image must be read as zero padding, not as image bytes.
        std::vector<std::uint8_t> buffer = body;
        // The tail up to BootImageLength is filled with 0xA5, so any stale byte that reached the
        // output would break the match with ReferenceFrame.
        buffer.resize(fw::BootImageLength(length), 0xA5);
        std::size_t newLength = 0;
        ASSERT_TRUE(fw::FinishBootImage(buffer, length, &newLength)) << length;
        EXPECT_EQ(newLength, fw::BootImageLength(length));
        EXPECT_EQ(buffer, fwtest::ReferenceFrame(body)) << "length " << length;
        auto restored = fwtest::Unframe(buffer);
        ASSERT_TRUE(restored.has_value());
        // Unframe gives back whole 3-byte words, so the body is zero-padded to match; for example,
        // length 4 becomes 6 and length 0 stays 0.
        body.resize((length + 2) / 3 * 3, 0);
        EXPECT_EQ(*restored, body);
    }
}

TEST(BootTransform, RefusesABufferWithoutRoomAndLeavesItAlone) {
    const std::vector<std::uint8_t> original{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t length : {6u, 7u, 17u}) {  // needs 15, 18 and (out of range) bytes
        std::vector<std::uint8_t> buffer = original;
        // Length 6 gets a 14-byte view, one byte short; lengths 7 and 17 see all 16 bytes.
        std::span<std::uint8_t> view(buffer.data(), length == 6 ? 14 : buffer.size());
        // A sentinel value, so the test can tell whether a refusal wrote the output length.
        std::size_t newLength = 99;
        EXPECT_FALSE(fw::FinishBootImage(view, length, &newLength)) << length;
        EXPECT_EQ(buffer, original);
        EXPECT_EQ(newLength, 99u);
    }
}

}  // namespace
