// Firmware and file versions: the pairs the system-area programming leaves in the
// marker pages of the player's flash, and the pairs the firmware files carry.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devlib/versions.h"
#include "protocol/wire.h"
#include "tests/devlib/flash_support.h"
#include "tests/support/program_support.h"

namespace {

using flashtest::Bytes;
using flashtest::Record;
using flashtest::Versions;

constexpr _VERSION_PAIR kJunk{0xEEEE, 0xEEEE};

// Pairs compared and printed as std::pair.
std::pair<std::uint16_t, std::uint16_t> P(const _VERSION_PAIR& p) { return {p.First, p.Second}; }

void fillJunk(_BinaryFilesInformation& f) {
    for (int k = 0; k < kMaxBinaryFiles; ++k)
        f.DeviceVersion[k] = f.DeviceVersionAux[k] = f.FileVersion[k] = f.FileVersionAux[k] = kJunk;
}

// ---- file side ----------------------------------------------------------------

struct FileCase {
    const char* what;
    std::uint32_t format;  // 1 S-records, 0 raw
    std::vector<std::uint8_t> content;
    _VERSION_PAIR aux, version;
};

PROGRAM_MEDIA_STATUS readFileVersions(std::vector<FileCase>& cases, _BinaryFilesInformation& files) {
    unsigned char* data[kMaxBinaryFiles] = {};
    unsigned long size[kMaxBinaryFiles] = {};
    files.NumberOfBinaryFiles = std::uint32_t(cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        data[k] = cases[k].content.empty() ? nullptr : cases[k].content.data();
        size[k] = cases[k].content.size();
        files.FileFormatType[k] = cases[k].format;
    }
    return HvMp3GetFileVersion(data, size, &files);
}

TEST(FileVersion, PairsOfRawAndSRecordFiles) {
    machine::Machine m;
    const std::string s0 = Record('0', 0x0001, {});
    const std::string s1 = Record('1', 0x0000, {1, 2, 3});
    const std::string s9 = Record('9', 0, {0x01, 0x02, 0x00, 0x03, 0x04, 0x05, 0x00, 0x06});  // count 0x0B
    const std::string shortS9 = Record('9', 0, {});                                           // count 3
    std::vector<std::uint8_t> rawTail = Bytes("data....Version");
    for (std::uint16_t v : {0x0102, 0x0003, 0x0405, 0x0006}) {
        rawTail.push_back(std::uint8_t(v));
        rawTail.push_back(std::uint8_t(v >> 8));
    }
    std::vector<FileCase> cases = {
        {"S9 with four fields", 1, Bytes(s0 + s1 + s9), {0x0102, 0x0003}, {0x0405, 0x0006}},
        {"S9 with address and checksum only", 1, Bytes(s0 + s1 + shortS9), {0, 0}, {0, 0}},
        {"the last S9 decides", 1, Bytes(s0 + s1 + s9 + shortS9), {0, 0}, {0, 0}},
        {"sample S-record file", 1, Bytes(fw::MakeSampleSRecord(3, 900, Versions(7, 8, 9, 10))), {7, 8}, {9, 10}},
        {"raw file with the Version trailer", 0, rawTail, {0x0102, 0x0003}, {0x0405, 0x0006}},
        {"raw file of 14 bytes", 0, Bytes("Version1234567"), {0, 0}, {0, 0}},
        {"raw file without the trailer", 0, std::vector<std::uint8_t>(40, 0), {0, 0}, {0, 0}},
        {"absent file", 1, {}, {0, 0}, {0, 0}},
    };
    _BinaryFilesInformation files{};
    fillJunk(files);
    ASSERT_EQ(readFileVersions(cases, files), PROGRAM_MEDIA_OK);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(P(files.FileVersionAux[k]), P(cases[k].aux));
        EXPECT_EQ(P(files.FileVersion[k]), P(cases[k].version));
        EXPECT_EQ(P(files.DeviceVersion[k]), P(kJunk));
    }
}

TEST(FileVersion, AnS9ChecksumFailureStopsTheLoop) {
    machine::Machine m;
    std::string badS9 = Record('9', 0, {0, 1, 0, 2, 0, 3, 0, 4});
    badS9[badS9.size() - 2] ^= 1;  // last checksum digit
    std::vector<FileCase> cases = {
        {"good raw", 0, fw::MakeSampleRaw(1, 100, Versions(1, 2, 3, 4)), {}, {}},
        {"bad S9", 1, Bytes(Record('0', 1, {}) + "\n" + badS9), {}, {}},
        {"never read", 0, fw::MakeSampleRaw(2, 100, Versions(5, 6, 7, 8)), {}, {}},
    };
    _BinaryFilesInformation files{};
    fillJunk(files);
    EXPECT_EQ(readFileVersions(cases, files), PROGRAM_MEDIA_BAD_FILE);
    EXPECT_EQ(P(files.FileVersion[0]), P({3, 4}));
    EXPECT_EQ(P(files.FileVersion[1]), P(kJunk));
    EXPECT_EQ(P(files.FileVersion[2]), P(kJunk));
    const auto lines = m.debugLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("file 2 line 3"), std::string::npos) << lines.back();
}

TEST(FileVersion, FileSetsThatCannotBeReadAreRefused) {
    machine::Machine m;
    _BinaryFilesInformation files{};
    unsigned char byte = 0;
    unsigned char* data[kMaxBinaryFiles] = {&byte};
    unsigned char* noData[kMaxBinaryFiles] = {};
    unsigned long size[kMaxBinaryFiles] = {1};
    files.NumberOfBinaryFiles = kMaxBinaryFiles + 1;
    EXPECT_EQ(HvMp3GetFileVersion(data, size, &files), PROGRAM_MEDIA_BAD_FILE);
    files.NumberOfBinaryFiles = 1;
    EXPECT_EQ(HvMp3GetFileVersion(noData, size, &files), PROGRAM_MEDIA_BAD_FILE);  // a length without contents
    EXPECT_EQ(HvMp3GetFileVersion(nullptr, size, &files), PROGRAM_MEDIA_BAD_FILE);
    EXPECT_EQ(HvMp3GetFileVersion(data, size, nullptr), PROGRAM_MEDIA_BAD_FILE);
    files.NumberOfBinaryFiles = 0;
    EXPECT_EQ(HvMp3GetFileVersion(nullptr, nullptr, &files), PROGRAM_MEDIA_OK);
}

// ---- device side --------------------------------------------------------------

class FirmwareVersion : public flashtest::FlashTest {
protected:
    // A system block with the given tag whose pages 2 to 5 carry the version marks.
    void programFileBlock(std::uint32_t block, std::uint8_t tag, fw::VersionPairs v) {
        programSystemBlock(block, tag);
        const std::vector<std::uint8_t> ff(sm::kData, 0xFF);
        const std::uint16_t marks[4] = {v.aux[0], v.aux[1], v.version[0], v.version[1]};
        for (std::uint32_t i = 0; i < 4; ++i) programNand(block, 2 + i, ff, sm::markerPageSpare(marks[i]));
    }
    // Tags 'A' and 'B' in the top four blocks of a size-7 flash (4096 blocks), the
    // reserved area of 64 KB (four blocks) matching them: 'A' in 4092 and again in 4094.
    void openWithSystemArea() {
        open({.sizeIndex = 7}, 64);
        programFileBlock(4092, 'A', Versions(1, 2, 3, 4));
        programFileBlock(4093, 'B', Versions(5, 6, 7, 8));
        programFileBlock(4094, 'A', Versions(9, 9, 9, 9));
        programSystemBlock(4095, 'B');
    }
    PROGRAM_MEDIA_STATUS readVersions(std::vector<std::uint8_t> tags) {
        files_.NumberOfBinaryFiles = std::uint32_t(tags.size());
        for (std::size_t k = 0; k < tags.size(); ++k) files_.FileTag[k] = tags[k];
        return HvMp3GetFirmwareVersion(sizes_, 0, &files_);
    }
    void expectPairs(int k, _VERSION_PAIR aux, _VERSION_PAIR version) {
        EXPECT_EQ(P(files_.DeviceVersionAux[k]), P(aux)) << "file " << k;
        EXPECT_EQ(P(files_.DeviceVersion[k]), P(version)) << "file " << k;
    }
};

TEST_F(FirmwareVersion, ReadsWhatThePreparationWrote) {
    open({.sizeIndex = 7});
    auto fileSet = flashtest::SampleSet(11);
    flashtest::FileArgs args(fileSet);
    files_ = flashtest::FilesOf(fileSet);
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(HvMp3FatFormatEx(sizes_, 0, 1, args.data, args.size, args.prefix, args.prefixSize, &files_, nullptr),
              PROGRAM_MEDIA_OK);
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();

    // A later session: the version reading builds its own map.
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    fillJunk(files_);
    ASSERT_EQ(HvMp3GetFirmwareVersion(sizes_, 0, &files_), PROGRAM_MEDIA_OK);
    ASSERT_EQ(HvMp3GetFileVersion(args.data, args.size, &files_), PROGRAM_MEDIA_OK);
    for (std::size_t k = 0; k < fileSet.size(); ++k) {
        const fw::VersionPairs& v = fileSet[k].versions;
        expectPairs(int(k), {v.aux[0], v.aux[1]}, {v.version[0], v.version[1]});
        EXPECT_EQ(P(files_.DeviceVersion[k]), P(files_.FileVersion[k]));
        EXPECT_EQ(P(files_.DeviceVersionAux[k]), P(files_.FileVersionAux[k]));
    }
    EXPECT_NE(state().blockMap, nullptr) << "the map stays until HvMp3FreeMemoryDevice";
    EXPECT_EQ(mapOf(state().firstReserved), sm::TagToCode('P'));
}

TEST_F(FirmwareVersion, FilesOfOneTagShareTheFirstBlockWithTheirCode) {
    openWithSystemArea();
    fillJunk(files_);
    ASSERT_EQ(readVersions({'A', 'B', 'A'}), PROGRAM_MEDIA_OK);
    expectPairs(0, {1, 2}, {3, 4});
    expectPairs(1, {5, 6}, {7, 8});
    expectPairs(2, {1, 2}, {3, 4});
}

TEST_F(FirmwareVersion, AFileWithoutItsBlockClearsItsPairsAndStops) {
    openWithSystemArea();
    fillJunk(files_);
    EXPECT_EQ(readVersions({'A', 'C', 'B'}), PROGRAM_MEDIA_PROGRAM_FAILED);
    expectPairs(0, {1, 2}, {3, 4});
    expectPairs(1, {0, 0}, {0, 0});
    expectPairs(2, kJunk, kJunk);
}

TEST_F(FirmwareVersion, NoSystemAreaAtAll) {
    // Nothing reserved and nothing found: the area "matches", and the first file fails.
    open({.sizeIndex = 7}, 0);
    fillJunk(files_);
    EXPECT_EQ(readVersions({'P', 'A'}), PROGRAM_MEDIA_PROGRAM_FAILED);
    expectPairs(0, {0, 0}, {0, 0});
    expectPairs(1, kJunk, kJunk);
    HvMp3FreeMemoryDevice(0);
    HvMp3CloseDriver();

    // An area configured but never laid out: nothing is read, nothing changes.
    open({.sizeIndex = 7}, 2048);
    fillJunk(files_);
    EXPECT_EQ(readVersions({'P', 'A'}), PROGRAM_MEDIA_NO_SYSTEM_AREA);
    expectPairs(0, kJunk, kJunk);
}

TEST_F(FirmwareVersion, RefusalsAndDeviceFailures) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<std::uint8_t> tags;
        PROGRAM_MEDIA_STATUS expected;
    } cases[] = {
        {"unknown size", [this] { sizes_[0] = 36; }, {'A'}, PROGRAM_MEDIA_NOT_SUPPORTED},
        // Tag 0xFB's code is that of a free block: it would read any free block's spare bytes.
        {"a tag whose code is a reserved one", [] {}, {'A', 0xFB}, PROGRAM_MEDIA_BAD_FILE},
        {"device version unreadable",
         [this] { usb().injectIoctlFault(wire::IOCTL_MP3_GET_DEVICE_VERSION, zu3diz::IoctlFault::Fail); },
         {'A'},
         PROGRAM_MEDIA_DEVICE_ERROR},
        {"the scan fails",
         [this] { usb().injectTransferFault(zu3diz::TransferFault::Error, 1); },
         {'A'},
         PROGRAM_MEDIA_DEVICE_ERROR},
        {"a memory card",
         [] {
             hvmp3::SetMediaEntryForTesting(0, {hvmp3::kMediaCard, 0});
         },
         {'A'},
         PROGRAM_MEDIA_NO_SYSTEM_AREA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openWithSystemArea();
        c.setUp();
        fillJunk(files_);
        EXPECT_EQ(readVersions(c.tags), c.expected);
        expectPairs(0, kJunk, kJunk);
        HvMp3FreeMemoryDevice(0);
        HvMp3CloseDriver();
        hvmp3::ResetMediaTableForTesting();
    }
    files_.NumberOfBinaryFiles = kMaxBinaryFiles + 1;
    EXPECT_EQ(HvMp3GetFirmwareVersion(sizes_, 0, &files_), PROGRAM_MEDIA_BAD_FILE);
}

TEST_F(FirmwareVersion, MarksThatCannotBeReadLeaveThePairsAlone) {
    openWithSystemArea();
    files_.NumberOfBinaryFiles = 2;
    files_.FileTag[0] = 'A';
    files_.FileTag[1] = 'B';
    ASSERT_EQ(scan(), PROGRAM_MEDIA_OK);
    hvmp3::RefineSystemBlocks(0, hvmp3::ViewFileSet(&files_));
    _VERSION_PAIR aux = kJunk, version = kJunk;
    usb().injectTransferFault(zu3diz::TransferFault::Error, 1);
    EXPECT_FALSE(hvmp3::ReadVersionMarks(0, sm::TagToCode('A'), &aux, &version));
    EXPECT_EQ(P(aux), P(kJunk));
    EXPECT_EQ(P(version), P(kJunk));
    EXPECT_TRUE(hvmp3::ReadVersionMarks(0, sm::TagToCode('B'), &aux, &version));
    EXPECT_EQ(P(aux), P({5, 6}));
    EXPECT_EQ(P(version), P({7, 8}));
}

}  // namespace
