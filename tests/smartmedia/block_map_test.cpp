/*
 * Checks the mapping between file tags and block map codes. Known pairs show that a code is the
 * tag plus four, and a sweep of all 256 tags checks that usable tags round-trip without landing on
 * a reserved code.
 */
#include "smartmedia/block_map.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr bool isReservedCode(std::uint8_t code) {
    return code == sm::BLOCK_BAD || code == sm::BLOCK_ASSIGNED || code == sm::BLOCK_CIS || code == sm::BLOCK_FREE;
}

TEST(BlockMap, TagsAndCodes) {
    EXPECT_EQ(sm::TagToCode('P'), sm::BLOCK_SYSTEM);
    EXPECT_EQ(sm::CodeToTag(sm::BLOCK_SYSTEM), 'P');
    EXPECT_EQ(sm::TagToCode('A'), 0x45);
    EXPECT_EQ(sm::TagToCode(0x00), 0x04);
    EXPECT_EQ(sm::CodeToTag(0x45), 'A');
}

TEST(BlockMap, UsableTagsRoundTripAndNeverLandOnAReservedCode) {
    for (unsigned t = 0; t < 256; ++t) {
        const auto tag = std::uint8_t(t);
        const std::uint8_t code = sm::TagToCode(tag);
        if (sm::isUsableFileTag(tag)) {
            EXPECT_FALSE(isReservedCode(code)) << t;
            EXPECT_EQ(sm::CodeToTag(code), tag) << t;
        } else {
            // The refused tags are exactly the ones that wrap onto the map's own codes.
            EXPECT_TRUE(isReservedCode(code) || code == sm::BLOCK_SYSTEM) << t;
            // Only tags from 0xFB upward may be refused, so a refused tag below that fails here.
            EXPECT_GE(t, 0xFBu);
        }
    }
}

}  // namespace
