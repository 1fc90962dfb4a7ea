// The simulated player's device code as the host meets it on the wire.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/wire.h"
#include "sim/player.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = sim::HostTransfer::Status;

std::unique_ptr<sim::Player> player(std::uint32_t dcv = 0x101) {
    sim::PlayerConfig c;
    c.deviceCodeVersion = dcv;
    return sim::Player::makeFresh(3, {}, c);  // 1024 blocks x 16 pages
}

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
    ASSERT_EQ(p->hostWrite(Bytes(528, 0x0F)).status, Status::Done);
    Bytes page(528);
    ASSERT_TRUE(p->nand().readPage(0, 0, page));
    EXPECT_EQ(page[0], 0x0F);
}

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

TEST(Player, SpareRecordsCarryStatusTagAndBlockAddress) {
    auto p = player();
    Bytes page(528, 0xFF);
    page[512 + 4] = 0x00, page[512 + 5] = 0xFF;
    page[512 + 6] = 0x10, page[512 + 7] = 0x02;    // first copy of the address field
    page[512 + 11] = 0x10, page[512 + 12] = 0x02;  // second copy
    ASSERT_TRUE(p->nand().programPage(3, 0, page));
    Bytes f(24, 0);
    f[0] = wire::CMD_READ_SPARE_INFO, f[1] = wire::CMD_CLASS_FLASH, f[2] = wire::DIR_TO_HOST;
    le::put24(&f[9], 528);
    le::put24(&f[12], 4);
    le::put24(&f[15], 16 * 512);
    le::put24(&f[18], wire::packets(4 * 6));
    ASSERT_EQ(p->hostWrite(f).status, Status::Done) << p->lastProtocolError();
    Bytes reply(64);
    ASSERT_EQ(p->hostRead(reply).status, Status::Done);
    const Bytes block3(reply.begin() + 18, reply.begin() + 24);
    EXPECT_EQ(block3, (Bytes{0x00, 0xFF, 0x10, 0x02, 0x10, 0x02}));
}

TEST(Player, OldDeviceCodeTakesFramesWithoutFlags) {
    auto p = player(0x100);
    Bytes f{wire::CMD_READ_ID, wire::CMD_CLASS_FLASH, 0, 0, 0, 0};
    EXPECT_EQ(p->hostWrite(f).status, Status::Done);
    f[2] = wire::DIR_TO_HOST;
    EXPECT_EQ(p->hostWrite(f).status, Status::Failed);
}

TEST(Player, APlayerWithoutPowerIsGoneFromTheBus) {
    auto p = player();
    p->nand().faults().cutPowerAfter(0);
    EXPECT_EQ(p->hostWrite(Bytes{wire::CMD_GET_POWER, 0, 0}).status, Status::Failed);
    Bytes reply(64);
    EXPECT_EQ(p->hostRead(reply).status, Status::Failed);
}

TEST(Player, AWriteDuringWhichThePowerFailsIsNotDone) {
    auto p = player();
    ASSERT_EQ(p->hostWrite(writePagesFrame(4)).status, Status::Done);
    p->nand().faults().cutPowerAfter(2);  // two of the four pages get programmed
    EXPECT_EQ(p->hostWrite(Bytes(4 * 528, 0)).status, Status::Failed);
}

}  // namespace
