/*
 * Reads the install folder and the firmware file set from the registry under the Params key, falls
 * back to a built-in set for each chip generation, and reports which Windows platform family runs.
 * The Key wrapper opens a key for query only and checks the size and content of each value before
 * copying it out, so a loader can stop at the first missing value by returning false.
 * LoadBinaryFilesInformation fills the caller's record in place, so a failed load leaves it partly
 * written. Only a missing chip subkey replaces the record with a built-in set.
 */
#include "formatter/fileset.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devlib/params.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace {

constexpr DWORD kStringBuffer = 260;

// Closes a registry key on every path out of the loader.
class Key {
public:
    explicit Key(const std::string& path) {
        // A failed open leaves key_ null, which open() reports; the value readers are only called
        // after open() has been checked.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool open() const { return key_ != nullptr; }

    // A 32-bit number read with a 4-byte buffer.
    bool number(const char* name, std::uint32_t* out) const {
        BYTE raw[4];
        DWORD size = sizeof raw;
        // A value of any other length counts as missing rather than being widened or cut, and the
        // four bytes are read little-endian.
        if (RegQueryValueExA(key_, name, nullptr, nullptr, raw, &size) != ERROR_SUCCESS || size != sizeof raw)
            return false;
        *out = le::get32(raw);
        return true;
    }
    // A string read with a 260-byte buffer; longer or unterminated values count as missing.
    bool string(const char* name, char* out) const {
        char buf[kStringBuffer];
        DWORD size = sizeof buf;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
            return false;
        // A value over 260 bytes already fails the query. An empty value, or one whose returned
        // bytes hold no terminator, is refused here too, so out receives only a terminated string
        // of at most 260 bytes.
        if (size == 0 || std::memchr(buf, '\0', size) == nullptr) return false;
        std::memcpy(out, buf, size);
        return true;
    }
    // Exactly one byte.
    bool byte(const char* name, std::uint8_t* out) const {
        BYTE b;
        DWORD size = 1;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, &b, &size) != ERROR_SUCCESS || size != 1) return false;
        *out = b;
        return true;
    }

private:
    HKEY key_ = nullptr;
};

struct BuiltIn {
    const char* name;
    const char* description;
    std::uint8_t tag;
    std::uint32_t format;
};

// The boot, recovery and player numbers passed with these sets are one-based positions in them:
// for the 2610 set, 1 is Booty_2610.s, 2 is Droxsys_2610.s and 5 is dcc_2610.s.
constexpr BuiltIn kSet2610[] = {{"Booty_2610.s", "Boot Manager", 0x50, 1},
                                {"Droxsys_2610.s", "Player", 0, 1},
                                {"usbmsc.s", "USB MSC", 1, 1},
                                {"resource_2610.bin", "Resource", 2, 0},
                                {"dcc_2610.s", "Recovery", 3, 1}};
constexpr BuiltIn kSet2600[] = {{"Booty.s", "Boot Manager", 0x50, 1},
                                {"Droxsys.s", "Player", 0, 1},
                                {"dcc.s", "Recovery", 1, 1},
                                {"resource.bin", "Resource", 2, 0}};

template <std::size_t N>
void applySet(const BuiltIn (&set)[N], std::uint32_t boot, std::uint32_t recovery, std::uint32_t player,
              _BinaryFilesInformation* r) {
    r->NumberOfBinaryFiles = N;
    for (std::size_t i = 0; i < N; ++i) {
        // snprintf cuts a name longer than the record's field and always terminates it.
        std::snprintf(r->FileName[i], kFileNameChars, "%s", set[i].name);
        std::snprintf(r->FileDescription[i], kFileNameChars, "%s", set[i].description);
        r->FileTag[i] = set[i].tag;
        r->FileFormatType[i] = set[i].format;
    }
    r->BootManagerFileNumber = boot;
    r->RecoveryFileNumber = recovery;
    r->PlayerFileNumber = player;
}

}  // namespace

bool ReadInstallFolder(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return false;
    // Emptied first, so every false return leaves an empty string.
    buffer[0] = '\0';
    Key key(hvmp3::kParamsKey);
    char folder[kStringBuffer];
    if (!key.open() || !key.string("Install Folder", folder)) return false;
    if (std::strlen(folder) + 1 > size) return false;
    std::memcpy(buffer, folder, std::strlen(folder) + 1);
    return true;
}

bool SetDefaultBinaryFiles(unsigned long chipId, _BinaryFilesInformation* record) {
    if (chipId == wire::kChipId2610)
        applySet(kSet2610, 1, 5, 2, record);
    else
        applySet(kSet2600, 1, 3, 2, record);
    return true;
}

bool LoadBinaryFilesInformation(unsigned long chipId, _BinaryFilesInformation* record) {
    Key key(hvmp3::ChipKey(chipId));
    if (!key.open()) {
        // The defaults are applied, yet false is returned because the values did not come from the
        // registry.
        SetDefaultBinaryFiles(chipId, record);
        return false;
    }
    std::uint32_t count = 0;
    if (!key.number("NumberOfBinaryFiles", &count)) return false;
    // The record has room for 12 files: a larger count is cut to 12 and fails the load.
    record->NumberOfBinaryFiles = count > kMaxBinaryFiles ? kMaxBinaryFiles : count;
    if (count > kMaxBinaryFiles) return false;
    char name[32];
    // Registry value names count from 1 (File1_Name), while record slots count from 0.
    for (std::uint32_t d = 1; d <= count; ++d) {
        const std::uint32_t i = d - 1;
        std::snprintf(name, sizeof name, "File%u_Name", d);
        if (!key.string(name, record->FileName[i])) return false;
        std::snprintf(name, sizeof name, "File%u_Description", d);
        if (!key.string(name, record->FileDescription[i])) return false;
        std::snprintf(name, sizeof name, "File%u_Tag", d);
        if (!key.byte(name, &record->FileTag[i])) return false;
        std::snprintf(name, sizeof name, "File%u_FormatType", d);
        if (!key.number(name, &record->FileFormatType[i])) return false;
    }
    return key.number("BootManagerFileNumber", &record->BootManagerFileNumber) &&
           key.number("RecoveryFileNumber", &record->RecoveryFileNumber) &&
           key.number("PlayerFileNumber", &record->PlayerFileNumber);
}

bool IsWindowsNT() {
    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    return GetVersionExA(&vi) && vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool IsWin95Or98() {
    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    // Windows 95 reports 4.0 and 98 reports 4.10; Me reports 4.90 and is therefore excluded.
    return GetVersionExA(&vi) && vi.dwPlatformId != VER_PLATFORM_WIN32_NT && vi.dwMajorVersion == 4 &&
           vi.dwMinorVersion <= 10;
}
