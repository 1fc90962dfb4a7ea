/*
 * Keeps the emulated registry as a tree of Key nodes under an unnamed top node whose subkeys are
 * the four root keys, and converts it to and from REGEDIT4 text. Every path goes through
 * splitPath, which yields the canonical root name plus checked key names, and is then walked by
 * findKey or createKey under the registry's lock. Import first parses the whole text into section
 * paths and Change records, throwing ParseFailure at the first bad line, and only then applies the
 * changes in text order under the lock, so a failed parse leaves the tree untouched. Export walks
 * the tree in NameLess order, and save and load wrap both directions in file I/O with size limits
 * and error messages.
 */
#include "platform/machine/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include "fileio/atomic_file.h"

namespace machine {

namespace {

// The spelling here becomes each root's canonical name in paths and output; the array order does
// not set the output order, because the top node's map sorts the roots by NameLess.
constexpr std::string_view kRootNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                           "HKEY_USERS"};
constexpr std::string_view kHeader = "REGEDIT4";
// appendHexData keeps every hex line within this width, counting the trailing backslash of a
// continued line.
constexpr std::size_t kWrapColumn = 80;

// Only ASCII letters fold, so bytes 0x80 and above compare exactly and non-ASCII names stay
// case-sensitive.
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upperAscii(x) == upperAscii(y); });
}

// Orders names as Windows NT enumerates subkeys: by their upper-cased bytes.
struct NameLess {
    using is_transparent = void;
    // Folds before comparing and compares as unsigned bytes, so "a" (folded to 0x41) sorts before
    // "_x" (0x5F), while a plain comparison would put "_x" first. is_transparent lets maps find a
    // string_view without building a string.
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(upperAscii(x)) < static_cast<unsigned char>(upperAscii(y));
        });
    }
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers check isHexDigit first; any other character falls through to the last line and gives a
// meaningless value.
unsigned hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// CR is not a blank here; Lines strips a CR before any trimming happens.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Why a key name cannot be stored, or empty when it can.
std::string keyNameProblem(std::string_view name) {
    // Catches a doubled or trailing backslash: "HKEY_USERS\\" splits into the root and an empty
    // name.
    if (name.empty()) return "empty key name in path";
    if (name.size() > kRegMaxKeyName) return "key name longer than " + std::to_string(kRegMaxKeyName) + " characters";
    // Tab counts as a control character here. A backslash cannot reach this loop, since splitPath
    // splits on it.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return "control character in key name";
    return {};
}

// Why a value name cannot be stored, or empty when it can. NUL, CR and LF
// could not be written back on one line of text.
std::string valueNameProblem(std::string_view name) {
    // An empty name passes, because "" is the key's default value.
    if (name.size() > kRegMaxValueName)
        return "value name longer than " + std::to_string(kRegMaxValueName) + " characters";
    // The explicit length of 3 is needed; without it the view would end at the embedded NUL and
    // search only an empty set.
    if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return "NUL, CR or LF in value name";
    return {};
}

struct SplitPath {
    std::vector<std::string> names;  // the root key's canonical name first
    std::string problem;             // empty when the path is well formed
};

// Splits on every backslash. The first piece must match a root key without regard to case and is
// replaced by its canonical spelling, so "hkey_users\Soft" gives {"HKEY_USERS", "Soft"}. Every
// later piece must pass keyNameProblem.
SplitPath splitPath(std::string_view path) {
    SplitPath out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        // For the last piece end is npos, and substr with npos takes the rest of the path.
        const std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (out.names.empty()) {
            const auto* root = std::find_if(std::begin(kRootNames), std::end(kRootNames),
                                            [&](std::string_view r) { return sameName(r, name); });
            if (root == std::end(kRootNames)) {
                out.problem = "unknown root key '" + std::string(name) + "'";
                return out;
            }
            out.names.emplace_back(*root);
        } else {
            // names already holds the root, so once 512 names sit below it the size is 513 and the
            // next name is refused.
            if (out.names.size() > kRegMaxDepth) {
                out.problem = "key path deeper than " + std::to_string(kRegMaxDepth) + " levels";
                return out;
            }
            out.problem = keyNameProblem(name);
            if (!out.problem.empty()) return out;
            out.names.emplace_back(name);
        }
        // A path of only a root key stops here with one name.
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

}  // namespace

// Each node owns its subtree through unique_ptr, so erasing a subkey entry frees everything below
// it.
struct Registry::Key {
    // emplace never replaces an entry, so the first spelling used for a key name is the one kept
    // and written.
    std::map<std::string, std::unique_ptr<Key>, NameLess> subkeys;  // map keys keep the stored case
    // A vector searched linearly keeps the first-set order that valueNames and toRegText report.
    std::vector<std::pair<std::string, RegValue>> values;           // in the order first set

    // Deep copy used by the copy constructor and copy assignment.
    std::unique_ptr<Key> clone() const {
        auto copy = std::make_unique<Key>();
        copy->values = values;
        for (const auto& [name, sub] : subkeys) copy->subkeys.emplace(name, sub->clone());
        return copy;
    }

    // Two overloads let mutating calls and const readers share the same case-insensitive search.
    auto findValue(std::string_view name) {
        return std::find_if(values.begin(), values.end(), [&](const auto& v) { return sameName(v.first, name); });
    }
    auto findValue(std::string_view name) const {
        return std::find_if(values.begin(), values.end(), [&](const auto& v) { return sameName(v.first, name); });
    }

    // Setting "Path" and then "PATH" finds the first entry and replaces its data in place, so both
    // the name "Path" and its position stay.
    void setValue(std::string_view name, RegValue v) {
        auto it = findValue(name);
        if (it != values.end())
            it->second = std::move(v);
        else
            values.emplace_back(std::string(name), std::move(v));
    }
};

namespace {

using Key = Registry::Key;

// Root keys are children of an unnamed top node, so findKey and createKey treat the root name like
// any other step.
std::unique_ptr<Key> emptyTree() {
    auto top = std::make_unique<Key>();
    for (std::string_view root : kRootNames) top->subkeys.emplace(std::string(root), std::make_unique<Key>());
    return top;
}

// K is Key or const Key, so readers and writers share one walk.
template <class K>
K* findKey(K& top, std::span<const std::string> names) {
    // The first name is the canonical root name, looked up in the top node's map.
    K* key = &top;
    for (const std::string& name : names) {
        auto it = key->subkeys.find(std::string_view(name));
        if (it == key->subkeys.end()) return nullptr;
        key = it->second.get();
    }
    return key;
}

// A malformed path gives null just as a missing key does, so readers cannot tell the two apart.
template <class K>
K* findKey(K& top, std::string_view path) {
    const SplitPath split = splitPath(path);
    return split.problem.empty() ? findKey(top, std::span<const std::string>(split.names)) : nullptr;
}

// Each missing step gets an empty key. Existing keys are reused with their stored case, so
// creating "HKEY_USERS\a\B" when "A" exists goes through "A".
Key* createKey(Key& top, const std::vector<std::string>& names) {
    Key* key = &top;
    for (const std::string& name : names) {
        auto it = key->subkeys.find(std::string_view(name));
        if (it == key->subkeys.end()) it = key->subkeys.emplace(name, std::make_unique<Key>()).first;
        key = it->second.get();
    }
    return key;
}

// Removes the key named by `names` (never a root key) with all below it.
bool deleteKey(Key& top, const std::vector<std::string>& names) {
    // One name is a root key alone, and root keys are never removed.
    if (names.size() < 2) return false;
    // Walks every name except the last to reach the parent; a missing parent means nothing to
    // delete.
    Key* parent = findKey(top, std::span<const std::string>(names).first(names.size() - 1));
    if (parent == nullptr) return false;
    // The erase uses the case-insensitive comparator, so "foo" removes "Foo" together with its
    // whole subtree.
    return parent->subkeys.erase(names.back()) == 1;
}

// ---- Writing REGEDIT4 text ----

void appendQuoted(std::string& out, std::string_view text) {
    // Only backslash and quote are escaped, the same two escapes readQuoted accepts.
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

// A string that fits between quotes: one terminating NUL and no other, and no
// line break. Anything else keeps its exact bytes as hex(1).
bool writableAsText(const std::vector<std::uint8_t>& data) {
    // {'a','b',0} is written as "ab"; {'a',0,'b',0}, data without a final NUL, or text with a line
    // break is written as hex(1).
    if (data.empty() || data.back() != 0) return false;
    return std::none_of(data.begin(), data.end() - 1, [](std::uint8_t b) { return b == 0 || b == '\r' || b == '\n'; });
}

// lineStart is the offset in `out` where the current output line begins; the column is measured
// from it.
void appendHexData(std::string& out, std::size_t lineStart, std::string_view tag,
                   const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += tag;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        // A byte takes two digits plus its comma, or two digits alone when it is the last byte.
        const std::size_t pieceLen = last ? 2 : 3;
        // Break only after a comma, leaving room for the backslash.
        if (i > 0 && out.size() - lineStart + pieceLen + 1 > kWrapColumn) {
            // Backslash, CRLF and a two-space indent start the continuation line.
            out += "\\\r\n  ";
            // The new line starts at the indent, so the two spaces count toward the column. A line
            // at column 78 with a three-character piece needs 78 + 3 + 1 = 82 > 80, so it breaks
            // first.
            lineStart = out.size() - 2;
        }
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
        if (!last) out += ',';
    }
}

void appendValue(std::string& out, const std::string& name, const RegValue& v) {
    // Taken before the name is written, so the name and '=' count toward the first line's width.
    const std::size_t lineStart = out.size();
    // The default value is written as @, which the parser reads back as the name "".
    if (name.empty())
        out += '@';
    else
        appendQuoted(out, name);
    out += '=';
    if (v.type == kRegSz && writableAsText(v.data)) {
        // The trailing NUL is left out of the quotes because RegValue::string adds it back on
        // import.
        appendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == kRegDword && v.data.size() == 4) {
        // Little-endian: the bytes 78 56 34 12 are written as dword:12345678.
        const std::uint32_t d = static_cast<std::uint32_t>(v.data[0]) | static_cast<std::uint32_t>(v.data[1]) << 8 |
                                static_cast<std::uint32_t>(v.data[2]) << 16 |
                                static_cast<std::uint32_t>(v.data[3]) << 24;
        // "dword:" plus eight digits plus the NUL makes 15 characters, which fits.
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else if (v.type == kRegBinary) {
        appendHexData(out, lineStart, "hex:", v.data);
    } else {
        // "hex(" plus at most eight digits plus "):" plus the NUL makes 15 characters, which fits.
        char tag[16];
        std::snprintf(tag, sizeof tag, "hex(%x):", v.type);
        appendHexData(out, lineStart, tag, v.data);
    }
    out += "\r\n";
}

void appendKey(std::string& out, const std::string& path, const Key& key, bool isRoot) {
    // A root key gets a section only when it holds values, but every other key gets one even when
    // empty, so empty keys survive a save and load. Subkeys are visited either way.
    if (!isRoot || !key.values.empty()) {
        out += '[';
        out += path;
        out += "]\r\n";
        for (const auto& [name, v] : key.values) appendValue(out, name, v);
        out += "\r\n";
    }
    // Subkeys come out in NameLess order, each with its full path built from its parent's.
    for (const auto& [name, sub] : key.subkeys) appendKey(out, path + '\\' + name, *sub, false);
}

// ---- Reading REGEDIT4 text ----

// One change the text asks for; applied only once the whole text has parsed.
struct Change {
    // Kinds are applied in text order, so later lines act on the result of earlier ones.
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    // Every value line under one [path] line points to the same parsed path instead of copying it.
    std::size_t section;  // index into the parsed key paths
    std::string name;
    RegValue value;
};

struct ParseFailure {
    std::size_t line;
    std::string what;
};

// Lines counts lines so that failures report a 1-based line number, including the continuation
// lines parseHexBytes pulls in.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    // The next line without its LF or CRLF; false at the end of the text.
    bool next(std::string_view* line) {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', pos_);
        // The next line starts after the LF; a last line without one ends at the end of the text.
        const std::size_t after = end == std::string_view::npos ? text_.size() : end + 1;
        if (end == std::string_view::npos) end = text_.size();
        std::string_view l = text_.substr(pos_, end - pos_);
        // Only one CR is removed, so a CRLF file and an LF file read the same.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        pos_ = after;
        ++number_;
        *line = l;
        return true;
    }
    std::size_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
};

class Parser {
public:
    explicit Parser(std::string_view text) : lines_(text) {}

    std::vector<std::vector<std::string>> sections;
    std::vector<Change> changes;

    void run() {
        std::string_view line;
        // This throws directly because an empty text reads no line, so lines_.number() would still
        // be 0.
        if (!lines_.next(&line)) throw ParseFailure{1, "missing REGEDIT4 header"};
        // A UTF-8 byte order mark before the header is skipped.
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        // Only trailing blanks are tolerated and the case must match exactly, so "regedit4" is
        // refused.
        if (trimRight(line) != kHeader) fail("missing REGEDIT4 header");
        while (lines_.next(&line)) {
            // Blank lines and lines starting with ; are skipped after trimming.
            line = trimRight(trimLeft(line));
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[')
                parseSection(line);
            else if (line.front() == '"' || line.front() == '@')
                parseValue(line);
            else
                fail("line is neither a [key], a value nor a ; comment");
        }
    }

private:
    Lines lines_;
    // section_ decides where values may appear: none before the first [path] line, and none under
    // a [-path] deletion.
    enum class Section { None, Key, Deleted } section_ = Section::None;

    // Throwing ends the parse at the first error; importRegText catches the failure and keeps the
    // tree unchanged.
    [[noreturn]] void fail(std::string what) { throw ParseFailure{lines_.number(), std::move(what)}; }

    void parseSection(std::string_view line) {
        // run passes only trimmed, non-empty lines, so back() is safe. "[]" leaves an empty path,
        // which splitPath reports as an unknown root key.
        if (line.back() != ']') fail("key line without a closing ']'");
        std::string_view path = line.substr(1, line.size() - 2);
        const bool deletion = !path.empty() && path.front() == '-';
        if (deletion) path.remove_prefix(1);
        SplitPath split = splitPath(path);
        if (!split.problem.empty()) fail(split.problem);
        // "[-HKEY_USERS]" is refused here instead of being silently ignored at apply time.
        if (deletion && split.names.size() < 2) fail("a root key cannot be deleted");
        sections.push_back(std::move(split.names));
        section_ = deletion ? Section::Deleted : Section::Key;
        // Each section line records a change, so a [path] line without values still creates its
        // key on import.
        changes.push_back({deletion ? Change::DeleteKey : Change::CreateKey, sections.size() - 1, {}, {}});
    }

    void parseValue(std::string_view line) {
        if (section_ == Section::None) fail("value outside any [key] section");
        if (section_ == Section::Deleted) fail("value under a key deletion line");
        std::string name;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            // run only sends lines starting with '"' or '@' here, so readQuoted sees its opening
            // quote. It returns the rest already left-trimmed, so "name" = ... is accepted.
            name = readQuoted(&line, "value name");
            const std::string problem = valueNameProblem(name);
            if (!problem.empty()) fail(problem);
        }
        line = trimLeft(line);
        if (line.empty() || line.front() != '=') fail("expected '=' after the value name");
        line = trimLeft(line.substr(1));

        // Refers to the latest section; the section_ checks above guarantee that one exists.
        Change change{Change::SetValue, sections.size() - 1, std::move(name), {}};
        // Only a bare "-" deletes the value; trailing blanks were already trimmed by run.
        if (line == "-") {
            change.kind = Change::DeleteValue;
        } else if (!line.empty() && line.front() == '"') {
            const std::string text = readQuoted(&line, "string");
            if (!line.empty()) fail("text after the closing quote");
            change.value = RegValue::string(text);
        } else if (startsWithNoCase(line, "dword:")) {
            // parseHexNumber trims only trailing blanks, so "dword:ff" gives 255 while "dword: ff"
            // is refused.
            change.value = RegValue::dword(parseDword(line.substr(6)));
        } else if (startsWithNoCase(line, "hex:")) {
            change.value = {kRegBinary, parseHexBytes(line.substr(4))};
        } else if (startsWithNoCase(line, "hex(")) {
            const std::size_t close = line.find(')');
            // The ':' must follow the ')' directly; the line must go on past both.
            if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':')
                fail("expected hex(N): with a closing ')' and ':'");
            // Any 32-bit type is accepted and kept, so hex(7): gives type 7.
            change.value.type = parseHexNumber(line.substr(4, close - 4), "value type");
            change.value.data = parseHexBytes(line.substr(close + 2));
        } else {
            fail("unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)");
        }
        // readQuoted lets a string reach exactly kRegMaxValueBytes characters, and
        // RegValue::string adds a NUL; such a string becomes one byte too long and is refused
        // here.
        if (change.value.data.size() > kRegMaxValueBytes) fail(dataTooLong());
        changes.push_back(std::move(change));
    }

    // Case is ignored, so "DWORD:" and "Hex:" are accepted.
    static bool startsWithNoCase(std::string_view s, std::string_view prefix) {
        return s.size() >= prefix.size() && sameName(s.substr(0, prefix.size()), prefix);
    }

    static std::string dataTooLong() {
        return "value data longer than " + std::to_string(kRegMaxValueBytes) + " bytes";
    }

    // Reads "..." from the front of `s`, undoing \\ and \" escapes, and leaves
    // the rest of the line in `s`.
    std::string readQuoted(std::string_view* s, const char* what) {
        std::string out;
        // Starts after the opening quote that the caller has already checked.
        std::size_t i = 1;
        while (true) {
            if (i >= s->size()) fail(std::string("unterminated ") + what);
            const char c = (*s)[i++];
            if (c == '"') break;
            if (c == '\\') {
                if (i >= s->size()) fail(std::string("unterminated ") + what);
                const char e = (*s)[i++];
                if (e != '\\' && e != '"') fail(std::string("unknown escape '\\") + e + "' in " + what);
                out += e;
            } else {
                out += c;
            }
            // Stops an overlong quoted text while reading it, before the whole line is copied.
            if (out.size() > kRegMaxValueBytes) fail(dataTooLong());
        }
        *s = trimLeft(s->substr(i));
        return out;
    }

    std::uint32_t parseHexNumber(std::string_view digits, const char* what) {
        digits = trimRight(digits);
        // At most eight digits, so the value always fits 32 bits.
        if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), isHexDigit))
            fail(std::string("bad ") + what + " '" + std::string(digits) + "' (expected 1 to 8 hex digits)");
        std::uint32_t v = 0;
        // "1a" builds 0x1 and then 0x1a, which is 26.
        for (char c : digits) v = v << 4 | hexDigitValue(c);
        return v;
    }

    std::uint32_t parseDword(std::string_view digits) { return parseHexNumber(digits, "dword"); }

    // Comma-separated bytes of one or two hex digits; a line ending in a
    // backslash continues on the next line.
    std::vector<std::uint8_t> parseHexBytes(std::string_view piece) {
        std::vector<std::uint8_t> bytes;
        // The first byte needs no comma before it; a second byte without a comma between is
        // refused.
        bool wantByte = true;  // at the start and after every comma
        while (true) {
            piece = trimRight(piece);
            // A trailing backslash marks a continuation; it is cut off before the bytes are
            // scanned.
            const bool continues = !piece.empty() && piece.back() == '\\';
            if (continues) piece.remove_suffix(1);
            std::size_t i = 0;
            while (i < piece.size()) {
                const char c = piece[i];
                if (isBlank(c)) {
                    ++i;
                } else if (c == ',') {
                    if (wantByte) fail("empty byte in hex data");
                    wantByte = true;
                    ++i;
                } else if (isHexDigit(c)) {
                    std::size_t end = i;
                    while (end < piece.size() && isHexDigit(piece[end])) ++end;
                    // "0a,ff" gives {0x0a, 0xff}, while "0aff" fails as more than two digits and
                    // "0a ff" fails because no comma came between.
                    if (!wantByte || end - i > 2)
                        fail("bad hex data at '" + std::string(piece.substr(i, 8)) + "' (expected bytes like 0a,ff)");
                    bytes.push_back(static_cast<std::uint8_t>(
                        end - i == 1 ? hexDigitValue(c) : hexDigitValue(c) << 4 | hexDigitValue(piece[i + 1])));
                    if (bytes.size() > kRegMaxValueBytes) fail(dataTooLong());
                    wantByte = false;
                    i = end;
                } else {
                    fail(std::string("bad character '") + c + "' in hex data");
                }
            }
            if (!continues) break;
            // The continuation comes from the same Lines, so later error lines still count
            // correctly.
            if (!lines_.next(&piece)) fail("line continuation at the end of the text");
            // Drops the indent that appendHexData writes before a continuation.
            piece = trimLeft(piece);
        }
        // "hex:" with no bytes is accepted as empty data, but "01," is refused.
        if (wantByte && !bytes.empty()) fail("hex data ends with a comma");
        return bytes;
    }
};

}  // namespace

// ---- RegValue ----

RegValue RegValue::string(std::string_view text) {
    // Embedded NULs in `text` are kept; one more NUL terminates the data.
    RegValue v{kRegSz, std::vector<std::uint8_t>(text.begin(), text.end())};
    v.data.push_back(0);
    return v;
}

// 0x12345678 is stored as the bytes 78 56 34 12.
RegValue RegValue::dword(std::uint32_t d) {
    return {kRegDword,
            {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d >> 16),
             static_cast<std::uint8_t>(d >> 24)}};
}

// ---- Registry ----

Registry::Registry() : top_(emptyTree()) {}
// Defined here, where Key is complete, as std::unique_ptr<Key> requires.
Registry::~Registry() = default;

// Only the source needs its lock, since the new object is not yet shared.
Registry::Registry(const Registry& other) {
    std::lock_guard lk(other.lock_);
    top_ = other.top_->clone();
}

// Clones under the source's lock and installs under its own, never holding both, so two threads
// assigning registries to each other cannot deadlock.
Registry& Registry::operator=(const Registry& other) {
    if (this == &other) return *this;
    std::unique_ptr<Key> copy;
    {
        std::lock_guard lk(other.lock_);
        copy = other.top_->clone();
    }
    std::lock_guard lk(lock_);
    top_ = std::move(copy);
    return *this;
}

// Takes over the source's tree and leaves it four empty root keys, so its top_ is never null.
Registry::Registry(Registry&& other) : top_(emptyTree()) {
    std::lock_guard lk(other.lock_);
    std::swap(top_, other.top_);
}

// Same two-step locking as copy assignment; the source is left four empty root keys.
Registry& Registry::operator=(Registry&& other) {
    if (this == &other) return *this;
    std::unique_ptr<Key> taken = emptyTree();
    {
        std::lock_guard lk(other.lock_);
        std::swap(taken, other.top_);
    }
    std::lock_guard lk(lock_);
    top_ = std::move(taken);
    return *this;
}

// A malformed path reports false, the same as a missing key.
bool Registry::keyExists(std::string_view path) const {
    std::lock_guard lk(lock_);
    return findKey(*top_, path) != nullptr;
}

// The path is split and checked before locking, since that needs no shared state.
bool Registry::createKey(std::string_view path) {
    const SplitPath split = splitPath(path);
    if (!split.problem.empty()) return false;
    std::lock_guard lk(lock_);
    // An existing key is left as it is, and still reported as true.
    machine::createKey(*top_, split.names);
    return true;
}

bool Registry::deleteKey(std::string_view path) {
    const SplitPath split = splitPath(path);
    if (!split.problem.empty()) return false;
    std::lock_guard lk(lock_);
    // False also for a path naming only a root key.
    return machine::deleteKey(*top_, split.names);
}

// The value name is not checked here; a malformed path, a missing key or a missing value all give
// false.
bool Registry::deleteValue(std::string_view path, std::string_view name) {
    std::lock_guard lk(lock_);
    Key* key = findKey(*top_, path);
    if (key == nullptr) return false;
    auto it = key->findValue(name);
    if (it == key->values.end()) return false;
    key->values.erase(it);
    return true;
}

bool Registry::setValue(std::string_view path, std::string_view name, RegValue v) {
    const SplitPath split = splitPath(path);
    // All limits are checked before locking, so a refused call changes nothing, not even the key.
    if (!split.problem.empty() || !valueNameProblem(name).empty() || v.data.size() > kRegMaxValueBytes) return false;
    std::lock_guard lk(lock_);
    machine::createKey(*top_, split.names)->setValue(name, std::move(v));
    return true;
}

bool Registry::setString(std::string_view path, std::string_view name, std::string_view s) {
    return setValue(path, name, RegValue::string(s));
}

bool Registry::setDword(std::string_view path, std::string_view name, std::uint32_t v) {
    return setValue(path, name, RegValue::dword(v));
}

std::optional<RegValue> Registry::value(std::string_view path, std::string_view name) const {
    std::lock_guard lk(lock_);
    const Key* key = findKey(*top_, path);
    if (key == nullptr) return std::nullopt;
    auto it = key->findValue(name);
    if (it == key->values.end()) return std::nullopt;
    // Returns a copy, so the caller holds no reference into the locked tree.
    return it->second;
}

std::vector<std::string> Registry::subkeys(std::string_view path) const {
    std::lock_guard lk(lock_);
    std::vector<std::string> names;
    if (const Key* key = findKey(*top_, path))
        for (const auto& entry : key->subkeys) names.push_back(entry.first);
    return names;
}

std::vector<std::string> Registry::valueNames(std::string_view path) const {
    std::lock_guard lk(lock_);
    std::vector<std::string> names;
    if (const Key* key = findKey(*top_, path))
        for (const auto& entry : key->values) names.push_back(entry.first);
    return names;
}

std::string Registry::toRegText() const {
    // The header is followed by a blank line before the first section.
    std::string out(kHeader);
    out += "\r\n\r\n";
    std::lock_guard lk(lock_);
    // The root keys come out in NameLess order.
    for (const auto& [name, root] : top_->subkeys) appendKey(out, name, *root, true);
    return out;
}

// Parsing runs without the lock; only applying the changes takes it.
bool Registry::importRegText(std::string_view text, RegParseError* err) {
    Parser parser(text);
    try {
        parser.run();
    } catch (const ParseFailure& f) {
        if (err != nullptr) *err = {f.line, f.what};
        return false;
    }
    std::lock_guard lk(lock_);
    // Changes apply in text order, so "[-HKEY_USERS\X]" followed by "[HKEY_USERS\X]" leaves an
    // empty X.
    for (Change& c : parser.changes) {
        const std::vector<std::string>& names = parser.sections[c.section];
        switch (c.kind) {
            case Change::CreateKey: machine::createKey(*top_, names); break;
            // The result is ignored: deleting a missing key in the text is no error.
            case Change::DeleteKey: machine::deleteKey(*top_, names); break;
            case Change::SetValue: machine::createKey(*top_, names)->setValue(c.name, std::move(c.value)); break;
            case Change::DeleteValue: {
                // The section's key was created by its earlier CreateKey change; a missing value
                // is ignored.
                Key* key = machine::createKey(*top_, names);
                auto it = key->findValue(c.name);
                if (it != key->values.end()) key->values.erase(it);
                break;
            }
        }
    }
    return true;
}

std::optional<Registry> Registry::fromRegText(std::string_view text, RegParseError* err) {
    // Starts as four empty root keys, so the text is merged into an empty tree.
    Registry r;
    if (!r.importRegText(text, err)) return std::nullopt;
    return r;
}

bool Registry::save(const std::string& path, std::string* error) const {
    const auto report = [&](const std::string& what) {
        if (error != nullptr) *error = "cannot save the registry to '" + path + "': " + what;
        return false;
    };
    // toRegText takes the lock; the file is written afterwards, without it.
    const std::string text = toRegText();
    std::string why;
    if (!fileio::replaceFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &why))
        return report(why);
    return true;
}

std::optional<Registry> Registry::load(const std::string& path, std::string* error) {
    const auto report = [&](const std::string& what) -> std::optional<Registry> {
        if (error != nullptr) *error = "'" + path + "'" + what;
        return std::nullopt;
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return report(": cannot open: " + std::generic_category().message(errno));
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before appending, so the text never grows past kRegMaxFileBytes.
        if (text.size() + n > kRegMaxFileBytes) {
            std::fclose(f);
            return report(": larger than " + std::to_string(kRegMaxFileBytes) + " bytes");
        }
        text.append(buf, n);
    }
    const bool readError = std::ferror(f) != 0;
    // Captured before fclose, which may change errno.
    const int readErrno = errno;
    std::fclose(f);
    if (readError) return report(": cannot read: " + std::generic_category().message(readErrno));

    RegParseError err;
    auto reg = fromRegText(text, &err);
    if (!reg) return report(", line " + std::to_string(err.line) + ": " + err.what);
    return reg;
}

}  // namespace machine
