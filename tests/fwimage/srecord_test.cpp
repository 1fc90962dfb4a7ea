/*
 * Checks the S-record converter, its error text, the S9 version reader and the inspector against
 * lines built by the separate fwtest::Record writer. ConvertSRecords turns each S1 record into a
 * segment header followed by its data, in the memory space chosen by the last S0. A failure fills
 * an SrecError with line, column and kind, and SrecErrorText renders it as a message.
 * ReadSRecordVersion looks only at S9 records. InspectSRecords counts every record and keeps the
 * first error while going on to the end.
 */
#include <gtest/gtest.h>

#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"
#include "tests/fwimage/support.h"

namespace {

using fwtest::Bytes;
using fwtest::Record;

// Converts into a buffer of exactly `capacity` bytes so that any write past it is caught.
struct Converted {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    fw::SrecError err;
};
// The default of 4096 bytes is well above what these texts produce, so only
// StopsAtTheEndOfItsBuffer runs out of room.
Converted Convert(const std::string& text, std::size_t capacity = 4096) {
    Converted c;
    std::vector<std::uint8_t> out(capacity);
    std::size_t length = 0;
    c.ok = fw::ConvertSRecords(Bytes(text), out, &length, &c.err);
    out.resize(length);
    c.bytes = std::move(out);
    return c;
}

std::string Text(const fw::SrecError& e) { return fw::SrecErrorText(e); }

// The last digit of an S0's address selects the memory space; 0x0001 selects space 1.
const std::string kS0Space1 = Record('0', 0x0001, {'h', 'd', 'r'});

TEST(ConvertSRecords, SegmentHeadersFollowTheMemorySpace) {
    // Space digits map 1->2, 2->1, 3->3, 4->4; space 3 counts 6-byte words. Other records,
    // stray text and both line ends are passed over.
    const std::string text = kS0Space1 + "\r\n" + Record('1', 0x1234, {1, 2, 3, 4, 5, 6}) + "\r\n" + "S5030002FA\n" +
                             Record('2', 0x0000, {0, 9}) + "\n" + "  stray text\n" + Record('0', 0x0003, {}) + "\n" +
                             Record('1', 0x0010, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) + "\n" +
                             Record('0', 0x0002, {}) + Record('1', 0xFFFF, {}) + "\n" + Record('0', 0x0004, {}) + "\n" +
                             Record('1', 0x0001, {7, 8, 9}) + "\n" + Record('9', 0x0000, {});
    // The S0 0x0002 and the S1 0xFFFF share a line with no break between them and are still both
    // read; an S1 without data yields a header with zero words.
    const auto c = Convert(text);
    ASSERT_TRUE(c.ok) << c.err.line << ": " << Text(c.err);
    // A header is the address low and high byte, the space code, the word count low and high byte,
    // then 0: six bytes at 0x1234 in space 1 give 34 12 20 02 00 00.
    const std::vector<std::uint8_t> expected{
        0x34, 0x12, 0x20, 2, 0, 0, 1, 2, 3, 4, 5, 6,                       // space 1, two words
        0x10, 0x00, 0x30, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,  // space 3, two 6-byte words
        0xFF, 0xFF, 0x10, 0, 0, 0,                                         // space 2, no data
        0x01, 0x00, 0x40, 1, 0, 0, 7, 8, 9,                                // space 4
    };
    EXPECT_EQ(c.bytes, expected);
}

// Every refusal names its line and column and says what is wrong, in these words.
TEST(ConvertSRecords, RefusesBadRecordsNamingLineAndColumn) {
    const std::string s1 = Record('1', 0x0100, {1, 2, 3});  // S1060100010203F2
    // Columns count from 1. In S1060100010203F2 the count is at columns 3–4, the address at 5–8,
    // the data at 9–14 and the checksum at 15; layout errors point at column 1, the record's
    // start.
    struct Case {
        const char* name;
        std::string text;
        std::size_t line, column;
        const char* says;
        fw::SrecErrorKind kind;
    };
    // RecordWithBadChecksum writes one more than the correct checksum, so each message names the
    // written value and the computed one, 0xE7 against 0xE6. A count of 07 needs hex digits up to
    // column 18, but the line stops after 16, so the error is at 17; likewise a file cut after 9
    // characters reports column 10.
    const Case cases[] = {
        {"bad checksum on line 3",
         kS0Space1 + "\n" + s1 + "\n" + fwtest::RecordWithBadChecksum('1', 0x0103, {4, 5, 6}) + "\n", 3, 15,
         "S1 record: checksum 0xE7 does not match 0xE6 computed from the record", fw::SrecErrorKind::Checksum},
        {"bad S9 checksum", kS0Space1 + "\n" + fwtest::RecordWithBadChecksum('9', 0, {}) + "\n", 2, 9,
         "S9 record: checksum 0xFD does not match 0xFC computed from the record", fw::SrecErrorKind::Checksum},
        {"lower-case hex", kS0Space1 + "\nS1060100010203f2\n", 2, 15, "S1 record: 'f' is not an upper-case hex digit",
         fw::SrecErrorKind::Syntax},
        {"control byte",
         kS0Space1 + "\nS10601\x01"
                     "0010203F2\n",
         2, 7, "S1 record: byte 0x01 is not an upper-case hex digit", fw::SrecErrorKind::Syntax},
        {"count runs past its line", kS0Space1 + "\nS1070100010203F2\n" + s1 + "\n", 2, 17,
         "S1 record: the line ends before the 7 bytes its byte count gives", fw::SrecErrorKind::Syntax},
        {"line ends inside the count", kS0Space1 + "\nS0\r\n", 2, 3, "S0 record: the line ends inside the byte count",
         fw::SrecErrorKind::Syntax},
        {"cut off by the end of the file", kS0Space1 + "\n" + s1.substr(0, 9), 2, 10,
         "S1 record: the file ends before the 6 bytes its byte count gives", fw::SrecErrorKind::Syntax},
        {"cut off inside the count", kS0Space1 + "\nS1", 2, 3, "S1 record: the file ends inside the byte count",
         fw::SrecErrorKind::Syntax},
        {"count below 3", kS0Space1 + "\nS10201FC\n", 2, 3,
         "S1 record: byte count 0x02 is too small for an address and a checksum", fw::SrecErrorKind::Syntax},
        {"S1 before any S0", s1 + "\n", 1, 1, "S1 record comes before any S0 record, so its memory space is unknown",
         fw::SrecErrorKind::Layout},
        {"S0 digit 0", Record('0', 0x0000, {}) + "\n" + s1 + "\n", 2, 1,
         "S1 record follows an S0 record whose memory space digit '0' is not 1 to 4", fw::SrecErrorKind::Layout},
        {"S0 digit F", Record('0', 0x000F, {}) + "\n" + s1 + "\n", 2, 1,
         "S1 record follows an S0 record whose memory space digit 'F' is not 1 to 4", fw::SrecErrorKind::Layout},
        {"partial word", kS0Space1 + "\n" + Record('1', 0x0100, {1, 2, 3, 4}) + "\n", 2, 1,
         "S1 record carries 4 data bytes, not a whole number of 3-byte words", fw::SrecErrorKind::Layout},
        {"half a word in space 3", Record('0', 0x0003, {}) + "\n" + s1 + "\n", 2, 1,
         "S1 record carries 3 data bytes, not a whole number of 6-byte words", fw::SrecErrorKind::Layout},
    };
    for (const auto& c : cases) {
        const auto r = Convert(c.text);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err.line, c.line) << c.name;
        EXPECT_EQ(r.err.column, c.column) << c.name;
        EXPECT_EQ(Text(r.err), c.says) << c.name;
        EXPECT_EQ(r.err.kind, c.kind) << c.name;
        // A refused conversion reports zero length, so no partial output is kept.
        EXPECT_TRUE(r.bytes.empty()) << c.name;
    }
}

TEST(ConvertSRecords, StopsAtTheEndOfItsBuffer) {
    // Each 3-byte S1 becomes a 6-byte header plus one word, 9 bytes, so the two records need
    // exactly 18.
    const std::string text = kS0Space1 + "\n" + Record('1', 0, {1, 2, 3}) + "\n" + Record('1', 1, {4, 5, 6}) + "\n";
    EXPECT_TRUE(Convert(text, 18).ok);
    const auto c = Convert(text, 17);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.err.line, 3u);
    EXPECT_EQ(c.err.kind, fw::SrecErrorKind::Capacity);
    EXPECT_EQ(Text(c.err), "the converted image does not fit its 17-byte buffer");
    // A zero-length buffer fails as well, since even the first S1 needs 9 bytes.
    EXPECT_FALSE(Convert(text, 0).ok);
}

TEST(ReadSRecordVersion, LastS9Decides) {
    // Pairs in an S9 are read big-endian: 12 34 gives 0x1234.
    const std::vector<std::uint8_t> pairs{0x00, 0x01, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD};
    const fw::VersionPairs v{{1, 2}, {0x1234, 0xABCD}};
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        fw::VersionPairs v;
    };
    // Only a count of 0x0B (two address bytes, eight bytes of pairs and a checksum) yields pairs.
    // A later S9 replaces an earlier one, and a missing S9 is not an error.
    const Case cases[] = {
        {"count 0x0B", kS0Space1 + "\n" + Record('9', 0, pairs) + "\n", true, v},
        {"count 0x03", Record('9', 0, {}) + "\n", true, {}},
        {"later S9 without pairs wins", Record('9', 0, pairs) + "\n" + Record('9', 0, {}) + "\n", true, {}},
        {"no S9", kS0Space1 + "\n", true, {}},
        {"other counts give no pairs", Record('9', 0, {0, 1, 0, 2, 0, 3, 0, 4, 0}) + "\n", true, {}},
        {"bad checksum", fwtest::RecordWithBadChecksum('9', 0, pairs) + "\n", false, {}},
        // Only S9 records matter here; the conversion reports the rest.
        {"broken S1 is not its concern", "S1FF\n" + Record('9', 0, pairs) + "\n", true, v},
    };
    for (const auto& c : cases) {
        // got starts as all 9s, so each successful case shows that the reader overwrote it, even
        // when the result is empty.
        fw::VersionPairs got{{9, 9}, {9, 9}};
        fw::SrecError err;
        EXPECT_EQ(fw::ReadSRecordVersion(Bytes(c.text), &got, &err), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got, c.v) << c.name;
        }
    }
}

TEST(InspectSRecords, CountsEverythingAndReportsTheFirstProblem) {
    const std::vector<std::uint8_t> pairs{0, 1, 0, 2, 0, 3, 0, 4};
    const std::string good = kS0Space1 + "\n" + Record('1', 0, {1, 2, 3}) + "\n" + Record('1', 1, {4, 5, 6, 7, 8, 9}) +
                             "\nS5030002FA\n" + Record('9', 0, pairs) + "\n";
    // The second argument is the prefix length in bytes, which enters imageLength.
    auto report = fw::InspectSRecords(Bytes(good), 6);
    EXPECT_FALSE(report.firstError.has_value());
    EXPECT_TRUE(report.checksumsOk);
    EXPECT_EQ(report.lines, 5u);
    EXPECT_EQ(report.records[0], 1u);
    EXPECT_EQ(report.records[1], 2u);
    EXPECT_EQ(report.records[5], 1u);
    EXPECT_EQ(report.records[9], 1u);
    EXPECT_EQ(report.versions, (fw::VersionPairs{{1, 2}, {3, 4}}));
    // 9 boot header + 6 prefix + (6 + 3) + (6 + 6) segments + 6 end header.
    EXPECT_EQ(report.imageLength, 42u);

    // A partial word on line 2 and a bad checksum on line 3: the first problem is kept, counting goes on.
    const std::string bad = kS0Space1 + "\n" + Record('1', 0, {1, 2}) + "\n" +
                            fwtest::RecordWithBadChecksum('1', 1, {4, 5, 6}) + "\n" + Record('9', 0, pairs);
    // Counting goes past both errors: both S1 records and the S9 are counted, the final line
    // without a line end counts as a line, and imageLength stays 0.
    report = fw::InspectSRecords(Bytes(bad), 0);
    ASSERT_TRUE(report.firstError.has_value());
    EXPECT_EQ(report.firstError->line, 2u);
    EXPECT_FALSE(report.checksumsOk);
    EXPECT_EQ(report.records[1], 2u);
    EXPECT_EQ(report.records[9], 1u);
    EXPECT_EQ(report.lines, 4u);
    EXPECT_EQ(report.imageLength, 0u);

    report = fw::InspectSRecords(Bytes(good), 4);
    ASSERT_TRUE(report.firstError.has_value());
    EXPECT_EQ(report.firstError->line, 0u);
    EXPECT_EQ(Text(*report.firstError), "prefix length 4 is not a multiple of 3");
}

}  // namespace
