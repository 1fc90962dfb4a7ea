// zq71 lab init, device info and the firmware file commands.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "fwimage/fwimage.h"
#include "protocol/wire.h"
#include "tools/zq71/commands.h"
#include "tools/zq71/work_buffer.h"

namespace zq71 {

// Indents by two spaces and keeps non-ASCII text as UTF-8. Invalid UTF-8 in a string is replaced
// rather than throwing.
void printJson(const nlohmann::json& j) {
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

namespace {

const char* windowsName(machine::Os os) {
    switch (os) {
        case machine::Os::Win95: return "Windows 95";
        case machine::Os::Win98: return "Windows 98";
        case machine::Os::WinMe: return "Windows Me";
        case machine::Os::Win2000: return "Windows 2000";
        case machine::Os::WinXP: return "Windows XP";
    }
    // Reached for any Os value the switch does not list.
    return "Windows";
}

}  // namespace

int cmdLabInit(const std::string& lab, const LabInitOptions& o) {
    createLab(lab, o);
    std::printf("created lab '%s': ZQ-71 with a %u chip, flash size index %u, %u KB reserved, %s, %s mode, %s link\n",
                lab.c_str(), o.chip, o.sizeIndex, o.reservedKb, windowsName(o.os), sim::modeName(o.mode),
                o.link.c_str());
    return 0;
}

int cmdDeviceInfo(const std::string& lab, const Common& c) {
    // The player's mode is read from the lab before the open, so the driver is opened in recovery
    // mode exactly when the emulated player is in recovery.
    Session s(labPath(lab), c.trace, c.clock);
    const bool recovery = s.player().mode() == sim::PlayerMode::Recovery;
    const DEVICE_STATUS mode = recovery ? DEVICE_STATUS_RECOVERY : DEVICE_STATUS_NORMAL;
    if (!HvMp3OpenDriverNoBlock(0, mode))
        throw Failure("no player answers on instance 0 (player mode: " + std::string(sim::modeName(s.player().mode())) +
                      ")");
    // Declared only after a successful open. Its destructor closes the driver on every later
    // return and on any exception.
    struct Closer {
        ~Closer() { HvMp3CloseDriver(); }
    } closer;
    const unsigned long chip = HvMp3GetChipId(recovery ? 0 : 1);
    unsigned long deviceVersion = 0;
    const bool haveVersion = HvMp3GetDeviceVersion(&deviceVersion) != 0;
    // Only kChipId2610 counts as generation 2; any other identifier, including an unexpected one,
    // is reported as a 2600.
    const unsigned generation = chip == wire::kChipId2610 ? 2 : 1;
    // The size index starts at 36, the value the text output labels as unknown flash, for the case
    // where the library call is not made or fails.
    unsigned long power = 0, sizes[1] = {36}, failed = 0;
    bool havePower = false, haveSize = false;
    // Power and flash size are asked for only in normal mode; in recovery they stay unavailable
    // and print as null in JSON.
    if (!recovery) {
        havePower = HvMp3GetPowerStatus(&power) == ACCESS_DEVICE_OK;
        haveSize = HvMp3GetFlashSizes(sizes, &failed) == ACCESS_DEVICE_OK;
    }
    // Read by the open in normal mode.
    const std::uint32_t codeVersion = hvmp3::DeviceCodeVersion();
    if (c.json) {
        nlohmann::json j;
        j["mode"] = recovery ? "recovery" : "normal";
        j["chip_id"] = chip;
        j["chip"] = generation == 2 ? "2610" : "2600";
        j["generation"] = generation;
        j["device_version"] = haveVersion ? nlohmann::json(deviceVersion) : nlohmann::json(nullptr);
        // A code version of 0 is treated as not read and shown as null.
        j["device_code_version"] = recovery || codeVersion == 0 ? nlohmann::json(nullptr) : nlohmann::json(codeVersion);
        j["power"] = havePower ? nlohmann::json(power) : nlohmann::json(nullptr);
        j["flash_size_index"] = haveSize ? nlohmann::json(sizes[0]) : nlohmann::json(nullptr);
        printJson(j);
        return 0;
    }
    std::printf("mode:                %s\n", recovery ? "recovery" : "normal");
    std::printf("chip:                %s (generation %u, identifier 0x%08lX)\n", generation == 2 ? "2610" : "2600",
                generation, chip);
    if (haveVersion)
        std::printf("device version:      0x%08lX\n", deviceVersion);
    else
        std::printf("device version:      not available\n");
    if (!recovery) {
        if (codeVersion)
            std::printf("device code version: 0x%X\n", codeVersion);
        else
            std::printf("device code version: not available\n");
        if (havePower)
            std::printf("power:               %s (%lu)\n", power == 0 ? "sufficient" : "battery low", power);
        else
            std::printf("power:               not available\n");
        if (haveSize)
            std::printf("flash size index:    %lu%s\n", sizes[0], sizes[0] >= 36 ? " (unknown flash)" : "");
        else
            std::printf("flash size index:    not available\n");
    }
    return 0;
}

namespace {

// The pages per block of the flash the image is sized for, as the library's
// system-area programming sizes its buffer.
constexpr std::uint32_t kPagesPerBlock = 32;

// The format follows the name (".s" is S-records, anything else raw) unless an option says otherwise.
int formatOf(const std::string& file, int format, std::span<const unsigned char> bytes) {
    // A negative format means no option was given. "fw.s" gives 1 (S-records); every other name
    // gives 0. Text that starts with S and a digit only earns a warning and is still read as raw.
    if (format >= 0) return format;
    if (file.size() >= 2 && file.compare(file.size() - 2, 2, ".s") == 0) return 1;
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\t')) ++i;
    if (i + 1 < bytes.size() && bytes[i] == 'S' && bytes[i + 1] >= '0' && bytes[i + 1] <= '9')
        std::fprintf(stderr, "zq71: '%s' looks like S-record text; it is treated as raw (use --srec)\n", file.c_str());
    return 0;
}

}  // namespace

int cmdFirmwareInspect(const std::string& file, int format, const Common& c) {
    const auto bytes = readFile(file);
    const int kind = formatOf(file, format, bytes);
    if (kind == 1) {
        const fw::SrecReport r = fw::InspectSRecords(bytes, 0);
        // Counts as an error only when parsing found no other problem: a clean file with no S1
        // records produces nothing to program.
        const bool noData = !r.firstError && r.records[1] == 0;
        if (c.json) {
            nlohmann::json j;
            j["file"] = file;
            j["format"] = "srec";
            j["lines"] = r.lines;
            // Keys S0 to S9 are written only for record types that occur at least once.
            for (int t = 0; t < 10; ++t) {
                const char key[3] = {'S', static_cast<char>('0' + t), '\0'};
                if (r.records[t]) j["records"][key] = r.records[t];
            }
            j["checksums_ok"] = r.checksumsOk;
            if (r.firstError)
                j["error"] = {{"line", r.firstError->line},
                              {"column", r.firstError->column},
                              {"what", fw::SrecErrorText(*r.firstError)}};
            else if (noData)
                j["error"] = {{"line", 0}, {"column", 0}, {"what", "no S1 data records"}};
            j["aux"] = {r.versions.aux[0], r.versions.aux[1]};
            j["version"] = {r.versions.version[0], r.versions.version[1]};
            j["image_length"] = r.imageLength;
            printJson(j);
        } else {
            std::printf("file:         %s\nformat:       Motorola S-records\nlines:        %zu\nrecords:     ",
                        file.c_str(), r.lines);
            for (int t = 0; t < 10; ++t)
                if (r.records[t]) std::printf(" S%d=%zu", t, r.records[t]);
            // Any bad checksum prints BAD. If a parse error stopped reading early, the checksums
            // are only known valid for the lines that were read.
            std::printf("\nchecksums:    %s\n", !r.checksumsOk ? "BAD"
                                                : r.firstError ? "valid where readable"
                                                               : "all valid");
            if (r.firstError)
                std::printf("problem:      line %zu, column %zu: %s\n", r.firstError->line, r.firstError->column,
                            fw::SrecErrorText(*r.firstError).c_str());
            else if (noData)
                std::printf("problem:      no S1 data records (S2, S3 and other records are not used)\n");
            std::printf("aux pair:     %3d.%3.3d\nversion pair: %3d.%3.3d\nimage length: %zu bytes\n",
                        r.versions.aux[0], r.versions.aux[1], r.versions.version[0], r.versions.version[1],
                        r.imageLength);
        }
        // The exit status is 1 for a parse error or a file without data, and 0 otherwise.
        return r.firstError || noData ? 1 : 0;
    }
    // The raw path never fails here, and its exit status is always 0.
    const fw::VersionPairs v = fw::ReadRawVersion(bytes);
    const std::size_t image = fw::RawImageLength(bytes.size());
    if (c.json) {
        nlohmann::json j;
        j["file"] = file;
        j["format"] = "raw";
        j["length"] = bytes.size();
        j["aux"] = {v.aux[0], v.aux[1]};
        j["version"] = {v.version[0], v.version[1]};
        j["image_length"] = image;
        printJson(j);
    } else {
        std::printf("file:         %s\nformat:       raw binary\nlength:       %zu bytes\n", file.c_str(),
                    bytes.size());
        std::printf("aux pair:     %3d.%3.3d\nversion pair: %3d.%3.3d\nimage length: %zu bytes\n", v.aux[0], v.aux[1],
                    v.version[0], v.version[1], image);
    }
    return 0;
}

// Whether a line of the text starts (after blanks) with an S1 record's type.
static bool HasS1Record(std::span<const unsigned char> text) {
    // Looks at the start of each line, skipping spaces, tabs and carriage returns but not
    // newlines, and accepts S1 in either letter case.
    for (std::size_t at = 0; at < text.size();) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
        if (at + 1 < text.size() && (text[at] == 'S' || text[at] == 's') && text[at + 1] == '1') return true;
        const void* end = std::memchr(text.data() + at, '\n', text.size() - at);
        if (!end) break;
        // Continues just after the newline; a last line without one ends the scan.
        at = std::size_t(static_cast<const unsigned char*>(end) - text.data()) + 1;
    }
    return false;
}

// The image the library stores for the file, built as the library builds it (the
// same work buffer size, so that a file too large for the library fails here too),
// in buffers from the system: a file of megabytes costs a few huge pages, not a
// page fault for every 4 KiB of its text and image.
int cmdFirmwareImage(const std::string& file, const std::string& prefixFile, int format, const std::string& out) {
    // The read is capped at kMaxFirmwareBytes.
    const WorkBuffer text = readLargeFile(file, kMaxFirmwareBytes);
    std::vector<unsigned char> prefix;
    if (!prefixFile.empty()) prefix = readFile(prefixFile);
    // Checked before the format is chosen, so an empty file fails the same way whatever its name.
    if (text.empty()) throw Failure("'" + file + "' is empty");
    if (formatOf(file, format, text.span()) == 1) {
        fw::SrecError err;
        // A buffer size of 0, or an allocation that fails, is reported through the same error path
        // as a conversion failure.
        const std::size_t bufferSize = fw::SRecordImageBufferSize(text.size(), prefix.size(), kPagesPerBlock);
        WorkBuffer work(bufferSize);
        std::size_t length = 0;
        if (bufferSize == 0 || !work.ok() ||
            fw::AssembleBootImage(text.span(), work.span(), {.prefix = prefix}, &length, &err) !=
                fw::AssemblyError::None) {
            // When the error carries a line number the message names that line. Otherwise the
            // whole file is named, with "cannot be converted" when the error text is empty.
            const std::string what = fw::SrecErrorText(err);
            if (err.line) throw Failure(file + ", line " + std::to_string(err.line) + ": " + what);
            throw Failure(file + ": " + (what.empty() ? "cannot be converted" : what));
        }
        // A file that converts has only well-formed records, so a line that starts
        // with S1 is a data record (a plain look instead of a second full parse).
        if (!HasS1Record(text.span()))
            throw Failure(file + ": no S1 data records (S2, S3 and other records are not used)");
        writeFileAtomic(out, work.data(), length);
        std::printf("wrote %zu bytes to %s\n", length, out.c_str());
        return 0;
    }
    // A prefix given for a raw file is an error rather than being silently ignored.
    if (!prefix.empty()) throw Failure("--prefix applies to S-record files only");
    fw::Image image;
    // The raw image is repacked into `image` using the same pages per block as the S-record path.
    if (fw::BuildRawImage(text.span(), kPagesPerBlock, &image) != fw::ImageError::None)
        throw Failure(file + ": cannot be repacked");
    writeFileAtomic(out, image.bytes.data(), image.bytes.size());
    std::printf("wrote %zu bytes to %s\n", image.bytes.size(), out.c_str());
    return 0;
}

}  // namespace zq71
