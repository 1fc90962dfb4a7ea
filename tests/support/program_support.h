// A firmware file set as the programs hand it to the library, and an
// independent reading of what the system-area programming left on the flash.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devlib/HvMp3.h"
#include "fwimage/fwimage.h"

namespace flashtest {

struct FirmwareFile {
    const char* name;
    std::uint8_t tag;
    std::uint32_t format;  // 1 S-records, 0 raw
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> prefix;
    fw::VersionPairs versions;
};

// The arrays of the exported calls, pointing into the set.
struct FileArgs {
    explicit FileArgs(std::vector<FirmwareFile>& set) {
        for (std::size_t k = 0; k < set.size(); ++k) {
            data[k] = set[k].content.empty() ? nullptr : set[k].content.data();
            size[k] = set[k].content.size();
            prefix[k] = set[k].prefix.empty() ? nullptr : set[k].prefix.data();
            prefixSize[k] = set[k].prefix.size();
        }
    }
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long size[kMaxBinaryFiles] = {};
    unsigned char* prefix[kMaxBinaryFiles] = {};
    unsigned long prefixSize[kMaxBinaryFiles] = {};
};

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline fw::VersionPairs Versions(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    fw::VersionPairs v;
    v.aux[0] = a, v.aux[1] = b, v.version[0] = c, v.version[1] = d;
    return v;
}

// The second-generation set with sample contents of the given sizes.
inline std::vector<FirmwareFile> SampleSet(std::uint32_t seed, std::size_t scale = 1) {
    std::vector<FirmwareFile> s = {
        {"Booty_2610.s", 'P', 1, {}, {}, Versions(1, 2, 3, 4)},
        {"Droxsys_2610.s", 0, 1, {}, {}, Versions(0x10, 0x11, 0x0203, 0x0405)},
        {"usbmsc.s", 1, 1, {}, {}, Versions(0x20, 0x21, 0x22, 0x23)},
        {"resource_2610.bin", 2, 0, {}, {}, Versions(0x30, 0x31, 0x32, 0x33)},
        {"dcc_2610.s", 3, 1, {}, {}, Versions(0x40, 0x41, 0x42, 0x43)},
    };
    const std::size_t bytes[5] = {5000, 40000, 3000, 20000, 2500};
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k].format == 1)
            s[k].content = Bytes(fw::MakeSampleSRecord(seed + std::uint32_t(k), bytes[k] * scale, s[k].versions));
        else
            s[k].content = fw::MakeSampleRaw(seed + std::uint32_t(k), bytes[k] * scale, s[k].versions);
    }
    return s;
}

inline _BinaryFilesInformation FilesOf(const std::vector<FirmwareFile>& set, std::uint32_t bootManager = 1) {
    _BinaryFilesInformation f{};
    f.NumberOfBinaryFiles = static_cast<std::uint32_t>(set.size());
    for (std::size_t k = 0; k < set.size(); ++k) {
        std::strncpy(f.FileName[k], set[k].name, kFileNameChars - 1);
        f.FileTag[k] = set[k].tag;
        f.FileFormatType[k] = set[k].format;
    }
    f.BootManagerFileNumber = bootManager;
    f.RecoveryFileNumber = static_cast<std::uint32_t>(set.size());
    f.PlayerFileNumber = set.size() > 1 ? 2 : 1;
    return f;
}

// The image the library should write for a file of the set, from the firmware image module.
inline fw::Image ExpectedImage(const FirmwareFile& s, std::uint32_t pagesPerBlock) {
    fw::Image image;
    const auto e = s.format == 1 ? fw::BuildSRecordImage(s.content, s.prefix, pagesPerBlock, &image)
                                 : fw::BuildRawImage(s.content, pagesPerBlock, &image);
    EXPECT_EQ(e, fw::ImageError::None) << s.name;
    return image;
}

// One S-record line with a correct checksum, written here rather than by the
// module under test.
inline std::string Record(char type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line = "S";
    line += type;
    unsigned sum = 0;
    auto put = [&](std::uint8_t b) {
        line += digits[b >> 4];
        line += digits[b & 15];
        sum += b;
    };
    put(std::uint8_t(data.size() + 3));
    put(std::uint8_t(address >> 8));
    put(std::uint8_t(address));
    for (std::uint8_t b : data) put(b);
    const std::uint8_t check = std::uint8_t(~sum);
    line += digits[check >> 4];
    line += digits[check & 15];
    return line + "\n";
}

// Undoes the boot transform bit by bit: bit 0 of the stream stays, every other
// bit j of checksum | 512 | body sits at bit 23 + j of the image. nullopt when
// the constant word or the checksum does not come out.
inline std::optional<std::vector<std::uint8_t>> Unframe(const std::vector<std::uint8_t>& image) {
    if (image.size() < 9 || image.size() % 3) return std::nullopt;
    auto bit = [&](std::size_t j) { return (image[j / 8] >> (j % 8)) & 1u; };
    const std::size_t streamBits = (image.size() - 3) * 8;
    std::vector<std::uint8_t> stream(image.size() - 3, 0);
    for (std::size_t j = 0; j < streamBits; ++j) {
        const unsigned b = j == 0 ? bit(0) : (23 + j < image.size() * 8 ? bit(23 + j) : 0);
        stream[j / 8] |= std::uint8_t(b << (j % 8));
    }
    auto word = [&](std::size_t at) { return std::uint32_t(stream[at] | stream[at + 1] << 8 | stream[at + 2] << 16); };
    if (word(3) != 512) return std::nullopt;
    std::uint32_t sum = 512;
    for (std::size_t at = 6; at < stream.size(); at += 3) sum += word(at);
    if ((sum & 0xFFFFFF) != word(0)) return std::nullopt;
    return std::vector<std::uint8_t>(stream.begin() + 6, stream.end());
}

}  // namespace flashtest
