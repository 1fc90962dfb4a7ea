// The simulated player's device code as the host meets it on the wire.
#include <gtest/gtest.h>

#include <vector>

#include "fwimage/boot_transform.h"
#include "protocol/wire.h"
#include "sim/player.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = sim::HostTransfer::Status;

// Only the device code version varies; 0x101 is the first version whose flash frames carry the
// direction flag, as the DeviceCode test shows.
std::unique_ptr<sim::Player> player(std::uint32_t dcv = 0x101) {
    sim::PlayerConfig c;
    c.deviceCodeVersion = dcv;
    return sim::Player::makeFresh(3, {}, c);  // 1024 blocks x 16 pages
}

// A 21-byte frame: opcode, class and flag, then little-endian address at offset 3, page length at
// 9, count at 12 and packet count at 15. A packets value of 0 means it is derived from count *
// 528, so a test can pass a wrong non-zero value.
Bytes readPagesFrame(std::uint32_t address, std::uint32_t count, std::uint32_t pageLength = 528,
                     std::uint32_t packets = 0) {
    Bytes f(21, 0);
    f[0] = wire::CMD_READ_PAGES, f[1] = wire::CMD_CLASS_FLASH, f[2] = wire::DIR_TO_HOST;
    le::put32(&f[3], address);
    le::put24(&f[9], pageLength);
    le::put24(&f[12], count);
    le::put24(&f[15], packets ? packets : wire::packets(count * 528));
    return f;
}

// The same layout for writes, always at address 0 with 528-byte pages.
Bytes writePagesFrame(std::uint32_t count) {
    Bytes f(21, 0);
    f[0] = wire::CMD_WRITE_PAGES, f[1] = wire::CMD_CLASS_FLASH, f[2] = wire::DIR_TO_DEVICE;
    le::put24(&f[9], 528);
    le::put24(&f[12], count);
    le::put24(&f[15], wire::packets(count * 528));
    return f;
}

TEST(Player, MalformedFramesAreRefusedWithAReason) {
    struct Case {
        Bytes frame;
        // Each reason is a fragment that lastProtocolError must contain. Addresses count 512 bytes
        // per page, so 1024 * 16 * 512 is the first address past the chip.
        const char* reason;
    } cases[] = {
        {{0x03, 0x00}, "shorter than one word"},
        {{0x03, 0x00, 0x00, 0x00}, "CMD_GET_INFO frame of 4 bytes"},
        {{0x03, 0x00, 0x80}, "direction flag"},
        {{0x7F, 0x00, 0x00}, "unknown class 0 opcode"},
        {{0x7F, 0x01, 0x00}, "unknown class 1 opcode"},
        {{0x00, 0x05, 0x00}, "command class 5"},
        {readPagesFrame(0, 1, 512), "page length 512"},
        {readPagesFrame(1024 * 16 * 512, 1), "outside the flash"},
        {readPagesFrame(100, 1), "outside the flash"},
        {readPagesFrame(0, 2, 528, 3), "packets"},
        {{0x02, 0x02, 0x00, 0x00, 0x00, 0x00}, "class 2 frame carries direction flag"},
        {{0x02, 0x02, 0x80, 0x00}, "CMD_CARD_READ_CID frame of 4 bytes"},
    };
    for (const Case& c : cases) {
        // A fresh player for each case, so no earlier refusal leaves state behind.
        auto p = player();
        EXPECT_EQ(p->hostWrite(c.frame).status, Status::Failed) << c.reason;
        EXPECT_NE(p->lastProtocolError().find(c.reason), std::string::npos)
            << "expected '" << c.reason << "', got '" << p->lastProtocolError() << "'";
    }
}

TEST(Player, RepliesGoOutInWholePacketsAndOnlyOnce) {
    auto p = player();
    ASSERT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Done);
    Bytes reply(64, 0xEE);
    auto t = p->hostRead(reply);
    EXPECT_EQ(t.status, Status::Done);
    EXPECT_EQ(t.bytes, 64u);
    EXPECT_EQ(reply[0], 0);
    // Nothing more to send: the read stays outstanding, as a bulk endpoint does.
    EXPECT_EQ(p->hostRead(reply).status, Status::Pending);
}

// CMD_WRITE_PAGE announces its 528 bytes at offset 9; a 500-byte data phase is refused, and the
// next write is taken as a frame again.
TEST(Player, WriteDataMustMatchTheFrame) {
    auto p = player();
    Bytes f(15, 0);
    f[0] = wire::CMD_WRITE_PAGE, f[1] = wire::CMD_CLASS_FLASH, f[2] = wire::DIR_TO_DEVICE;
    le::put16(&f[9], 528);
    ASSERT_EQ(p->hostWrite(f).status, Status::Done);
    EXPECT_EQ(p->hostWrite(Bytes(500, 0)).status, Status::Failed);
    EXPECT_NE(p->lastProtocolError().find("expected 528"), std::string::npos);

    // A page of data programs the flash, with NAND rules.
    ASSERT_EQ(p->hostWrite(f).status, Status::Done);
    // 0x0F lands on the erased page at address 0, which is block 0, page 0.
    ASSERT_EQ(p->hostWrite(Bytes(528, 0x0F)).status, Status::Done);
    Bytes page(528);
    ASSERT_TRUE(p->nand().readPage(0, 0, page));
    EXPECT_EQ(page[0], 0x0F);
}

// A read must be a multiple of 64 bytes and hold the whole reply: one page makes a 576-byte reply,
// so a 64-byte read is refused rather than split.
TEST(Player, ReadsTakeWholePacketsAndTheWholeReply) {
    auto p = player();
    ASSERT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Done);
    Bytes three(3);
    EXPECT_EQ(p->hostRead(three).status, Status::Failed);
    EXPECT_NE(p->lastProtocolError().find("64-byte packets"), std::string::npos);
    ASSERT_EQ(p->hostWrite(readPagesFrame(0, 1)).status, Status::Done);
    Bytes short64(64);
    EXPECT_EQ(p->hostRead(short64).status, Status::Failed);
    EXPECT_NE(p->lastProtocolError().find("for a reply of 576"), std::string::npos);
}

// A spare-info reply carries 6 bytes per block, taken from page 0's spare: bytes 4-5 and the two
// address copies at 6-7 and 11-12.
TEST(Player, SpareRecordsCarryStatusTagAndBlockAddress) {
    auto p = player();
    Bytes page(528, 0xFF);
    page[512 + 4] = 0x00, page[512 + 5] = 0xFF;
    page[512 + 6] = 0x10, page[512 + 7] = 0x02;    // first copy of the address field
    page[512 + 11] = 0x10, page[512 + 12] = 0x02;  // second copy
    ASSERT_TRUE(p->nand().programPage(3, 0, page));
    // Count 4 sits at offset 12, the block size of 16 pages * 512 at 15, and the packets for 4 * 6
    // reply bytes at 18.
    Bytes f(24, 0);
    f[0] = wire::CMD_READ_SPARE_INFO, f[1] = wire::CMD_CLASS_FLASH, f[2] = wire::DIR_TO_HOST;
    le::put24(&f[9], 528);
    le::put24(&f[12], 4);
    le::put24(&f[15], 16 * 512);
    le::put24(&f[18], wire::packets(4 * 6));
    ASSERT_EQ(p->hostWrite(f).status, Status::Done) << p->lastProtocolError();
    Bytes reply(64);
    ASSERT_EQ(p->hostRead(reply).status, Status::Done);
    // Block 3's record starts at 3 * 6 = 18.
    const Bytes block3(reply.begin() + 18, reply.begin() + 24);
    EXPECT_EQ(block3, (Bytes{0x00, 0xFF, 0x10, 0x02, 0x10, 0x02}));
}

TEST(Player, OldDeviceCodeTakesFramesWithoutFlags) {
    // Version 0x100 takes flash frames with a zero flag and refuses DIR_TO_HOST.
    auto p = player(0x100);
    Bytes f{wire::CMD_READ_ID, wire::CMD_CLASS_FLASH, 0, 0, 0, 0};
    EXPECT_EQ(p->hostWrite(f).status, Status::Done);
    f[2] = wire::DIR_TO_HOST;
    EXPECT_EQ(p->hostWrite(f).status, Status::Failed);
}

TEST(Player, APlayerWithoutPowerIsGoneFromTheBus) {
    auto p = player();
    // With power cut at once the player answers no writes or reads.
    p->nand().faults().cutPowerAfter(0);
    EXPECT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Failed);
    Bytes reply(64);
    EXPECT_EQ(p->hostRead(reply).status, Status::Failed);
}

TEST(Player, AWriteDuringWhichThePowerFailsIsNotDone) {
    auto p = player();
    ASSERT_EQ(p->hostWrite(writePagesFrame(4)).status, Status::Done);
    p->nand().faults().cutPowerAfter(2);  // two of the four pages get programmed
    // The four-page data phase fails as a whole, even though two pages were programmed.
    EXPECT_EQ(p->hostWrite(Bytes(4 * 528, 0)).status, Status::Failed);
}

}  // namespace

// ---- The device code's command set as the driver uses it ----

namespace {

// Encodes the frame and copies its bytes into a vector for hostWrite.
Bytes frameOf(wire::Frame f) {
    const wire::FrameBytes b = wire::encodeFrame(f);
    return Bytes(b.span().begin(), b.span().end());
}

// Sends a frame, then reads one reply of readBytes (one packet by default); failures are recorded
// with the protocol error, but the buffer is returned anyway.
Bytes roundTrip(sim::Player& p, const Bytes& frame, std::size_t readBytes = 64) {
    EXPECT_EQ(p.hostWrite(frame).status, Status::Done) << p.lastProtocolError();
    Bytes reply(readBytes);
    EXPECT_EQ(p.hostRead(reply).status, Status::Done) << p.lastProtocolError();
    return reply;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A serial reply carries its length in byte 0 and the serial from byte 3.
Bytes serialOf(const Bytes& reply) {
    return Bytes(reply.begin() + 3, reply.begin() + 3 + reply[0]);
}

TEST(DeviceCode, FlashFramesCarryTheirFlagFromVersion0x101OnExceptTheSerialQuery) {
    using namespace wire;
    const struct {
        Frame frame;
        std::uint8_t flag;
    } frames[] = {
        {{.cls = CMD_CLASS_FLASH, .op = CMD_READ_ID}, DIR_TO_HOST},
        {{.cls = CMD_CLASS_FLASH, .op = CMD_READ_PAGES, .pageLength = 528, .count = 2, .packets = packets(2 * 528)},
         DIR_TO_HOST},
        {{.cls = CMD_CLASS_FLASH,
          .op = CMD_READ_SPARE_INFO,
          .pageLength = 528,
          .count = 256,
          .blockBytes = 16 * 512,
          .packets = packets(256 * 6)},
         DIR_TO_HOST},
        {{.cls = CMD_CLASS_FLASH, .op = CMD_ERASE_BLOCK, .address = 16 * 512, .count = 16}, DIR_TO_DEVICE},
        {{.cls = CMD_CLASS_FLASH, .op = CMD_WRITE_PAGES, .pageLength = 528, .count = 1, .packets = packets(528)},
         DIR_TO_DEVICE},
        {{.cls = CMD_CLASS_FLASH, .op = CMD_READ_SERIAL}, 0},
    };
    for (const std::uint32_t version : {0x000u, 0x100u, 0x101u, 0x102u}) {
        auto p = player(version);
        for (const auto& f : frames) {
            // Each frame is sent with no flag and with its proper flag, and only the one matching
            // the version is accepted. CMD_READ_SERIAL's proper flag is 0, so both of its sends
            // succeed at every version.
            const bool flagged = version > 0x100;
            for (const std::uint8_t flag : {std::uint8_t(0), f.flag}) {
                Frame frame = f.frame;
                frame.flag = flag;
                const bool expected = flag == (flagged ? f.flag : 0);
                SCOPED_TRACE("version " + std::to_string(version) + ", " + wire::frameShape(1, frame.op)->name +
                             ", flag " + std::to_string(flag));
                EXPECT_EQ(p->hostWrite(frameOf(frame)).status == Status::Done, expected) << p->lastProtocolError();
                // Drops any pending reply so the next frame starts fresh.
                p->transferCancelled();
            }
        }
    }
}

TEST(DeviceCode, IdentificationReportsAChangedFlashOnce) {
    auto p = player();
    const Bytes readId = frameOf({.cls = wire::CMD_CLASS_FLASH, .op = wire::CMD_READ_ID, .flag = wire::DIR_TO_HOST});
    Bytes r = roundTrip(*p, readId);
    // The six bytes the library reads are unchanged; byte 6 is the flag.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0, 0, 0, p->nand().id().maker, p->nand().id().device, 0, 1}));
    // The changed-flash byte is 1 on the first identification and clears once read;
    // markFlashChanged raises it for one more read.
    EXPECT_EQ(roundTrip(*p, readId)[6], 0);
    p->markFlashChanged();
    EXPECT_EQ(roundTrip(*p, readId)[6], 1);
    EXPECT_EQ(roundTrip(*p, readId)[6], 0);

    // A restart of the device code reports it again: one segment of one word, framed.
    p->powerOnIntoBootRom();
    Bytes image{0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    const std::size_t length = image.size();
    // BootImageLength gives the padded length and FinishBootImage completes the image in place;
    // once it is sent, device code must run again and report the flag.
    image.resize(fw::BootImageLength(length));
    std::size_t n = 0;
    ASSERT_TRUE(fw::FinishBootImage(image, length, &n));
    ASSERT_EQ(p->hostWrite(image).status, Status::Done) << p->lastProtocolError();
    ASSERT_TRUE(p->deviceCodeRunning());
    EXPECT_EQ(roundTrip(*p, readId)[6], 1);
}

TEST(DeviceCode, SerialNumbersOfTheFlashAndTheCard) {
    auto p = player();
    const Bytes flash = frameOf({.cls = wire::CMD_CLASS_FLASH, .op = wire::CMD_READ_SERIAL});
    const std::string serial = p->config().flashSerial;
    EXPECT_EQ(serialOf(roundTrip(*p, flash)), Bytes(serial.begin(), serial.end()));
    // Only media 0 has a flash serial; unit 1 is refused, and the message names it.
    EXPECT_EQ(p->hostWrite(frameOf({.cls = wire::CMD_CLASS_FLASH, .op = wire::CMD_READ_SERIAL, .unit = 1})).status,
              Status::Failed);
    EXPECT_NE(p->lastProtocolError().find("CMD_READ_SERIAL for media 1"), std::string::npos);

    // The longest serial a reply holds is taken; a longer one is refused whole.
    sim::PlayerConfig c = p->config();
    // A serial of exactly kMaxSerialBytes is accepted; one byte more is refused and the old config
    // is kept.
    c.flashSerial = std::string(wire::kMaxSerialBytes, 'S');
    ASSERT_TRUE(p->setConfig(c));
    EXPECT_EQ(serialOf(roundTrip(*p, flash)).size(), wire::kMaxSerialBytes);
    c.flashSerial += 'X';
    EXPECT_FALSE(p->setConfig(c));
    EXPECT_EQ(p->config().flashSerial, std::string(wire::kMaxSerialBytes, 'S'));

    const Bytes card = frameOf({.cls = wire::CMD_CLASS_CARD, .op = wire::CMD_CARD_READ_SERIAL});
    EXPECT_EQ(roundTrip(*p, card)[0], 0);  // empty slot: no serial
    p->insertCard(std::make_shared<sim::Card>(sim::CardConfig{.serial = "CARD-77"}));
    EXPECT_EQ(serialOf(roundTrip(*p, card)), bytesOf("CARD-77"));
}

TEST(DeviceCode, TheInfoReplyCarriesTheThreeVersions) {
    sim::PlayerConfig c;
    c.infoKind0 = 0x200, c.deviceCodeVersion = 0x102, c.cardCodeVersion = 0x100;
    auto p = sim::Player::makeFresh(3, {}, c);
    // infoValue picks out the three values in turn: kind 0, the device code version and the card
    // code version.
    const Bytes r = roundTrip(*p, Bytes{wire::CMD_GET_INFO, 0, 0});
    EXPECT_EQ(wire::infoValue(r, 0), 0x200u);
    EXPECT_EQ(wire::infoValue(r, 1), 0x102u);
    EXPECT_EQ(wire::infoValue(r, 2), 0x100u);
}

TEST(DeviceCode, CardDetectReportsTheBlockCountAndAChangedCardOnce) {
    auto p = player();
    const Bytes detect = frameOf({.cls = wire::CMD_CLASS_CARD, .op = wire::CMD_CARD_DETECT});
    // Byte 0 is 0xFF for an empty slot and 0 with a card, bytes 3-6 hold the block count, and byte
    // 15 is a change flag that reading clears.
    Bytes r = roundTrip(*p, detect);
    EXPECT_EQ(r[0], 0xFF);  // empty slot
    EXPECT_EQ(r[15], 0);
    p->insertCard(sim::Card::ofMegabytes(32));
    r = roundTrip(*p, detect);
    EXPECT_EQ(r[0], 0);
    // 32 MiB in 512-byte blocks is 65536.
    EXPECT_EQ(le::get32(&r[3]), 65536u);
    EXPECT_EQ(r[15], 1);
    EXPECT_EQ(roundTrip(*p, detect)[15], 0);
    p->removeCard();
    r = roundTrip(*p, detect);
    // Removing the card raises the change flag again.
    EXPECT_EQ(r[0], 0xFF);
    EXPECT_EQ(r[15], 1);
}

TEST(DeviceCode, CardDataPhasesMaySpanSeveralTransfers) {
    auto p = player();
    auto card = sim::Card::ofMegabytes(32);
    p->insertCard(card);
    constexpr std::uint32_t kFirst = 10, kCount = 64, kBytes = kCount * 512;
    Bytes data(kBytes);
    // Each byte mixes its index with its sector number, so a misplaced sector shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + i / 512);
    auto blocks = [](std::uint8_t op, std::uint8_t flag) {
        return frameOf({.cls = wire::CMD_CLASS_CARD, .op = op, .flag = flag, .address = kFirst * 512, .count = kCount});
    };

    // The driver's split: 16896 + 15872 bytes; a sector may also span two writes.
    for (const std::size_t split : {std::size_t(16896), std::size_t(1000)}) {
        SCOPED_TRACE("first write of " + std::to_string(split) + " bytes");
        ASSERT_EQ(p->hostWrite(blocks(wire::CMD_CARD_WRITE_BLOCKS, wire::DIR_TO_DEVICE)).status, Status::Done);
        ASSERT_EQ(p->hostWrite(std::span(data).first(split)).status, Status::Done) << p->lastProtocolError();
        ASSERT_EQ(p->hostWrite(std::span(data).subspan(split)).status, Status::Done) << p->lastProtocolError();
        Bytes sector(512);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            ASSERT_TRUE(card->readSector(kFirst + i, sector));
            ASSERT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + i * 512)) << "sector " << i;
        }
        // The data phase is over: the next write is a frame again.
        EXPECT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Done) << p->lastProtocolError();
        // Clears the reply to CMD_GET_POWER so the next round starts fresh.
        p->transferCancelled();
    }

    ASSERT_EQ(p->hostWrite(blocks(wire::CMD_CARD_READ_BLOCKS, wire::DIR_TO_HOST)).status, Status::Done);
    // Reads may be split the same way; the second one returns only the 15872 bytes that remain.
    Bytes first(16896), second(15872);
    ASSERT_EQ(p->hostRead(first).status, Status::Done) << p->lastProtocolError();
    const sim::HostTransfer t = p->hostRead(second);
    ASSERT_EQ(t.status, Status::Done) << p->lastProtocolError();
    EXPECT_EQ(t.bytes, 15872u);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, data);
    EXPECT_EQ(p->hostRead(second).status, Status::Pending);  // nothing left

    // More data than the frame announced is refused.
    ASSERT_EQ(p->hostWrite(blocks(wire::CMD_CARD_WRITE_BLOCKS, wire::DIR_TO_DEVICE)).status, Status::Done);
    // After 16896 bytes, 15872 remain, so sending all 32768 overflows the announced length.
    ASSERT_EQ(p->hostWrite(std::span(data).first(16896)).status, Status::Done);
    EXPECT_EQ(p->hostWrite(data).status, Status::Failed);
    EXPECT_NE(p->lastProtocolError().find("expected 15872 more of 32768"), std::string::npos)
        << p->lastProtocolError();
}

}  // namespace
