// A player opened through the library with the reserved-area setting in the
// registry, and direct views of its flash for checking what the library wrote.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/flash.h"
#include "devlib/media.h"
#include "devlib/params.h"
#include "smartmedia/smartmedia.h"
#include "tests/support/player_fixture.h"

namespace flashtest {

using Page = std::array<std::uint8_t, sm::kPage>;

class FlashTest : public testsupport::PlayerTest {
protected:
    void TearDown() override {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        hvmp3::ResetMediaTableForTesting();
    }

    // Attaches a player, sets the reserved kilobytes (none when negative) and opens it.
    void open(testsupport::PlayerOptions o, long reservedKb = 2048) {
        attach(o);
        if (reservedKb >= 0) setReservedKb(static_cast<std::uint32_t>(reservedKb));
        ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
        sizes_[0] = o.sizeIndex;
    }
    void setReservedKb(std::uint32_t kb) {
        machine().registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kb);
    }

    PROGRAM_MEDIA_STATUS scan(_BinaryFilesInformation* files = nullptr) {
        return HvMp3BuildBlockStatus(sizes_, 0, 0, files ? files : &files_, nullptr);
    }

    hvmp3::MediumState& state() { return *hvmp3::State(0); }
    hvmp3::Geometry geometry() {
        hvmp3::Geometry g;
        EXPECT_TRUE(hvmp3::GeometryOf(sizes_[0], &g));
        return g;
    }
    std::uint8_t mapOf(std::uint32_t block) { return state().blockMap[block]; }

    // Flash contents straight from the chip, not through the library.
    Page nandPage(std::uint32_t block, std::uint32_t page) {
        Page p{};
        EXPECT_TRUE(player().nand().readPage(block, page, p));
        return p;
    }
    static sm::Spare spareOf(const Page& p) {
        sm::Spare s;
        std::memcpy(s.data(), p.data() + sm::kData, sm::kSpare);
        return s;
    }
    void programNand(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> data512,
                     const sm::Spare& spare) {
        Page p;
        std::memcpy(p.data(), data512.data(), sm::kData);
        std::memcpy(p.data() + sm::kData, spare.data(), sm::kSpare);
        ASSERT_TRUE(player().nand().programPage(block, page, p));
    }
    // Marks a block on the chip as a system block of the given tag, as an earlier preparation would.
    void programSystemBlock(std::uint32_t block, std::uint8_t tag) {
        std::vector<std::uint8_t> ff(sm::kData, 0xFF);
        programNand(block, 0, ff, sm::systemPageSpare(0, tag));
        programNand(block, 1, ff, sm::systemPageSpare(1, tag));
    }
    bool blockErased(std::uint32_t block) {
        for (std::uint32_t p = 0; p < geometry().pagesPerBlock; ++p)
            for (std::uint8_t b : nandPage(block, p))
                if (b != 0xFF) return false;
        return true;
    }

    unsigned long sizes_[1] = {7};
    _BinaryFilesInformation files_{};
};

}  // namespace flashtest
