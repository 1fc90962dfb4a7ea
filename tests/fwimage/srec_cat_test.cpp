// Our S-record reading and writing checked against srec_cat, an independent tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "fwimage/image.h"
#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"
#include "tests/fwimage/support.h"

namespace {

namespace fs = std::filesystem;
using fwtest::Bytes;

// Runs the shell's command -v, which exits with 0 only when srec_cat can be found on the PATH.
bool HaveSrecCat() { return std::system("command -v srec_cat >/dev/null 2>&1") == 0; }

class SrecCat : public ::testing::Test {
protected:
    // Each test gets its own directory, named by test and process ID, so concurrent runs never
    // share files.
    void SetUp() override {
        if (!HaveSrecCat()) GTEST_SKIP() << "srec_cat is not installed";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("fwimage-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A SetUp that skipped leaves dir_ empty, and the check keeps remove_all away from an
        // empty path.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs srec_cat with `args`; stderr is kept in `stderr_`.
    bool Run(const std::string& args) {
        const std::string errFile = Path("stderr.txt");
        // stderr goes to a file in the test's directory so that callers can print srec_cat's
        // complaints; only a zero status from std::system counts as success.
        const int rc = std::system(("srec_cat " + args + " 2>" + errFile).c_str());
        stderr_ = ReadText(errFile);
        return rc == 0;
    }

    static std::string ReadText(const std::string& path) {
        // Binary mode keeps the bytes exactly as written, with no line-end translation.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void WriteText(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    fs::path dir_;
    std::string stderr_;
};

std::vector<std::string> Lines(const std::string& text) {
    // Splits on '\n' only, so a '\r' stays at the end of its line; Join puts '\n' after every
    // line, the last one included.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// srec_cat wraps long messages; this undoes the wrapping.
std::string Flatten(const std::string& text) {
    std::string flat;
    for (char c : text) {
        if (c == '\n' || c == '\t') c = ' ';
        // Runs of spaces collapse to one, so a phrase that srec_cat split across wrapped lines
        // matches again.
        if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
        flat += c;
    }
    return flat;
}
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one past each hit, so overlapping occurrences are all counted.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Converted {
    std::vector<std::uint8_t> segments;
    fw::SrecError err;
    bool ok = false;
};
Converted Convert(const std::string& text) {
    Converted c;
    // The text is always longer than its converted form, since each record spends two hex digits
    // per byte; the buffer is then cut to the length the converter reports.
    c.segments.resize(text.size());
    std::size_t length = 0;
    c.ok = fw::ConvertSRecords(Bytes(text), c.segments, &length, &c.err);
    c.segments.resize(length);
    return c;
}

// Places every segment's data at its load address (counted in bytes, as srec_cat does).
std::vector<std::uint8_t> Memory(const std::vector<fwtest::Segment>& segments, std::uint8_t space,
                                 std::size_t wordBytes, std::uint8_t reserved = 0) {
    // Copies each segment to its address as a byte offset. Gaps stay zero, and the vector grows to
    // the highest end seen. The expectations check each header's space code and reserved byte, and
    // check that its data is words × wordBytes long.
    std::vector<std::uint8_t> memory;
    for (const auto& s : segments) {
        EXPECT_EQ(s.space, space);
        EXPECT_EQ(s.reserved, reserved);
        EXPECT_EQ(s.data.size(), s.words * wordBytes);
        if (memory.size() < s.address + s.data.size()) memory.resize(s.address + s.data.size());
        std::copy(s.data.begin(), s.data.end(), memory.begin() + s.address);
    }
    return memory;
}

TEST_F(SrecCat, ConvertedSegmentsCarryExactlyTheOriginalBytes) {
    // A fixed seed makes the data the same on every run; 3 × 331 bytes is a whole number of 3-byte
    // words.
    std::mt19937 random(3);
    std::vector<std::uint8_t> original(3 * 331);
    for (auto& b : original) b = std::uint8_t(random());
    WriteText(Path("in.bin"), std::string(original.begin(), original.end()));

    // An S0 at address 0x0001 selects memory space digit 1, which converts to space code 0x20;
    // srec_cat's own S0 is replaced by it.
    const std::string s0 = fwtest::Record('0', 0x0001, {'f', 'w'});
    // Written into the S9 and read big-endian, these eight bytes give the pairs {1, 2} and
    // {0x0310, 5}.
    const std::vector<std::uint8_t> pairs{0x00, 0x01, 0x00, 0x02, 0x03, 0x10, 0x00, 0x05};
    // -line-length 20, 26, 50, 74 give 3, 6, 18 and 30 data bytes per record.
    for (int lineLength : {20, 26, 50, 74}) {
        SCOPED_TRACE("line length " + std::to_string(lineLength));
        // -offset 0x100 loads the data at byte address 0x100, and -address-length=2 makes srec_cat
        // emit S1 records with 16-bit addresses, which the converter turns into segments.
        ASSERT_TRUE(Run(
            Path("in.bin") + " -binary -offset 0x100 -o " + Path("out.s") +
            " -motorola -address-length=2 -execution-start-address=0x100 -line-length=" + std::to_string(lineLength)))
            << stderr_;
        auto lines = Lines(ReadText(Path("out.s")));
        ASSERT_GE(lines.size(), 3u);
        ASSERT_EQ(lines.front().substr(0, 2), "S0");
        // S903 is srec_cat's termination record with a 2-byte address and no data.
        ASSERT_EQ(lines.back().substr(0, 4), "S903");
        lines.front() = s0;  // srec_cat's header has address 0000, which is no memory space

        std::string text = Join(lines);
        auto c = Convert(text);
        ASSERT_TRUE(c.ok) << c.err.line << ": " << fw::SrecErrorText(c.err);
        auto segments = fwtest::ParseSegments(c.segments, false);
        ASSERT_TRUE(segments.has_value());
        // Laid out by address, the segments must hold the original bytes from 0x100 onwards, with
        // nothing after them.
        auto memory = Memory(*segments, 0x20, 3);
        ASSERT_EQ(memory.size(), 0x100 + original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), memory.begin() + 0x100));
        fw::VersionPairs v;
        // srec_cat's S9 carries no data, so the read succeeds and yields empty pairs.
        ASSERT_TRUE(fw::ReadSRecordVersion(Bytes(text), &v));
        EXPECT_EQ(v, fw::VersionPairs{});

        // With our S9 carrying versions, srec_cat still reads the same data back.
        lines.back() = fwtest::Record('9', 0x0100, pairs);
        text = Join(lines);
        ASSERT_TRUE(fw::ReadSRecordVersion(Bytes(text), &v));
        EXPECT_EQ(v, (fw::VersionPairs{{1, 2}, {0x0310, 5}}));
        // Replacing the S9 leaves the converted segments unchanged, because its data feeds only
        // the version reader.
        EXPECT_EQ(Convert(text).segments, c.segments);
        WriteText(Path("patched.s"), text);
        // -offset -0x100 moves the data back to address 0, so the binary must equal the input file
        // byte for byte; this shows that srec_cat accepts an S9 that carries data.
        ASSERT_TRUE(Run(Path("patched.s") + " -motorola -offset -0x100 -o " + Path("back.bin") + " -binary"))
            << stderr_;
        EXPECT_EQ(ReadText(Path("back.bin")), std::string(original.begin(), original.end()));
    }
}

// Each variant of the boot image carries, behind its prefix and inside its frame,
// exactly the bytes srec_cat put into the file.
TEST_F(SrecCat, BootImagesCarryTheFilesBytesInEveryVariant) {
    // 600 bytes at line length 50 give records of 18 data bytes, six whole words each.
    std::mt19937 random(5);
    std::vector<std::uint8_t> original(3 * 200);
    for (auto& b : original) b = std::uint8_t(random());
    WriteText(Path("in.bin"), std::string(original.begin(), original.end()));
    ASSERT_TRUE(Run(Path("in.bin") + " -binary -offset 0x100 -o " + Path("out.s") +
                    " -motorola -address-length=2 -line-length=50"))
        << stderr_;
    auto lines = Lines(ReadText(Path("out.s")));
    ASSERT_GE(lines.size(), 3u);
    lines.front() = fwtest::Record('0', 0x0001, {});
    const std::string text = Join(lines);

    const std::vector<std::uint8_t> prefix{1, 2, 3, 4, 5, 6};
    using Space = fw::SegmentOptions::UnknownSpace;
    struct Variant {
        const char* what;
        fw::BootImageOptions options;
    } variants[] = {
        {"system area, with a prefix", {.prefix = prefix}},
        {"device-code download", {}},
        {"recovery loader", {.fill = 0x30, .unknownSpace = Space::FromLoadAddress}},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        fw::Image image;
        // Three times the text length leaves room for every variant; a result of None is required
        // before the image is unpacked.
        ASSERT_EQ(fw::BuildBootImage(Bytes(text), 3 * text.size(), v.options, &image), fw::ImageError::None);
        // Unframe undoes the boot transform and checks its constant and checksum words without
        // using the library.
        auto body = fwtest::Unframe(image.bytes);
        ASSERT_TRUE(body.has_value());
        ASSERT_GE(body->size(), v.options.prefix.size());
        // Within each 3-byte word the prefix is reversed: body byte i is prefix byte i/3*3 + 2 −
        // i%3, so bytes 1 to 6 appear as 3, 2, 1, 6, 5, 4.
        for (std::size_t i = 0; i < v.options.prefix.size(); ++i)
            EXPECT_EQ((*body)[i], v.options.prefix[i / 3 * 3 + 2 - i % 3]) << "prefix byte " << i;
        // After the prefix the segments must end in the FF FF FF 00 00 00 end header.
        auto segments = fwtest::ParseSegments(std::span(*body).subspan(v.options.prefix.size()), true);
        ASSERT_TRUE(segments.has_value());
        // Each segment header's reserved byte carries the variant's fill value, which is 0 unless
        // set.
        const auto memory = Memory(*segments, 0x20, 3, v.options.fill);
        ASSERT_EQ(memory.size(), 0x100 + original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), memory.begin() + 0x100));
    }
}

TEST_F(SrecCat, RecordsOfPartialWordsAreRefused) {
    // Records of 16 data bytes: five words and one byte over.
    const std::vector<std::uint8_t> original(96, 0x5A);
    WriteText(Path("in.bin"), std::string(original.begin(), original.end()));
    ASSERT_TRUE(Run(Path("in.bin") + " -binary -o " + Path("out.s") + " -motorola -address-length=2 -line-length=46"))
        << stderr_;
    auto lines = Lines(ReadText(Path("out.s")));
    ASSERT_GE(lines.size(), 2u);
    lines.front() = fwtest::Record('0', 0x0001, {});
    const auto c = Convert(Join(lines));
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.err.line, 2u);
    EXPECT_NE(fw::SrecErrorText(c.err).find("16 data bytes, not a whole number of 3-byte words"), std::string::npos)
        << fw::SrecErrorText(c.err);
}

TEST_F(SrecCat, SampleFilesAreWellFormed) {
    const fw::VersionPairs v{{0x0001, 0x0002}, {0x0103, 0x2004}};
    struct Case {
        std::uint32_t seed;
        char digit;
        std::uint8_t space;
        std::size_t wordBytes;
    };
    // Digits 1 to 4 give space codes 0x20, 0x10, 0x30 and 0x40; only space 3 counts 6-byte words.
    for (const Case& k : {Case{1, '1', 0x20, 3}, Case{2, '2', 0x10, 3}, Case{3, '3', 0x30, 6}, Case{4, '4', 0x40, 3}}) {
        SCOPED_TRACE(std::string("space ") + k.digit);
        const std::string text = fw::MakeSampleSRecord(k.seed, 5000, v, k.digit);
        WriteText(Path("sample.s"), text);
        ASSERT_TRUE(Run(Path("sample.s") + " -motorola -o " + Path("sample.bin") + " -binary")) << stderr_;
        // srec_cat only remarks on the fields it has no use for: the header's address and the S9's data.
        const std::string remarks = Flatten(stderr_);
        // Every warning must be one of the two named kinds; Flatten lets each phrase match even
        // where srec_cat wrapped it.
        EXPECT_EQ(Count(remarks, "warning:"), Count(remarks, "warning: address in header record ignored") +
                                                  Count(remarks, "warning: data in termination record ignored"))
            << stderr_;

        const auto c = Convert(text);
        ASSERT_TRUE(c.ok) << fw::SrecErrorText(c.err);
        const auto segments = fwtest::ParseSegments(c.segments, false);
        ASSERT_TRUE(segments.has_value());
        const auto memory = Memory(*segments, k.space, k.wordBytes);
        // 5000 bytes round up to whole words: 5001 for 3-byte words, 5004 for 6-byte words.
        EXPECT_EQ(memory.size(), (5000 + k.wordBytes - 1) / k.wordBytes * k.wordBytes);
        // srec_cat's binary must hold exactly the bytes the converter placed, from address 0 to
        // the end of the last word.
        EXPECT_EQ(ReadText(Path("sample.bin")), std::string(memory.begin(), memory.end()));
        fw::VersionPairs got;
        ASSERT_TRUE(fw::ReadSRecordVersion(Bytes(text), &got));
        EXPECT_EQ(got, v);
    }
}

TEST(SampleSRecord, DeterministicFromTheSeedWithBothLineEnds) {
    const fw::VersionPairs v{{1, 2}, {3, 4}};
    EXPECT_EQ(fw::MakeSampleSRecord(9, 3000, v), fw::MakeSampleSRecord(9, 3000, v));
    EXPECT_NE(fw::MakeSampleSRecord(9, 3000, v), fw::MakeSampleSRecord(10, 3000, v));
    bool crlf = false, lf = false;
    // Across seeds 0 to 15, each file must use a single line-end style throughout, and both styles
    // must turn up at least once.
    for (std::uint32_t seed = 0; seed < 16; ++seed) {
        const std::string text = fw::MakeSampleSRecord(seed, 30, v);
        const auto newlines = std::count(text.begin(), text.end(), '\n');
        const auto returns = std::count(text.begin(), text.end(), '\r');
        EXPECT_TRUE(returns == 0 || returns == newlines) << "mixed line ends, seed " << seed;
        (returns == 0 ? lf : crlf) = true;
    }
    EXPECT_TRUE(crlf && lf);
    // The space digit 'x' is refused with std::invalid_argument instead of producing a file.
    EXPECT_THROW(fw::MakeSampleSRecord(1, 3, v, 'x'), std::invalid_argument);
}

}  // namespace
