// The emulated machine's registry: a tree of keys below the four root keys,
// each key holding named values of a numbered type with raw data bytes exactly
// as Windows stores them (a string's data includes its terminating NUL, a
// double word is four little-endian bytes).
//
// Key and value names compare without regard to ASCII case and keep the case
// they were created with. Paths start with the root key's full name and use
// backslashes: "HKEY_LOCAL_MACHINE\SOFTWARE\Varneth". The value name "" is the
// key's default value.
//
// The whole tree is read from and written to REGEDIT4 text, the format of a
// lab's registry.reg. Every public call takes the registry's lock and hands
// out copies, so any number of emulated threads may use one registry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

// Value types, numbered as Windows numbers them. Any other 32-bit number is
// kept and written back as it is.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// Limits of names and data. Anything longer is refused, by the setters and by
// the parser alike, so that every registry we save can be loaded again.
inline constexpr std::size_t kRegMaxKeyName = 255;      // characters of one key name
inline constexpr std::size_t kRegMaxValueName = 16383;  // characters of a value name
inline constexpr std::size_t kRegMaxDepth = 512;        // key names below the root key
inline constexpr std::size_t kRegMaxValueBytes = 1u << 20;
inline constexpr std::size_t kRegMaxFileBytes = 64u << 20;

struct RegValue {
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;

    static RegValue string(std::string_view text);  // kRegSz, text and a NUL
    static RegValue dword(std::uint32_t v);         // kRegDword, 4 bytes little-endian
    bool operator==(const RegValue&) const = default;
};

struct RegParseError {
    std::size_t line = 0;  // 1-based line of the text
    std::string what;
};

class Registry {
public:
    Registry();  // the four empty root keys
    ~Registry();
    Registry(const Registry& other);
    Registry& operator=(const Registry& other);
    Registry(Registry&& other);  // leaves `other` as four empty root keys
    Registry& operator=(Registry&& other);

    bool keyExists(std::string_view path) const;
    // Creates the key and any missing keys above it. False for a malformed
    // path (unknown root key, empty or overlong name, too deep).
    bool createKey(std::string_view path);
    // Removes the key and everything below it. False when it does not exist
    // or is a root key.
    bool deleteKey(std::string_view path);
    bool deleteValue(std::string_view path, std::string_view name);

    // Set a value, creating the key. False for a malformed path, a value
    // name with NUL, CR or LF or longer than kRegMaxValueName, or data
    // longer than kRegMaxValueBytes.
    bool setValue(std::string_view path, std::string_view name, RegValue v);
    bool setString(std::string_view path, std::string_view name, std::string_view s);
    bool setDword(std::string_view path, std::string_view name, std::uint32_t v);

    std::optional<RegValue> value(std::string_view path, std::string_view name) const;
    // Subkey names in stored case, ordered as Windows NT lists them (by their
    // upper-cased names); empty when the key does not exist.
    std::vector<std::string> subkeys(std::string_view path) const;
    // Value names in the order they were first set; "" is the default value.
    std::vector<std::string> valueNames(std::string_view path) const;

    // REGEDIT4 text with CRLF line ends: every key as a [path] section
    // (root keys only when they hold values), strings as "text", double words
    // as dword:, everything else as hex: or hex(N): wrapped at 80 columns.
    std::string toRegText() const;
    // Merges REGEDIT4 text into this registry, including [-path] key
    // deletions and "name"=- value deletions. The text is checked in full
    // before anything changes: on an error nothing is applied and `err` (if
    // given) holds the line and the reason.
    bool importRegText(std::string_view text, RegParseError* err);
    static std::optional<Registry> fromRegText(std::string_view text, RegParseError* err);

    // Writes a temporary file in the target's folder and renames it over the
    // target, so the file is either the old one or the complete new one.
    bool save(const std::string& path, std::string* error) const;
    // `error` names the file, the line and what is wrong with it.
    static std::optional<Registry> load(const std::string& path, std::string* error);

    struct Key;  // one node of the tree; defined in registry.cpp

private:
    mutable std::mutex lock_;
    std::unique_ptr<Key> top_;  // holds the root keys as its subkeys
};

}  // namespace machine
