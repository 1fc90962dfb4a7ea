// The drive formatting engine on player disks of the emulated PC, through the
// drive locator of each system family: what it writes where, what it leaves alone,
// and what it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devlib/HvMp3.h"
#include "drivelocate/drive_locator.h"
#include "drivelocate/volume_release.h"
#include "fatlayout/boot_sector.h"
#include "fatlayout/layout.h"
#include "formatter/drive_parameters.h"
#include "formatter/format_layout.h"
#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/storage/usbstor.h"
#include "protocol/bytes.h"
#include "tests/formatter/sparse_disk.h"
#include "tests/support/fattools.h"

namespace {

using formatter::kNoCapacityIndex;
using formattest::SparseDisk;

std::vector<std::uint8_t> marker(std::uint8_t b) { return std::vector<std::uint8_t>(512, b); }

class FormatDriveTest : public ::testing::Test {
protected:
    // A player disk with the volume the player's own quick format lays out.
    // `partition`: the volume's sectors when the partition is not the whole disk.
    std::shared_ptr<SparseDisk> playerDisk(unsigned sizeIndex, std::int64_t extraSectors = 0,
                                           std::uint32_t partition = 0) {
        const fat::Row& row = fat::kLayout[sizeIndex];
        const std::uint32_t blocks = std::uint32_t(row.hidden + row.baseTotal + extraSectors);
        auto disk = std::make_shared<SparseDisk>(blocks, 1, sizeIndex <= 3 ? 8 : (sizeIndex - 3) * 16);
        std::vector<std::uint8_t> s(512);
        for (std::uint32_t n = 0; n <= row.lastSector; ++n) {
            EXPECT_TRUE(fat::buildSector(sizeIndex, row, partition ? partition : row.baseTotal, n, s));
            disk->setSector(n, s);
        }
        return disk;
    }
    // A computed-layout medium (type code 16) of `blocks` sectors with a volume on it.
    std::shared_ptr<SparseDisk> computedDisk(std::uint32_t blocks, std::uint8_t typeCode = 16) {
        auto disk = std::make_shared<SparseDisk>(blocks, typeCode, 0);
        const auto l = formatter::computedLayout(blocks, 512);
        EXPECT_TRUE(l);
        std::vector<std::uint8_t> s(512);
        formatter::buildComputedMbr(*l, s);
        disk->setSector(0, s);
        formatter::buildComputedBootSector(*l, s);
        disk->setSector(1, s);
        fat::writeFatFirstSector(l->fatType, s);
        disk->setSector(2, s);
        disk->setSector(2 + l->sectorsPerFat, s);
        return disk;
    }
    // The disk arrives on the PC's USB bus and becomes E:.
    static char plugIn(machine::Machine& m, std::shared_ptr<SparseDisk> disk) {
        storage::TargetAddress address;
        address.adapter = address.enumerator = "USBSTOR";
        address.usb = true;
        return storage::StorageStack::of(m).plug(std::make_shared<storage::UsbStor>(disk), address).letter;
    }
    // fsck.fat's verdict on the disk's sectors from `first` on, `count` of them.
    static fat::FsckVerdict fsck(SparseDisk& disk, std::uint32_t first, std::uint32_t count) {
        fat::ScopedTempDir dir;
        fat::SparseImage image(dir.file("volume.img"), std::uint64_t(count) * 512);
        for (const auto& [lba, bytes] : disk.written())
            if (lba >= first && lba < first + count) image.writeSector(lba - first, bytes);
        return fat::checkVolume(image.path());
    }
};

// Every capacity of the player on the NT family: the whole disk from sector 0 to the
// row's end is rewritten exactly as the layout says, nothing past it, and fsck.fat
// accepts the volume.
TEST_F(FormatDriveTest, EveryCapacityOnTheNtFamily) {
    ASSERT_TRUE(fat::toolsAvailable());
    for (std::uint32_t index = 0; index < formatter::kCapacityIndexCount; ++index) {
        SCOPED_TRACE("capacity index " + std::to_string(index));
        machine::Machine m;  // a fresh PC per disk, so the disk is E: again
        auto disk = playerDisk(index + 3);
        const auto layout = formatter::fixedLayout(index);
        disk->setSector(layout->endSector, marker(0x5A));
        ASSERT_EQ(plugIn(m, disk), 'E');
        auto l = std::make_unique<SptiDriveLocator>();
        l->Scan();
        DriveParameters p;
        ASSERT_TRUE(p.InitDriveParameters("E:", l.get()));
        EXPECT_EQ(p.capacityIndex, index);
        EXPECT_EQ(p.mediaKind, formatter::kMediaKindFixed);
        EXPECT_EQ(p.bootSector, layout->row->hidden);
        EXPECT_EQ(p.endSector, layout->endSector);
        ASSERT_TRUE(ReleaseVolumeNT('E'));
        ASSERT_TRUE(p.FormatDrive(nullptr));

        std::vector<std::uint8_t> want(512);
        for (std::uint32_t s = 0; s < layout->endSector; ++s) {
            ASSERT_TRUE(formatter::buildFixedSector(index, p.blockCount, s, want));
            ASSERT_EQ(disk->sector(s), want) << "sector " << s;
        }
        EXPECT_EQ(disk->sector(layout->endSector), marker(0x5A)) << "the rewrite ends at the row's end";
        EXPECT_EQ(disk->writes(), layout->endSector);
        const auto verdict = fsck(*disk, p.bootSector, p.blockCount - p.bootSector);
        EXPECT_TRUE(verdict.clean) << verdict.output;
    }
}

// Windows 98: sectors are the logical volume's, so the master boot record and
// everything in front of the boot sector stay as they were.
TEST_F(FormatDriveTest, Windows98LeavesTheSectorsBeforeTheBootSectorAlone) {
    ASSERT_TRUE(fat::toolsAvailable());
    for (std::uint32_t index : {0u, 4u, 5u, 32u}) {
        SCOPED_TRACE("capacity index " + std::to_string(index));
        machine::Machine m(machine::Clock::Mode::Virtual, machine::Os::Win98);
        auto disk = playerDisk(index + 3);
        const auto layout = formatter::fixedLayout(index);
        const std::uint32_t boot = layout->row->hidden;
        disk->setSector(boot - 1, marker(0xA5));
        const auto mbrBefore = disk->sector(0);
        ASSERT_EQ(plugIn(m, disk), 'E');
        AspiDriveLocator l;
        l.Scan();
        ASSERT_TRUE(l.IsPlayerDrive("E"));
        DriveParameters p;
        ASSERT_TRUE(p.InitDriveParameters("E:", &l));
        EXPECT_EQ(p.capacityIndex, index);
        EXPECT_NE(p.targetId, kNoTargetId);
        ASSERT_TRUE(ReleaseVolume9x('E'));
        ASSERT_TRUE(p.FormatDrive(nullptr));

        EXPECT_EQ(disk->sector(0), mbrBefore);
        EXPECT_EQ(disk->sector(boot - 1), marker(0xA5));
        std::vector<std::uint8_t> want(512);
        for (std::uint32_t s = boot; s < layout->endSector; ++s) {
            ASSERT_TRUE(formatter::buildFixedSector(index, p.blockCount, s, want));
            ASSERT_EQ(disk->sector(s), want) << "sector " << s;
        }
        EXPECT_EQ(disk->writes(), layout->endSector - boot);
        const auto verdict = fsck(*disk, boot, p.blockCount - boot);
        EXPECT_TRUE(verdict.clean) << verdict.output;
    }
}

// Windows 98 sees the partition the master boot record names. A disk that reports
// more sectors than that partition holds (its layout's volume would reach past the
// partition, and the PC could not mount it) is refused before anything is written.
TEST_F(FormatDriveTest, Windows98RefusesAVolumeBeyondItsPartition) {
    for (std::uint32_t index : {4u, 8u}) {
        SCOPED_TRACE("capacity index " + std::to_string(index));
        machine::Machine m(machine::Clock::Mode::Virtual, machine::Os::Win98);
        const unsigned size = index + 3;
        auto disk = playerDisk(size, 0, fat::quickTotal(size, 32, 64));  // 2048 KB reserved
        ASSERT_EQ(plugIn(m, disk), 'E');
        const auto before = disk->written();
        AspiDriveLocator l;
        l.Scan();
        DriveParameters p;
        ASSERT_TRUE(p.InitDriveParameters("E:", &l));
        EXPECT_EQ(p.capacityIndex, index);
        ASSERT_TRUE(ReleaseVolume9x('E'));
        EXPECT_FALSE(p.FormatDrive(nullptr));
        EXPECT_EQ(disk->written(), before);
        bool said = false;
        for (const auto& line : m.debugLines()) said |= line.find("Format refused") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// What the engine refuses before it writes a single sector.
TEST_F(FormatDriveTest, RefusalsWriteNothing) {
    struct Case {
        const char* what;
        std::int64_t extraSectors;
        std::int64_t failReadAt;  // -1: none
        const char* debug;
    };
    const fat::Row& r16 = fat::kLayout[4];
    const Case cases[] = {
        {"a capacity beyond what the row's FAT covers", std::int64_t(r16.baseTotal), -1, "Format refused"},
        {"the first sector cannot be read", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine::Machine m;
        auto disk = playerDisk(4, c.extraSectors);
        ASSERT_EQ(plugIn(m, disk), 'E');
        if (c.failReadAt >= 0) disk->failRead(std::uint32_t(c.failReadAt));
        const auto before = disk->written();
        SptiDriveLocator l;
        l.Scan();
        DriveParameters p;
        ASSERT_TRUE(p.InitDriveParameters("E:", &l));
        EXPECT_EQ(p.capacityIndex, 1u);
        ASSERT_TRUE(ReleaseVolumeNT('E'));
        EXPECT_FALSE(p.FormatDrive(nullptr));
        EXPECT_EQ(disk->written(), before);
        if (c.debug) {
            bool said = false;
            for (const auto& line : m.debugLines()) said |= line.find(c.debug) != std::string::npos;
            EXPECT_TRUE(said);
        }
    }
}

TEST_F(FormatDriveTest, CapacityIndexFromTheDrive) {
    struct Case {
        const char* what;
        std::uint32_t blocks;
        std::uint8_t typeCode;
        std::uint16_t megabytes;
        std::uint32_t index;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {"fixed kind takes the inquiry's size", 40000, 1, 48, 3, formatter::kMediaKindFixed},
        {"fixed kind reporting 100 MB", 40000, 1, 100, kNoCapacityIndex, formatter::kMediaKindFixed},
        {"unknown type code is fixed too", 40000, 7, 16, 1, formatter::kMediaKindOther},
        {"computed kind takes the disk's size", 40 * 2048, 17, 8, 4, formatter::kMediaKindComputed},
        {"computed kind below 8 MB", 7 * 2048, 16, 8, kNoCapacityIndex, formatter::kMediaKindComputed},
        {"computed kind above 512 MB", 513 * 2048, 33, 8, kNoCapacityIndex, formatter::kMediaKindComputed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine::Machine m;
        auto disk = computedDisk(c.blocks);
        auto typed = std::make_shared<SparseDisk>(c.blocks, c.typeCode, c.megabytes);
        for (const auto& [lba, bytes] : disk->written()) typed->setSector(lba, bytes);
        ASSERT_EQ(plugIn(m, typed), 'E');
        SptiDriveLocator l;
        l.Scan();
        DriveParameters p;
        ASSERT_TRUE(p.InitDriveParameters("E:", &l));
        EXPECT_EQ(p.capacityIndex, c.index);
        EXPECT_EQ(p.mediaKind, c.kind);
        EXPECT_EQ(p.blockCount, c.blocks);
    }
}

// The computed layout through the engine: the sizes of a medium with type code 16,
// each checked by fsck.fat, with the master boot record on the NT family only.
TEST_F(FormatDriveTest, ComputedLayoutOnBothFamilies) {
    ASSERT_TRUE(fat::toolsAvailable());
    for (machine::Os os : {machine::Os::WinXP, machine::Os::Win98}) {
        for (std::uint32_t mb : {8u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 128u, 256u, 512u}) {
            if (os == machine::Os::Win98 && mb != 64) continue;
            SCOPED_TRACE(std::string(machine::osName(os)) + ", " + std::to_string(mb) + " MB");
            machine::Machine m(machine::Clock::Mode::Virtual, os);
            const std::uint32_t blocks = mb * 2048;
            auto disk = computedDisk(blocks);
            const auto l = formatter::computedLayout(blocks, 512);
            const auto mbrBefore = disk->sector(0);  // the 9x format must not touch it
            ASSERT_EQ(plugIn(m, disk), 'E');
            std::unique_ptr<DriveLocator> loc;
            if (os == machine::Os::WinXP)
                loc = std::make_unique<SptiDriveLocator>();
            else
                loc = std::make_unique<AspiDriveLocator>();
            loc->Scan();
            DriveParameters p;
            ASSERT_TRUE(p.InitDriveParameters("E:", loc.get()));
            ASSERT_TRUE(os == machine::Os::WinXP ? ReleaseVolumeNT('E') : ReleaseVolume9x('E'));
            // Leftovers of an older, larger FAT must not survive in the new one.
            disk->setSector(1 + l->sectorsPerFat, marker(0xEE));
            ASSERT_TRUE(p.FormatDrive(nullptr));

            const auto mbr = disk->sector(0);
            if (os == machine::Os::WinXP) {
                EXPECT_EQ(mbr[450], l->fatType == fat::FatType::Fat16 ? 6 : 1);
                EXPECT_EQ(le::get32(&mbr[458]), blocks - 1);
            } else {
                EXPECT_EQ(mbr, mbrBefore);
            }
            const auto boot = disk->sector(1);
            EXPECT_EQ(le::get16(&boot[22]), l->sectorsPerFat);
            EXPECT_EQ(disk->writes(), 2 * l->sectorsPerFat + l->rootSectors + 3 + (os == machine::Os::WinXP));
            const auto verdict = fsck(*disk, 1, blocks - 1);
            EXPECT_TRUE(verdict.clean) << verdict.output;
        }
    }
}

// A write that fails in the middle ends the format with failure and the 9x
// volume lock given back.
TEST_F(FormatDriveTest, FailedWriteEndsTheFormatAndReleasesTheLock) {
    machine::Machine m(machine::Clock::Mode::Virtual, machine::Os::Win98);
    auto disk = playerDisk(5);
    disk->failWrite(fat::kLayout[5].fat1 + 1);
    ASSERT_EQ(plugIn(m, disk), 'E');
    AspiDriveLocator l;
    l.Scan();
    DriveParameters p;
    ASSERT_TRUE(p.InitDriveParameters("E:", &l));
    ASSERT_TRUE(ReleaseVolume9x('E'));
    EXPECT_FALSE(p.FormatDrive(nullptr));
    EXPECT_TRUE(ReleaseVolume9x('E')) << "the volume lock was given back";
}

}  // namespace
