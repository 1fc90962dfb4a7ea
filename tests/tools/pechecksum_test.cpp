// The PE checksum written after linking the Windows images: the value
// imagehlp's CheckSumMappedFile gives, on small synthetic images.
#include "tools/pechecksum/pe_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Image = std::vector<std::uint8_t>;

constexpr std::size_t kPe = 0x40;                       // e_lfanew
constexpr std::size_t kOptional = kPe + 4 + 20;         // after "PE\0\0" and the file header
constexpr std::size_t kChecksumField = kOptional + 64;  // 0x98

void put16(Image& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The headers of a 64-bit image and nothing else: "MZ", e_lfanew, "PE",
// machine 0x8664, an optional header of 0xF0 bytes with the PE32+ magic.
Image SyntheticImage(std::size_t size = 0x200) {
    Image b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put16(b, 0x3C, kPe);
    b[kPe] = 'P';
    b[kPe + 1] = 'E';
    put16(b, kPe + 4, 0x8664);
    put16(b, kPe + 4 + 16, 0xF0);
    put16(b, kOptional, 0x20B);
    return b;
}

TEST(PeChecksum, FoldsTheCarryAndAddsTheLength) {
    Image image = SyntheticImage();
    const pechecksum::Field field = pechecksum::LocateChecksum(image);
    ASSERT_EQ(field.error, "");
    EXPECT_EQ(field.offset, kChecksumField);
    // 0x5A4D + 0x0040 + 0x4550 + 0x8664 = 0x12641, folded to 0x2642; + 0x00F0
    // + 0x020B = 0x293D; + 0x200 bytes = 0x2B3D.
    EXPECT_EQ(pechecksum::Compute(image, field.offset), 0x2B3Du);

    // The stored value is not part of the sum: writing it changes nothing.
    pechecksum::WriteStored(image, field.offset, 0x2B3D);
    EXPECT_EQ(pechecksum::ReadStored(image, field.offset), 0x2B3Du);
    EXPECT_EQ(pechecksum::Compute(image, field.offset), 0x2B3Du);
    pechecksum::WriteStored(image, field.offset, 0xFFFFFFFF);
    EXPECT_EQ(pechecksum::Compute(image, field.offset), 0x2B3Du);
}

TEST(PeChecksum, AnOddLastByteIsALowByteAndPE32HasTheFieldAtTheSamePlace) {
    Image image = SyntheticImage(0x201);
    image[0x200] = 0x80;
    put16(image, kOptional, 0x10B);
    // 0x293D - 0x020B + 0x010B + 0x0080 = 0x28BD; + 0x201 bytes.
    EXPECT_EQ(pechecksum::Compute(image, pechecksum::LocateChecksum(image).offset), 0x28BDu + 0x201u);

    // Words that add up past 0xFFFF more than once fold each time.
    Image ones = SyntheticImage();
    for (std::size_t i = 0x100; i < 0x200; ++i) ones[i] = 0xFF;  // 128 words of 0xFFFF
    // Adding 0xFFFF in one's-complement arithmetic leaves a non-zero sum as it is.
    EXPECT_EQ(pechecksum::Compute(ones, kChecksumField), 0x2B3Du);
}

TEST(PeChecksum, RefusesWhatIsNoPeImageAndSaysWhere) {
    struct Case {
        const char* what;
        void (*spoil)(Image&);
        const char* error;
    } cases[] = {
        {"short", [](Image& b) { b.resize(0x30); }, "shorter than a DOS header"},
        {"no MZ", [](Image& b) { b[1] = 'X'; }, "no \"MZ\" signature (offset 0x0)"},
        {"header beyond the end", [](Image& b) { put16(b, 0x3C, 0x1F0); },
         "the PE header lies beyond the end of the file (offset 0x3c)"},
        {"no PE", [](Image& b) { b[kPe + 1] = 'X'; }, "no \"PE\" signature (offset 0x40)"},
        {"small optional header", [](Image& b) { put16(b, kPe + 4 + 16, 64); },
         "the optional header is too small to hold a checksum (offset 0x54)"},
        {"bad magic", [](Image& b) { put16(b, kOptional, 0x107); }, "unknown optional header magic (offset 0x58)"},
    };
    for (const auto& c : cases) {
        Image image = SyntheticImage();
        c.spoil(image);
        EXPECT_EQ(pechecksum::LocateChecksum(image).error, c.error) << c.what;
    }
}

}  // namespace
