// The media layers inside the whole driver: hvscsi loaded by ScsiPort on the
// emulated PC, the player reached through the USB driver's kernel face, SCSI
// commands sent to its flash target. What a disk user sees: a single flipped
// bit corrected, two in one half a medium error (sense key 3), and a power
// cut in the middle of an overwrite losing no sector the write did not cover.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "miniport/flash_media.h"
#include "miniport/port.h"
#include "platform/nt/kernel.h"
#include "platform/storage/scsi_target.h"
#include "platform/zu3diz/kernel_face.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "tests/miniport/media_stack.h"

namespace {

using mediastack::Stack;

constexpr std::uint8_t kSenseMediumError = 3;

TEST(MediaStack, ReadsRepairOneBitAndReportTwoAsAMediumError) {
    Stack s(4);  // 1024 blocks of 32 pages
    ASSERT_TRUE(s.ready()) << s.problem;
    const auto data = s.pattern(64, 64, 1);
    ASSERT_TRUE(s.write(64, 64, data).good());
    const std::uint32_t block = s.physicalBlockOf(2);
    ASSERT_NE(block, kNoBlock);
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> flips;
        bool good;
    };
    const Case cases[] = {
        {"one data bit", {{77, 3}}, true},
        {"the stored ECC", {{512 + 14, 0}}, true},
        {"two bits in one half", {{3, 1}, {100, 6}}, false},
    };
    for (const Case& c : cases)
        for (std::uint32_t page : {0u, 31u}) {
            for (const auto& [byte, bit] : c.flips) s.player->nand().faults().addReadBitFlip({block, page, byte, bit, false});
            std::vector<std::uint8_t> out;
            const storage::ScsiResult r = s.read(64, 64, &out);
            s.player->nand().faults().clear();
            if (c.good) {
                EXPECT_TRUE(r.good()) << c.what;
                EXPECT_TRUE(out == data) << c.what;
            } else {
                ASSERT_EQ(r.scsiStatus, storage::kScsiStatusCheckCondition) << c.what;
                EXPECT_EQ(r.sense[2] & 0x0F, kSenseMediumError) << c.what;
            }
        }
}

// A power cut at every flash operation of a SCSI WRITE over the middle of
// data larger than a block; the player is switched on again and the host
// maps the medium anew.
TEST(MediaStack, APowerCutInAnOverwriteLosesNoOtherSector) {
    constexpr std::uint32_t kData = 128, kAt = 40, kCount = 50, kChecked = 256;
    std::uint64_t operations = 0;
    {
        Stack s(4);
        ASSERT_TRUE(s.ready()) << s.problem;
        ASSERT_TRUE(s.write(0, kData, s.pattern(0, kData, 1)).good());
        s.player->nand().resetCounters();
        ASSERT_TRUE(s.write(kAt, kCount, s.pattern(kAt, kCount, 2)).good());
        const auto c = s.player->nand().counters();
        operations = c.reads + c.programs + c.erases;
    }
    ASSERT_GT(operations, 100u);
    for (std::uint64_t cut = 0; cut < operations; ++cut) {
        SCOPED_TRACE("power cut after " + std::to_string(cut));
        const auto oldData = Stack::pattern(0, kData, 1), newData = Stack::pattern(kAt, kCount, 2);
        std::shared_ptr<sim::Player> player;
        {
            Stack s(4);
            ASSERT_TRUE(s.ready()) << s.problem;
            player = s.player;
            ASSERT_TRUE(s.write(0, kData, oldData).good());
            player->nand().faults().cutPowerAfter(cut);
            EXPECT_FALSE(s.write(kAt, kCount, newData).good());
        }
        // Switched on and plugged in again: a new driver maps the flash.
        player->nand().restorePower();
        player->nand().faults().cancelPowerCut();
        Stack s(player);
        ASSERT_TRUE(s.ready()) << s.problem;
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(s.read(0, kChecked, &got).good());
        for (std::uint32_t sector = 0; sector < kChecked; ++sector) {
            const auto at = [](const std::vector<std::uint8_t>& v, std::uint32_t i) {
                return std::vector<std::uint8_t>(v.begin() + i * 512, v.begin() + (i + 1) * 512);
            };
            const auto now = at(got, sector);
            const auto before = sector < kData ? at(oldData, sector) : std::vector<std::uint8_t>(512, 0xFF);
            if (sector >= kAt && sector < kAt + kCount)
                EXPECT_TRUE(now == before || now == at(newData, sector - kAt)) << "sector " << sector;
            else
                EXPECT_TRUE(now == before) << "sector " << sector;
        }
        if (HasFailure()) break;
    }
}

}  // namespace
