// The boot checksum the player's boot ROM runs over a file's pages: it holds at
// the page where the framed image ends (zero padding after it), and nowhere once
// any bit of the image changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwimage/boot_transform.h"
#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "sim/msc_boot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds whole 512-byte pages (zero-padded) and returns the 1-based page at which
// the checksum first held, or 0.
std::size_t pageWhereItHolds(const Bytes& image, std::size_t extraPages = 0, std::uint8_t extraFill = 0xFF) {
    Bytes padded = image;
    padded.resize((image.size() + 511) / 512 * 512, 0);
    padded.resize(padded.size() + extraPages * 512, extraFill);
    sim::BootChecksum sum;
    for (std::size_t p = 0; p * 512 < padded.size(); ++p)
        if (sum.feed(std::span<const std::uint8_t>(padded.data() + p * 512, 512))) return p + 1;
    return 0;
}

TEST(BootChecksum, TheSmallestImage) {
    // One word 0x000001: framed as 01 00 00 | 00 01 00 | 00 01 80 | 00 00 00.
    Bytes image{0x01, 0x00, 0x00};
    image.resize(fw::BootImageLength(3), 0);
    std::size_t length = 0;
    ASSERT_TRUE(fw::FinishBootImage(image, 3, &length));
    ASSERT_EQ(image, (Bytes{0x01, 0, 0, 0, 0x01, 0, 0, 0x01, 0x80, 0, 0, 0}));
    EXPECT_EQ(pageWhereItHolds(image), 1u);
    for (std::size_t bit = 0; bit < image.size() * 8; ++bit) {
        Bytes spoiled = image;
        spoiled[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        EXPECT_EQ(pageWhereItHolds(spoiled), 0u) << "bit " << bit;
    }
}

TEST(BootChecksum, HoldsOnTheLastPageOfASampleImageOnly) {
    for (const std::size_t dataBytes : {3000u, 40000u, 100000u}) {
        SCOPED_TRACE(std::to_string(dataBytes) + " data bytes");
        const std::string text = fw::MakeSampleSRecord(std::uint32_t(dataBytes), dataBytes, {});
        fw::Image image;
        ASSERT_EQ(fw::BuildSRecordImage(Bytes(text.begin(), text.end()), {}, 32, &image), fw::ImageError::None);
        const std::size_t pages = (image.bytes.size() + 511) / 512;
        // Erased or filler pages after the image do not matter: it already held.
        EXPECT_EQ(pageWhereItHolds(image.bytes, 3), pages);
        Bytes spoiled = image.bytes;
        spoiled[spoiled.size() / 2] ^= 0x10;
        EXPECT_EQ(pageWhereItHolds(spoiled), 0u);
    }
}

}  // namespace
