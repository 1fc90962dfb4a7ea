// A player whose power fails is gone from the bus: the library must report the
// operation it was running as failed, whichever transfer the cut falls in.
#include <gtest/gtest.h>

#include "tests/devlib/flash_support.h"
#include "tests/support/program_support.h"

namespace {

class PowerCut : public flashtest::FlashTest {
protected:
    // A size-3 player (1024 blocks of 16 pages) prepared with the sample set and
    // scanned again, ready for an update in place.
    void prepare() {
        open({.sizeIndex = 3}, 512);
        firmware_ = flashtest::SampleSet(7);
        files_ = flashtest::FilesOf(firmware_);
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
        flashtest::FileArgs a(firmware_);
        ASSERT_EQ(HvMp3FatFormatEx(sizes_, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr),
                  PROGRAM_MEDIA_OK);
        HvMp3FreeMemoryDevice(0);
        ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    }
    PROGRAM_MEDIA_STATUS updateInPlace() {
        flashtest::FileArgs a(firmware_);
        return HvMp3ProgramDroxMedia(sizes_, 0, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
    }
    void reset() {
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        hvmp3::ResetMediaTableForTesting();
    }
    static std::uint64_t operations(const sim::NandCounters& c) { return c.reads + c.programs + c.erases; }

    std::vector<flashtest::FirmwareFile> firmware_;
};

// The last block of the update closes the reserved area with one multi-page
// write and no read-back: a cut among its pages is seen only as a failed transfer.
TEST_F(PowerCut, DuringTheLastBlockOfAnUpdateInPlaceIsAFailure) {
    prepare();
    player().nand().resetCounters();
    ASSERT_EQ(updateInPlace(), PROGRAM_MEDIA_OK);
    const std::uint64_t total = operations(player().nand().counters());
    reset();

    // Cuts after 1, 8 and 15 of the last block's 16 page programs, and right after its erase.
    for (std::uint64_t left : {15u, 8u, 1u, 16u}) {
        SCOPED_TRACE("power cut " + std::to_string(left) + " operations before the end");
        prepare();
        player().nand().resetCounters();
        player().nand().faults().cutPowerAfter(total - left);
        EXPECT_NE(updateInPlace(), PROGRAM_MEDIA_OK);
        EXPECT_FALSE(player().nand().powered());
        player().nand().restorePower();
        reset();
    }
}

}  // namespace
