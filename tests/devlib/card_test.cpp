// Memory card access: the HvMp3MMC... functions against the simulated card slot,
// the card size index, the card branches of the flash size query and of the
// quick format, and the formatted card judged by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/media.h"
#include "fatlayout/card.h"
#include "protocol/wire.h"
#include "sim/card.h"
#include "tests/support/fattools.h"
#include "tests/support/player_fixture.h"

namespace {

using zu3diz::TransferFault;
using Sector = std::array<std::uint8_t, 512>;

// 2048 sectors of 512 bytes make one megabyte.
constexpr std::uint32_t kMB = 2048;  // sectors per megabyte
// 2^23 sectors × 512 bytes = 2^32 bytes, the first sector whose byte address does not fit in 32
// bits.
constexpr unsigned long k4GB = 1ul << 23;

Sector filled(std::uint8_t value) {
    Sector s;
    s.fill(value);
    return s;
}

// Closing the driver and resetting the media table in TearDown keeps a card entry set by
// SetMediaEntryForTesting from carrying over into the next test.
class CardAccess : public testsupport::PlayerTest {
protected:
    void TearDown() override {
        HvMp3CloseDriver();
        hvmp3::ResetMediaTableForTesting();
    }

    // A player with `config`'s card in its slot, opened in normal mode.
    sim::Card& insert(sim::CardConfig config = {}) {
        // Attaches the player, puts a fresh card in the slot and opens the driver, then clears
        // both logs so each test sees only its own traffic.
        attach();
        card_ = std::make_shared<sim::Card>(config);
        player().insertCard(card_);
        EXPECT_EQ(HvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL), 1);
        player().clearFrameLog();
        usb().clearTransferLog();
        return *card_;
    }
    sim::Card& card() { return *card_; }

    // Counts the logged frames of the card class that carry the opcode `op`.
    std::size_t cardFrames(std::uint8_t op) {
        std::size_t n = 0;
        for (auto [o, cls] : player().frameLog()) n += cls == wire::CMD_CLASS_CARD && o == op;
        return n;
    }
    // Reads the card directly through the simulator, not over USB, so it shows what the device
    // actually stored.
    Sector cardSector(std::uint32_t sector) {
        Sector s{};
        EXPECT_TRUE(card().readSector(sector, s)) << "sector " << sector;
        return s;
    }
    // Fills sectors first..last of the card with a non-zero pattern.
    void scribble(std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t s = first; s <= last; ++s) ASSERT_TRUE(card().writeSector(s, filled(0xA5)));
        // The logs are cleared after scribbling, so these writes never appear in a test's write or
        // erase log.
        card().clearLogs();
    }

    std::shared_ptr<sim::Card> card_;
};

TEST_F(CardAccess, DetectReportsCapacityTypeAndEraseUnit) {
    insert({.sectors = 128 * kMB, .eraseUnit = 64, .type = 3});
    unsigned long sectors = 0;
    unsigned char status = 9, type = 0, unit = 0;
    // Success reports status 0 together with the card's sector count, type and erase unit.
    EXPECT_EQ(HvMp3MMCDetectMedia(0, &sectors, &status, &type, &unit), 1);
    EXPECT_EQ(sectors, 128ul * kMB);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(unit, 64);
    EXPECT_EQ(HvMp3MMCDetectMedia(0, nullptr, nullptr, nullptr, nullptr), 1);  // every output is optional
}

TEST_F(CardAccess, FailedDetectLeavesNoCapacityAndEraseUnit32) {
    struct Case {
        const char* what;
        std::function<void(sim::Player&, zu3diz::UsbFunction&)> cause;
        unsigned char status;
    } cases[] = {
        {"card status byte",
         [](sim::Player& p, zu3diz::UsbFunction&) { p.card()->failCommand(wire::CMD_CARD_DETECT, 0x04); }, 0x04},
        {"empty slot", [](sim::Player& p, zu3diz::UsbFunction&) { p.removeCard(); }, 0xFF},
        {"exchange fails",
         [](sim::Player&, zu3diz::UsbFunction& u) { u.injectTransferFault(TransferFault::Error, 1, 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a freshly inserted card, and the driver is closed at the end of the loop.
        insert({.eraseUnit = 64, .type = 3});
        c.cause(player(), usb());
        unsigned long sectors = 99;
        unsigned char status = 99, type = 99, unit = 99;
        // On any failure the outputs are the same: 0 sectors, type 0 and an erase unit of 32. Only
        // the status differs: the card's status byte, 0xFF for an empty slot, or 0 when the
        // exchange itself fails.
        EXPECT_EQ(HvMp3MMCDetectMedia(0, &sectors, &status, &type, &unit), 0);
        EXPECT_EQ(sectors, 0u);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(unit, 32);
        HvMp3CloseDriver();
    }
}

TEST_F(CardAccess, RegistersAreDeliveredUnchangedAndTheCsdCanBeProgrammed) {
    sim::Card& c = insert({.status = 0x0900, .ocr = 0x80FF8000});
    _MMC_CID cid{};
    _MMC_CSD csd{};
    unsigned long ocr = 0;
    unsigned short word = 0;
    unsigned char status = 9;
    ASSERT_EQ(HvMp3MMCReadCID(0, &cid, &status), 1);
    EXPECT_EQ(status, 0);
    // The CID is compared over 18 bytes and the CSD over 16, as the card's registers give them.
    EXPECT_EQ(0, std::memcmp(cid.Bytes, c.cid().data(), 18));
    ASSERT_EQ(HvMp3MMCReadCSD(0, &csd, nullptr), 1);
    EXPECT_EQ(0, std::memcmp(csd.Bytes, c.csd().data(), 16));
    ASSERT_EQ(HvMp3MMCReadOCR(0, &ocr, nullptr), 1);
    EXPECT_EQ(ocr, 0x80FF8000u);
    ASSERT_EQ(HvMp3MMCReadStatus(0, &word), 1);
    EXPECT_EQ(word, 0x0900);

    // A new CSD with the bytes 0x30-0x3F must reach the card and read back unchanged.
    for (int i = 0; i < 16; ++i) csd.Bytes[i] = std::uint8_t(0x30 + i);
    ASSERT_EQ(HvMp3MMCProgramCSD(0, &csd, &status), 1);
    EXPECT_EQ(0, std::memcmp(c.csd().data(), csd.Bytes, 16));
    _MMC_CSD back{};
    ASSERT_EQ(HvMp3MMCReadCSD(0, &back, nullptr), 1);
    EXPECT_EQ(0, std::memcmp(back.Bytes, csd.Bytes, 16));

    // A null register is refused before anything is sent.
    usb().clearTransferLog();
    EXPECT_EQ(HvMp3MMCProgramCSD(0, nullptr, &status), 0);
    EXPECT_EQ(HvMp3MMCReadCID(0, nullptr, &status), 0);
    EXPECT_TRUE(usb().transferLog().empty());
}

TEST_F(CardAccess, NonZeroCardStatusFailsTheCommandAndIsHandedBack) {
    struct Case {
        std::uint8_t opcode;
        std::function<int(unsigned char*)> call;
    } cases[] = {
        {wire::CMD_CARD_READ_CID,
         [](unsigned char* st) {
             _MMC_CID r{};
             return HvMp3MMCReadCID(0, &r, st);
         }},
        {wire::CMD_CARD_READ_OCR,
         [](unsigned char* st) {
             unsigned long r;
             return HvMp3MMCReadOCR(0, &r, st);
         }},
        {wire::CMD_CARD_READ_CSD,
         [](unsigned char* st) {
             _MMC_CSD r{};
             return HvMp3MMCReadCSD(0, &r, st);
         }},
        {wire::CMD_CARD_PROGRAM_CSD,
         [](unsigned char* st) {
             _MMC_CSD r{};
             return HvMp3MMCProgramCSD(0, &r, st);
         }},
        {wire::CMD_CARD_ERASE, [](unsigned char* st) { return HvMp3MMCErase(0, 0, 32, st); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        sim::Card& card = insert();
        // Sector 0 is scribbled, so an erase of sectors 0-31 that is wrongly carried out would
        // show.
        scribble(0, 0);
        const auto csd = card.csd();
        // The card answers the case's opcode with status 0x21; the call must fail and hand 0x21
        // back.
        card.failCommand(c.opcode, 0x21);
        unsigned char status = 0;
        EXPECT_EQ(c.call(&status), 0);
        EXPECT_EQ(status, 0x21);
        EXPECT_EQ(card.csd(), csd);              // a refused program leaves the register
        EXPECT_EQ(cardSector(0), filled(0xA5));  // and a refused erase the data
        HvMp3CloseDriver();
    }
}

TEST_F(CardAccess, BlocksReachTheAddressedSectors) {
    insert();
    Sector one = filled(0x11);
    ASSERT_EQ(HvMp3MMCWriteBlock(0, 5, one.data()), 1);
    std::vector<std::uint8_t> three(3 * 512);
    for (std::size_t i = 0; i < three.size(); ++i) three[i] = std::uint8_t(i / 512 + 1);
    // Three sectors starting at 40000, holding the bytes 1, 2 and 3.
    ASSERT_EQ(HvMp3MMCWriteMultipleBlock(0, 40000, 3, three.data()), 1);

    EXPECT_EQ(cardSector(5), one);
    EXPECT_EQ(cardSector(40001), filled(2));
    // The sectors on either side of each write must stay zero.
    EXPECT_EQ(cardSector(4), filled(0));
    EXPECT_EQ(cardSector(40003), filled(0));

    Sector back{};
    ASSERT_EQ(HvMp3MMCReadBlock(0, 5, back.data()), 1);
    EXPECT_EQ(back, one);
    usb().clearTransferLog();
    std::vector<std::uint8_t> readBack(3 * 512);
    ASSERT_EQ(HvMp3MMCReadMultipleBlock(0, 40000, 3, readBack.data()), 1);
    EXPECT_EQ(readBack, three);
    // The frame, then one read of exactly 3 x 512 bytes into the caller's buffer.
    const auto log = usb().transferLog();
    ASSERT_EQ(log.size(), 2u);
    // The 15-byte command frame, then one read of 3 × 512 bytes.
    EXPECT_EQ(log[0].bytes, 15u);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].bytes, 1536u);
}

TEST_F(CardAccess, ZeroCountsSucceedWithoutSending) {
    insert();
    unsigned char status = 9;
    // A count of 0 succeeds even with null buffers, and neither a transfer nor an erase takes
    // place.
    EXPECT_EQ(HvMp3MMCReadMultipleBlock(0, 0, 0, nullptr), 1);
    EXPECT_EQ(HvMp3MMCWriteMultipleBlock(0, 0, 0, nullptr), 1);
    EXPECT_EQ(HvMp3MMCErase(0, 0, 0, &status), 1);
    EXPECT_TRUE(usb().transferLog().empty());
    EXPECT_TRUE(card().eraseLog().empty());
}

TEST_F(CardAccess, NullBuffersAndSectorsBeyondFourGigabytesAreRefusedUnsent) {
    // An 8 GB card: the frames carry a 32-bit byte address, so sector 2^23 and
    // later would wrap onto the card's first sectors.
    insert({.sectors = 8192 * kMB});
    Sector data = filled(0x5A);
    EXPECT_EQ(HvMp3MMCReadBlock(0, 1, nullptr), 0);
    EXPECT_EQ(HvMp3MMCWriteBlock(0, 1, nullptr), 0);
    EXPECT_EQ(HvMp3MMCReadMultipleBlock(0, 1, 2, nullptr), 0);
    // k4GB, k4GB + 1, and a two-sector run from k4GB - 1 all reach sector 2^23 or beyond, so each
    // is refused.
    EXPECT_EQ(HvMp3MMCWriteBlock(0, k4GB, data.data()), 0);
    EXPECT_EQ(HvMp3MMCReadBlock(0, k4GB + 1, data.data()), 0);
    EXPECT_EQ(HvMp3MMCWriteMultipleBlock(0, k4GB - 1, 2, data.data()), 0);
    unsigned char status = 9;
    // The erase of 64 sectors from k4GB - 32 also crosses the limit; it fails with status 0 rather
    // than a card status.
    EXPECT_EQ(HvMp3MMCErase(0, k4GB - 32, 64, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(usb().transferLog().empty());
    EXPECT_EQ(card().storedSectors(), 0u);
    // The whole-card erase refuses such a card before erasing anything.
    double progress = 0;
    EXPECT_EQ(HvMp3MMCEraseAllBlocks(0, card().sectors(), &progress), 0);
    EXPECT_EQ(cardFrames(wire::CMD_CARD_ERASE), 0u);

    // The last addressable sector is reached.
    ASSERT_EQ(HvMp3MMCWriteBlock(0, k4GB - 1, data.data()), 1);
    EXPECT_EQ(cardSector(k4GB - 1), data);
}

TEST_F(CardAccess, FailedBlockTransfersReportFailure) {
    sim::Card& c = insert();
    // Writes at sector 102 fail, so a run from 100 stops there.
    c.failWriteAt(102);
    std::vector<std::uint8_t> four(4 * 512, 0x77);
    EXPECT_EQ(HvMp3MMCWriteMultipleBlock(0, 100, 4, four.data()), 0);
    EXPECT_EQ(cardSector(101), filled(0x77));  // written before the failing sector
    EXPECT_EQ(cardSector(103), filled(0));

    Sector s{};
    c.failCommand(wire::CMD_CARD_READ_BLOCK, 0x08);
    EXPECT_EQ(HvMp3MMCReadBlock(0, 0, s.data()), 0);
    // A block command past the card's end is refused by the device.
    EXPECT_EQ(HvMp3MMCReadMultipleBlock(0, c.sectors() - 1, 2, four.data()), 0);
    EXPECT_NE(player().lastProtocolError().find("outside the card"), std::string::npos) << player().lastProtocolError();
}

TEST_F(CardAccess, EraseCoversStartToStartPlusCountMinusOne) {
    insert();
    scribble(9, 30);
    unsigned char status = 9;
    // An erase from 10 with a count of 20 covers sectors 10 to 29 inclusive.
    ASSERT_EQ(HvMp3MMCErase(0, 10, 20, &status), 1);
    EXPECT_EQ(status, 0);
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(card().eraseLog(), (std::vector<Range>{{10, 29}}));
    EXPECT_EQ(cardSector(9), filled(0xA5));
    EXPECT_EQ(cardSector(10), filled(0));
    EXPECT_EQ(cardSector(29), filled(0));
    EXPECT_EQ(cardSector(30), filled(0xA5));
}

TEST_F(CardAccess, PlayerRefusesCardFramesThatBreakTheFrameTable) {
    insert();
    struct Case {
        std::vector<std::uint8_t> frame;
        const char* complaint;
    } cases[] = {
        {{wire::CMD_CARD_DETECT, 2, 0x80, 0, 0, 0}, "direction flag"},
        {{wire::CMD_CARD_READ_CID, 2, 0x00, 0, 0, 0}, "direction flag"},
        {{wire::CMD_CARD_ERASE, 2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "direction flag"},
        {{wire::CMD_CARD_READ_BLOCK, 2, 0x80, 0, 0, 0}, "frame of 6 bytes, expected 12"},
        {{wire::CMD_CARD_READ_BLOCK, 2, 0x80, 0, 0, 0, 0x01, 0, 0, 0, 0, 0}, "outside the card"},
        {{12, 2, 0x40, 0, 0, 0}, "unknown class 2 opcode"},
    };
    // Each frame is sent raw and refused, and the player's last protocol error must name the rule
    // that was broken.
    for (Case& c : cases) {
        EXPECT_EQ(HvMp3DDWrite(c.frame.data(), c.frame.size()), 0) << c.complaint;
        EXPECT_NE(player().lastProtocolError().find(c.complaint), std::string::npos) << player().lastProtocolError();
    }
    // Write data of the wrong size.
    std::uint8_t frame[12] = {wire::CMD_CARD_WRITE_BLOCK, 2, 0x40};
    std::vector<std::uint8_t> data(528);
    ASSERT_EQ(HvMp3DDWrite(frame, sizeof frame), 1);
    EXPECT_EQ(HvMp3DDWrite(data.data(), data.size()), 0);
    EXPECT_NE(player().lastProtocolError().find("528 bytes, expected 512"), std::string::npos);
}

TEST(CardSizeIndex, FollowsTheCapacityInMegabytes) {
    struct Case {
        std::uint32_t sectors;
        unsigned long size;
    } cases[] = {
        {0, 0},
        {1 * kMB, 0},
        {2 * kMB, 1},
        {3 * kMB, 2},
        {4 * kMB, 2},
        {5 * kMB, 3},
        {16 * kMB, 4},
        {32 * kMB, 5},
        {33 * kMB, 7},
        {64 * kMB, 7},
        {128 * kMB, 11},
        {256 * kMB, 19},
        {512 * kMB, 35},
        {512 * kMB + kMB, 36},
        {2048 * kMB, 36},
        // 4 GB and more: 12-bit megabytes or a 32-bit byte count would wrap to a small card.
        {4096 * kMB, 36},
        {4352 * kMB, 36},
        {8192 * kMB, 36},
        {0xFFFFFFFFu, 36},
    };
    // Sector counts of 0 and 1 MB give index 0. Anything above 512 MB gives 36, including counts
    // of 4 GB and more, which must not wrap to a small card.
    for (const Case& c : cases) EXPECT_EQ(hvmp3::CardSizeIndex(c.sectors), c.size) << c.sectors << " sectors";
}

TEST_F(CardAccess, FileSystemAreaIsErasedInEraseUnitsAndTheRestWrittenWithZeros) {
    struct Case {
        std::uint32_t megabytes;
        std::uint8_t eraseUnit;
        std::uint32_t area, erases;
    } cases[] = {
        {1, 32, 32, 1},   {4, 32, 48, 1},    {32, 32, 64, 2},
        {64, 32, 96, 3},  {128, 32, 128, 4}, {32, 48, 64, 1},  // one unit of 48, then 16 sectors written
        {32, 0, 64, 2},                                        // a reported unit of 0 is taken as 32
        {32, 255, 64, 0},                                      // the area is smaller than one unit: all written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.megabytes) + " MB, unit " + std::to_string(c.eraseUnit));
        sim::Card& card = insert({.sectors = c.megabytes * kMB, .eraseUnit = c.eraseUnit});
        // Scribbles one sector past the area as well, so the check below can tell where the area
        // ends.
        scribble(0, c.area);
        double progress = 0;
        ASSERT_EQ(HvMp3MMCEraseFileSystemSectors(0, card.sectors(), &progress), 1);
        EXPECT_EQ(progress, 100.0);
        // A reported unit of 0 is used as 32.
        const std::uint32_t unit = c.eraseUnit ? c.eraseUnit : 32;
        const auto erased = card.eraseLog();
        ASSERT_EQ(erased.size(), c.erases);
        for (std::uint32_t i = 0; i < c.erases; ++i)
            EXPECT_EQ(erased[i], std::make_pair(i * unit, i * unit + unit - 1));
        std::vector<std::uint32_t> written;
        for (std::uint32_t s = c.erases * unit; s < c.area; ++s) written.push_back(s);
        EXPECT_EQ(card.writeLog(), written);
        EXPECT_EQ(cardSector(c.area - 1), filled(0));
        EXPECT_EQ(cardSector(c.area), filled(0xA5));  // the area ends there
        HvMp3CloseDriver();
    }
}

TEST_F(CardAccess, AreaEraseUsesUnit32WhenTheDetectFails) {
    sim::Card& c = insert({.eraseUnit = 48});
    c.failCommand(wire::CMD_CARD_DETECT, 0x01);
    double progress = 0;
    ASSERT_EQ(HvMp3MMCEraseFileSystemSectors(0, c.sectors(), &progress), 1);
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    // The card was made with a unit of 48, but the detect fails, so units of 32 are used: two
    // erases cover 0-63.
    EXPECT_EQ(c.eraseLog(), (std::vector<Range>{{0, 31}, {32, 63}}));
}

TEST_F(CardAccess, WholeCardEraseStopsAtTheFirstFailedEraseWithItsProgress) {
    // 128 MB in units of 32: 8192 erase commands, one progress point every 81.
    sim::Card& c = insert({.sectors = 128 * kMB});
    c.failCommand(wire::CMD_CARD_ERASE, 0x02, 200);
    double progress = 0;
    EXPECT_EQ(HvMp3MMCEraseAllBlocks(0, c.sectors(), &progress), 0);
    // The erase fails on the 201st command: 200 ranges were erased and 201 frames sent. 200 / 81
    // gives 2 whole progress points.
    EXPECT_EQ(c.eraseLog().size(), 200u);
    EXPECT_EQ(cardFrames(wire::CMD_CARD_ERASE), 201u);
    EXPECT_EQ(progress, 2.0);
}

TEST_F(CardAccess, WholeCardEraseClearsARemainderSmallerThanOneUnit) {
    // kMB + 5 sectors: kMB / 32 = 64 whole units, then 5 sectors too few to fill another unit.
    sim::Card& c = insert({.sectors = kMB + 5});
    scribble(kMB - 1, kMB + 4);
    double progress = 0;
    ASSERT_EQ(HvMp3MMCEraseAllBlocks(0, c.sectors(), &progress), 1);
    EXPECT_EQ(progress, 100.0);
    EXPECT_EQ(c.eraseLog().size(), kMB / 32);
    EXPECT_EQ(c.eraseLog().back(), std::make_pair(kMB - 32, kMB - 1));
    // The five remaining sectors are written one by one with zeros.
    EXPECT_EQ(c.writeLog(), (std::vector<std::uint32_t>{kMB, kMB + 1, kMB + 2, kMB + 3, kMB + 4}));
    EXPECT_EQ(c.storedSectors(), 0u);
}

// The card's partition (sector 1 on) as a sparse image file, for the FAT tools.
std::string partitionImage(const sim::Card& card, const fat::ScopedTempDir& dir) {
    // Sector 0 holds the MBR and is left out; card sector n becomes sector n - 1 of the image, and
    // only stored sectors are copied.
    const std::string path = dir.file("partition.img");
    fat::SparseImage image(path, std::uint64_t(card.sectors() - 1) * 512);
    Sector s{};
    for (std::uint32_t n : card.storedSectorNumbers()) {
        if (n == 0) continue;
        EXPECT_TRUE(card.readSector(n, s));
        image.writeSector(n - 1, s);
    }
    return path;
}

struct FormatCase {
    std::uint32_t megabytes;
    bool fat16;
    std::uint32_t sectorsPerFat, total16, total32, clusters;
};

// The card holds exactly the card layout's sectors, and fsck.fat and mdir accept the volume.
void expectSoundVolume(const sim::Card& card, const FormatCase& c) {
    ASSERT_TRUE(fat::toolsAvailable()) << "fsck.fat (dosfstools) and mdir (mtools) are needed";
    const fat::CardLayout layout = fat::cardLayout(card.sectors());
    Sector expected{}, actual{};
    // Every sector up to the layout's last one must match what buildCardSector gives for that
    // sector.
    for (std::uint32_t s = 0; s <= layout.lastSector(); ++s) {
        ASSERT_TRUE(fat::buildCardSector(layout, s, expected));
        ASSERT_TRUE(card.readSector(s, actual));
        EXPECT_EQ(actual, expected) << "sector " << s;
    }
    Sector mbr{}, boot{};
    card.readSector(0, mbr);
    card.readSector(1, boot);
    // MBR byte 450 is the partition type (0x06 for FAT16, 0x01 for FAT12) and bytes 458-461 hold
    // the partition length, sectors - 1. Boot sector offsets 22, 19 and 32 hold the sectors per
    // FAT, the 16-bit total and the 32-bit total.
    EXPECT_EQ(mbr[450], c.fat16 ? 0x06 : 0x01);
    EXPECT_EQ(le::get32(&mbr[458]), card.sectors() - 1);
    EXPECT_EQ(le::get16(&boot[22]), c.sectorsPerFat);
    EXPECT_EQ(le::get16(&boot[19]), c.total16);
    EXPECT_EQ(le::get32(&boot[32]), c.total32);

    fat::ScopedTempDir dir;
    const std::string image = partitionImage(card, dir);
    // fsck.fat must find the volume clean with the expected number of clusters, and mdir must list
    // an empty root directory.
    const fat::FsckVerdict verdict = fat::checkVolume(image);
    EXPECT_TRUE(verdict.clean) << verdict.output;
    EXPECT_EQ(verdict.clusters, c.clusters);
    const fat::ToolResult listing = fat::mdir(image);
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("No files"), std::string::npos) << listing.output;
}

// 32 MB: T = 65535 in the 16-bit field, FAT12; the formula's 6 sectors per FAT hold
// 2046 clusters of the 2047, so the FAT has 7 (FATs at 2 and 9, root directory 16-31).
// 128 MB: FAT16, T in the 32-bit field.
const FormatCase kFormats[] = {{32, false, 7, 65535, 0, 2047}, {128, true, 32, 0, 262143, 8189}};

TEST_F(CardAccess, FormattedCardsPassFsckAndMtools) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(std::to_string(c.megabytes) + " MB");
        sim::Card& card = insert({.sectors = c.megabytes * kMB});
        scribble(0, 200);  // an old volume's leftovers must not show through
        double progress = 0;
        // On success the progress is left at 100.
        ASSERT_EQ(HvMp3MMCFormat(0, card.sectors(), &progress), 1);
        EXPECT_EQ(progress, 100.0);
        expectSoundVolume(card, c);
        HvMp3CloseDriver();
    }
}

// The card branches of the library: the size query detects the card and keeps its
// capacity for media 0, and the quick format erases and formats it.
TEST_F(CardAccess, QuickFormatOfACardAtMediaZero) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(std::to_string(c.megabytes) + " MB");
        sim::Card& card = insert({.sectors = c.megabytes * kMB});
        scribble(0, 200);
        // Media 0 is marked as a card, so the size query and the quick format take their card
        // branches.
        hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
        unsigned long sizes[1] = {99}, failed = 9;
        ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
        ASSERT_EQ(HvMp3QuickFormatDrox(sizes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
        // The quick format starts by erasing sectors 0-31, then records a formatStatus of 1 and
        // phase 7 at 100 percent.
        EXPECT_EQ(card.eraseLog().front(), std::make_pair(0u, 31u));
        EXPECT_EQ(usb().userData().formatStatus, 1u);
        double total = 0;
        unsigned long phase = 0;
        HvMp3GetProgress(&total, &phase);
        EXPECT_EQ(phase, 7u);
        EXPECT_EQ(total, 100.0);
        expectSoundVolume(card, c);
        HvMp3CloseDriver();
    }
}

TEST_F(CardAccess, QuickFormatOfACardFailsWhenAnEraseOrAWriteFails) {
    for (std::uint8_t op : {wire::CMD_CARD_ERASE, wire::CMD_CARD_WRITE_BLOCK}) {
        sim::Card& card = insert();
        hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
        unsigned long sizes[1] = {99}, failed = 9;
        ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
        // The failure is armed after the size query, so only the format's own erase or write
        // fails; formatStatus then stays 0.
        card.failCommand(op, 0x01);
        EXPECT_EQ(HvMp3QuickFormatDrox(sizes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_FORMAT_FAILED) << int(op);
        EXPECT_EQ(usb().userData().formatStatus, 0u);
        HvMp3CloseDriver();
    }
}

TEST_F(CardAccess, FormatFailsOnAFailedWriteOrAnUnusableCard) {
    sim::Card& c = insert();
    c.failWriteAt(9);  // the second FAT's first sector
    double progress = 0;
    // The format fails, yet the progress still reads 100.
    EXPECT_EQ(HvMp3MMCFormat(0, c.sectors(), &progress), 0);
    EXPECT_EQ(progress, 100.0);
    EXPECT_EQ(c.writeLog().back(), 8u);  // nothing after the failed sector

    // 40 sectors hold no data cluster: nothing is written.
    HvMp3CloseDriver();
    // A 40-sector card has room for no data cluster, so the format fails without a single
    // transfer.
    sim::Card& tiny = insert({.sectors = 40});
    progress = 0;
    EXPECT_EQ(HvMp3MMCFormat(0, tiny.sectors(), &progress), 0);
    EXPECT_EQ(progress, 100.0);
    EXPECT_TRUE(usb().transferLog().empty());
}

TEST_F(CardAccess, FlashSizesOfACardAtMediaZero) {
    struct Case {
        std::uint32_t sectors;
        unsigned long size;
    } cases[] = {{32 * kMB, 5}, {128 * kMB, 11}, {0, 36}};
    for (const Case& c : cases) {
        insert({.sectors = c.sectors});
        hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
        unsigned long sizes[1] = {99}, failed = 9;
        EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(sizes[0], c.size) << c.sectors;
        EXPECT_EQ(failed, 0u);
        // The detected sector count is kept in media 0's state, after exactly one detect frame.
        EXPECT_EQ(hvmp3::State(0)->cardSectors, c.sectors);
        EXPECT_EQ(cardFrames(wire::CMD_CARD_DETECT), 1u);
        HvMp3CloseDriver();
    }
    insert();
    hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
    // With the card removed, the query fails and reports 1 in `failed`.
    player().removeCard();
    unsigned long sizes[1] = {99}, failed = 0;
    EXPECT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(failed, 1u);
}

}  // namespace
