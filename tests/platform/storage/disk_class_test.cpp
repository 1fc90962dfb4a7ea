// The disk class on a RAM disk: start-up sequence, transfer splitting and the
// partition table.
#include <gtest/gtest.h>

#include "platform/storage/disk.h"
#include "tests/platform/storage/storage_fixture.h"

namespace {

using storage::Disk;
using storage::IoStatus;
using testsupport::RamDisk;

// Adds nothing to the shared storage fixture. It only gives these tests their own suite name, and
// they use its playerImage(), address() and stack() helpers.
class DiskClassTest : public testsupport::StorageTest {};

// The RAM disk answers the first two TEST UNIT READY commands with UNIT ATTENTION. start must
// therefore retry until the third succeeds, and only then read the capacity and sector 0.
TEST_F(DiskClassTest, RetriesTestUnitReadyThroughUnitAttentionsThenSizesTheDisk) {
    auto target = std::make_shared<RamDisk>(playerImage());
    target->queueUnitAttentions(2);
    std::string error;
    auto disk = Disk::start(target, address(0), &error);
    ASSERT_TRUE(disk) << error;
    EXPECT_TRUE(disk->ready());
    EXPECT_EQ(disk->sectorCount(), 8192u);
    EXPECT_EQ(disk->vendor(), "Varneth ");
    EXPECT_EQ(disk->product(), "ZQ-71           ");
    EXPECT_TRUE(disk->removable());
    // INQUIRY, three TEST UNIT READY (two answered with UNIT ATTENTION), READ CAPACITY, the MBR.
    std::vector<std::uint8_t> ops;
    for (const auto& cdb : target->cdbs()) ops.push_back(cdb[0]);
    EXPECT_EQ(ops, (std::vector<std::uint8_t>{0x12, 0x00, 0x00, 0x00, 0x25, 0x28}));
    ASSERT_TRUE(disk->volumeExtent());
    EXPECT_EQ(disk->volumeExtent()->first, 32u);
    // The partition starts at sector 32 and runs to the disk's end, so its count is 8192 - 32 =
    // 8160.
    EXPECT_EQ(disk->volumeExtent()->count, 8192u - 32);
    EXPECT_EQ(disk->signature(), 0xC0DE0071u);
}

// A thousand queued UNIT ATTENTIONs outlast start's retries. start still returns a disk, with
// nullptr accepted for the error text, but the disk is not ready and has no volume.
TEST_F(DiskClassTest, UnitAttentionThatNeverEndsLeavesADiskWithoutMedium) {
    auto target = std::make_shared<RamDisk>(playerImage());
    target->queueUnitAttentions(1000);
    auto disk = Disk::start(target, address(0), nullptr);
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->ready());
    EXPECT_FALSE(disk->volumeExtent());
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(disk->read(0, 1, sector), IoStatus::NoMedia);
}

// A maximum of 4 * 512 bytes allows four sectors per command. Ten sectors at LBA 1000 are
// therefore split 4 + 4 + 2, at 1000, 1004 and 1008, first for the writes and then for the reads.
TEST_F(DiskClassTest, SplitsReadsAndWritesToTheTargetsMaximumTransfer) {
    auto target = std::make_shared<RamDisk>(playerImage());
    target->setMaxTransferBytes(4 * 512);
    auto disk = Disk::start(target, address(0), nullptr);
    ASSERT_TRUE(disk);
    // Drops the start-up commands so that only the transfer commands are compared below.
    target->clearCdbs();

    std::vector<std::uint8_t> data(10 * 512);
    // The bytes vary within each sector, so a sector written to the wrong place would not compare
    // equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 1);
    ASSERT_EQ(disk->write(1000, 10, data), IoStatus::Ok);
    std::vector<std::uint8_t> back(10 * 512);
    ASSERT_EQ(disk->read(1000, 10, back), IoStatus::Ok);
    EXPECT_EQ(back, data);
    const auto image = target->image();
    // Checks the target's image itself at byte 1000 * 512, so a round trip through the wrong
    // sectors would still fail.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 1000 * 512));

    // Each command: operation, LBA (bytes 2-5), count (bytes 7-8).
    struct Cmd {
        std::uint8_t op;
        std::uint32_t lba;
        std::uint16_t count;
        bool operator==(const Cmd&) const = default;
    };
    std::vector<Cmd> cmds;
    for (const auto& c : target->cdbs())
        cmds.push_back(
            {c[0], std::uint32_t(c[2] << 24 | c[3] << 16 | c[4] << 8 | c[5]), std::uint16_t(c[7] << 8 | c[8])});
    EXPECT_EQ(
        cmds,
        (std::vector<Cmd>{
            {0x2A, 1000, 4}, {0x2A, 1004, 4}, {0x2A, 1008, 2}, {0x28, 1000, 4}, {0x28, 1004, 4}, {0x28, 1008, 2}}));
}

TEST_F(DiskClassTest, RefusesTransfersPastTheDiskOrWithShortBuffers) {
    auto target = std::make_shared<RamDisk>(playerImage());
    auto disk = Disk::start(target, address(0), nullptr);
    ASSERT_TRUE(disk);
    target->clearCdbs();
    std::vector<std::uint8_t> two(2 * 512);
    // 8191 + 2 = 8193 exceeds the 8192 sectors. The next line's ~0 + 1 wraps to 0 and must still
    // be refused rather than slip past the end check.
    EXPECT_EQ(disk->read(8191, 2, two), IoStatus::OutOfRange);
    EXPECT_EQ(disk->read(~std::uint64_t(0), 1, two), IoStatus::OutOfRange);
    EXPECT_EQ(disk->read(0, 3, two), IoStatus::OutOfRange);  // buffer of two sectors for three
    EXPECT_TRUE(target->cdbs().empty());                     // refused before anything reached the target
    // The partition device addresses sectors relative to the extent's first sector (32 here), and
    // its sectorCount is the extent's count.
    storage::PartitionDevice volume(disk, *disk->volumeExtent());
    EXPECT_EQ(volume.read(volume.sectorCount() - 1, 2, two), IoStatus::OutOfRange);
    // Volume sector 0 is disk sector 32.
    EXPECT_EQ(volume.read(0, 1, two), IoStatus::Ok);
    EXPECT_EQ(two[0], 0xEB);  // the boot sector, at the partition's start
}

// takeMediaChanged reports the flag and clears it, so it reads true once after the retried read
// and false after that.
TEST_F(DiskClassTest, UnitAttentionOnAReadIsRetriedAndMarksTheMediumChanged) {
    auto target = std::make_shared<RamDisk>(playerImage());
    auto disk = Disk::start(target, address(0), nullptr);
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->takeMediaChanged());
    target->queueUnitAttentions(1);
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(disk->read(32, 1, sector), IoStatus::Ok);
    EXPECT_TRUE(disk->takeMediaChanged());
    EXPECT_FALSE(disk->takeMediaChanged());
}

// Which volume a disk gets from its first sector.
TEST_F(DiskClassTest, VolumeExtentFromTheFirstSector) {
    // first and count are only compared when hasVolume is true.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        bool hasVolume;
        std::uint64_t first, count;
    };
    const std::vector<Case> cases = {
        {"empty partition entry", [](auto& d) { d[446 + 4] = 0; }, false, 0, 0},
        {"partition past the disk's end", [](auto& d) { d[446 + 12 + 1] = 0x40; }, false, 0, 0},
        {"no signature, no boot sector", [](auto& d) { d[510] = 0; }, false, 0, 0},
        {"a FAT volume from sector 0 (no partition table)",
         [](auto& d) { std::copy(d.begin() + 32 * 512, d.begin() + 33 * 512, d.begin()); }, true, 0, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = playerImage();
        c.edit(image);
        // Each case edits a fresh copy of the image, so no edit carries over to the next case.
        auto disk = Disk::start(std::make_shared<RamDisk>(image), address(0), nullptr);
        ASSERT_TRUE(disk);
        ASSERT_EQ(bool(disk->volumeExtent()), c.hasVolume);
        if (c.hasVolume) {
            EXPECT_EQ(disk->volumeExtent()->first, c.first);
            EXPECT_EQ(disk->volumeExtent()->count, c.count);
        }
    }
}

TEST_F(DiskClassTest, RefusesATargetThatIsNoDisk) {
    std::string error;
    // A target that is no direct-access disk yields no Disk, and start writes the reason into the
    // error string.
    EXPECT_FALSE(Disk::start(stack().cdrom(), address(0), &error));
    EXPECT_EQ(error, "the target is not a direct-access disk");
}

}  // namespace
