// SetupCopyOEMInfA: the INF store in %windir%\inf (see setupapi.h).
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/files.h"
#include "platform/win32/module_files.h"

namespace {

// Prefix of every .pnf written below. A .pnf counts as a store record only if its text starts with
// this prefix, and the source's file name follows it up to the first line break.
constexpr char kPnfMarker[] = "zq71-pnf ";
// Store numbers run from 0 to 9999, the same range the four-digit check on names accepts. When
// every number is taken, the copy fails with ERROR_DISK_FULL.
constexpr int kMaxOemInfs = 10000;

// Uppercases byte by byte. The cast to unsigned char keeps toupper defined for bytes above 0x7F.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at both ends and a trailing carriage return, so CRLF lines read like LF
// lines. An all-blank string becomes empty.
std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The INF's [Version] entries that matter here.
struct VersionSection {
    bool hasSignature = false;
    // Year comes first so that comparing two arrays compares the date before the version. The
    // array stays all zero when DriverVer is missing or has fewer than three numbers.
    std::array<unsigned, 7> driverVer{};  // year, month, day, then the four version numbers
};

// Walks the text line by line and drops everything from ';' on, along with blank lines. A header
// switches collection on only for [Version], in any case, and keys inside it also compare
// case-insensitively.
VersionSection readVersion(const std::string& text) {
    VersionSection v;
    bool inVersion = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (const std::size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            inVersion = upper(line) == "[VERSION]";
            continue;
        }
        if (!inVersion) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = upper(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "SIGNATURE") v.hasSignature = true;
        if (key == "DRIVERVER") {
            unsigned mo = 0, d = 0, y = 0, a = 0, b = 0, c = 0, e = 0;
            const int n = std::sscanf(value.c_str(), "%u/%u/%u , %u.%u.%u.%u", &mo, &d, &y, &a, &b, &c, &e);
            if (n >= 3) v.driverVer = {y, mo, d, a, b, c, e};
        }
    }
    return v;
}

// Returns the part after the last backslash or slash, or the whole path when it has neither.
std::string fileName(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Sets the thread's last error and returns FALSE, so each failure path is a single return.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

}  // namespace

// Reads and checks the source, then scans the store for a .pnf that names the same file. It then
// either reuses that entry or takes the lowest free number, and finally writes the INF and its
// .pnf. The media location argument is never read.
BOOL SetupCopyOEMInfA(LPCSTR SourceInfFileName, LPCSTR, DWORD OEMSourceMediaType, DWORD CopyStyle,
                      LPSTR DestinationInfFileName, DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                      LPSTR* DestinationInfFileNameComponent) {
    machine::Machine& m = machine::Machine::current();
    // NOOVERWRITE and REPLACEONLY demand opposite outcomes, so asking for both is rejected.
    if (!SourceInfFileName || OEMSourceMediaType > SPOST_URL ||
        (CopyStyle & SP_COPY_NOOVERWRITE && CopyStyle & SP_COPY_REPLACEONLY))
        return fail(ERROR_INVALID_PARAMETER);
    const std::string source = SourceInfFileName;
    if (source.size() >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
    if (!win32::isDriveCPath(source)) return fail(ERROR_FILE_NOT_FOUND);
    std::string text;
    if (DWORD e = win32::driveCReadFile(source, &text)) return fail(e);
    const VersionSection version = readVersion(text);
    // An INF without a Signature entry in [Version] is refused before the store is touched.
    if (!version.hasSignature) return fail(ERROR_WRONG_INF_STYLE);

    const std::string store = win32::windowsDirectory(m) + "\\inf";
    DWORD attributes = 0;
    // Any failed attribute query is treated as a missing store, and the store directory is then
    // created.
    if (win32::driveCAttributes(store, &attributes) != ERROR_SUCCESS) {
        if (DWORD e = win32::driveCCreateDirectory(store)) return fail(e);
    }
    // The stored copy of this INF, if any, and the first free number.
    std::vector<WIN32_FIND_DATAA> entries;
    win32::driveCList(store, &entries);
    std::set<int> taken;
    for (const WIN32_FIND_DATAA& e : entries) {
        const std::string name = upper(e.cFileName);
        // Keeps only names of the form OEM<digits>.INF; eight characters is the shortest such
        // name, with one digit. For example, "oem12.inf" uppercases to "OEM12.INF" and yields the
        // digits "12".
        if (name.size() < 8 || name.compare(0, 3, "OEM") || name.compare(name.size() - 4, 4, ".INF")) continue;
        const std::string digits = name.substr(3, name.size() - 7);
        // At most four digits keeps stoi in range and below kMaxOemInfs. "OEM007.INF" and
        // "OEM7.INF" both record the number 7.
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        taken.insert(std::stoi(digits));
    }
    std::string existing;
    // The set is visited in ascending order, so if two .pnf files name the same source, the lower
    // number wins.
    for (int n : taken) {
        const std::string base = store + "\\oem" + std::to_string(n);
        std::string pnf;
        // The record's name is the text after the prefix up to the first line break or the end. It
        // is compared case-insensitively with the source's file name only, so a same-named INF
        // from another directory also matches.
        if (win32::driveCReadFile(base + ".pnf", &pnf) == ERROR_SUCCESS && pnf.rfind(kPnfMarker, 0) == 0 &&
            upper(trim(pnf.substr(std::strlen(kPnfMarker), pnf.find_first_of("\r\n") - std::strlen(kPnfMarker)))) ==
                upper(fileName(source))) {
            existing = base + ".inf";
            break;
        }
    }
    int freeNumber = -1;
    // Picks the lowest number not taken; with oem0 and oem2 stored, freeNumber is 1.
    for (int n = 0; n < kMaxOemInfs && freeNumber < 0; ++n)
        if (!taken.count(n)) freeNumber = n;
    std::string target = existing;
    if (!existing.empty()) {
        if (CopyStyle & SP_COPY_NOOVERWRITE) {
            target.clear();
            // The stored copy's name is still handed back when the buffer fits it and its zero,
            // even though the call fails.
            if (DestinationInfFileName && DestinationInfFileNameSize > existing.size())
                std::memcpy(DestinationInfFileName, existing.c_str(), existing.size() + 1);
            return fail(ERROR_FILE_EXISTS);
        }
        if (CopyStyle & SP_COPY_NEWER) {
            std::string stored;
            win32::driveCReadFile(existing, &stored);
            // std::array compares element by element starting with the year, so a stored year of 5
            // beats a source year of 4. Equal values go on to overwrite. An unreadable stored copy
            // reads as all zeros and never blocks the copy.
            if (readVersion(stored).driverVer > version.driverVer) return fail(ERROR_FILE_EXISTS);
        }
    } else {
        if (CopyStyle & SP_COPY_REPLACEONLY) return fail(ERROR_FILE_NOT_FOUND);
        if (freeNumber < 0) return fail(ERROR_DISK_FULL);
        target = store + "\\oem" + std::to_string(freeNumber) + ".inf";
    }
    // The required size counts the terminating zero and is reported even when the buffer is too
    // small. A null buffer skips the size check and receives no name.
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(target.size() + 1);
    if (DestinationInfFileName && DestinationInfFileNameSize <= target.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (DWORD e = win32::driveCWriteFile(target, text)) return fail(e);
    const std::string pnfPath = target.substr(0, target.size() - 4) + ".pnf";
    // The INF is written before its .pnf, so if this second write fails, the copied INF stays in
    // the store with no record.
    if (DWORD e = win32::driveCWriteFile(pnfPath, kPnfMarker + fileName(source) + "\r\n")) return fail(e);
    if (DestinationInfFileName) {
        std::memcpy(DestinationInfFileName, target.c_str(), target.size() + 1);
        if (DestinationInfFileNameComponent)
            *DestinationInfFileNameComponent = DestinationInfFileName + target.find_last_of('\\') + 1;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
