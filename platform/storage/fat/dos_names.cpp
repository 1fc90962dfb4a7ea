/*
 * Validates and splits long names and paths, compares names without case, and converts between
 * single-byte text and UTF-16 by treating each byte as its own code unit. It also turns names into
 * 11-byte 8.3 forms. planShort either keeps a name that already is a valid 8.3 name, with case
 * flags for all-lower parts, or builds an alias basis. withTail turns that basis into the stored
 * bytes, adding "~n" when n is above 0. checksum gives the byte each LFN entry carries for its
 * alias.
 */
#include "platform/storage/fat/dos_names.h"

#include <algorithm>

namespace storage::fatfs::names {

namespace {

std::uint8_t foldByte(std::uint8_t c) {
    // Only ASCII letters and the Latin-1 range 0xE0-0xFE are folded; every other byte compares as
    // it is.
    if (c >= 'a' && c <= 'z') return std::uint8_t(c - 32);
    // Latin-1 lower-case letters, except the division sign and the two that have no
    // upper case in the set.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return std::uint8_t(c - 32);
    return c;
}

bool reservedInLongName(std::uint8_t c) {
    // Control bytes, DEL and the nine listed characters are refused; every other byte, including
    // those above 0x7F, is allowed.
    if (c < 0x20 || c == 0x7F) return true;
    return std::string_view("\"*/:<>?\\|").find(char(c)) != std::string_view::npos;
}

// Characters a short name can hold as they are. Space is legal in an 8.3 name but
// a name with spaces is still given a long name and a clean alias, as Windows does.
bool plainShortChar(std::uint8_t c) {
    // Bytes above 0x7F and the space never count as plain, so names holding them always take the
    // long-name path in planShort.
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(char(c)) != std::string_view::npos;
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// 0: no letters or all upper; 1: all lower; 2: mixed.
int caseOf(std::string_view s) {
    bool lower = std::any_of(s.begin(), s.end(), isLower);
    bool upper = std::any_of(s.begin(), s.end(), isUpper);
    if (lower && upper) return 2;
    return lower ? 1 : 0;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (isLower(c)) c = char(c - 32);
    return out;
}

}  // namespace

FsStatus checkLongName(std::string_view name) {
    // The length is counted in bytes of the single-byte name, and the checks run in this order, so
    // the first failure found is the one reported.
    if (name.empty()) return FsStatus::fail(FsError::InvalidName, "empty name");
    if (name.size() > kMaxLongName)
        return FsStatus::fail(FsError::InvalidName,
                              "name of " + std::to_string(name.size()) + " characters (at most 255)");
    for (std::size_t i = 0; i < name.size(); ++i)
        if (reservedInLongName(std::uint8_t(name[i])))
            return FsStatus::fail(FsError::InvalidName, "reserved character at offset " + std::to_string(i) +
                                                            " of name \"" + std::string(name) + "\"");
    // Rejects ".", ".." and any other name made only of dots.
    if (name.find_first_not_of('.') == std::string_view::npos)
        return FsStatus::fail(FsError::InvalidName, "name of dots only");
    return {};
}

Result<std::vector<std::string>> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The <= lets a final empty part be read past a trailing separator. An empty path gives an
    // empty list.
    while (at <= path.size()) {
        std::size_t end = path.find_first_of("\\/", at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the top is dropped, so a path can never climb above its start.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
        if (part.empty())
            return FsStatus::fail(FsError::InvalidName, "path \"" + std::string(path) + "\" has an empty name");
        if (FsStatus s = checkLongName(part); !s) {
            s.detail += " in path \"" + std::string(path) + "\"";
            return s;
        }
        parts.emplace_back(part);
    }
    return parts;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldByte(std::uint8_t(a[i])) != foldByte(std::uint8_t(b[i]))) return false;
    return true;
}

std::u16string toUtf16(std::string_view ansi) {
    std::u16string out;
    out.reserve(ansi.size());
    // Each byte becomes the code unit of the same value, which is the Latin-1 mapping; fromUtf16
    // below reverses it and writes '?' above 0xFF.
    for (char c : ansi) out.push_back(char16_t(std::uint8_t(c)));
    return out;
}

std::string fromUtf16(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (char16_t c : wide) out.push_back(c <= 0xFF ? char(c) : '?');
    return out;
}

std::string showShort(const ShortBytes& bytes, std::uint8_t flags) {
    std::string base(bytes.begin(), bytes.begin() + 8), ext(bytes.begin() + 8, bytes.end());
    // A stored first byte 0x05 stands for 0xE5, since 0xE5 there would mark the entry deleted;
    // parseShort stores it the same way.
    if (!base.empty() && std::uint8_t(base[0]) == 0x05) base[0] = char(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    auto lower = [](std::string& s) {
        for (char& c : s)
            if (isUpper(c)) c = char(c + 32);
    };
    // The case flags lower only ASCII letters, and a name with no extension gets no dot.
    if (flags & kLowerBase) lower(base);
    if (flags & kLowerExt) lower(ext);
    return ext.empty() ? base : base + "." + ext;
}

std::uint8_t checksum(const ShortBytes& bytes) {
    std::uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte, over all 11 bytes.
    for (std::uint8_t b : bytes) sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + b);
    return sum;
}

bool parseShort(std::string_view name, ShortBytes& out) {
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    // "README.TXT" passes. "NAME.", "A.B.C", names whose first part is longer than 8 characters
    // and extensions longer than 3 are all refused.
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    for (char c : name.substr(0, base.size()))
        if (!plainShortChar(std::uint8_t(c))) return false;
    for (char c : ext)
        if (!plainShortChar(std::uint8_t(c))) return false;
    out.fill(' ');
    std::string b = upper(base), e = upper(ext);
    std::copy(b.begin(), b.end(), out.begin());
    std::copy(e.begin(), e.end(), out.begin() + 8);
    if (out[0] == 0xE5) out[0] = 0x05;
    return true;
}

ShortPlan planShort(std::string_view longName) {
    ShortPlan plan;
    ShortBytes exact;
    if (parseShort(longName, exact)) {
        std::size_t dot = longName.find('.');
        std::string_view base = longName.substr(0, dot);
        std::string_view ext = dot == std::string_view::npos ? std::string_view() : longName.substr(dot + 1);
        int baseCase = caseOf(base), extCase = caseOf(ext);
        plan.bytes = exact;
        plan.base = upper(base);
        plan.ext = upper(ext);
        // For example, "ReadMe.txt" keeps bytes "README  TXT" and needs a long name to keep its
        // case.
        if (baseCase == 2 || extCase == 2) {
            plan.needsLfn = true;  // mixed case: the long name keeps it, the alias needs no tail
        } else {
            // For example, "readme.TXT" needs no long name: only kLowerBase is set, and showShort
            // restores the lower-case base.
            plan.caseFlags = std::uint8_t((baseCase == 1 ? kLowerBase : 0) | (extCase == 1 ? kLowerExt : 0));
        }
        return plan;
    }

    // A long name: build the alias basis the way Windows does. Leading dots and all
    // spaces go, characters an 8.3 name cannot hold become '_', the base is the part
    // before the last dot with its dots removed, the extension the first three
    // characters after it.
    plan.needsLfn = true;
    plan.needsTail = true;
    std::string_view name = longName;
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    std::size_t lastDot = name.rfind('.');
    std::string_view basePart = name.substr(0, lastDot);
    std::string_view extPart = lastDot == std::string_view::npos ? std::string_view() : name.substr(lastDot + 1);
    auto clean = [](std::string_view part, std::size_t limit) {
        std::string out;
        for (char c : part) {
            if (c == ' ' || c == '.') continue;
            // The limit is checked only when a kept character arrives, so spaces and dots after it
            // never end the loop early.
            if (out.size() == limit) break;
            out.push_back(plainShortChar(std::uint8_t(c)) ? c : '_');
        }
        return upper(out);
    };
    // For example, "My Report.final.docx" splits at its last dot, giving base "MYREPORT" and
    // extension "DOC".
    plan.base = clean(basePart, 8);
    plan.ext = clean(extPart, 3);
    // A name with nothing usable before its last dot still gets the base "_".
    if (plan.base.empty()) plan.base.push_back('_');
    // Tail 0 gives the basis without "~n"; needsTail is set so the alias still gets one.
    plan.bytes = withTail(plan, 0);
    return plan;
}

ShortBytes withTail(const ShortPlan& plan, unsigned n) {
    ShortBytes out;
    out.fill(' ');
    // The tail's digits, last first.
    char digits[8];
    std::size_t count = 0;
    // For example, n = 12 collects '2' then '1', and the loop below writes them back in reverse.
    for (unsigned rest = n; rest > 0 && count < sizeof digits; rest /= 10) digits[count++] = char('0' + rest % 10);
    std::size_t tail = n > 0 ? count + 1 : 0;
    // The base is cut to leave room for '~' and the digits. "MYREPORT" with n = 1 gives
    // "MYREPO~1", and with n = 12 gives "MYREP~12".
    std::size_t keep = std::min<std::size_t>(plan.base.size(), 8 - tail);
    std::copy_n(plan.base.begin(), keep, out.begin());
    if (n > 0) {
        out[keep] = '~';
        for (std::size_t i = 0; i < count; ++i) out[keep + 1 + i] = std::uint8_t(digits[count - 1 - i]);
    }
    std::copy_n(plan.ext.begin(), std::min<std::size_t>(plan.ext.size(), 3), out.begin() + 8);
    return out;
}

}  // namespace storage::fatfs::names
