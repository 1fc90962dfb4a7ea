/*
 * Checks the raw-image helpers. RepackRaw spreads a file over 512-byte sectors, each holding 510
 * file bytes followed by two zero bytes. RawImageLength and BlockRound give the sector-rounded and
 * block-rounded lengths, and both saturate at the size_t maximum instead of wrapping.
 * ReadRawVersion takes two version pairs from a 15-byte trailer, and the tests confirm that
 * MakeSampleRaw writes that trailer.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fwimage/raw_image.h"
#include "fwimage/sample.h"
#include "fwimage/versions.h"

namespace {

TEST(RawImage, ExactlyTwoChunksFillTwoSectorsWithZeroTails) {
    // 1020 = 2 × 510, so the file fills exactly two sectors; the i*7+1 pattern makes any byte
    // copied to the wrong place show up.
    std::vector<std::uint8_t> file(1020);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 7 + 1);
    ASSERT_EQ(fw::RawImageLength(file.size()), 1024u);
    // Four guard bytes of 0xCC past the 1024-byte image catch any write beyond it.
    std::vector<std::uint8_t> out(1024 + 4, 0xCC);
    ASSERT_TRUE(fw::RepackRaw(file, out));
    for (std::size_t sector = 0; sector < 2; ++sector) {
        EXPECT_TRUE(std::equal(file.begin() + std::ptrdiff_t(sector * 510),
                               file.begin() + std::ptrdiff_t(sector * 510 + 510),
                               out.begin() + std::ptrdiff_t(sector * 512)));
        EXPECT_EQ(out[sector * 512 + 510], 0);
        EXPECT_EQ(out[sector * 512 + 511], 0);
    }
    EXPECT_EQ(out[1024], 0xCC) << "wrote past the image";
}

TEST(RawImage, ShortLastChunkIsZeroFilledAndSmallOutputIsRefused) {
    // 511 bytes give one full chunk and a one-byte second chunk, so file[510] lands at out[512]
    // and the 511 bytes after it must be zero.
    std::vector<std::uint8_t> file(511, 0x11);
    std::vector<std::uint8_t> out(1024, 0xCC);
    ASSERT_TRUE(fw::RepackRaw(file, out));
    EXPECT_EQ(out[512], 0x11);
    for (std::size_t i = 513; i < 1024; ++i) ASSERT_EQ(out[i], 0) << i;

    std::vector<std::uint8_t> small(1023, 0xCC);
    // 1023 bytes is one short of the 1024 needed; the buffer must still hold all its 0xCC
    // afterwards, so nothing may be written before the refusal.
    EXPECT_FALSE(fw::RepackRaw(file, small));
    EXPECT_EQ(small, std::vector<std::uint8_t>(1023, 0xCC));
}

TEST(RawImage, LengthsAndBlockRounding) {
    struct Case {
        std::uint32_t pagesPerBlock;
        std::size_t n, raw, rounded;
    };
    // rounded is raw rounded up to pagesPerBlock × 512. With 32 pages a block is 16384, so
    // 510*32+1 bytes need 33 sectors (16896) and two blocks (32768). With 16 pages, 17 sectors
    // (8704) round to 16384.
    const Case cases[] = {
        {32, 0, 0, 0},
        {32, 1, 512, 16384},
        {32, 510 * 32, 16384, 16384},
        {32, 510 * 32 + 1, 16896, 32768},
        {16, 510 * 16 + 1, 8704, 16384},
        {8, 1020, 1024, 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fw::RawImageLength(c.n), c.raw) << c.n;
        EXPECT_EQ(fw::BlockRound(c.pagesPerBlock, c.n), c.rounded) << c.pagesPerBlock << " " << c.n;
    }
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    // Zero pages per block gives 0, and lengths near the top of size_t saturate at its maximum.
    EXPECT_EQ(fw::BlockRound(0, 1000), 0u);
    EXPECT_EQ(fw::BlockRound(32, kMax - 5), kMax);
    EXPECT_EQ(fw::RawImageLength(kMax), kMax);
}

TEST(RawVersion, TrailerRule) {
    auto file = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Each version value is read little-endian, so bytes 01 02 give 0x0201.
    const std::string pairs("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const fw::VersionPairs expected{{0x0201, 0x0403}, {0x0605, 0x0807}};
    struct Case {
        const char* name;
        std::string bytes;
        fw::VersionPairs v;
    };
    // The mark must make up exactly the last 15 bytes and match "Version" in this case; a file
    // that is shorter, a mark that has moved or a lower-case mark gives empty pairs.
    const Case cases[] = {
        {"exactly 15 bytes", "Version" + pairs, expected},
        {"after data", "resource data..Version" + pairs, expected},
        {"14 bytes", "ersion" + pairs, {}},
        {"mark in the wrong place", "Version" + pairs + "x", {}},
        {"lower-case mark", "version" + pairs, {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::ReadRawVersion(file(c.bytes)), c.v) << c.name;
}

TEST(RawVersion, SampleFilesCarryTheirVersions) {
    const fw::VersionPairs v{{1, 2}, {0x0310, 0xBEEF}};
    for (std::size_t size : {0u, 15u, 4000u}) {
        const auto raw = fw::MakeSampleRaw(5, size, v);
        // Sizes below the 15-byte trailer grow to 15, so size 0 still yields a 15-byte file.
        EXPECT_EQ(raw.size(), std::max<std::size_t>(size, 15));
        EXPECT_EQ(fw::ReadRawVersion(raw), v);
    }
    // The same seed gives the same bytes, and another seed changes them.
    EXPECT_EQ(fw::MakeSampleRaw(5, 4000, v), fw::MakeSampleRaw(5, 4000, v));
    EXPECT_NE(fw::MakeSampleRaw(5, 4000, v), fw::MakeSampleRaw(6, 4000, v));
}

}  // namespace
