/*
 * Tests LoadBinaryFilesInformation, which fills a _BinaryFilesInformation record either from the
 * registry set under the chip's subkey of the params key or, failing that, from a built-in set
 * picked by chip id. It also tests ReadInstallFolder and the two Windows-family checks against an
 * emulated machine. The fixture fills the record with 0xAB so entries the loader leaves alone stay
 * visible. writeSet writes a complete two-file set, and each test then overwrites or deletes
 * single values to see which ones fail the load and what stays in the record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devlib/params.h"
#include "formatter/fileset.h"
#include "platform/machine/machine.h"
#include "protocol/wire.h"

namespace {

const std::string& kParams = hvmp3::kParamsPath;

class FileSet : public ::testing::Test {
protected:
    // 0xAB marks every byte the loader does not write.
    FileSet() { std::memset(&record_, 0xAB, sizeof record_); }
    machine::Registry& reg() { return machine_.registry(); }
    // A complete two-file set under the chip subkey.
    void writeSet(const std::string& chip) {
        const std::string key = kParams + "\\" + chip;
        reg().setDword(key, "NumberOfBinaryFiles", 2);
        for (int d = 1; d <= 2; ++d) {
            const std::string n = "File" + std::to_string(d);
            reg().setString(key, n + "_Name", "file" + std::to_string(d) + ".s");
            reg().setString(key, n + "_Description", "Role " + std::to_string(d));
            // Each tag is a one-byte binary value, 0x41 for file 1 and 0x42 for file 2, and the
            // tests expect exactly that size.
            reg().setValue(key, n + "_Tag", {machine::kRegBinary, {std::uint8_t(0x40 + d)}});
            reg().setDword(key, n + "_FormatType", 1);
        }
        reg().setDword(key, "BootManagerFileNumber", 1);
        reg().setDword(key, "RecoveryFileNumber", 2);
        reg().setDword(key, "PlayerFileNumber", 2);
    }
    machine::Machine machine_;
    _BinaryFilesInformation record_;
};

TEST_F(FileSet, BuiltInSetsByChipLeaveLaterEntriesAlone) {
    struct Case {
        unsigned long chip;
        std::uint32_t count, recovery;
        const char* recoveryName;
    } cases[] = {{wire::kChipId2610, 5, 5, "dcc_2610.s"}, {wire::kChipId2600, 4, 3, "dcc.s"}, {0x1234, 4, 3, "dcc.s"}};
    for (const Case& c : cases) {
        std::memset(&record_, 0xAB, sizeof record_);
        EXPECT_FALSE(LoadBinaryFilesInformation(c.chip, &record_));
        EXPECT_EQ(record_.NumberOfBinaryFiles, c.count);
        EXPECT_EQ(record_.RecoveryFileNumber, c.recovery);
        EXPECT_STREQ(record_.FileName[c.recovery - 1], c.recoveryName);
        EXPECT_EQ(record_.FileTag[0], 'P');
        EXPECT_EQ(record_.FileFormatType[3], 0u);  // the resource file is raw
        // The entry just past the count still holds 0xAB, so the built-in sets fill no more
        // entries than their count. The cast is needed because char may be signed.
        EXPECT_EQ(static_cast<unsigned char>(record_.FileName[c.count][0]), 0xAB);
    }
}

TEST_F(FileSet, RegistrySetLoadsForItsChip) {
    writeSet("2600");
    // Chip 0x77 matches no known id, so its values are read from the "2600" subkey.
    EXPECT_TRUE(LoadBinaryFilesInformation(0x77, &record_));  // any other chip reads "2600"
    EXPECT_EQ(record_.NumberOfBinaryFiles, 2u);
    EXPECT_STREQ(record_.FileName[1], "file2.s");
    EXPECT_STREQ(record_.FileDescription[0], "Role 1");
    EXPECT_EQ(record_.FileTag[1], 0x42);
    EXPECT_EQ(record_.PlayerFileNumber, 2u);
}

TEST_F(FileSet, BadValuesFailTheLoadKeepingWhatWasRead) {
    const std::string key = kParams + "\\2610";
    writeSet("2610");
    // 259 characters plus the terminator exactly fill a 260-byte name. One character more fails
    // the load.
    reg().setString(key, "File1_Name", std::string(259, 'n'));  // 260 bytes with the terminator
    EXPECT_TRUE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));
    reg().setString(key, "File1_Name", std::string(260, 'n'));
    EXPECT_FALSE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));

    writeSet("2610");
    // A two-byte tag fails the load, because each tag is expected to be a single byte.
    reg().setValue(key, "File2_Tag", {machine::kRegBinary, {1, 2}});
    EXPECT_FALSE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));

    writeSet("2610");
    reg().deleteValue(key, "PlayerFileNumber");
    record_.PlayerFileNumber = 99;
    // With PlayerFileNumber missing, the recovery number read before it is kept, while
    // PlayerFileNumber keeps the 99 set here.
    EXPECT_FALSE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));
    EXPECT_EQ(record_.RecoveryFileNumber, 2u);
    EXPECT_EQ(record_.PlayerFileNumber, 99u);

    reg().setDword(key, "NumberOfBinaryFiles", 13);
    EXPECT_FALSE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));
    // A count of 13 fails the load but is stored clamped to 12, the number of entries the record
    // holds.
    EXPECT_EQ(record_.NumberOfBinaryFiles, 12u);  // never more than the record holds
}

TEST_F(FileSet, EmptyListStillNeedsTheFileNumbers) {
    const std::string key = kParams + "\\2610";
    reg().setDword(key, "NumberOfBinaryFiles", 0);
    // An empty list still fails until the boot manager, recovery and player numbers are all
    // present. Number 1 is then accepted even though there are no files.
    EXPECT_FALSE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));
    reg().setDword(key, "BootManagerFileNumber", 1);
    reg().setDword(key, "RecoveryFileNumber", 1);
    reg().setDword(key, "PlayerFileNumber", 1);
    EXPECT_TRUE(LoadBinaryFilesInformation(wire::kChipId2610, &record_));
    EXPECT_EQ(record_.NumberOfBinaryFiles, 0u);
}

TEST_F(FileSet, InstallFolderAndOperatingSystem) {
    char folder[260] = "stale";
    // On failure the buffer is reset to an empty string rather than keeping its stale text.
    EXPECT_FALSE(ReadInstallFolder(folder, sizeof folder));
    EXPECT_STREQ(folder, "");
    reg().setString(kParams, "Install Folder", "C:\\Program Files\\Varneth\\ZQ-71");
    EXPECT_TRUE(ReadInstallFolder(folder, sizeof folder));
    EXPECT_STREQ(folder, "C:\\Program Files\\Varneth\\ZQ-71");

    // Each pair is (IsWindowsNT, IsWin95Or98). Me counts as neither, and 2000 and XP count only as
    // NT.
    const std::pair<machine::Os, std::pair<bool, bool>> cases[] = {{machine::Os::Win95, {false, true}},
                                                                   {machine::Os::Win98, {false, true}},
                                                                   {machine::Os::WinMe, {false, false}},
                                                                   {machine::Os::Win2000, {true, false}},
                                                                   {machine::Os::WinXP, {true, false}}};
    for (auto& [os, expected] : cases) {
        machine_.setOs(os);
        EXPECT_EQ(IsWindowsNT(), expected.first);
        EXPECT_EQ(IsWin95Or98(), expected.second);
    }
}

}  // namespace
