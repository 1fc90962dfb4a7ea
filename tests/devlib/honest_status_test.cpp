// A writing operation reports success only when the flash holds what it reports:
// page writes carry no status, so what was written is read back as the next scan,
// the version reading and the player's boot will read it. Each case starts from a
// player given a full update (scan, full preparation, quick format), then spoils
// one thing on the chip and runs the full update again.
#include <gtest/gtest.h>

#include <functional>

#include "devlib/flash.h"
#include "sim/nand.h"
#include "tests/devlib/flash_support.h"
#include "tests/support/program_support.h"

namespace {

using flashtest::FileArgs;

// 1024 blocks of 16 pages; 512 KB reserved are the 64 blocks 960 to 1023. The
// CIS block is block 0, the boot manager's first copy is in blocks 1 to 3.
constexpr unsigned kSize = 3;
constexpr long kReservedKb = 512;
constexpr std::uint32_t kFirstReserved = 960;

class HonestStatus : public flashtest::FlashTest {
protected:
    void SetUp() override {
        open({.sizeIndex = kSize}, kReservedKb);
        firmware_ = flashtest::SampleSet(31);
        files_ = flashtest::FilesOf(firmware_);
        ASSERT_EQ(fullUpdate(), (Statuses{PROGRAM_MEDIA_OK, PROGRAM_MEDIA_OK}));
    }

    using Statuses = std::pair<PROGRAM_MEDIA_STATUS, PROGRAM_MEDIA_STATUS>;
    // The full preparation's and the quick format's results; the quick format runs
    // only after a successful preparation, as the updater does.
    Statuses fullUpdate() {
        HvMp3FreeMemoryDevice(0);
        if (scan() != PROGRAM_MEDIA_OK) return {PROGRAM_MEDIA_DEVICE_ERROR, PROGRAM_MEDIA_DEVICE_ERROR};
        FileArgs a(firmware_);
        const PROGRAM_MEDIA_STATUS prepared =
            HvMp3FatFormatEx(sizes_, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files_, nullptr);
        if (prepared != PROGRAM_MEDIA_OK) return {prepared, PROGRAM_MEDIA_OK};
        return {prepared, HvMp3QuickFormatDrox(sizes_, 0, 1, &files_, nullptr)};
    }

    std::vector<flashtest::FirmwareFile> firmware_;
};

TEST_F(HonestStatus, AFullUpdateThatLeavesAWrongFlashReportsFailure) {
    struct Case {
        const char* what;
        std::function<void(sim::NandFaults&)> spoil;
        Statuses expected;
    } cases[] = {
        // The first reserved block keeps nothing: the area the next scan counts is one short.
        {"reserved block that cannot be programmed",
         [](auto& f) { f.setProgramFailure(kFirstReserved); },
         {PROGRAM_MEDIA_PROGRAM_FAILED, PROGRAM_MEDIA_OK}},
        // The scan misreads a reserved block's status once and leaves the block, with its
        // old marks, outside the new area: the next scan counts one system block too many.
        {"one transient read error during the scan",
         [](auto& f) { f.addReadBitFlip({.block = kFirstReserved + 1, .page = 0, .byte = 517, .bit = 0}); },
         {PROGRAM_MEDIA_PROGRAM_FAILED, PROGRAM_MEDIA_OK}},
        // The old boot manager stays in the first boot block, where the player boots from.
        {"first boot block cannot be erased",
         [](auto& f) { f.setEraseFailure(1); },
         {PROGRAM_MEDIA_PROGRAM_FAILED, PROGRAM_MEDIA_OK}},
        // No CIS page: the quick format names the failure as its build failing.
        {"CIS block cannot be programmed",
         [](auto& f) { f.setProgramFailure(0); },
         {PROGRAM_MEDIA_OK, PROGRAM_MEDIA_FORMAT_FAILED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        SetUp();
        c.spoil(player().nand().faults());
        EXPECT_EQ(fullUpdate(), c.expected);
    }
}

// With the fault gone, the full update puts everything right again and says so.
TEST_F(HonestStatus, TheNextFullUpdateRestoresThePlayer) {
    player().nand().faults().setEraseFailure(1);
    ASSERT_NE(fullUpdate().first, PROGRAM_MEDIA_OK);
    player().nand().faults().clear();
    EXPECT_EQ(fullUpdate(), (Statuses{PROGRAM_MEDIA_OK, PROGRAM_MEDIA_OK}));
    HvMp3FreeMemoryDevice(0);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(HvMp3GetFirmwareVersion(sizes_, 0, &files_), PROGRAM_MEDIA_OK);
}

}  // namespace
