/*
 * Simulates a NAND flash chip of 528-byte pages whose geometry follows from a maker and device
 * code, with injected faults and file persistence. Block bytes live in one calloc buffer, and the
 * erased_ flags make an erased block read as 0xFF: an erase only sets a flag, and the next program
 * refills the block before storing its page. readPage, programPage and eraseBlock consult
 * NandFaults under the shared mutex. Each completed operation counts down a pending power cut,
 * which may tear the last one with a repeatable bit pattern. save writes an image and a key =
 * value sidecar, which load checks fully before reading the image.
 */
#include "sim/nand.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "fileio/atomic_file.h"

namespace sim {
namespace {

constexpr std::uint8_t kErasedByte = 0xFF;

// Chips that answer with their maker's own device code.
struct ChipCode {
    std::uint8_t device;
    NandGeometry geometry;
};
// Looked up by device code alone, for any nonzero maker.
constexpr ChipCode kChipCodes[] = {
    {0xE6, {1024, 16}}, {0x73, {1024, 32}}, {0x75, {2048, 32}}, {0x76, {4096, 32}}, {0x79, {8192, 32}},
};

// Size indexes that have a chip of their own: their identity is kChipMaker and
// that chip's device code.
struct SizeIndexChip {
    unsigned sizeIndex;
    std::uint8_t device;
};
// idForSizeIndex pairs these device codes with kChipMaker. Each code here is also in kChipCodes,
// so the identity maps back to a geometry.
constexpr SizeIndexChip kSizeIndexChips[] = {{3, 0xE6}, {4, 0x73}, {5, 0x75}, {7, 0x76}, {11, 0x79}};
constexpr std::uint8_t kChipMaker = 0xEC;

// Maker 0: the device byte counts the capacity in 4 MB units. Code 2 is the 8 MB
// part with 16-page blocks; code 4k (k = 1..32, k steps of 16 MB) has k x 1024
// blocks of 32 pages, except that the 144 MB part (9 steps) has 9126 blocks.
constexpr std::uint8_t kSmallCapacityCode = 2;
constexpr NandGeometry kSmallCapacityGeometry{1024, 16};
constexpr unsigned kUnitsPerStep = 4;
constexpr unsigned kMaxSteps = 32;
constexpr std::uint32_t kBlocksPerStep = 1024;
constexpr std::uint32_t kPagesPerStepBlock = 32;
// Example: device 36 is 9 steps and gets kShortStepBlocks blocks, while device 32 is 8 steps and
// gets 8192.
constexpr unsigned kShortStep = 9;
constexpr std::uint32_t kShortStepBlocks = 9126;

// Example: size index 6 gives device (6 - 3) x 4 = 12, which is 3 steps of 1024 blocks.
constexpr unsigned kFirstSizeIndex = 3;
constexpr unsigned kLastSizeIndex = 35;
// Size index n >= 4 holds n - 3 steps.
constexpr unsigned kSizeIndexStepOffset = 3;

// Format 2 ends with an end line, so that a sidecar cut short is refused instead of
// silently losing the settings it no longer holds. Format 1 had none.
constexpr int kSidecarFormat = 2;
// Known only so that load can refuse it with its own message.
constexpr int kSidecarFormatWithoutEnd = 1;
constexpr std::string_view kEndKey = "end";
constexpr std::string_view kEndValue = "complete";
// The sidecar path is the image path with this appended.
constexpr const char* kSidecarSuffix = ".meta";

// Gives two upper-case hex digits after 0x; for example, 10 gives "0x0A".
std::string hexByte(std::uint8_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{'0', 'x', kDigits[value >> 4], kDigits[value & 0xF]};
}

std::string describeId(NandId id) { return "maker " + hexByte(id.maker) + " device " + hexByte(id.device); }

std::string describeGeometry(const NandGeometry& g) {
    return std::to_string(g.blocks) + " blocks x " + std::to_string(g.pagesPerBlock) + " pages x " +
           std::to_string(kNandPageBytes) + " bytes";
}

// Turns an unknown identity into an exception, since a member initialiser cannot return an error.
NandGeometry requireGeometry(NandId id) {
    auto geometry = Nand::geometryForId(id);
    if (!geometry) throw std::invalid_argument("NAND identity " + describeId(id) + " names no known flash geometry");
    return *geometry;
}

// Compares in 64-byte steps with memcmp: loading a large image tests every block.
bool allErased(const std::uint8_t* bytes, std::size_t count) {
    static constexpr std::size_t kStep = 64;
    static const std::array<std::uint8_t, kStep> kErased = [] {
        std::array<std::uint8_t, kStep> erased;
        erased.fill(kErasedByte);
        return erased;
    }();
    // The tail compares count - done bytes, always fewer than 64. For count 0 it compares nothing
    // and returns true.
    std::size_t done = 0;
    for (; done + kStep <= count; done += kStep) {
        if (std::memcmp(bytes + done, kErased.data(), kStep) != 0) return false;
    }
    return std::memcmp(bytes + done, kErased.data(), count - done) == 0;
}

// Makes `result` differ from what was asked in one bit that read-back can see:
// a bit that should have stayed 1 is cleared, or, when the asked result has no 1
// bits, a bit that should have been cleared stays 1.
void spoilOneBit(std::span<const std::uint8_t> old, std::span<std::uint8_t> result) {
    // Example: result {0x00, 0x6C} becomes {0x00, 0x68}.
    for (auto& byte : result) {
        if (byte != 0) {
            byte &= static_cast<std::uint8_t>(byte - 1);  // clear the lowest set bit
            return;
        }
    }
    // Reached only when result is all zero. Example: old {0x0C}, asked to become {0x00}, yields
    // {0x04}. Since result = old & asked, that bit was one the program was meant to clear. If old
    // is all zero as well, nothing changes.
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (old[i] != 0) {
            result[i] = static_cast<std::uint8_t>(old[i] & -old[i]);  // keep the lowest set bit
            return;
        }
    }
}

// The bits a cut leaves done in an interrupted program or erase: a mask per byte,
// drawn from the block and page (splitmix64), so that a run repeats exactly.
class TearPattern {
public:
    // Seeded from block, page and salt, so each page gets its own sequence and program tears
    // differ from erase tears.
    TearPattern(std::uint32_t block, std::uint32_t page, std::uint64_t salt)
        : state_((std::uint64_t{block} << 32 | page) ^ salt) {}
    // One 64-bit output feeds eight masks, low byte first, before the state advances again.
    std::uint8_t next() {
        if (left_ == 0) {
            state_ += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = state_;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            bits_ = z ^ (z >> 31);
            left_ = 8;
        }
        --left_;
        const auto mask = static_cast<std::uint8_t>(bits_);
        bits_ >>= 8;
        return mask;
    }

private:
    std::uint64_t state_;
    std::uint64_t bits_ = 0;
    int left_ = 0;
};
constexpr std::uint64_t kProgramTearSalt = 0x5EED0F9A6E000001ULL;
constexpr std::uint64_t kEraseTearSalt = 0x5EED0E7A5E000002ULL;

// Stores the message for the caller and returns false, so that failures read `return setError(...)`.
bool setError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// Reads errno at the moment of the call, so it must follow the failing call directly.
std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

// Lets FilePtr close the file when it goes out of scope; unique_ptr never calls the deleter for a
// null pointer.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// ---- sidecar text ----------------------------------------------------------

std::string_view trim(std::string_view text) {
    // Carriage returns count as blank, so a sidecar with CRLF line ends parses the same.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps empty parts: "1::2" gives "1", "" and "2", and an empty text gives one empty part. An
// empty field therefore reaches parseNumber and fails there.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Splits on spaces only; a tab inside a word stays in it, and tabs at its ends are trimmed.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    for (auto part : split(text, ' ')) {
        part = trim(part);
        if (!part.empty()) result.push_back(part);
    }
    return result;
}

// A 0x or 0X prefix selects hex only when digits follow it, so "0x" alone is read as decimal and
// fails. The whole text must be consumed and the value must not exceed max. "0x1F" gives 31;
// "12a", "-1" and values above max give nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Accepts letters, digits, underscore, hyphen and dot, at least one of them.
bool validAttributeName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Refuses control characters and DEL but allows bytes from 0x80 up. Leading or trailing blanks are
// refused because parse trims values, so they would not survive a save and load.
bool validAttributeValue(std::string_view value) {
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte != 0x7F;
    });
    return printable && trim(value) == value;
}

constexpr std::string_view kAttributePrefix = "attr.";
// Any other key must start with attr.; an unlisted key is an error rather than ignored.
constexpr std::string_view kKnownKeys[] = {
    "format",     "maker",           "device",           "factory_bad",
    "powered",    "reads",           "programs",         "erases",
    "wear",       "erase_failures",  "program_failures", "flaky_programs",
    "read_flips", "power_cut_after", "power_cut_during", kEndKey,
};

// value is already trimmed; line is kept for messages about this entry.
struct SidecarEntry {
    std::string value;
    std::size_t line;
};

// Reads and checks the sidecar line by line; reports the first fault with its line.
class SidecarReader {
public:
    SidecarReader(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}

    // The key ends at the first '=', so a value may itself contain '='. Any entry after the end
    // line is refused, and this check comes before the repeat check, so a second end line is
    // reported as following the first. Only a stream that is bad() counts as a read error;
    // reaching the end does not.
    bool parse(std::istream& in) {
        std::string text;
        for (std::size_t line = 1; std::getline(in, text); ++line) {
            const auto content = trim(text);
            if (content.empty() || content.front() == '#') continue;
            const auto equals = content.find('=');
            if (equals == std::string_view::npos) return failAt(line, "expected 'key = value'");
            const std::string key{trim(content.substr(0, equals))};
            if (key.empty()) return failAt(line, "missing key before '='");
            const bool attribute = key.starts_with(kAttributePrefix);
            if (attribute ? !validAttributeName(std::string_view(key).substr(kAttributePrefix.size()))
                          : std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) == std::end(kKnownKeys)) {
                return failAt(line, "unknown key '" + key + "'");
            }
            if (const auto* end = find(std::string{kEndKey})) {
                return failAt(line, "'" + key + "' follows the end line (line " + std::to_string(end->line) + ")");
            }
            const auto [it, inserted] =
                entries_.emplace(key, SidecarEntry{std::string{trim(content.substr(equals + 1))}, line});
            if (!inserted)
                return failAt(line, "'" + key + "' repeated (first on line " + std::to_string(it->second.line) + ")");
        }
        if (in.bad()) return fail(path_ + ": read error");
        return true;
    }

    const std::map<std::string, SidecarEntry>& entries() const { return entries_; }
    // Points into entries_ and stays valid while the reader lives; nullptr when the key is absent.
    const SidecarEntry* find(const std::string& key) const {
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }

    bool fail(std::string message) { return setError(error_, std::move(message)); }
    bool failAt(std::size_t line, const std::string& message) {
        return fail(path_ + " line " + std::to_string(line) + ": " + message);
    }

    // A required number: a missing key names the file, a bad value its line.
    std::optional<std::uint64_t> required(const std::string& key, std::uint64_t max) {
        const auto* entry = find(key);
        if (!entry) {
            fail(path_ + ": missing '" + key + "'");
            return std::nullopt;
        }
        return number(*entry, key, max);
    }

    // Reports a bad value with its line and the allowed range, for example "bad powered '2' (0 to
    // 1)".
    std::optional<std::uint64_t> number(const SidecarEntry& entry, const std::string& what, std::uint64_t max) {
        auto value = parseNumber(entry.value, max);
        if (!value) failAt(entry.line, "bad " + what + " '" + entry.value + "' (0 to " + std::to_string(max) + ")");
        return value;
    }

    // A list of colon-separated number groups, each with the given field limits.
    // An absent key is an empty list.
    std::optional<std::vector<std::vector<std::uint64_t>>> groups(const std::string& key,
                                                                  const std::vector<std::uint64_t>& limits,
                                                                  const char* shape) {
        // Example: wear = 5:120 9:3 with limits {last block, 0xFFFFFFFF} gives {{5, 120}, {9, 3}}.
        // A word with the wrong number of fields, or any field out of range, fails the whole key.
        std::vector<std::vector<std::uint64_t>> result;
        const auto* entry = find(key);
        if (!entry) return result;
        for (const auto word : words(entry->value)) {
            const auto fields = split(word, ':');
            if (fields.size() != limits.size()) {
                failAt(entry->line, "bad " + key + " entry '" + std::string{word} + "' (expected " + shape + ")");
                return std::nullopt;
            }
            std::vector<std::uint64_t> values;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const auto value = parseNumber(fields[i], limits[i]);
                if (!value) {
                    failAt(entry->line, "bad " + key + " entry '" + std::string{word} + "': '" +
                                            std::string{fields[i]} + "' is not a number from 0 to " +
                                            std::to_string(limits[i]));
                    return std::nullopt;
                }
                values.push_back(*value);
            }
            result.push_back(std::move(values));
        }
        return result;
    }

private:
    std::string path_;
    std::string* error_;
    std::map<std::string, SidecarEntry> entries_;
};

}  // namespace

// ---- identity and geometry --------------------------------------------------

std::optional<NandGeometry> Nand::geometryForId(NandId id) {
    // A nonzero maker uses the table; maker 0 derives the geometry from the device byte. Example:
    // device 32 is a multiple of 4 with 8 steps and gives 8192 blocks of 32 pages. Device 6 fails
    // the multiple test, device 0 has no steps, and 132 exceeds 32 steps, so each yields nullopt.
    if (id.maker != 0) {
        for (const auto& chip : kChipCodes) {
            if (chip.device == id.device) return chip.geometry;
        }
        return std::nullopt;
    }
    if (id.device == kSmallCapacityCode) return kSmallCapacityGeometry;
    const unsigned steps = id.device / kUnitsPerStep;
    if (id.device % kUnitsPerStep != 0 || steps < 1 || steps > kMaxSteps) return std::nullopt;
    return NandGeometry{steps == kShortStep ? kShortStepBlocks : steps * kBlocksPerStep, kPagesPerStepBlock};
}

// Accepts indexes 3 to 35, and table entries take precedence; the rest map to maker 0. Example:
// index 35 gives device 128, which is 32 steps, the largest maker-0 part. Indexes 2 and 36 give
// nullopt.
std::optional<NandId> Nand::idForSizeIndex(unsigned sizeIndex) {
    if (sizeIndex < kFirstSizeIndex || sizeIndex > kLastSizeIndex) return std::nullopt;
    for (const auto& chip : kSizeIndexChips) {
        if (chip.sizeIndex == sizeIndex) return NandId{kChipMaker, chip.device};
    }
    return NandId{0, static_cast<std::uint8_t>((sizeIndex - kSizeIndexStepOffset) * kUnitsPerStep)};
}

// ---- faults -------------------------------------------------------------------

bool NandFaults::setEraseFailure(std::uint32_t block, bool fails) {
    // Returns false and changes nothing for a block outside the geometry; clearing a block that
    // was never set does nothing.
    std::lock_guard lock(mutex_);
    if (block >= geometry_.blocks) return false;
    if (fails)
        eraseFailures_.insert(block);
    else
        eraseFailures_.erase(block);
    return true;
}

bool NandFaults::setProgramFailure(std::uint32_t block, bool fails) {
    std::lock_guard lock(mutex_);
    if (block >= geometry_.blocks) return false;
    if (fails)
        programFailures_.insert(block);
    else
        programFailures_.erase(block);
    return true;
}

// Consumed by the next untorn program of that page on a block whose programs do not fail (see
// programPage).
bool NandFaults::addFlakyProgram(std::uint32_t block, std::uint32_t page) {
    std::lock_guard lock(mutex_);
    if (!validPage(block, page)) return false;
    flakyPrograms_.insert({block, page});
    return true;
}

// byte is checked against the whole 528-byte page, so a flip can hit the spare as well as the
// data.
bool NandFaults::addReadBitFlip(const NandBitFlip& flip) {
    std::lock_guard lock(mutex_);
    if (!validPage(flip.block, flip.page) || flip.byte >= kNandPageBytes || flip.bit > 7) return false;
    readBitFlips_.push_back(flip);
    return true;
}

// 0 turns power off at once with no countdown. n leaves power on until n more operations complete,
// the last of them normally. Either way, any tearing cut set earlier is dropped.
void NandFaults::cutPowerAfter(std::uint64_t operations) {
    std::lock_guard lock(mutex_);
    powerCutTears_ = false;
    if (operations == 0) {
        powered_ = false;
        operationsBeforePowerCut_.reset();
    } else {
        operationsBeforePowerCut_ = operations;
    }
}

// The operation-th operation from now fails half done, because tornNow fires when the countdown
// stands at 1 as that operation starts. Example: 1 tears the very next read, program or erase. 0
// is refused.
bool NandFaults::cutPowerDuring(std::uint64_t operation) {
    std::lock_guard lock(mutex_);
    if (operation == 0) return false;
    operationsBeforePowerCut_ = operation;
    powerCutTears_ = true;
    return true;
}

// Leaves power as it is; power lost earlier comes back only through restorePower.
void NandFaults::cancelPowerCut() {
    std::lock_guard lock(mutex_);
    operationsBeforePowerCut_.reset();
    powerCutTears_ = false;
}

// Removes every injected fault and any pending cut, but leaves power, counters and wear alone.
void NandFaults::clear() {
    std::lock_guard lock(mutex_);
    eraseFailures_.clear();
    programFailures_.clear();
    flakyPrograms_.clear();
    readBitFlips_.clear();
    operationsBeforePowerCut_.reset();
    powerCutTears_ = false;
}

std::vector<std::uint32_t> NandFaults::eraseFailures() const {
    std::lock_guard lock(mutex_);
    return {eraseFailures_.begin(), eraseFailures_.end()};
}

std::vector<std::uint32_t> NandFaults::programFailures() const {
    std::lock_guard lock(mutex_);
    return {programFailures_.begin(), programFailures_.end()};
}

std::vector<NandPageRef> NandFaults::flakyPrograms() const {
    std::lock_guard lock(mutex_);
    return {flakyPrograms_.begin(), flakyPrograms_.end()};
}

std::vector<NandBitFlip> NandFaults::readBitFlips() const {
    std::lock_guard lock(mutex_);
    return readBitFlips_;
}

std::optional<std::uint64_t> NandFaults::operationsBeforePowerCut() const {
    std::lock_guard lock(mutex_);
    return operationsBeforePowerCut_;
}

// Reports tearing only while a countdown is pending, the same test save uses before writing
// power_cut_during.
bool NandFaults::powerCutTears() const {
    std::lock_guard lock(mutex_);
    return operationsBeforePowerCut_.has_value() && powerCutTears_;
}

// ---- the chip -------------------------------------------------------------------

Nand::Nand(NandId id, std::vector<std::uint32_t> factoryBad)
    : id_(id),
      geometry_(requireGeometry(id)),
      faults_(mutex_, geometry_, powered_),
      factoryBad_(std::move(factoryBad)),
      blockBytes_(geometry_.blockBytes()),
      // calloc: the system hands out zero pages as they are first touched.
      storage_(static_cast<std::uint8_t*>(std::calloc(geometry_.blocks, geometry_.blockBytes())), std::free),
      erased_(geometry_.blocks, true),
      wear_(geometry_.blocks, 0) {
    // calloc returns null on failure, and that is reported as bad_alloc.
    if (!storage_) throw std::bad_alloc();
    std::sort(factoryBad_.begin(), factoryBad_.end());
    factoryBad_.erase(std::unique(factoryBad_.begin(), factoryBad_.end()), factoryBad_.end());
    // Marking a factory bad block as not erased exposes its calloc'd zeros, so each of its pages
    // reads as all zero bytes.
    for (const auto block : factoryBad_) {
        if (block >= geometry_.blocks) {
            throw std::invalid_argument("factory bad block " + std::to_string(block) + " is outside the flash (" +
                                        std::to_string(geometry_.blocks) + " blocks)");
        }
        erased_[block] = false;  // zero-filled
    }
}

std::vector<std::uint32_t> Nand::factoryBadBlocks() const {
    std::lock_guard lock(mutex_);
    return factoryBad_;
}

// An operation that fails here returns false without being counted and without advancing a
// power-cut countdown.
bool Nand::startOperation(std::uint32_t block, std::uint32_t page) const {
    return powered_ && block < geometry_.blocks && page < geometry_.pagesPerBlock;
}

// Example: after cutPowerAfter(3), three operations complete and the third turns power off, so the
// fourth fails in startOperation.
void Nand::finishOperation() {
    auto& remaining = faults_.operationsBeforePowerCut_;
    if (remaining && --*remaining == 0) {
        powered_ = false;
        remaining.reset();
    }
}

// Runs after the operation is counted but before it takes effect. When it fires it also turns
// power off and clears the countdown, so the torn operation never reaches finishOperation.
bool Nand::tornNow() {
    auto& remaining = faults_.operationsBeforePowerCut_;
    if (!faults_.powerCutTears_ || !remaining || *remaining != 1) return false;
    remaining.reset();
    faults_.powerCutTears_ = false;
    powered_ = false;
    return true;
}

// A torn read returns false and leaves out528 untouched. Flips are XORed in after the copy, so two
// flips of one bit cancel. A once flip is removed after its first read; a persistent one stays.
bool Nand::readPage(std::uint32_t block, std::uint32_t page, std::span<std::uint8_t> out528) {
    std::lock_guard lock(mutex_);
    if (!startOperation(block, page) || out528.size() != kNandPageBytes) return false;
    ++counters_.reads;
    if (tornNow()) return false;
    if (!erased_[block]) {
        std::memcpy(out528.data(), blockData(block) + std::size_t{page} * kNandPageBytes, kNandPageBytes);
    } else {
        std::fill(out528.begin(), out528.end(), kErasedByte);
    }
    auto& flips = faults_.readBitFlips_;
    for (auto it = flips.begin(); it != flips.end();) {
        if (it->block == block && it->page == page) {
            out528[it->byte] ^= static_cast<std::uint8_t>(1u << it->bit);
            if (!it->persistent) {
                it = flips.erase(it);
                continue;
            }
        }
        ++it;
    }
    finishOperation();
    return true;
}

// Programming only clears bits, so the result is old AND new. A block in programFailures keeps its
// contents and the call returns false, but it still counts as an operation.
bool Nand::programPage(std::uint32_t block, std::uint32_t page, std::span<const std::uint8_t> in528) {
    std::lock_guard lock(mutex_);
    if (!startOperation(block, page) || in528.size() != kNandPageBytes) return false;
    ++counters_.programs;
    const bool torn = tornNow();
    const bool programmed = !faults_.programFailures_.contains(block);
    if (programmed) {
        const bool stored = !erased_[block];
        std::uint8_t* data = blockData(block);
        std::array<std::uint8_t, kNandPageBytes> old;
        if (stored) {
            std::memcpy(old.data(), data + std::size_t{page} * kNandPageBytes, kNandPageBytes);
        } else {
            old.fill(kErasedByte);
        }
        std::array<std::uint8_t, kNandPageBytes> result;
        if (torn) {
            // Of the bits the program was to clear, those the pattern picks were cleared.
            TearPattern done(block, page, kProgramTearSalt);
            // Example: old 0xFF, asked 0x00 and mask 0x5A give 0xA5, because only the bits the
            // mask picks were cleared.
            for (std::size_t i = 0; i < kNandPageBytes; ++i)
                result[i] = static_cast<std::uint8_t>(old[i] & (in528[i] | ~done.next()));
        } else {
            for (std::size_t i = 0; i < kNandPageBytes; ++i) result[i] = old[i] & in528[i];
            // Erasing the flaky entry means only one program of the page is spoiled. The call
            // still returns true; the damage shows only on read-back.
            if (faults_.flakyPrograms_.erase({block, page}) != 0) spoilOneBit(old, result);
        }
        // Programming all ones over an erased block changes nothing: keep it erased.
        if (stored || !allErased(result.data(), result.size())) {
            // An erase only set the flag and left the old bytes, so the whole block is reset to
            // 0xFF before its first page is stored.
            if (!stored) {
                std::fill_n(data, blockBytes_, kErasedByte);
                erased_[block] = false;
            }
            std::memcpy(data + std::size_t{page} * kNandPageBytes, result.data(), kNandPageBytes);
        }
    }
    // A torn program reports failure even though some bits may have changed.
    if (torn) return false;
    finishOperation();
    return programmed;
}

// An erase does not clear storage: it sets the flag, and programPage refills the block on the next
// write. Wear grows only on a successful erase.
bool Nand::eraseBlock(std::uint32_t block) {
    std::lock_guard lock(mutex_);
    if (!startOperation(block, 0)) return false;
    ++counters_.erases;
    if (tornNow()) {
        // Every page keeps its cleared bits but those the pattern picks, which are set again.
        if (!erased_[block] && !faults_.eraseFailures_.contains(block)) {
            std::uint8_t* stored = blockData(block);
            for (std::uint32_t page = 0; page < geometry_.pagesPerBlock; ++page) {
                TearPattern done(block, page, kEraseTearSalt);
                std::uint8_t* bytes = stored + std::size_t{page} * kNandPageBytes;
                for (std::size_t i = 0; i < kNandPageBytes; ++i) bytes[i] |= done.next();
            }
        }
        return false;
    }
    // A refused erase still counts toward the power-cut countdown and keeps the data as it was.
    const bool erased = !faults_.eraseFailures_.contains(block);
    if (erased) {
        erased_[block] = true;
        ++wear_[block];
    }
    finishOperation();
    return erased;
}

bool Nand::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

// Only turns power back on; stored data, counters and injected faults stay as they were.
void Nand::restorePower() {
    std::lock_guard lock(mutex_);
    powered_ = true;
}

NandCounters Nand::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// A block outside the flash reads as 0 wear.
std::uint32_t Nand::eraseCount(std::uint32_t block) const {
    std::lock_guard lock(mutex_);
    return block < wear_.size() ? wear_[block] : 0;
}

// Clears the per-block erase counts as well as the operation counters.
void Nand::resetCounters() {
    std::lock_guard lock(mutex_);
    counters_ = {};
    std::fill(wear_.begin(), wear_.end(), 0);
}

// Counts blocks that hold stored bytes, factory bad blocks included; erased blocks use no storage.
std::size_t Nand::allocatedBlocks() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(erased_.begin(), erased_.end(), false));
}

// Names and values are checked before the lock and refused when invalid, so every stored attribute
// can be written to the sidecar and read back.
bool Nand::setAttribute(const std::string& name, const std::string& value) {
    if (!validAttributeName(name) || !validAttributeValue(value)) return false;
    std::lock_guard lock(mutex_);
    attributes_[name] = value;
    return true;
}

std::optional<std::string> Nand::attribute(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = attributes_.find(name);
    if (it == attributes_.end()) return std::nullopt;
    return it->second;
}

// ---- storage --------------------------------------------------------------------

namespace {

// One sidecar line; an empty value leaves no trailing blank.
std::string sidecarLine(std::string_view key, const std::string& value) {
    // Example: ("wear", "") gives "wear =" and ("powered", "1") gives "powered = 1"; parse trims
    // both back to their values.
    return std::string{key} + (value.empty() ? " =" : " = ") + value + "\n";
}

// Joins the formatted items with single spaces, the shape words() splits again on load.
template <typename Range, typename Format>
std::string joined(const Range& items, Format format) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ' ';
        text += format(item);
    }
    return text;
}

}  // namespace

// Holds the lock for the whole save, so image and sidecar describe one moment. Only nonzero wear
// is written, and power_cut_during appears only with a pending cut. The end line comes last, so
// load can tell a whole sidecar from one cut short.
bool Nand::save(const std::string& imagePath, std::string* error) const {
    std::lock_guard lock(mutex_);
    const std::string metaPath = imagePath + kSidecarSuffix;

    const auto number = [](auto value) { return std::to_string(value); };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> worn;
    for (std::uint32_t block = 0; block < wear_.size(); ++block) {
        if (wear_[block] != 0) worn.emplace_back(block, wear_[block]);
    }
    const auto& cut = faults_.operationsBeforePowerCut_;

    std::string metaText = "# Simulated NAND flash: " + describeGeometry(geometry_) + ", image " +
                           std::filesystem::path(imagePath).filename().string() + "\n";
    metaText += sidecarLine("format", number(kSidecarFormat));
    metaText += sidecarLine("maker", hexByte(id_.maker));
    metaText += sidecarLine("device", hexByte(id_.device));
    metaText += sidecarLine("factory_bad", joined(factoryBad_, number));
    metaText += sidecarLine("powered", powered_ ? "1" : "0");
    metaText += sidecarLine("reads", number(counters_.reads));
    metaText += sidecarLine("programs", number(counters_.programs));
    metaText += sidecarLine("erases", number(counters_.erases));
    metaText += sidecarLine("wear", joined(worn, [&](auto w) { return number(w.first) + ":" + number(w.second); }));
    metaText += sidecarLine("erase_failures", joined(faults_.eraseFailures_, number));
    metaText += sidecarLine("program_failures", joined(faults_.programFailures_, number));
    metaText += sidecarLine("flaky_programs", joined(faults_.flakyPrograms_, [&](const NandPageRef& p) {
                                return number(p.block) + ":" + number(p.page);
                            }));
    metaText += sidecarLine("read_flips", joined(faults_.readBitFlips_, [&](const NandBitFlip& f) {
                                return number(f.block) + ":" + number(f.page) + ":" + number(f.byte) + ":" +
                                       number(f.bit) + ":" + (f.persistent ? "persistent" : "once");
                            }));
    metaText += sidecarLine("power_cut_after", cut ? number(*cut) : "none");
    if (cut && faults_.powerCutTears_) metaText += sidecarLine("power_cut_during", "1");
    for (const auto& [name, value] : attributes_) metaText += sidecarLine(std::string{kAttributePrefix} + name, value);
    metaText += sidecarLine(kEndKey, std::string{kEndValue});

    // Both files are written and flushed before either replaces its old copy, so a
    // failure while writing leaves the old pair as it was. The image goes first: a
    // loader checks its length against the sidecar, so a crash between the two
    // renames at worst pairs a new image with old settings.
    fileio::AtomicFile image(imagePath);
    fileio::AtomicFile meta(metaPath);
    if (!image.ok()) return setError(error, image.error());
    if (!meta.ok()) return setError(error, meta.error());
    // Erased blocks are written as 0xFF from one shared buffer, because their storage may still
    // hold old bytes.
    const std::vector<std::uint8_t> erased(geometry_.blockBytes(), kErasedByte);
    for (std::uint32_t block = 0; block < geometry_.blocks; ++block) {
        if (!image.write(erased_[block] ? std::span(erased)
                                        : std::span<const std::uint8_t>(blockData(block), blockBytes_))) {
            return setError(error, image.error());
        }
    }
    if (!meta.write(std::span(reinterpret_cast<const std::uint8_t*>(metaText.data()), metaText.size()))) {
        return setError(error, meta.error());
    }
    if (!image.commit()) return setError(error, image.error());
    if (!meta.commit()) return setError(error, meta.error());
    return true;
}

// Checks the whole sidecar first: format, end line, identity, every list and every value. Only
// then does it check the image length, so a bad sidecar fails before the large image is read. Each
// failure sets error and returns nullptr.
std::unique_ptr<Nand> Nand::load(const std::string& imagePath, std::string* error) {
    const std::string metaPath = imagePath + kSidecarSuffix;
    std::ifstream metaFile(metaPath);
    if (!metaFile) {
        setError(error, "cannot open " + metaPath + ": " + errnoText());
        return nullptr;
    }
    SidecarReader sidecar(metaPath, error);
    if (!sidecar.parse(metaFile)) return nullptr;

    const auto format = sidecar.required("format", 0xFFFFFFFF);
    if (!format) return nullptr;
    // Format 1 is refused outright rather than read without its end-line check.
    if (*format == kSidecarFormatWithoutEnd) {
        setError(error, metaPath + ": format " + std::to_string(*format) +
                            " has no end line, so a copy cut short cannot be told from a whole one; "
                            "this sidecar is no longer read (create the lab or image again)");
        return nullptr;
    }
    if (*format != kSidecarFormat) {
        // find cannot return null here, because required just succeeded for this key.
        sidecar.failAt(sidecar.find("format")->line, "unsupported format " + std::to_string(*format) + " (expected " +
                                                         std::to_string(kSidecarFormat) + ")");
        return nullptr;
    }
    const auto* end = sidecar.find(std::string{kEndKey});
    if (!end) {
        setError(error, metaPath + ": no '" + std::string{kEndKey} + " = " + std::string{kEndValue} +
                            "' line at its end: the file is incomplete (cut short); its settings cannot be trusted");
        return nullptr;
    }
    if (end->value != kEndValue) {
        sidecar.failAt(end->line, "expected '" + std::string{kEndKey} + " = " + std::string{kEndValue} + "'");
        return nullptr;
    }
    const auto maker = sidecar.required("maker", 0xFF);
    if (!maker) return nullptr;
    const auto device = sidecar.required("device", 0xFF);
    if (!device) return nullptr;
    const NandId id{static_cast<std::uint8_t>(*maker), static_cast<std::uint8_t>(*device)};
    const auto geometry = geometryForId(id);
    if (!geometry) {
        sidecar.failAt(sidecar.find("device")->line, describeId(id) + " names no known flash geometry");
        return nullptr;
    }

    // The list limits follow from the geometry, so every block and page number read lies inside
    // the flash.
    const std::uint64_t lastBlock = geometry->blocks - 1;
    const std::uint64_t lastPage = geometry->pagesPerBlock - 1;
    const std::uint64_t kMax64 = ~std::uint64_t{0};
    const auto factoryBad = sidecar.groups("factory_bad", {lastBlock}, "block");
    const auto wear = sidecar.groups("wear", {lastBlock, 0xFFFFFFFF}, "block:count");
    const auto eraseFailures = sidecar.groups("erase_failures", {lastBlock}, "block");
    const auto programFailures = sidecar.groups("program_failures", {lastBlock}, "block");
    const auto flaky = sidecar.groups("flaky_programs", {lastBlock, lastPage}, "block:page");
    if (!factoryBad || !wear || !eraseFailures || !programFailures || !flaky) return nullptr;

    std::vector<NandBitFlip> flips;
    // Example: 3:0:17:2:once flips bit 2 of byte 17 of page 0 of block 3 on the next read only.
    if (const auto* entry = sidecar.find("read_flips")) {
        for (const auto word : words(entry->value)) {
            const auto fields = split(word, ':');
            const auto block = fields.size() == 5 ? parseNumber(fields[0], lastBlock) : std::nullopt;
            const auto page = fields.size() == 5 ? parseNumber(fields[1], lastPage) : std::nullopt;
            const auto byte = fields.size() == 5 ? parseNumber(fields[2], kNandPageBytes - 1) : std::nullopt;
            const auto bit = fields.size() == 5 ? parseNumber(fields[3], 7) : std::nullopt;
            const bool once = fields.size() == 5 && fields[4] == "once";
            const bool persistent = fields.size() == 5 && fields[4] == "persistent";
            if (!block || !page || !byte || !bit || !(once || persistent)) {
                sidecar.failAt(entry->line, "bad read_flips entry '" + std::string{word} +
                                                "' (expected block:page:byte:bit:once|persistent within the flash)");
                return nullptr;
            }
            flips.push_back({static_cast<std::uint32_t>(*block), static_cast<std::uint32_t>(*page),
                             static_cast<std::uint32_t>(*byte), static_cast<std::uint8_t>(*bit), persistent});
        }
    }

    // A missing powered line means powered; a missing counter stays 0.
    std::optional<std::uint64_t> powered{1};
    if (const auto* entry = sidecar.find("powered"); entry && !(powered = sidecar.number(*entry, "powered", 1))) {
        return nullptr;
    }
    NandCounters counters;
    for (auto [key, field] : {std::pair{"reads", &counters.reads}, std::pair{"programs", &counters.programs},
                              std::pair{"erases", &counters.erases}}) {
        if (const auto* entry = sidecar.find(key)) {
            const auto value = sidecar.number(*entry, key, kMax64);
            if (!value) return nullptr;
            *field = *value;
        }
    }
    std::optional<std::uint64_t> powerCut;
    // A missing line or none means no pending cut. 0 is refused because finishOperation decrements
    // before testing, so a countdown of 0 would never reach zero.
    if (const auto* entry = sidecar.find("power_cut_after"); entry && entry->value != "none") {
        powerCut = sidecar.number(*entry, "power_cut_after", kMax64);
        if (!powerCut) return nullptr;
        if (*powerCut == 0) {
            sidecar.failAt(entry->line, "power_cut_after must be 'none' or at least 1");
            return nullptr;
        }
    }

    std::optional<std::uint64_t> tears{0};
    if (const auto* entry = sidecar.find("power_cut_during");
        entry && !(tears = sidecar.number(*entry, "power_cut_during", 1))) {
        return nullptr;
    }
    // Tearing needs a countdown to attach to.
    if (*tears == 1 && !powerCut) {
        sidecar.failAt(sidecar.find("power_cut_during")->line, "power_cut_during = 1 needs a power_cut_after count");
        return nullptr;
    }

    // parse already checked attribute names; their values are checked here.
    for (const auto& [key, entry] : sidecar.entries()) {
        if (key.starts_with(kAttributePrefix) && !validAttributeValue(entry.value)) {
            sidecar.failAt(entry.line, "'" + key + "' holds a character that is not printable");
            return nullptr;
        }
    }

    // The image: its length must match the geometry before anything is read.
    std::error_code ec;
    // file_size also fails for a missing image, which is reported as cannot open.
    const auto length = std::filesystem::file_size(imagePath, ec);
    if (ec) {
        setError(error, "cannot open " + imagePath + ": " + ec.message());
        return nullptr;
    }
    if (length != geometry->imageBytes()) {
        setError(error, imagePath + ": length is " + std::to_string(length) + " bytes, expected " +
                            std::to_string(geometry->imageBytes()) + " (" + describeGeometry(*geometry) + " for " +
                            describeId(id) + " in " + metaPath + ")");
        return nullptr;
    }

    // The new Nand starts fully erased, and the length check above means the reads below cover
    // every block.
    auto nand = std::make_unique<Nand>(id);
    FilePtr file{std::fopen(imagePath.c_str(), "rb")};
    if (!file) {
        setError(error, "cannot open " + imagePath + ": " + errnoText());
        return nullptr;
    }
    const std::size_t blockBytes = geometry->blockBytes();
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes);
    for (std::uint32_t block = 0; block < geometry->blocks; ++block) {
        if (std::fread(buffer.get(), 1, blockBytes, file.get()) != blockBytes) {
            setError(error, "cannot read " + imagePath + ": " +
                                (std::ferror(file.get()) ? errnoText() : std::string{"file ended early"}));
            return nullptr;
        }
        // All-0xFF blocks stay flagged erased and use no storage, which keeps a mostly empty image
        // cheap to load.
        if (allErased(buffer.get(), blockBytes)) continue;
        std::memcpy(nand->blockData(block), buffer.get(), blockBytes);
        nand->erased_[block] = false;
    }

    // Factory bad blocks from the sidecar are only listed here; their contents come from the image
    // like any other block. They are sorted and deduplicated as in the constructor.
    for (const auto& group : *factoryBad) nand->factoryBad_.push_back(static_cast<std::uint32_t>(group[0]));
    std::sort(nand->factoryBad_.begin(), nand->factoryBad_.end());
    nand->factoryBad_.erase(std::unique(nand->factoryBad_.begin(), nand->factoryBad_.end()), nand->factoryBad_.end());
    // A block listed twice in wear keeps its last count.
    for (const auto& group : *wear) nand->wear_[group[0]] = static_cast<std::uint32_t>(group[1]);
    for (const auto& group : *eraseFailures) nand->faults_.eraseFailures_.insert(static_cast<std::uint32_t>(group[0]));
    for (const auto& group : *programFailures) {
        nand->faults_.programFailures_.insert(static_cast<std::uint32_t>(group[0]));
    }
    for (const auto& group : *flaky) {
        nand->faults_.flakyPrograms_.insert(
            {static_cast<std::uint32_t>(group[0]), static_cast<std::uint32_t>(group[1])});
    }
    nand->faults_.readBitFlips_ = std::move(flips);
    nand->faults_.operationsBeforePowerCut_ = powerCut;
    nand->faults_.powerCutTears_ = *tears == 1;
    // Fault and power state are set directly, past the setters, because every value was
    // range-checked above.
    nand->powered_ = *powered == 1;
    nand->counters_ = counters;
    // Strips the attr. prefix, the inverse of what save adds.
    for (const auto& [key, entry] : sidecar.entries()) {
        if (key.starts_with(kAttributePrefix)) nand->attributes_[key.substr(kAttributePrefix.size())] = entry.value;
    }
    return nand;
}

}  // namespace sim
