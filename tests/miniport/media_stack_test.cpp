// The media layers inside the whole driver: hvscsi loaded by ScsiPort on the
// emulated PC, the player reached through the USB driver's kernel face, SCSI
// commands sent to its flash target. What a disk user sees: a single flipped
// bit corrected, two in one half a medium error (sense key 3), and a power
// cut in the middle of an overwrite losing no sector the write did not cover.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/params.h"
#include "miniport/flash_media.h"
#include "miniport/port.h"
#include "platform/nt/kernel.h"
#include "platform/storage/scsi_target.h"
#include "platform/zu3diz/kernel_face.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "tests/miniport/media_stack.h"
#include "tests/support/program_support.h"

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
            for (const auto& [byte, bit] : c.flips)
                s.player->nand().faults().addReadBitFlip({block, page, byte, bit, false});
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
    for (std::uint64_t point = 0; point < 2 * operations; ++point) {
        // Between two operations, and in the middle of one (a torn program or erase).
        const std::uint64_t cut = point / 2;
        const bool torn = point % 2 == 1;
        SCOPED_TRACE(torn ? "power cut during operation " + std::to_string(cut + 1)
                          : "power cut after " + std::to_string(cut));
        const auto oldData = Stack::pattern(0, kData, 1), newData = Stack::pattern(kAt, kCount, 2);
        std::shared_ptr<sim::Player> player;
        {
            Stack s(4);
            ASSERT_TRUE(s.ready()) << s.problem;
            player = s.player;
            ASSERT_TRUE(s.write(0, kData, oldData).good());
            if (torn)
                player->nand().faults().cutPowerDuring(cut + 1);
            else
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

// A player as a lab holds it: the library's full preparation (system area with
// the firmware set at the top of the flash, the boot manager's copy after the
// CIS block) and quick format, with the lab's reserved area.
constexpr std::uint32_t kLabReservedKb = 2048;

std::shared_ptr<sim::Player> LabPlayer(unsigned sizeIndex) {
    machine::Machine m;
    m.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, kLabReservedKb);
    auto player = std::shared_ptr<sim::Player>(sim::Player::makeFresh(sizeIndex, {}, {}));
    auto usb = zu3diz::attach(m, player, 0);
    EXPECT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    unsigned long sizes[1] = {sizeIndex};
    auto firmware = flashtest::SampleSet(7);
    auto files = flashtest::FilesOf(firmware);
    flashtest::FileArgs a(firmware);
    EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 0, 0, &files, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(HvMp3FatFormatEx(sizes, 0, 1, a.data, a.size, a.prefix, a.prefixSize, &files, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(HvMp3QuickFormatDrox(sizes, 0, 1, &files, nullptr), PROGRAM_MEDIA_OK);
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();
    return player;
}

std::uint32_t CapacityOf(Stack& s) {
    std::array<std::uint8_t, 8> answer{};
    EXPECT_TRUE(s.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, storage::DataDirection::In, answer).good());
    return (std::uint32_t(answer[0]) << 24 | answer[1] << 16 | answer[2] << 8 | answer[3]) + 1;
}

// On the flash of a lab (size indexes 3, 5 and 11, with the reserved firmware
// area), a write over the end of one block and the start of the next, as a
// folder's creation rewrites the volume's first blocks, is cut at every flash
// operation, the power cut falling between two operations and in the middle of
// one (a torn program or erase). After re-plugging, every sector of the blocks
// around reads back, old or new where the write went and unchanged elsewhere,
// and the write done again completes. The capacity leaves every zone a free
// block, so that no block's only copy is ever erased first.
TEST(MediaStack, APowerCutInAMetadataWriteOnALabFlashLosesNothing) {
    for (const unsigned size : {3u, 5u, 11u}) {
        SCOPED_TRACE("size index " + std::to_string(size));
        const std::shared_ptr<sim::Player> player = LabPlayer(size);
        const std::uint32_t ppb = player->nand().geometry().pagesPerBlock;
        const std::uint32_t checked = 6 * ppb, at = ppb - 3, count = 5;
        std::vector<std::uint8_t> oldData;
        std::uint64_t operations = 0;
        {
            Stack s(player, kLabReservedKb);
            ASSERT_TRUE(s.ready()) << s.problem;
            ASSERT_TRUE(s.read(0, checked, &oldData).good());
            // The capacity: the volume's logical blocks, less the reserved area's.
            const std::uint32_t reserved = (kLabReservedKb * 1024 + ppb * 512 - 1) / (ppb * 512);
            const std::uint32_t logical = (player->nand().geometry().blocks + 1023) / 1024 * 1000;
            EXPECT_EQ(CapacityOf(s), (logical - reserved) * ppb);
            player->nand().resetCounters();
            ASSERT_TRUE(s.write(at, count, Stack::pattern(at, count, 2)).good());
            ASSERT_TRUE(
                s.write(at, count,
                        std::vector<std::uint8_t>(oldData.begin() + at * 512, oldData.begin() + (at + count) * 512))
                    .good());
            const auto c = player->nand().counters();
            operations = (c.reads + c.programs + c.erases) / 2;
        }
        ASSERT_GT(operations, 2u * ppb);
        const auto newData = Stack::pattern(at, count, 2);
        // Every point on the smallest flash; every third on the larger ones.
        const std::uint64_t step = size == 3 ? 1 : 3;
        for (std::uint64_t cut = 0; cut < operations; cut += step) {
            for (const bool torn : {false, true}) {
                SCOPED_TRACE((torn ? "power cut during operation " : "power cut after ") +
                             std::to_string(torn ? cut + 1 : cut));
                {
                    Stack s(player, kLabReservedKb);
                    ASSERT_TRUE(s.ready()) << s.problem;
                    if (torn)
                        player->nand().faults().cutPowerDuring(cut + 1);
                    else
                        player->nand().faults().cutPowerAfter(cut);
                    EXPECT_FALSE(s.write(at, count, newData).good());
                }
                player->nand().restorePower();
                player->nand().faults().cancelPowerCut();
                Stack s(player, kLabReservedKb);
                ASSERT_TRUE(s.ready()) << s.problem;
                std::vector<std::uint8_t> got;
                ASSERT_TRUE(s.read(0, checked, &got).good());
                for (std::uint32_t sector = 0; sector < checked; ++sector) {
                    const auto now =
                        std::vector<std::uint8_t>(got.begin() + sector * 512, got.begin() + (sector + 1) * 512);
                    const auto before =
                        std::vector<std::uint8_t>(oldData.begin() + sector * 512, oldData.begin() + (sector + 1) * 512);
                    if (sector >= at && sector < at + count) {
                        const auto after = std::vector<std::uint8_t>(newData.begin() + (sector - at) * 512,
                                                                     newData.begin() + (sector - at + 1) * 512);
                        EXPECT_TRUE(now == before || now == after) << "sector " << sector << " holds neither";
                    } else {
                        EXPECT_TRUE(now == before) << "sector " << sector << " changed";
                    }
                }
                // The old contents written back: the flash stays usable.
                ASSERT_TRUE(
                    s.write(at, count,
                            std::vector<std::uint8_t>(oldData.begin() + at * 512, oldData.begin() + (at + count) * 512))
                        .good());
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
