/*
 * Tests machine::Registry, an in-memory tree of typed values under fixed root keys, together with
 * its REGEDIT4 text form. Values go in through setString, setDword and setValue and come out
 * through value, valueNames and subkeys; toRegText, fromRegText and importRegText turn the tree
 * into text and back, and save and load carry that text through files. The tests cover round
 * trips, the exact text written, tolerant reading, malformed text reported with line and reason,
 * case-insensitive names, size limits, copies and moves, and concurrent use. A last group checks
 * the text against an outside Perl script when the module it needs is installed.
 */
#include "platform/machine/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using machine::kRegBinary;
using machine::kRegDword;
using machine::kRegExpandSz;
using machine::kRegMultiSz;
using machine::kRegNone;
using machine::kRegSz;
using machine::Registry;
using machine::RegParseError;
using machine::RegValue;

namespace fs = std::filesystem;

const std::string kParams = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params";

// Copies the characters as bytes with no added NUL; a string_view built with an explicit length
// keeps its inner NULs.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Splits on '\n' only, so in CRLF text each line keeps its trailing '\r'.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A tree with every kind of value the writer has to choose a form for.
Registry everyType() {
    Registry r;
    r.setString(kParams, "Install Folder", "C:\\Program Files\\Varneth \"ZQ\"");
    r.setString(kParams, "", "the default value");
    r.setDword(kParams, "TotalKiloBytesReserved", 0xDEADBEEF);
    // The explicit length 11 includes the terminating NUL in the data.
    r.setValue(kParams, "Path", {kRegExpandSz, bytes(std::string_view("%WINDIR%\\x\0", 11))});
    r.setValue(kParams, "List", {kRegMultiSz, bytes(std::string_view("a\0bc\0\0", 6))});
    r.setValue(kParams, "Nothing", {kRegNone, {}});
    // A value type with no named constant, so the writer must use its numbered hex form.
    r.setValue(kParams, "Odd type", {0x0B, {1, 2, 3, 4, 5, 6, 7, 8}});
    // A dword with three bytes, and below it strings with an inner NUL, without a terminator or
    // with no bytes at all: data that does not match its type must still load back unchanged.
    r.setValue(kParams, "Short dword", {kRegDword, {1, 2, 3}});
    r.setValue(kParams, "Two lines", RegValue::string("one\r\ntwo"));
    r.setValue(kParams, "Inner NUL", {kRegSz, bytes(std::string_view("a\0b\0", 4))});
    r.setValue(kParams, "Unterminated", {kRegSz, bytes("abc")});
    r.setValue(kParams, "Empty string", {kRegSz, {}});
    std::vector<std::uint8_t> blob(300);
    // 300 bytes, enough to need continuation lines; i * 7 wraps modulo 256 in the cast.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    r.setValue(kParams + "\\2610", "Blob", {kRegBinary, blob});
    r.setValue(kParams + "\\2610", "File1_Tag", {kRegBinary, {0x42}});
    r.createKey("HKEY_CURRENT_USER\\Software\\Empty key");
    // A value set directly on a root key.
    r.setString("HKEY_USERS", "value on a root key", "x");
    return r;
}

TEST(Registry, EveryValueTypeSurvivesTextRoundTrip) {
    const Registry original = everyType();
    const std::string text = original.toRegText();

    RegParseError err;
    auto loaded = Registry::fromRegText(text, &err);
    ASSERT_TRUE(loaded) << "line " << err.line << ": " << err.what << "\n" << text;

    for (const std::string& key : {kParams, kParams + "\\2610", std::string("HKEY_USERS")}) {
        // For each key, the names and each value must match after text is written and parsed back.
        ASSERT_EQ(loaded->valueNames(key), original.valueNames(key)) << key;
        for (const std::string& name : original.valueNames(key))
            EXPECT_EQ(loaded->value(key, name), original.value(key, name)) << key << " / " << name;
    }
    EXPECT_TRUE(loaded->keyExists("HKEY_CURRENT_USER\\Software\\Empty key"));
    // Writing the loaded tree again gives the same text, byte for byte.
    EXPECT_EQ(loaded->toRegText(), text);

    // CRLF line ends, continuation lines indented, no line past 80 columns.
    for (const std::string& l : lines(text)) {
        // A blank line in CRLF text is a lone '\r', so an empty entry would mean a bare LF was
        // written.
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), '\r') << l;
        // The -1 leaves the '\r' out of the 80-column count.
        EXPECT_LE(l.size() - 1, 80u) << l;
    }
    // A long hex value is continued with ",\" at the end of one line and two spaces at the start
    // of the next.
    EXPECT_NE(text.find(",\\\r\n  "), std::string::npos);
}

TEST(Registry, WritesRegedit4Text) {
    Registry r;
    r.setString(kParams, "Install Folder", "C:\\Program Files\\Varneth \"ZQ\"");
    r.setDword(kParams, "TotalKiloBytesReserved", 0x400);
    r.setString(kParams, "", "default");
    r.setValue(kParams + "\\2610", "File1_Tag", {kRegBinary, {0x42}});
    r.setValue(kParams + "\\2610", "List", {kRegMultiSz, {'a', 0, 0}});
    r.setValue(kParams + "\\2610", "Odd", {0x1F, {}});
    r.createKey("HKEY_CURRENT_USER\\Empty");

    // Key sections are sorted, and each parent of a key gets its own empty section; a blank line
    // follows every section. Values keep the order they were set in, since "@" (the default value)
    // comes after "T". Backslashes and quotes are escaped, a dword has eight hex digits, and an
    // unnamed type is written as lower-case hex(1f) with no bytes.
    EXPECT_EQ(r.toRegText(),
              "REGEDIT4\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Empty]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params]\r\n"
              "\"Install Folder\"=\"C:\\\\Program Files\\\\Varneth \\\"ZQ\\\"\"\r\n"
              "\"TotalKiloBytesReserved\"=dword:00000400\r\n"
              "@=\"default\"\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params\\2610]\r\n"
              "\"File1_Tag\"=hex:42\r\n"
              "\"List\"=hex(7):61,00,00\r\n"
              "\"Odd\"=hex(1f):\r\n"
              "\r\n");
}

TEST(Registry, ReadsHandWrittenText) {
    // LF line ends, comments, blank padding, loose hex, continuation lines.
    const char* text =
        "REGEDIT4\n"
        "\n"
        "; installation settings\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Varneth\\Varneth ZQ-71\\Params]  \n"
        "\"Install Folder\"=\"C:\\\\ZQ\"\n"
        "@ = \"dflt\"\n"
        "\"DefaultQuickUpdate\"=DWORD:1\n"
        "\"Blob\"=hex:0,1f, AB ,\\\n"
        "    c,\\\n"
        "\t  ff\n"
        "\"Expand\"=hex(2):25,00\n"
        "\"Nothing\"=hex(0):\n"
        "\"Quote\\\"d\"=\"say \\\"hi\\\"\"\n";
    RegParseError err;
    auto r = Registry::fromRegText(text, &err);
    ASSERT_TRUE(r) << "line " << err.line << ": " << err.what;
    EXPECT_EQ(r->value(kParams, "Install Folder"), RegValue::string("C:\\ZQ"));
    EXPECT_EQ(r->value(kParams, ""), RegValue::string("dflt"));
    EXPECT_EQ(r->value(kParams, "DefaultQuickUpdate"), RegValue::dword(1));
    // Each byte is one or two hex digits with blanks around it ignored: "0,1f, AB ,c, ff" reads as
    // 00 1F AB 0C FF, with the continuation lines joined and their leading spaces and tab dropped.
    EXPECT_EQ(r->value(kParams, "Blob"), (RegValue{kRegBinary, {0x00, 0x1F, 0xAB, 0x0C, 0xFF}}));
    EXPECT_EQ(r->value(kParams, "Expand"), (RegValue{kRegExpandSz, {0x25, 0x00}}));
    EXPECT_EQ(r->value(kParams, "Nothing"), (RegValue{kRegNone, {}}));
    EXPECT_EQ(r->value(kParams, "Quote\"d"), RegValue::string("say \"hi\""));
}

TEST(Registry, ImportAppliesDeletionsOnlyWhenTheWholeTextIsGood) {
    Registry r;
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\ZQ-71\\0000", "HardwareID", "ZQ-71");
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\USB", "keep", "1");
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\USB", "drop", "1");

    RegParseError err;
    const std::string bad =
        "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Enum\\ZQ-71]\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=hex:zz\r\n";
    EXPECT_FALSE(r.importRegText(bad, &err));
    EXPECT_EQ(err.line, 5u);
    EXPECT_TRUE(r.keyExists("HKEY_LOCAL_MACHINE\\Enum\\ZQ-71\\0000"));
    EXPECT_FALSE(r.keyExists("HKEY_LOCAL_MACHINE\\X"));

    const std::string good =
        "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Enum\\ZQ-71]\r\n[-HKEY_LOCAL_MACHINE\\Never\\There]\r\n"
        "[HKEY_LOCAL_MACHINE\\Enum\\USB]\r\n\"drop\"=-\r\n\"absent\"=-\r\n";
    // Deleting a key or value that does not exist is no error; "[-key]" removes the whole subtree
    // and "name"=- removes one value.
    ASSERT_TRUE(r.importRegText(good, &err)) << err.what;
    EXPECT_FALSE(r.keyExists("HKEY_LOCAL_MACHINE\\Enum\\ZQ-71"));
    EXPECT_EQ(r.valueNames("HKEY_LOCAL_MACHINE\\Enum\\USB"), std::vector<std::string>{"keep"});
}

struct BadText {
    std::string body;  // follows "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n" unless `whole`
    // 1-based line number where the error must be reported.
    std::size_t line;
    // Text that must appear somewhere in the error message.
    std::string what;
    bool whole = false;
};

TEST(Registry, RejectsMalformedTextWithLineAndReason) {
    const std::string longName(256, 'k');
    // The loop runs kRegMaxValueBytes + 1 times and one more byte follows, so the data is
    // kRegMaxValueBytes + 2 bytes, over the limit.
    const std::string hugeHex = "\"x\"=hex:" + [] {
        std::string s;
        for (std::size_t i = 0; i <= machine::kRegMaxValueBytes; ++i) s += "00,";
        s += "00";
        return s;
    }();
    const std::vector<BadText> cases = {
        {"", 1, "missing REGEDIT4 header", true},
        {"REGEDIT5\n\n", 1, "missing REGEDIT4 header", true},
        {"REGEDIT4\n\n\"a\"=\"b\"\n", 3, "value outside any [key] section", true},
        {"[HKEY_NOWHERE\\x]\n", 4, "unknown root key 'HKEY_NOWHERE'", false},
        {"[HKEY_LOCAL_MACHINE\\a\n", 4, "closing ']'", false},
        {"[HKEY_LOCAL_MACHINE\\a\\\\b]\n", 4, "empty key name", false},
        {"[HKEY_LOCAL_MACHINE\\a\\]\n", 4, "empty key name", false},
        {"[HKEY_LOCAL_MACHINE\\" + longName + "]\n", 4, "longer than 255", false},
        {"[-HKEY_LOCAL_MACHINE]\n", 4, "root key cannot be deleted", false},
        {"[-HKEY_LOCAL_MACHINE\\a]\n\"x\"=\"y\"\n", 5, "key deletion", false},
        {"\"x\"=\"abc\n", 4, "unterminated string", false},
        {"\"x\"=\"abc\\\"\n", 4, "unterminated string", false},
        {"\"x\n", 4, "unterminated value name", false},
        {"\"x\"=\"a\\qb\"\n", 4, "unknown escape '\\q'", false},
        {"\"x\"=\"a\" b\n", 4, "text after the closing quote", false},
        {"\"x\" \"y\"\n", 4, "expected '='", false},
        {"@\n", 4, "expected '='", false},
        {"\"x\"=dword:123456789\n", 4, "bad dword", false},
        {"\"x\"=dword:\n", 4, "bad dword", false},
        {"\"x\"=dword:12 34\n", 4, "bad dword", false},
        {"\"x\"=hex:0g\n", 4, "bad character 'g'", false},
        {"\"x\"=hex:abc\n", 4, "bad hex data", false},
        {"\"x\"=hex:01 02\n", 4, "bad hex data", false},
        {"\"x\"=hex:01,,02\n", 4, "empty byte", false},
        {"\"x\"=hex:01,\n", 4, "ends with a comma", false},
        {"\"x\"=hex:01,\\\n", 4, "continuation at the end", false},
        {"\"x\"=hex:01,\\\n  02,\\\n  zz\n", 6, "bad character 'z'", false},
        {"\"x\"=hex(2:00\n", 4, "hex(N):", false},
        {"\"x\"=hex(zz):00\n", 4, "bad value type", false},
        {"\"x\"=hex(123456789):00\n", 4, "bad value type", false},
        {"\"x\"=bogus\n", 4, "unrecognised value data", false},
        {"\"x\"=\n", 4, "unrecognised value data", false},
        {"junk\n", 4, "neither a [key]", false},
        {hugeHex + "\n", 4, "value data longer than", false},
    };
    for (const BadText& c : cases) {
        const std::string text = c.whole ? c.body : "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n" + c.body;
        RegParseError err;
        EXPECT_FALSE(Registry::fromRegText(text, &err)) << c.body.substr(0, 80);
        EXPECT_EQ(err.line, c.line) << c.body.substr(0, 80);
        // Only a substring is matched, so a message may carry more detail.
        EXPECT_NE(err.what.find(c.what), std::string::npos) << c.body.substr(0, 80) << " gave: " << err.what;
    }
}

TEST(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
    Registry r;
    // The root is given in lower case but is written as HKEY_LOCAL_MACHINE, while the key and
    // value names keep the case first given.
    ASSERT_TRUE(r.setString("hkey_local_machine\\Software\\Varneth", "Install Folder", "C:\\ZQ"));
    EXPECT_TRUE(r.keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNETH"));
    EXPECT_EQ(r.value("HKEY_LOCAL_MACHINE\\software\\varneth", "INSTALL FOLDER"), RegValue::string("C:\\ZQ"));

    // Setting a value under another spelling replaces its data and keeps the name "Install
    // Folder".
    r.setString("HKEY_LOCAL_MACHINE\\SOFTWARE\\VARNETH", "install folder", "D:\\ZQ");  // replaces, keeps case
    EXPECT_EQ(r.valueNames("HKEY_LOCAL_MACHINE\\Software\\Varneth"), std::vector<std::string>{"Install Folder"});
    EXPECT_EQ(r.value("HKEY_LOCAL_MACHINE\\Software\\Varneth", "Install Folder"), RegValue::string("D:\\ZQ"));
    EXPECT_EQ(r.subkeys("HKEY_LOCAL_MACHINE"), std::vector<std::string>{"Software"});
    EXPECT_NE(r.toRegText().find("[HKEY_LOCAL_MACHINE\\Software\\Varneth]"), std::string::npos);

    // Subkeys are listed by their upper-cased names, so "_" sorts after letters.
    for (const char* name : {"b", "_x", "A", "c"}) r.createKey(std::string("HKEY_USERS\\") + name);
    r.createKey("HKEY_USERS\\B");  // the same key as "b"
    // Upper-cased, the names are "B", "_X", "A", "C"; '_' comes after 'Z' in ASCII, so "_x" sorts
    // last, which it would not among lower-case names.
    EXPECT_EQ(r.subkeys("HKEY_USERS"), (std::vector<std::string>{"A", "b", "c", "_x"}));
}

TEST(Registry, DeleteKeyRemovesTheWholeSubtreeOnly) {
    Registry r;
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E\\1\\Control", "x", "y");
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E", "v", "1");
    r.setString("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500D", "v", "2");

    // The path matches without case, and the whole subtree below the key goes with it, while the
    // sibling 500D stays.
    EXPECT_TRUE(r.deleteKey("HKEY_LOCAL_MACHINE\\enum\\usb\\vid_0f2c&pid_500e"));
    EXPECT_FALSE(r.keyExists("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E\\1\\Control"));
    EXPECT_FALSE(r.keyExists("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E"));
    EXPECT_EQ(r.subkeys("HKEY_LOCAL_MACHINE\\Enum\\USB"), std::vector<std::string>{"VID_0F2C&PID_500D"});
    EXPECT_EQ(r.value("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500D", "v"), RegValue::string("2"));

    EXPECT_FALSE(r.deleteKey("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500E"));  // already gone
    EXPECT_FALSE(r.deleteKey("HKEY_LOCAL_MACHINE"));                                // root keys stay
    EXPECT_TRUE(r.keyExists("HKEY_LOCAL_MACHINE"));

    // Value names match without case too; the key stays after its last value is removed.
    EXPECT_TRUE(r.deleteValue("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500D", "V"));
    EXPECT_FALSE(r.deleteValue("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500D", "v"));
    EXPECT_TRUE(r.keyExists("HKEY_LOCAL_MACHINE\\Enum\\USB\\VID_0F2C&PID_500D"));
}

TEST(Registry, RefusesPathsNamesAndDataItCouldNotWriteBack) {
    Registry r;
    const std::string deepOk = [] {
        std::string p = "HKEY_CURRENT_USER";
        for (std::size_t i = 0; i < machine::kRegMaxDepth; ++i) p += "\\k";
        return p;
    }();
    // kRegMaxDepth levels below a root are accepted and one more is refused; a key name may have
    // 255 characters but not 256.
    EXPECT_TRUE(r.createKey(deepOk));
    EXPECT_FALSE(r.createKey(deepOk + "\\k"));
    EXPECT_TRUE(r.createKey("HKEY_USERS\\" + std::string(255, 'n')));
    EXPECT_FALSE(r.createKey("HKEY_USERS\\" + std::string(256, 'n')));
    for (const char* path :
         {"", "HKEY_NOWHERE\\a", "HKLM\\a", "HKEY_USERS\\", "HKEY_USERS\\a\\\\b", "\\HKEY_USERS", "HKEY_USERS\\a\nb"})
        EXPECT_FALSE(r.setString(path, "x", "y")) << path;
    EXPECT_FALSE(r.setString("HKEY_USERS\\a", "two\nlines", "y"));
    EXPECT_FALSE(r.setString("HKEY_USERS\\a", std::string(machine::kRegMaxValueName + 1, 'v'), "y"));
    EXPECT_FALSE(
        r.setValue("HKEY_USERS\\a", "big", {kRegBinary, std::vector<std::uint8_t>(machine::kRegMaxValueBytes + 1)}));
    EXPECT_FALSE(r.keyExists("HKEY_USERS\\a"));  // nothing half-done

    // What was accepted loads back.
    RegParseError err;
    // Everything that was accepted, including the deepest key, survives a text round trip.
    auto again = Registry::fromRegText(r.toRegText(), &err);
    ASSERT_TRUE(again) << err.what;
    EXPECT_TRUE(again->keyExists(deepOk));
}

TEST(Registry, CopiesAreDeepAndMovedFromRegistriesAreEmpty) {
    Registry a;
    a.setDword("HKEY_USERS\\k", "v", 1);
    // The copy is changed without touching a.
    Registry copy = a;
    copy.setDword("HKEY_USERS\\k", "v", 2);
    EXPECT_EQ(a.value("HKEY_USERS\\k", "v"), RegValue::dword(1));

    Registry moved = std::move(a);
    EXPECT_EQ(moved.value("HKEY_USERS\\k", "v"), RegValue::dword(1));
    EXPECT_FALSE(a.keyExists("HKEY_USERS\\k"));  // NOLINT(bugprone-use-after-move): defined state
    // The moved-from registry takes new values again.
    EXPECT_TRUE(a.setDword("HKEY_USERS\\k", "v", 3));
}

TEST(Registry, ManyThreadsShareOneRegistry) {
    Registry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&r, t] {
            const std::string key = "HKEY_LOCAL_MACHINE\\T" + std::to_string(t);
            for (std::uint32_t i = 0; i < 200; ++i) {
                r.setDword(key + "\\" + std::to_string(i % 10), "n", i);
                (void)r.value(key, "n");
                if (i % 50 == 0) (void)r.toRegText();
                if (i % 20 == 19) r.deleteKey(key + "\\3");
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        // The last deletion, at i = 199, removes subkey "3", which was last set at i = 193, so
        // nine of the ten subkeys remain; subkey "9" was last set at i = 199.
        EXPECT_EQ(r.subkeys("HKEY_LOCAL_MACHINE\\T" + std::to_string(t)).size(), 9u);
        EXPECT_EQ(r.value("HKEY_LOCAL_MACHINE\\T" + std::to_string(t) + "\\9", "n"), RegValue::dword(199));
    }
}

// Each test gets its own folder named after the test, cleared before use in case an earlier run
// left it behind, and removed afterwards.
class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("registry_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sorted names in the test folder, used to check that no temporary file is left.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_F(RegistryFile, SaveReplacesTheFileAndLoadReadsItBack) {
    const std::string path = (dir_ / "registry.reg").string();
    // A file already in place shows that save replaces it.
    std::ofstream(path) << "old contents";

    const Registry original = everyType();
    std::string error;
    ASSERT_TRUE(original.save(path, &error)) << error;
    EXPECT_EQ(entries(), std::vector<std::string>{"registry.reg"});  // no temporary file left

    auto loaded = Registry::load(path, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->toRegText(), original.toRegText());
}

TEST_F(RegistryFile, FailedSaveLeavesNoFileAndNamesThePath) {
    const Registry r = everyType();
    std::string error;

    const std::string intoMissingFolder = (dir_ / "missing" / "registry.reg").string();
    // The folder does not exist: save fails, the error names the path, and nothing is created in
    // the test folder.
    EXPECT_FALSE(r.save(intoMissingFolder, &error));
    EXPECT_NE(error.find(intoMissingFolder), std::string::npos) << error;
    EXPECT_TRUE(entries().empty());

    // The rename fails when the target is a folder: the temporary file goes.
    fs::create_directory(dir_ / "taken.reg");
    error.clear();
    EXPECT_FALSE(r.save((dir_ / "taken.reg").string(), &error));
    EXPECT_NE(error.find("taken.reg"), std::string::npos) << error;
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.reg"});
    // The target folder stays empty.
    EXPECT_TRUE(fs::is_empty(dir_ / "taken.reg"));
}

TEST_F(RegistryFile, LoadErrorsNameTheFileAndLine) {
    const std::string path = (dir_ / "registry.reg").string();
    std::ofstream(path, std::ios::binary) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"a\"=\"b\r\n";
    std::string error;
    EXPECT_FALSE(Registry::load(path, &error));
    EXPECT_EQ(error, "'" + path + "', line 4: unterminated string");

    const std::string missing = (dir_ / "none.reg").string();
    EXPECT_FALSE(Registry::load(missing, &error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// Every key below a root key and every value, in the line format of
// regedit_check.pl, sorted.
std::vector<std::string> dumpOf(const Registry& r) {
    std::vector<std::string> out;
    // The walk passes itself in as self, since a lambda cannot call itself by name. Root keys get
    // no KEY line, but their values are listed.
    const auto walk = [&](const auto& self, const std::string& path, bool isRoot) -> void {
        if (!isRoot) out.push_back("KEY\t" + path);
        for (const std::string& name : r.valueNames(path)) {
            const RegValue v = *r.value(path, name);
            char type[16];
            // The type is lower-case hex with no padding and the data is lower-case byte pairs,
            // matching the script's lines.
            std::snprintf(type, sizeof type, "%x", v.type);
            std::string hex;
            for (std::uint8_t b : v.data) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            out.push_back("VAL\t" + path + "\t" + name + "\t" + type + "\t" + hex);
        }
        for (const std::string& sub : r.subkeys(path)) self(self, path + "\\" + sub, false);
    };
    for (const char* root : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"})
        walk(walk, root, true);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs regedit_check.pl; its output lines, or nothing with `ok` false.
std::vector<std::string> runCheckScript(const std::string& mode, const fs::path& file, bool* ok) {
    // REGEDIT_CHECK_SCRIPT comes from the build; the script and file paths are wrapped in single
    // quotes.
    const std::string command = std::string("perl '") + REGEDIT_CHECK_SCRIPT + "' " + mode + " '" + file.string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buf[4096];
        // Reads the script's standard output to its end in 4096-byte chunks; a nonzero exit status
        // sets ok to false.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
        *ok = pclose(pipe) == 0;
    } else {
        *ok = false;
    }
    return lines(output);
}

class RegeditInterop : public RegistryFile {
protected:
    void SetUp() override {
        // The skip comes before the base SetUp, so no folder is made when the test cannot run.
        if (std::system("perl -MWin::Hivex::Regedit -e1 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "Win::Hivex::Regedit (Debian package libwin-hivex-perl) is not installed";
        RegistryFile::SetUp();
    }
};

TEST_F(RegeditInterop, AnotherParserReadsWhatWeWrite) {
    const Registry ours = everyType();
    const fs::path file = dir_ / "ours.reg";
    std::string error;
    ASSERT_TRUE(ours.save(file.string(), &error)) << error;

    bool ok = false;
    // In "import" mode the script parses our file and prints its dump, which must equal ours.
    const std::vector<std::string> theirs = runCheckScript("import", file, &ok);
    ASSERT_TRUE(ok) << "the other parser refused our text";
    EXPECT_EQ(theirs, dumpOf(ours));
}

TEST_F(RegeditInterop, WeReadWhatAnotherWriterWrites) {
    const fs::path file = dir_ / "theirs.reg";
    bool ok = false;
    // In "export" mode the script writes the file itself and prints its dump; loading that file
    // must give the same dump.
    const std::vector<std::string> theirs = runCheckScript("export", file, &ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(theirs.empty());

    std::string error;
    auto ours = Registry::load(file.string(), &error);
    ASSERT_TRUE(ours) << error;
    EXPECT_EQ(dumpOf(*ours), theirs);
}

}  // namespace
