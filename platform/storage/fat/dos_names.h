// Names on a FAT volume: the long name (up to 255 UTF-16 units, kept in LFN
// entries) and the 8.3 name every entry has. Callers speak the ANSI code page; the
// volume code maps bytes to UTF-16 one to one (ISO 8859-1), and a UTF-16 unit the
// code page cannot show reads back as '?'.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/fat/fs_types.h"

namespace storage::fatfs::names {

constexpr std::size_t kMaxLongName = 255;
constexpr std::size_t kCharsPerLfnEntry = 13;

using ShortBytes = std::array<std::uint8_t, 11>;  // "NAME    EXT", blank padded

// Lower-case flags of the 8.3 entry's reserved byte: the base or the extension is
// shown in lower case although stored upper case, so that "readme.txt" needs no LFN.
constexpr std::uint8_t kLowerBase = 0x08;
constexpr std::uint8_t kLowerExt = 0x10;

// Splits a path inside the volume ("\dir\Sub Dir\file.mp3"; '/' is taken too) into
// components. "." is dropped, ".." takes the previous component away (never above the
// root), and trailing dots and spaces are cut from each component as Win32 does.
// Each component must be a valid long name.
Result<std::vector<std::string>> splitPath(std::string_view path);

// Empty, too long, a control character or one of "*/:<>?\| is refused.
FsStatus checkLongName(std::string_view name);

// ISO 8859-1 case folding for matching names.
bool equalNoCase(std::string_view a, std::string_view b);

std::u16string toUtf16(std::string_view ansi);
std::string fromUtf16(std::u16string_view wide);

// The 8.3 name as shown: "NAME.EXT", with the case flags applied when `flags` is
// non-zero. A leading 0x05 is shown as 0xE5 (the byte it stands for).
std::string showShort(const ShortBytes& bytes, std::uint8_t flags = 0);

// The checksum of an 8.3 name that every LFN entry of the name carries.
std::uint8_t checksum(const ShortBytes& bytes);

// How a long name is stored.
struct ShortPlan {
    ShortBytes bytes{};          // the 8.3 name when no numeric tail is needed
    std::uint8_t caseFlags = 0;  // kLowerBase/kLowerExt when the name is a pure 8.3 name
    bool needsLfn = false;       // the long name must be kept in LFN entries
    bool needsTail = false;      // the 8.3 name lost something: it needs a "~n" tail
    std::string base, ext;       // the cleaned-up basis of the alias
};
ShortPlan planShort(std::string_view longName);

// The alias with numeric tail n (1..999999): "LONGFI~1.TXT".
ShortBytes withTail(const ShortPlan& plan, unsigned n);

// An 8.3 name typed by a user ("README.TXT") as stored bytes, when it is one.
bool parseShort(std::string_view name, ShortBytes& out);

}  // namespace storage::fatfs::names
