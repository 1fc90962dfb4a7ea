// The SCSI codecs against literal bytes: each CDB both ways, the refusals with the
// byte they name, sense data and INQUIRY data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scsi/scsi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// encode returns a fixed-size array; copying it into a vector lets it be compared with a
// brace-listed literal.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

TEST(ScsiCdb, EveryCommandEncodesToItsBytesAndDecodesBack) {
    // The allocation length 96 shows up as 0x60 in byte 4.
    const scsi::InquiryCdb inquiry{false, 0, 96};
    EXPECT_EQ(bytes(scsi::encode(inquiry)), (Bytes{0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
    const scsi::RequestSenseCdb sense{false, 18};
    EXPECT_EQ(bytes(scsi::encode(sense)), (Bytes{0x03, 0x00, 0x00, 0x00, 0x12, 0x00}));
    // TEST UNIT READY has opcode 0 and no fields, so its six bytes are all zero.
    EXPECT_EQ(bytes(scsi::encode(scsi::TestUnitReadyCdb{})), (Bytes{0, 0, 0, 0, 0, 0}));
    const scsi::ReadCapacity10Cdb capacity{0, false};
    EXPECT_EQ(bytes(scsi::encode(capacity)), (Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The address 0x01020304 goes big-endian into bytes 2-5, and the length 0x0080 into bytes 7-8.
    const scsi::Rw10Cdb read{scsi::Op::Read10, 0, 0x01020304, 0x0080};
    EXPECT_EQ(bytes(scsi::encode(read)), (Bytes{0x28, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x80, 0x00}));
    // kFua shows up as 0x08 in byte 1; 0xFFFFFFFE and 0xFFFF check that the top bytes of both
    // fields survive.
    const scsi::Rw10Cdb write{scsi::Op::Write10, scsi::kFua, 0xFFFFFFFE, 0xFFFF};
    EXPECT_EQ(bytes(scsi::encode(write)), (Bytes{0x2A, 0x08, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0xFF, 0xFF, 0x00}));
    const scsi::Rw10Cdb verify{scsi::Op::Verify10, 0, 7, 1};
    EXPECT_EQ(bytes(scsi::encode(verify)), (Bytes{0x2F, 0, 0, 0, 0, 7, 0, 0, 1, 0}));
    // The first flag appears as 0x08 in byte 1, page 0x3F in byte 2 and allocation length 0xC0 in
    // byte 4.
    const scsi::ModeSense6Cdb mode{true, 0, 0x3F, 0, 0xC0};
    EXPECT_EQ(bytes(scsi::encode(mode)), (Bytes{0x1A, 0x08, 0x3F, 0x00, 0xC0, 0x00}));
    // Only the third flag is set; it appears as 0x02 in byte 4 with bit 0 clear.
    const scsi::StartStopUnitCdb eject{false, false, true, 0};
    EXPECT_EQ(bytes(scsi::encode(eject)), (Bytes{0x1B, 0x00, 0x00, 0x00, 0x02, 0x00}));
    const scsi::PreventAllowCdb prevent{true};
    EXPECT_EQ(bytes(scsi::encode(prevent)), (Bytes{0x1E, 0, 0, 0, 0x01, 0}));

    // Decoding each encoded CDB must give back a struct equal to the one it came from.
    scsi::InquiryCdb i;
    ASSERT_TRUE(scsi::decode(scsi::encode(inquiry), &i));
    EXPECT_EQ(i, inquiry);
    scsi::RequestSenseCdb s;
    ASSERT_TRUE(scsi::decode(scsi::encode(sense), &s));
    EXPECT_EQ(s, sense);
    scsi::ReadCapacity10Cdb c;
    ASSERT_TRUE(scsi::decode(scsi::encode(capacity), &c));
    EXPECT_EQ(c, capacity);
    for (const scsi::Rw10Cdb& rw : {read, write, verify}) {
        scsi::Rw10Cdb d;
        ASSERT_TRUE(scsi::decode(scsi::encode(rw), &d));
        EXPECT_EQ(d, rw);
    }
    scsi::ModeSense6Cdb m;
    ASSERT_TRUE(scsi::decode(scsi::encode(mode), &m));
    EXPECT_EQ(m, mode);
    scsi::StartStopUnitCdb e;
    ASSERT_TRUE(scsi::decode(scsi::encode(eject), &e));
    EXPECT_EQ(e, eject);
    scsi::PreventAllowCdb p;
    ASSERT_TRUE(scsi::decode(scsi::encode(prevent), &p));
    EXPECT_EQ(p, prevent);
}

TEST(ScsiCdb, RefusalsNameTheByteAtFault) {
    // `byte` is the CDB offset the fault must name; `shortCdb` says whether the fault must report
    // a cut-off CDB.
    struct Case {
        const char* what;
        Bytes cdb;
        std::uint16_t byte;
        bool shortCdb;
    };
    // A READ(10) cut to six bytes fails at byte 6, the first missing one. The empty CDB and the
    // 0x2B opcode both fail at byte 0. READ CAPACITY with a nonzero address while PMI is clear
    // fails at byte 2, the first address byte.
    const Case cases[] = {
        {"READ(10) cut to six bytes", {0x28, 0, 0, 0, 0, 8}, 6, true},
        {"empty", {}, 0, false},
        {"WRITE(10) decoded as a read/write of another code", {0x2B, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, false},
        {"READ CAPACITY with an address but no PMI", {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 2, false},
        {"PREVENT with the persistent bit", {0x1E, 0, 0, 0, 0x02, 0}, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scsi::CdbFault fault;
        bool ok = true;
        // The decoder is chosen by opcode; an empty CDB and every other opcode go to the
        // READ/WRITE(10) decoder.
        if (!c.cdb.empty() && c.cdb[0] == 0x25) {
            scsi::ReadCapacity10Cdb d;
            ok = scsi::decode(c.cdb, &d, &fault);
        } else if (!c.cdb.empty() && c.cdb[0] == 0x1E) {
            scsi::PreventAllowCdb d;
            ok = scsi::decode(c.cdb, &d, &fault);
        } else {
            scsi::Rw10Cdb d;
            ok = scsi::decode(c.cdb, &d, &fault);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(fault.byte, c.byte);
        EXPECT_EQ(fault.shortCdb, c.shortCdb);
    }
    // A page code is only allowed with EVPD.
    scsi::InquiryCdb inquiry;
    scsi::CdbFault fault;
    // Byte 2 holds page 0x80 while byte 1's EVPD bit is clear, so byte 2 is named; setting 0x01 in
    // byte 1 makes the same CDB valid.
    EXPECT_FALSE(scsi::decode(Bytes{0x12, 0x00, 0x80, 0x00, 0x60, 0x00}, &inquiry, &fault));
    EXPECT_EQ(fault.byte, 2);
    EXPECT_TRUE(scsi::decode(Bytes{0x12, 0x01, 0x80, 0x00, 0x60, 0x00}, &inquiry, &fault));
    // Another command's CDB.
    scsi::TestUnitReadyCdb tur;
    // REQUEST SENSE bytes decoded as TEST UNIT READY fail at the opcode byte.
    EXPECT_FALSE(scsi::decode(Bytes{0x03, 0, 0, 0, 18, 0}, &tur, &fault));
    EXPECT_EQ(fault.byte, 0);
}

TEST(ScsiCdb, LengthFollowsTheGroup) {
    // The length follows the opcode's top three bits: 0x12 is group 0 (6 bytes), 0x28 and 0x5A are
    // groups 1 and 2 (10), 0x88 is group 4 (16), 0xA8 is group 5 (12), and 0xC0 is group 6, which
    // has no fixed length.
    EXPECT_EQ(scsi::cdbLength(0x12), 6u);
    EXPECT_EQ(scsi::cdbLength(0x28), 10u);
    EXPECT_EQ(scsi::cdbLength(0x5A), 10u);
    EXPECT_EQ(scsi::cdbLength(0x88), 16u);
    EXPECT_EQ(scsi::cdbLength(0xA8), 12u);
    EXPECT_EQ(scsi::cdbLength(0xC0), 0u);
    EXPECT_STREQ(scsi::opName(0x2A), "WRITE(10)");
    // 0x5A has a length but no name, so cdbLength does not need the command to be known.
    EXPECT_EQ(scsi::opName(0x5A), nullptr);
}

TEST(ScsiSense, FixedFormatBothWays) {
    // MEDIUM ERROR at block 0x1234 with the information field valid.
    const scsi::Sense medium = scsi::sense::at(scsi::sense::kUnrecoveredReadError, 0x1234);
    EXPECT_EQ(bytes(scsi::encodeSense(medium)),
              (Bytes{0xF0, 0, 0x03, 0, 0, 0x12, 0x34, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}));
    // INVALID FIELD IN CDB at byte 7, field pointer in the CDB.
    const scsi::Sense field = scsi::sense::invalidField(7);
    EXPECT_EQ(bytes(scsi::encodeSense(field)),
              (Bytes{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0xC0, 0x00, 0x07}));
    // No information field, so byte 0 stays 0x70; key 6 and ASC 0x28.
    EXPECT_EQ(bytes(scsi::encodeSense(scsi::sense::kMediumChanged)),
              (Bytes{0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0x00, 0, 0, 0, 0}));
    for (const scsi::Sense& s : {medium, field, scsi::sense::kMediumChanged, scsi::sense::kRemovalPrevented,
                                 scsi::sense::kWriteProtected, scsi::sense::kBecomingReady}) {
        EXPECT_EQ(scsi::decodeSense(scsi::encodeSense(s)), s);
    }
}

TEST(ScsiSense, ShortAndForeignSenseDecodeSafely) {
    // The miniport's bad-sector auto-sense: key 3, additional length 0, nothing after.
    const Bytes shortSense{0xF0, 0, 0x03, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0x11, 0x01};
    const auto s = scsi::decodeSense(shortSense);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, scsi::SenseKey::MediumError);
    EXPECT_EQ(s->asc, 0);
    EXPECT_EQ(s->ascq, 0);
    // Three bytes are too few for the fixed header, so decoding gives an empty result.
    EXPECT_FALSE(scsi::decodeSense(Bytes{0x70, 0, 5}));                    // shorter than the header
    // Response code 0x72 is the descriptor format, which this decoder refuses.
    EXPECT_FALSE(scsi::decodeSense(Bytes{0x72, 0, 5, 0x24, 0, 0, 0, 0}));  // descriptor format
}

TEST(ScsiInquiry, PlayerDataBytes) {
    scsi::InquiryData d;
    d.removable = true;
    d.version = 2;
    d.responseFormat = 2;
    d.vendor = scsi::textField<8>("Varneth ");
    d.product = scsi::textField<16>("ZQ-71");
    d.revision = scsi::textField<4>("0203");
    // The media type 1 and size 0x0100 appear as bytes 40-42 (0x01, 0x01, 0x00). They read back
    // below as type 1 and 256 MB.
    scsi::setPlayerBytes(d, 1, 0x0100);
    const auto b = scsi::encodeInquiry(d);
    // Only the first 43 bytes are compared: the standard 36 plus the vendor bytes that were set.
    const Bytes head(b.begin(), b.begin() + 43);
    // Byte 1 0x80 is the removable bit. Byte 4 is 91 additional bytes, 96 in all. The text fields
    // are padded with spaces to 8, 16 and 4 bytes, and bytes 36-39 are zero.
    EXPECT_EQ(head, (Bytes{0x00, 0x80, 0x02, 0x02, 91,  0,   0,   0,   'V', 'a', 'r',  'n',  'e', 't', 'h',
                           ' ',  'Z',  'Q',  '-',  '7', '1', ' ', ' ', ' ', ' ', ' ',  ' ',  ' ', ' ', ' ',
                           ' ',  ' ',  '0',  '2',  '0', '3', 0,   0,   0,   0,   0x01, 0x01, 0x00}));
    const auto back = scsi::decodeInquiry(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    EXPECT_EQ(scsi::mediaType(*back), 1);
    EXPECT_EQ(scsi::sizeMb(*back), 256);
    // productText returns the whole 16-byte field, padding spaces included.
    EXPECT_EQ(back->productText(), "ZQ-71           ");
    // Only the 36 standard bytes: the vendor bytes read as zero.
    const auto standard = scsi::decodeInquiry(std::span<const std::uint8_t>(b.data(), 36));
    ASSERT_TRUE(standard);
    EXPECT_EQ(scsi::mediaType(*standard), 0);
    EXPECT_FALSE(scsi::decodeInquiry(std::span<const std::uint8_t>(b.data(), 35)));
}

TEST(ScsiData, CapacityAndModeHeader) {
    // The last block address and a block length of 512 (0x200) are stored big-endian, four bytes
    // each; 4 bytes are too few to decode.
    EXPECT_EQ(bytes(scsi::encodeCapacity({0x0003E7FF, 512})), (Bytes{0x00, 0x03, 0xE7, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(scsi::decodeCapacity(Bytes{0, 0, 0x7C, 0xFF, 0, 0, 2, 0}), (scsi::Capacity10{0x7CFF, 512}));
    EXPECT_FALSE(scsi::decodeCapacity(Bytes{0, 0, 0, 0}));
    // Data length 11, medium type 0, the flag as 0x80 in byte 2, and block descriptor length 8.
    EXPECT_EQ(bytes(scsi::encodeModeHeader({11, 0, true, 8})), (Bytes{11, 0, 0x80, 8}));
    EXPECT_EQ(scsi::decodeModeHeader(Bytes{3, 0, 0x80, 0}), (scsi::ModeHeader6{3, 0, true, 0}));
}

}  // namespace
