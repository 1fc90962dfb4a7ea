// The player as a USB mass-storage disk over a flash the library prepared with a
// full update: what it answers, the volume it serves, its boot check, and how its
// translation layer survives ECC errors, failing blocks and power cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "fatlayout/layout.h"
#include "labtools/logical_map.h"
#include "labtools/volume_export.h"
#include "smartmedia/zones.h"
#include "tests/sim/msc_support.h"
#include "tests/support/fattools.h"

namespace {

using msctest::Bytes;
using msctest::MscTest;
using msctest::pattern;

constexpr unsigned kSize = 4;  // 1024 blocks of 32 pages, 16 MB
const fat::Row& kRow = fat::kLayout[kSize];
constexpr std::uint32_t kReservedSectors = 4096;  // 2048 KB
// A logical block the quick format leaves unmapped, well inside zone 0.
constexpr std::uint32_t kScratchBlock = 100, kScratchLba = kScratchBlock * 32;

Bytes fileBytes(const std::string& path) {
    Bytes b(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

std::optional<std::uint32_t> physicalOf(sim::Nand& nand, std::uint32_t logical) {
    labtools::LogicalMap map;
    std::string error;
    labtools::ChipPages pages(nand);
    EXPECT_TRUE(labtools::mapLogicalBlocks(pages, &map, &error)) << error;
    EXPECT_TRUE(map.duplicates.empty());
    return logical < map.physical.size() ? map.physical[logical] : std::nullopt;
}

// Clears one bit of a page's data that is set, so that what the page holds changes
// (programming can only clear bits).
void spoilPage(sim::Nand& nand, std::uint32_t block, std::uint32_t page, std::size_t from) {
    std::array<std::uint8_t, sim::kNandPageBytes> raw;
    ASSERT_TRUE(nand.readPage(block, page, raw));
    std::size_t at = from;
    while (at < 512 && raw[at] == 0) ++at;
    ASSERT_LT(at, 512u);
    std::array<std::uint8_t, sim::kNandPageBytes> program;
    program.fill(0xFF);
    program[at] = std::uint8_t(raw[at] & (raw[at] - 1));  // lowest set bit cleared
    ASSERT_TRUE(nand.programPage(block, page, program));
}

TEST(MscCapacity, RuleFitsEveryLayoutRow) {
    // READ CAPACITY reports Hidden + the quick total (the base total less the
    // reserved area): the formatter's fixed layout then gets a partition of exactly
    // the library's quick volume (blockCount - Hidden), and both fit the logical
    // space. A translation layer short of good blocks cuts it further.
    for (unsigned n = fat::kFirstSizeWithReservedArea; n < fat::kSizeIndexCount; ++n) {
        SCOPED_TRACE("size index " + std::to_string(n));
        const fat::Row& row = fat::kLayout[n];
        const auto geometry = sim::Nand::geometryForId(*sim::Nand::idForSizeIndex(n));
        ASSERT_TRUE(geometry);
        EXPECT_EQ(sim::sizeIndexOfGeometry(*geometry), n);
        const std::uint32_t ppb = geometry->pagesPerBlock;
        const std::uint32_t reserved = 2048 * 2 / ppb;
        const std::uint32_t logical = sm::logicalBlockCount(geometry->blocks);
        const std::uint32_t capacity = sim::mscCapacitySectors(n, ppb, reserved, logical);
        const std::uint32_t quick = fat::quickTotal(n, ppb, reserved);
        EXPECT_EQ(capacity, row.hidden + quick);
        EXPECT_LE(std::uint64_t(capacity), std::uint64_t(logical) * ppb);
        EXPECT_GT(capacity, row.lastSector);
        EXPECT_TRUE(fat::clustersFitType(row, capacity - row.hidden));
        const std::uint32_t fewer = capacity / ppb - 1;  // a zone short of good blocks
        EXPECT_EQ(sim::mscCapacitySectors(n, ppb, reserved, fewer), fewer * ppb);
        const std::uint16_t mb = sim::mediumMegabytes(n);
        EXPECT_EQ(mb, n == 3 ? 8 : 16 * (n - 3));
        EXPECT_LE(std::uint64_t(capacity) * 512, std::uint64_t(mb) << 20);  // never more than the size it names
    }
    EXPECT_EQ(sim::mscCapacitySectors(36, 32, 0, 1000), 0u);
    EXPECT_FALSE(sim::sizeIndexOfGeometry({1000, 32}));
    EXPECT_FALSE(sim::sizeIndexOfGeometry({512, 8}));
}

TEST_F(MscTest, AnswersAsTheRemovablePlayerDisk) {
    fullUpdate(kSize);
    ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
    EXPECT_EQ(player().mode(), sim::PlayerMode::MassStorage);

    // INQUIRY is answered while the UNIT ATTENTION of the mount is pending.
    Bytes inquiry(96, 0xEE);
    const auto r = run(scsi::encode(scsi::InquiryCdb{false, 0, 96}), inquiry);
    ASSERT_TRUE(r.good());
    EXPECT_EQ(r.transferred, 96u);
    EXPECT_EQ(Bytes(inquiry.begin(), inquiry.begin() + 5), (Bytes{0x00, 0x80, 0x02, 0x02, 91}));
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 32), "Varneth ZQ-71           ");
    EXPECT_EQ(std::string(inquiry.begin() + 32, inquiry.begin() + 36), "0203");  // the player firmware's version
    EXPECT_EQ(Bytes(inquiry.begin() + 36, inquiry.begin() + 43), (Bytes{0, 0, 0, 0, 0x01, 0x00, 0x10}));
    EXPECT_TRUE(std::all_of(inquiry.begin() + 43, inquiry.end(), [](std::uint8_t b) { return b == 0; }));
    // A shorter allocation gets the start of the same data.
    Bytes standard(36);
    EXPECT_EQ(run(scsi::encode(scsi::InquiryCdb{false, 0, 36}), standard).transferred, 36u);
    EXPECT_TRUE(std::equal(standard.begin(), standard.end(), inquiry.begin()));

    // The mount's UNIT ATTENTION comes once, to the first other command.
    Bytes sense(18);
    ASSERT_TRUE(run(scsi::encode(scsi::RequestSenseCdb{false, 18}), sense).good());
    EXPECT_EQ(scsi::decodeSense(sense), scsi::sense::kMediumChanged);
    EXPECT_TRUE(run(scsi::encode(scsi::TestUnitReadyCdb{})).good());
    ASSERT_TRUE(run(scsi::encode(scsi::RequestSenseCdb{false, 18}), sense).good());
    EXPECT_EQ(scsi::decodeSense(sense), scsi::sense::kNone);

    Bytes capacity(8);
    ASSERT_TRUE(run(scsi::encode(scsi::ReadCapacity10Cdb{}), capacity).good());
    // 27904 sectors: 41 + 31959 less the 4096 sectors of the reserved area
    EXPECT_EQ(capacity, (Bytes{0x00, 0x00, 0x6C, 0xFF, 0x00, 0x00, 0x02, 0x00}));

    // MODE SENSE: header, block descriptor, caching page; write-protect bit on demand.
    Bytes mode(64, 0xEE);
    auto m = run(scsi::encode(scsi::ModeSense6Cdb{false, 0, scsi::kAllPages, 0, 64}), mode);
    ASSERT_TRUE(m.good());
    EXPECT_EQ(m.transferred, 32u);
    EXPECT_EQ(Bytes(mode.begin(), mode.begin() + 14),
              (Bytes{31, 0, 0x00, 8, 0, 0x00, 0x6D, 0x00, 0, 0x00, 0x02, 0x00, 0x08, 0x12}));
    msc_->setWriteProtected(true);
    m = run(scsi::encode(scsi::ModeSense6Cdb{true, 0, 0, 0, 4}), mode);
    EXPECT_EQ(Bytes(mode.begin(), mode.begin() + 4), (Bytes{3, 0, 0x80, 0}));
    EXPECT_EQ(senseOf(write(kScratchLba, pattern(1, 1))), scsi::sense::kWriteProtected);
    msc_->setWriteProtected(false);
    EXPECT_TRUE(write(kScratchLba, pattern(1, 1)).good());
}

TEST_F(MscTest, MalformedCommandsAreRefusedNamingTheField) {
    fullUpdate(kSize);
    bootAndSettle();
    Bytes buffer(4096);
    struct Case {
        const char* what;
        Bytes cdb;
        std::size_t dataBytes;
        scsi::Sense expected;
    };
    const Case cases[] = {
        {"unknown operation code", {0xFF, 0, 0, 0, 0, 0}, 0, scsi::sense::kInvalidOpcode},
        {"MODE SENSE(10), not supported", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, 255, scsi::sense::kInvalidOpcode},
        {"READ(10) cut short", {0x28, 0, 0, 0, 0, 0}, 512, scsi::sense::invalidField(6)},
        {"READ past the last sector", {0x28, 0, 0, 0, 0x6C, 0xFF, 0, 0, 2, 0}, 1024, scsi::sense::kLbaOutOfRange},
        {"READ longer than the buffer", {0x28, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 4096, scsi::sense::invalidField(7)},
        {"VERIFY with byte compare", {0x2F, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}, 0, scsi::sense::invalidField(1)},
        {"INQUIRY of the serial number page", {0x12, 0x01, 0x80, 0, 0xFF, 0}, 255, scsi::sense::invalidField(2)},
        {"MODE SENSE of an unknown page", {0x1A, 0, 0x1C, 0, 0xFF, 0}, 255, scsi::sense::invalidField(2)},
        {"READ CAPACITY with an address and no PMI",
         {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         8,
         scsi::sense::invalidField(2)},
        {"persistent PREVENT", {0x1E, 0, 0, 0, 3, 0}, 0, scsi::sense::invalidField(4)},
        {"empty CDB", {}, 0, scsi::sense::kInvalidOpcode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage::ScsiRequest request;
        request.cdb = c.cdb;
        request.data = std::span<std::uint8_t>(buffer.data(), c.dataBytes);
        request.direction = c.dataBytes ? storage::DataDirection::In : storage::DataDirection::None;
        const auto result = msc_->execute(request);
        EXPECT_EQ(result.transferred, 0u);
        EXPECT_EQ(senseOf(result), c.expected);
    }
    EXPECT_TRUE(run(scsi::encode(scsi::TestUnitReadyCdb{})).good());  // none of it stuck
}

TEST_F(MscTest, ServesTheLibrarysVolumeAndKeepsWhatIsWrittenThroughIt) {
    ASSERT_TRUE(fat::toolsAvailable());
    fullUpdate(kSize);
    bootAndSettle();
    fat::ScopedTempDir dir;
    const std::string image = dir.file("volume.img");
    labtools::ExportReport report;
    std::string error;
    labtools::ChipPages pages(player().nand());
    ASSERT_TRUE(labtools::exportVolume(pages, image, {}, &report, &error)) << error;
    ASSERT_EQ(report.partitionStart, kRow.hidden);
    ASSERT_EQ(report.partitionSectors, kRow.baseTotal - kReservedSectors);

    // Reading the partition through SCSI gives the exported volume byte for byte.
    const auto readVolume = [&] {
        Bytes volume, chunk;
        for (std::uint32_t s = 0; s < report.partitionSectors; s += 128) {
            const auto n = std::uint16_t(std::min<std::uint32_t>(128, report.partitionSectors - s));
            EXPECT_TRUE(read(kRow.hidden + s, n, &chunk).good()) << "sector " << s;
            volume.insert(volume.end(), chunk.begin(), chunk.end());
        }
        return volume;
    };
    const Bytes original = fileBytes(image);
    ASSERT_EQ(original.size(), std::size_t(report.partitionSectors) * 512);
    EXPECT_EQ(readVolume(), original);

    // mtools adds files to a copy; the changed sectors go back through WRITE(10).
    const Bytes small = pattern(3, 3), large = pattern(4, 700);
    const auto put = [&](const std::string& name, const Bytes& content) {
        std::ofstream(dir.file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
        const auto r = fat::runTool("mcopy", {"-i", image, dir.file(name), "::" + name}, {"MTOOLS_SKIP_CHECK=1"});
        ASSERT_EQ(r.status, 0) << r.output;
    };
    put("SMALL.BIN", small);
    put("LARGE.BIN", large);
    const Bytes changed = fileBytes(image);
    ASSERT_EQ(changed.size(), original.size());
    for (std::size_t at = 0; at < changed.size(); at += 64 * 1024) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, changed.size() - at);
        if (std::equal(changed.begin() + at, changed.begin() + at + n, original.begin() + at)) continue;
        ASSERT_TRUE(
            write(kRow.hidden + std::uint32_t(at / 512), Bytes(changed.begin() + at, changed.begin() + at + n)).good());
    }

    // Switched off and on again: the new mount reads the same, and so does the export.
    msc_->powerOff();
    ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
    run(scsi::encode(scsi::TestUnitReadyCdb{}));
    EXPECT_EQ(readVolume(), changed);
    const std::string again = dir.file("again.img");
    ASSERT_TRUE(labtools::exportVolume(pages, again, {}, &report, &error)) << error;
    EXPECT_TRUE(report.map.duplicates.empty());
    const fat::FsckVerdict verdict = fat::checkVolume(again);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_EQ(verdict.files, 2u);
    for (const auto& [name, content] : {std::pair{"SMALL.BIN", small}, std::pair{"LARGE.BIN", large}}) {
        const std::string out = dir.file(std::string("out-") + name);
        const auto r = fat::runTool("mcopy", {"-i", again, std::string("::") + name, out}, {"MTOOLS_SKIP_CHECK=1"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(fileBytes(out), content) << name;
    }
}

TEST_F(MscTest, DamagedOrMissingSystemAreaMeansNoDisk) {
    struct Case {
        const char* what;
        std::function<void(sim::Nand&, const sim::SystemAreaCheck&)> damage;
        const char* problem;
    };
    const Case cases[] = {
        {"never prepared", nullptr, "card information structure"},
        {"CIS page changed",
         [](sim::Nand& n, const sim::SystemAreaCheck& c) { spoilPage(n, c.bootManagerBlock - 1, 0, 0); }, "CIS block"},
        {"boot manager erased",
         [](sim::Nand& n, const sim::SystemAreaCheck& c) {
             for (std::uint32_t b = c.bootManagerBlock; b < c.bootManagerBlock + 3; ++b) ASSERT_TRUE(n.eraseBlock(b));
         },
         "no boot manager"},
        {"boot manager image changed",
         [](sim::Nand& n, const sim::SystemAreaCheck& c) { spoilPage(n, c.bootManagerBlock, 1, 100); },
         "boot manager's image is damaged"},
        {"player firmware erased",
         [](sim::Nand& n, const sim::SystemAreaCheck& c) { ASSERT_TRUE(n.eraseBlock(c.playerBlock)); },
         "player firmware"},
        {"player image changed",
         [](sim::Nand& n, const sim::SystemAreaCheck& c) { spoilPage(n, c.playerBlock, 0, 200); },
         "player firmware's image is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.damage) {
            fullUpdate(kSize);
            ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
            const sim::SystemAreaCheck good = msc_->bootCheck();
            EXPECT_EQ(good.playerVersion, (std::array<std::uint16_t, 2>{0x0203, 0x0405}));
            EXPECT_EQ(good.playerAux, (std::array<std::uint16_t, 2>{0x10, 0x11}));
            c.damage(player().nand(), good);
            player().setMode(sim::PlayerMode::Normal);
        } else {
            attach({.sizeIndex = kSize});
            msc_ = std::make_shared<sim::MassStorage>(player_);
        }
        EXPECT_FALSE(msc_->powerOn());
        EXPECT_NE(msc_->problem().find(c.problem), std::string::npos) << msc_->problem();
        Bytes inquiry(96);
        EXPECT_EQ(run(scsi::encode(scsi::InquiryCdb{false, 0, 96}), inquiry).transport, storage::Transport::NoDevice);
        EXPECT_NE(player().mode(), sim::PlayerMode::MassStorage);
    }
    // A sound flash in recovery mode is not a disk either: the boot ROM waits for a load image.
    fullUpdate(kSize);
    player().setMode(sim::PlayerMode::Recovery);
    EXPECT_FALSE(msc_->powerOn());
    EXPECT_NE(msc_->problem().find("recovery"), std::string::npos) << msc_->problem();
}

TEST_F(MscTest, MediumChangeGivesOneUnitAttention) {
    fullUpdate(kSize);
    bootAndSettle();
    msc_->mediumChanged();
    Bytes data;
    EXPECT_EQ(senseOf(read(0, 1, &data)), scsi::sense::kMediumChanged);
    EXPECT_TRUE(read(0, 1, &data).good());
    EXPECT_TRUE(run(scsi::encode(scsi::TestUnitReadyCdb{})).good());

    // Eject is refused while removal is prevented; after it the medium is gone until loaded.
    EXPECT_TRUE(run(scsi::encode(scsi::PreventAllowCdb{true})).good());
    EXPECT_TRUE(msc_->removalPrevented());
    EXPECT_EQ(senseOf(run(scsi::encode(scsi::StartStopUnitCdb{false, false, true, 0}))),
              scsi::sense::kRemovalPrevented);
    EXPECT_TRUE(run(scsi::encode(scsi::PreventAllowCdb{false})).good());
    EXPECT_TRUE(run(scsi::encode(scsi::StartStopUnitCdb{false, false, true, 0})).good());
    EXPECT_EQ(senseOf(run(scsi::encode(scsi::TestUnitReadyCdb{}))), scsi::sense::kMediumNotPresent);
    EXPECT_EQ(senseOf(read(0, 1, &data)), scsi::sense::kMediumNotPresent);
    EXPECT_TRUE(run(scsi::encode(scsi::StartStopUnitCdb{false, true, true, 0})).good());
    EXPECT_EQ(senseOf(run(scsi::encode(scsi::TestUnitReadyCdb{}))), scsi::sense::kMediumChanged);
    EXPECT_TRUE(run(scsi::encode(scsi::TestUnitReadyCdb{})).good());
}

TEST_F(MscTest, EccRepairsOneBitAndReportsMore) {
    fullUpdate(kSize);
    bootAndSettle();
    const Bytes data = pattern(5, 32);
    ASSERT_TRUE(write(kScratchLba, data).good());
    const auto block = physicalOf(player().nand(), kScratchBlock);
    ASSERT_TRUE(block);

    player().nand().faults().addReadBitFlip({*block, 3, 17, 2, false});
    player().nand().faults().addReadBitFlip({*block, 4, 300, 7, false});
    Bytes back;
    ASSERT_TRUE(read(kScratchLba, 32, &back).good());
    EXPECT_EQ(back, data);
    EXPECT_EQ(msc_->ftlCounters().correctedPages, 2u);

    // Two bits in one half of a page: MEDIUM ERROR naming the sector, on READ and VERIFY.
    player().nand().faults().addReadBitFlip({*block, 6, 10, 0, true});
    player().nand().faults().addReadBitFlip({*block, 6, 90, 5, true});
    EXPECT_EQ(senseOf(read(kScratchLba, 32, &back)),
              scsi::sense::at(scsi::sense::kUnrecoveredReadError, kScratchLba + 6));
    EXPECT_EQ(senseOf(run(scsi::encode(scsi::Rw10Cdb{scsi::Op::Verify10, 0, kScratchLba, 32}))),
              scsi::sense::at(scsi::sense::kUnrecoveredReadError, kScratchLba + 6));
    // A write of other sectors of that block carries the damaged page over as it is,
    // rather than turning it into good-looking wrong data.
    ASSERT_TRUE(write(kScratchLba, pattern(6, 1)).good());
    player().nand().faults().clear();
    EXPECT_EQ(senseOf(read(kScratchLba + 6, 1, &back)).value_or(scsi::Sense{}).key, scsi::SenseKey::MediumError);
    ASSERT_TRUE(read(kScratchLba + 7, 25, &back).good());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 7 * 512));
}

TEST_F(MscTest, FailingBlocksAreRetiredAndTheWriteGoesOn) {
    fullUpdate(kSize);
    bootAndSettle();
    ASSERT_TRUE(write(kScratchLba, pattern(7, 32)).good());
    const auto first = physicalOf(player().nand(), kScratchBlock);
    ASSERT_TRUE(first);
    // The next free blocks of the zone refuse: three programs and one erase.
    sim::NandFaults& faults = player().nand().faults();
    for (std::uint32_t b = *first + 1; b <= *first + 3; ++b) faults.setProgramFailure(b);
    faults.setEraseFailure(*first + 4);
    const Bytes data = pattern(8, 40);  // a whole block and the start of the next
    ASSERT_TRUE(write(kScratchLba + 32, data).good());
    EXPECT_EQ(msc_->ftlCounters().retiredBlocks, 4u);
    Bytes back;
    ASSERT_TRUE(read(kScratchLba + 32, 40, &back).good());
    EXPECT_EQ(back, data);
    const auto placed = physicalOf(player().nand(), kScratchBlock + 1);
    ASSERT_TRUE(placed);
    EXPECT_GT(*placed, *first + 4);

    faults.clear();
    msc_->powerOff();
    ASSERT_TRUE(msc_->powerOn());
    run(scsi::encode(scsi::TestUnitReadyCdb{}));
    ASSERT_TRUE(read(kScratchLba + 32, 40, &back).good());
    EXPECT_EQ(back, data);
}

TEST_F(MscTest, PowerCutMidWriteLosesAtMostTheBlockInFlight) {
    // Three whole logical blocks hold A; B is written over them and the power drops
    // after n flash operations. Each block costs about 34: the erase of a free block,
    // 32 programs (page 0 last) and the erase of the old copy.
    // Each cut also falls in the middle of the next operation, leaving a page partly
    // programmed or a block partly erased (33 tears the new copy's page 0, 34 the old
    // copy's erase).
    bool sawDoubleClaim = false;
    for (std::uint64_t point = 0; point < 20; ++point) {
        const std::uint64_t n = std::array<std::uint64_t, 10>{0, 5, 31, 32, 33, 34, 40, 67, 68, 90}[point / 2];
        const bool torn = point % 2 == 1;
        SCOPED_TRACE(
            (torn ? "power cut during operation " + std::to_string(n + 1) : "power cut after " + std::to_string(n)) +
            " operations");
        fullUpdate(kSize);
        bootAndSettle();
        const Bytes a = pattern(10, 96), b = pattern(11, 96);
        ASSERT_TRUE(write(kScratchLba, a).good());
        if (torn)
            player().nand().faults().cutPowerDuring(n + 1);
        else
            player().nand().faults().cutPowerAfter(n);
        EXPECT_EQ(write(kScratchLba, b).transport, storage::Transport::NoDevice);
        Bytes ignored;
        EXPECT_EQ(read(0, 1, &ignored).transport, storage::Transport::NoDevice);  // off until switched on

        player().nand().restorePower();
        {
            labtools::LogicalMap before;
            std::string error;
            labtools::ChipPages pages(player().nand());
            ASSERT_TRUE(labtools::mapLogicalBlocks(pages, &before, &error)) << error;
            sawDoubleClaim = sawDoubleClaim || !before.duplicates.empty();
        }
        ASSERT_TRUE(msc_->powerOn()) << msc_->problem();
        run(scsi::encode(scsi::TestUnitReadyCdb{}));
        Bytes back;
        ASSERT_TRUE(read(kScratchLba, 96, &back).good());
        // Every block whole, old or new; new ones before the block in flight, old ones after.
        int firstOld = 3;
        for (int k = 0; k < 3; ++k) {
            const auto at = back.begin() + k * 32 * 512;
            const bool isNew = std::equal(at, at + 32 * 512, b.begin() + k * 32 * 512);
            const bool isOld = std::equal(at, at + 32 * 512, a.begin() + k * 32 * 512);
            EXPECT_TRUE(isNew || isOld) << "block " << k;
            if (isOld && firstOld == 3) firstOld = k;
            if (k > firstOld) {
                EXPECT_TRUE(isOld) << "block " << k;
            }
        }
        // The mount settled any double claim, so every reader sees the same blocks.
        physicalOf(player().nand(), kScratchBlock);
        // And the disk works on.
        ASSERT_TRUE(write(kScratchLba, b).good());
        ASSERT_TRUE(read(kScratchLba, 96, &back).good());
        EXPECT_EQ(back, b);
    }
    // One of the cuts fell between a complete new copy and the erase of the old one.
    EXPECT_TRUE(sawDoubleClaim);
}

}  // namespace
