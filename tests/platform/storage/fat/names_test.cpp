/*
 * Checks the FAT short-name layer on its own, with no volume: planning an 8.3 alias and its case
 * flags from a long name, numeric tails, the long-name checksum, splitting Win32 paths, refusing
 * bad names, and case-insensitive matching and display. Most tests are tables of cases, each run
 * through the function under test and compared with the expected result.
 */
#include <gtest/gtest.h>

#include "platform/storage/fat/dos_names.h"

namespace storage::fatfs::names {
namespace {

// Passes no case flags, so aliases compare in the upper case they are stored in.
std::string shown(const ShortBytes& b) { return showShort(b); }

TEST(FatNames, PlansShortNamesAsWindows) {
    struct Case {
        const char* longName;
        const char* alias;  // with tail 1 when a tail is needed
        bool needsLfn, needsTail;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"README.TXT", "README.TXT", false, false, 0},
        {"readme.txt", "README.TXT", false, false, kLowerBase | kLowerExt},
        {"readme.TXT", "README.TXT", false, false, kLowerBase},
        {"README.txt", "README.TXT", false, false, kLowerExt},
        {"Readme.txt", "README.TXT", true, false, 0},  // mixed case: long name, alias without tail
        {"12345678.123", "12345678.123", false, false, 0},
        {"Long File Name.txt", "LONGFI~1.TXT", true, true, 0},
        {"a b.mp3", "AB~1.MP3", true, true, 0},
        {"archive.tar.gz", "ARCHIV~1.GZ", true, true, 0},
        {"file.html", "FILE~1.HTM", true, true, 0},
        {".profile", "PROFIL~1", true, true, 0},
        {"x+y=z;[1].txt", "X_Y_Z_~1.TXT", true, true, 0},
        {"123456789", "123456~1", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longName);
        // A mixed-case or otherwise non-8.3 name sets needsLfn; needsTail is set only when the
        // name had to be cut or changed to fit.
        ShortPlan p = planShort(c.longName);
        EXPECT_EQ(p.needsLfn, c.needsLfn);
        EXPECT_EQ(p.needsTail, c.needsTail);
        EXPECT_EQ(p.caseFlags, c.flags);
        // Only a plan that needs a tail gets one, here number 1; otherwise the planned bytes are
        // the alias as they stand.
        EXPECT_EQ(shown(p.needsTail ? withTail(p, 1) : p.bytes), c.alias);
    }
}

// The base is cut so that base plus "~N" stays 8 characters: "LONGFI" plus "~9" is 8, "LONGF" plus
// "~10" is 8, and "L" plus "~123456" is 8.
TEST(FatNames, TailsShortenTheBaseAsTheyGrow) {
    ShortPlan p = planShort("Long File Name.txt");
    EXPECT_EQ(shown(withTail(p, 9)), "LONGFI~9.TXT");
    EXPECT_EQ(shown(withTail(p, 10)), "LONGF~10.TXT");
    EXPECT_EQ(shown(withTail(p, 123456)), "L~123456.TXT");
}

TEST(FatNames, ChecksumMatchesTheRotateAndAddRule) {
    ShortBytes b;
    ASSERT_TRUE(parseShort("LONGFI~1.TXT", b));
    std::uint8_t sum = 0;
    // The sum runs over the 11 stored bytes: the base padded to 8 and then the 3 extension bytes,
    // with no dot. "LONGFI~1" already fills 8. Each step rotates the sum right by one bit and then
    // adds the byte.
    for (std::uint8_t c : std::string("LONGFI~1TXT")) sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + c);
    EXPECT_EQ(checksum(b), sum);
}

// Empty components and "." are dropped, ".." removes the part before it but never climbs above the
// root, both slash kinds separate, and trailing dots and spaces are cut.
TEST(FatNames, SplitsWin32Paths) {
    struct Case {
        const char* path;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"", {}},
        {"\\", {}},
        {"\\Music\\Some Album\\01 Track.mp3", {"Music", "Some Album", "01 Track.mp3"}},
        {"Music/x.mp3", {"Music", "x.mp3"}},
        {"\\a\\.\\b\\..\\c", {"a", "c"}},
        {"\\..\\..\\a", {"a"}},
        {"\\a\\\\b\\", {"a", "b"}},
        {"\\name. . ", {"name"}},
    };
    for (const Case& c : cases) {
        auto parts = splitPath(c.path);
        ASSERT_TRUE(parts.ok()) << c.path << ": " << parts.status().detail;
        EXPECT_EQ(*parts, c.parts) << c.path;
    }
}

// Control characters, reserved characters, a 256-character component, and components made only of
// dots or spaces are all refused with a detail text. The 255-character name that follows still
// passes.
TEST(FatNames, RefusesReservedAndOverlongNames) {
    for (const std::string& bad :
         std::vector<std::string>{"a*b", "a?b", "a:b", "a<b", "a>b", "a|b", "a\"b", std::string("a\x01") + "b",
                                  std::string(256, 'x'), "\\dir\\...", "\\ \\x"}) {
        auto parts = splitPath(bad);
        EXPECT_EQ(parts.error(), FsError::InvalidName) << bad;
        EXPECT_FALSE(parts.status().detail.empty());
    }
    EXPECT_TRUE(splitPath(std::string(255, 'x')).ok());
}

TEST(FatNames, MatchesIgnoringCaseAndShowsCaseFlags) {
    EXPECT_TRUE(equalNoCase("Some Album", "SOME ALBUM"));
    EXPECT_TRUE(equalNoCase("\xE9t\xE9", "\xC9T\xC9"));  // Latin-1 letters fold too
    EXPECT_FALSE(equalNoCase("abc", "abd"));
    ShortBytes b;
    ASSERT_TRUE(parseShort("README.TXT", b));
    EXPECT_EQ(showShort(b, kLowerBase), "readme.TXT");
    EXPECT_EQ(showShort(b, kLowerBase | kLowerExt), "readme.txt");
    // A character outside Latin-1 becomes '?'; a Latin-1 one stays a single byte.
    EXPECT_EQ(fromUtf16(u"a\u00e9\u4e2d"), "a\xE9?");
}

}  // namespace
}  // namespace storage::fatfs::names
