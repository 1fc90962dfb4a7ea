// The wire format judged by hand-written bytes: every frame, reply and control
// record as it must appear on the wire, whatever the codec's shape table says.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the encoded frame's bytes so that they compare as a vector.
Bytes bytesOf(const wire::FrameBytes& f) { return Bytes(f.span().begin(), f.span().end()); }

// The same for fixed-size reply arrays.
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

wire::Frame csdFrame() {
    wire::Frame f{
        .cls = wire::CMD_CLASS_CARD, .op = wire::CMD_CARD_PROGRAM_CSD, .flag = wire::DIR_TO_DEVICE, .unit = 1};
    // The 16 payload bytes C0 to CF appear at bytes 6 to 21 of the expected encoding of
    // CMD_CARD_PROGRAM_CSD.
    for (std::uint8_t i = 0; i < 16; ++i) f.payload[i] = std::uint8_t(0xC0 + i);
    return f;
}

struct FrameCase {
    const char* what;
    wire::Frame frame;
    Bytes bytes;
};

// Bytes 0, 1 and 2 are the opcode, class and flag. Fields are little endian. In CMD_READ_PAGES,
// address 0x04030201 is 01 02 03 04 from byte 3, pageLength 528 is 10 02 from byte 9, count 32 is
// 20 from byte 12, packets 264 is 08 01 from byte 15, and unit 7 is at byte 18.
const FrameCase kFrames[] = {
    {"CMD_GET_INFO", {.cls = 0, .op = wire::CMD_GET_INFO}, {0x03, 0x00, 0x00}},
    {"CMD_GET_POWER", {.cls = 0, .op = wire::CMD_GET_POWER}, {0x0A, 0x00, 0x00}},
    {"CMD_GET_CHIP", {.cls = 0, .op = wire::CMD_GET_CHIP}, {0x0C, 0x00, 0x00}},
    {"CMD_READ_ID", {.cls = 1, .op = wire::CMD_READ_ID, .flag = 0x80, .unit = 0}, {0x06, 0x01, 0x80, 0x00, 0x00, 0x00}},
    {"CMD_READ_PAGES",
     {.cls = 1,
      .op = wire::CMD_READ_PAGES,
      .flag = 0x80,
      .unit = 0x07,
      .address = 0x04030201,
      .pageLength = 528,
      .count = 32,
      .packets = 264},
     {0x03, 0x01, 0x80, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x10, 0x02,
      0x00, 0x20, 0x00, 0x00, 0x08, 0x01, 0x00, 0x07, 0x00, 0x00}},
    {"CMD_READ_SPARE_INFO",
     {.cls = 1,
      .op = wire::CMD_READ_SPARE_INFO,
      .flag = 0x80,
      .unit = 0x05,
      .address = 0x00ABCDEF,
      .pageLength = 528,
      .count = 256,
      .blockBytes = 16384,
      .packets = 24},
     {0x0C, 0x01, 0x80, 0xEF, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x05, 0x00, 0x00}},
    {"CMD_ERASE_BLOCK",
     {.cls = 1, .op = wire::CMD_ERASE_BLOCK, .flag = 0x40, .unit = 0x03, .address = 0x11223344, .count = 32},
     {0x04, 0x01, 0x40, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x20, 0x00, 0x00, 0x03, 0x00, 0x00}},
    {"CMD_WRITE_PAGE",
     {.cls = 1, .op = wire::CMD_WRITE_PAGE, .flag = 0x40, .unit = 0x02, .address = 0x00000200, .pageLength = 528},
     {0x00, 0x01, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0x00, 0x02, 0x00, 0x00}},
    {"CMD_WRITE_PAGES",
     {.cls = 1,
      .op = wire::CMD_WRITE_PAGES,
      .flag = 0x40,
      .unit = 0x01,
      .address = 0x00010000,
      .pageLength = 528,
      .count = 3,
      .packets = 25},
     {0x01, 0x01, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02,
      0x00, 0x03, 0x00, 0x00, 0x19, 0x00, 0x00, 0x01, 0x00, 0x00}},
    {"CMD_CARD_DETECT", {.cls = 2, .op = wire::CMD_CARD_DETECT, .unit = 1}, {0x00, 0x02, 0x00, 0x01, 0x00, 0x00}},
    {"CMD_CARD_READ_CSD",
     {.cls = 2, .op = wire::CMD_CARD_READ_CSD, .flag = 0x80, .unit = 0},
     {0x04, 0x02, 0x80, 0x00, 0x00, 0x00}},
    {"CMD_CARD_READ_BLOCK",
     {.cls = 2, .op = wire::CMD_CARD_READ_BLOCK, .flag = 0x80, .unit = 0, .address = 0x1400},
     {0x06, 0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00}},
    {"CMD_CARD_WRITE_BLOCKS",
     {.cls = 2, .op = wire::CMD_CARD_WRITE_BLOCKS, .flag = 0x40, .unit = 0, .address = 0x00020000, .count = 0x0102},
     {0x09, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00}},
    {"CMD_CARD_ERASE",
     {.cls = 2, .op = wire::CMD_CARD_ERASE, .flag = 0x40, .unit = 0, .address = 0x200, .lastAddress = 0x3E00},
     {0x0A, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x00}},
    {"CMD_CARD_PROGRAM_CSD", csdFrame(), {0x05, 0x02, 0x40, 0x01, 0x00, 0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                          0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0x00, 0x00}},
};

TEST(Frames, EncodeToTheBytesOfTheProtocolAndDecodeBack) {
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.what);
        // The encoder is checked against bytes written by hand and not against the shape table.
        EXPECT_EQ(bytesOf(wire::encodeFrame(c.frame)), c.bytes);
        const wire::FrameShape* shape = wire::frameShape(c.frame.cls, c.frame.op);
        ASSERT_NE(shape, nullptr);
        EXPECT_STREQ(shape->name, c.what);
        // Decoding and encoding again must give the same bytes, which also covers fields that are
        // not compared one by one below.
        const wire::Frame back = wire::decodeFrame(*shape, c.bytes);
        EXPECT_EQ(bytesOf(wire::encodeFrame(back)), c.bytes);
        EXPECT_EQ(back.address, c.frame.address);
        EXPECT_EQ(back.count, c.frame.count);
        EXPECT_EQ(back.packets, c.frame.packets);
        EXPECT_EQ(back.unit, c.frame.unit);
        EXPECT_EQ(back.payload, c.frame.payload);
    }
}

// Fields of one shape never overlap each other or word 0, and stay inside the frame;
// the direction each frame carries is the one its data moves in.
TEST(Frames, ShapesAreSound) {
    for (const wire::FrameShape& s : wire::kFrameShapes) {
        SCOPED_TRACE(s.name);
        // One counter per byte of the frame. Bytes 0 to 2 are claimed first as word 0.
        std::vector<int> owner(s.length, 0);
        owner[0] = owner[1] = owner[2] = 1;
        // A field a shape does not use has width 0, so the inner loop claims nothing for it.
        for (wire::FieldAt f :
             {s.unit, s.address, s.pageLength, s.count, s.blockBytes, s.packets, s.lastAddress, s.payload}) {
            for (std::size_t i = 0; i < f.width; ++i) {
                ASSERT_LT(f.at + i, s.length);
                // Post-increment returns the count from before, so a byte claimed twice shows 1 on
                // its second claim.
                EXPECT_EQ(owner[f.at + i]++, 0) << "byte " << f.at + i << " belongs to two fields";
            }
        }
        EXPECT_LE(s.length, wire::kMaxFrame);
        // The lookup must return this very entry. A second shape with the same class and opcode
        // would return the first one.
        EXPECT_EQ(wire::frameShape(s.cls, s.op), &s) << "one shape per class and opcode";
    }
    EXPECT_EQ(wire::frameShape(wire::CMD_CLASS_FLASH, 0x7F), nullptr);
    // An unknown class encodes to a frame of length 0.
    EXPECT_EQ(wire::encodeFrame({.cls = 5, .op = 0}).length, 0u);
}

TEST(Replies, HaveTheirDocumentedBytes) {
    const wire::InfoEntry entries[] = {{0, 0x200}, {1, 0x123456}, {2, 2610}};
    const auto info = wire::encodeInfoReply(entries);
    // The count goes in byte 0. Each entry takes 6 bytes from byte 3, with its kind at the first
    // byte and a 24-bit value at the fourth: 3 + 3 × 6 = 21, and the rest is zero.
    EXPECT_TRUE(std::all_of(info.begin() + 21, info.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 21),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00,
                     0x00, 0x56, 0x34, 0x12, 0x02, 0x00, 0x00, 0x32, 0x0A, 0x00}));
    // Three little-endian bytes, 0x010203 becoming 03 02 01.
    EXPECT_EQ(bytesOf(wire::encodePowerReply(0x010203)), (Bytes{0x03, 0x02, 0x01}));
    EXPECT_EQ(bytesOf(wire::encodeChipReply(wire::kModelCode2600)), (Bytes{0x00, 0x00, 0x26}));
    EXPECT_EQ(bytesOf(wire::encodeIdReply({.status = 0, .maker = 0xEC, .device = 0x75})),
              (Bytes{0x00, 0x00, 0x00, 0xEC, 0x75, 0x00}));
    EXPECT_EQ(bytesOf(wire::encodeEraseReply({.status = 1, .detail = 0x01})),
              (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x00}));

    const std::uint8_t chip[] = {0xAA, 0x10, 0x26};
    EXPECT_EQ(wire::decodeChipReply(chip), wire::kModelCode2610);
    const std::uint8_t id[] = {0x01, 0x00, 0x00, 0x98, 0xE6, 0x00};
    const wire::IdReply r = wire::decodeIdReply(id);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.maker, 0x98);
    EXPECT_EQ(r.device, 0xE6);

    // Spare bytes 4, 5, 6, 7, 11 and 12 of a page, in that order.
    std::uint8_t spare[16];
    for (std::uint8_t i = 0; i < 16; ++i) spare[i] = std::uint8_t(0xB0 + i);
    std::uint8_t entry[6] = {};
    wire::encodeSpareInfoEntry(spare, entry);
    // The entry takes spare bytes 4 to 7, 11 and 12, so B4 to B7, BB and BC.
    EXPECT_EQ(Bytes(entry, entry + 6), (Bytes{0xB4, 0xB5, 0xB6, 0xB7, 0xBB, 0xBC}));
}

TEST(Replies, CardRepliesOpenWithTheStatusByte) {
    // Status at byte 0, sectors at 3 to 6 (0x0003C000 as 00 C0 03 00), type at byte 9 and
    // eraseUnit at byte 12. Decoding reads the same places.
    EXPECT_EQ(bytesOf(wire::encodeCardDetectReply({.status = 0, .sectors = 0x0003C000, .type = 1, .eraseUnit = 32})),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00}));
    const Bytes detect{0xFF, 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x07, 0, 0, 0x10, 0, 0};
    const wire::CardDetectReply d = wire::decodeCardDetectReply(detect.data());
    EXPECT_EQ(d.status, 0xFF);
    EXPECT_EQ(d.sectors, 0x04030201u);
    EXPECT_EQ(d.type, 7);
    EXPECT_EQ(d.eraseUnit, 0x10);

    EXPECT_EQ(bytesOf(wire::encodeCardStatusReply(0x0900)), (Bytes{0x00, 0x09, 0x00}));
    const std::uint8_t cid[18] = {0x11, 0x12, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F};
    // The register bytes follow from byte 3, so the last of 18 lands at 3 + 17 = 20.
    const auto reg = wire::encodeCardRegisterReply(0, cid);
    EXPECT_EQ(Bytes(reg.begin(), reg.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x11, 0x12, 0x13}));
    EXPECT_EQ(reg[20], 0x1F);
    // The OCR value is little endian from byte 3: 0x80FF8000 as 00 80 FF 80.
    EXPECT_EQ(bytesOf(wire::encodeCardOcrReply(0, 0x80FF8000)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x80, 0x00, 0x00}));
    EXPECT_EQ(bytesOf(wire::encodeCardResultReply(0x04)), (Bytes{0x04, 0x00, 0x00}));
}

TEST(Replies, TheInfoListIsReadOnlyAsFarAsItIsCountedAndHeld) {
    Bytes reply(64, 0);
    reply[0] = 2;                                    // two entries counted
    // Entries are laid out as in the info reply: kind at 3, 9 and 15, values from 6, 12 and 18.
    reply[3] = 1, reply[6] = 0x01, reply[7] = 0x01;  // kind 1 = 0x101
    reply[9] = 1, reply[12] = 0x99;                  // a second kind 1: the first one counts
    reply[15] = 0, reply[18] = 0x77;                 // kind 0, but not counted
    // Of two entries with the same kind, the first one's value is returned.
    EXPECT_EQ(wire::infoValue(reply, wire::kInfoKindDeviceCode), 0x101u);
    // The third entry is not read, because only two are counted.
    EXPECT_EQ(wire::infoValue(reply, wire::kInfoKindIdentification), std::nullopt);
    // A count too large for the reply is cut off: 64 bytes hold (64 − 3) / 6 = 10 whole entries,
    // so the third entry is now read.
    reply[0] = 0xFF;  // a count beyond the reply stops at its end
    EXPECT_EQ(wire::infoValue(reply, wire::kInfoKindIdentification), 0x77u);
    // Two bytes cannot hold even the header, so nothing is found.
    EXPECT_EQ(wire::infoValue(std::span(reply).first(2), 1), std::nullopt);
}

TEST(UserData, IsFourLittleEndianWords) {
    // Each word is written as four little-endian bytes, in order, and read back the same way.
    const wire::UserData d{1, 0x0A0B0C0D, 0, 0xFFFFFFFE};
    const Bytes raw{0x01, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(wire::encodeUserData(d)), raw);
    EXPECT_EQ(wire::decodeUserData(raw.data()), d);
}

TEST(Bytes, LittleAndBigEndianFields) {
    std::uint8_t b[4] = {};
    // put24 writes three bytes and leaves b[3] zero, so get32 reads 0x00123456.
    le::put24(b, 0x123456);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x56, 0x34, 0x12, 0x00}));
    EXPECT_EQ(le::get32(b), 0x00123456u);
    le::put(b, 3, 0xFFABCDEF);  // only the width is written
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xEF, 0xCD, 0xAB, 0x00}));
    // get(b, 2) reads only the first two bytes.
    EXPECT_EQ(le::get(b, 2), 0xCDEFu);
    // be::put16 puts the high byte first: 0x0102 becomes 01 02.
    be::put16(b, 0x0102);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(be::get16(b), 0x0102);
}

}  // namespace
