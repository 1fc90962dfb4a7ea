/*
 * Tests ReadWholeFile against files placed in the install folder and checks that files on drive C
 * cannot be opened for writing. Each path case is checked for three things: its return code (0
 * when read, -1 or -2 on failure), that the buffer is empty exactly when the call failed, and that
 * the content is right on success. A final allocation-failure run shows that a readable file then
 * returns -2 with an empty buffer.
 */
#include <gtest/gtest.h>

#include "tests/updater/updater_fixture.h"
#include "updater/file_read.h"

namespace updatertest {
namespace {

using updater::PageBuffer;
using updater::ReadWholeFile;

TEST_F(UpdaterTest, ReadWholeFileFromTheInstallFolder) {
    writeInstalled("a.s", {'S', '0', '1'});
    writeInstalled("empty.bin", {});
    // The folder is created next to the drive root, so "C:\\..\\outside" names a directory that
    // does exist, and its -1 is not caused by a missing target.
    std::filesystem::create_directories(drive_.path().parent_path() / "outside");
    const std::string dir = std::string(kInstall) + "\\";
    struct Case {
        std::string path;
        int result;
    };
    const Case cases[] = {
        {dir + "a.s", 0},
        {dir + "A.S", 0},  // names match without regard to case, as on drive C of a PC
        {dir + "missing.s", -1},
        {dir + "empty.bin", -2},  // nothing to hold
        {"C:\\..\\outside", -1},
        {dir + std::string(300, 'x'), -1},
    };
    for (const Case& c : cases) {
        PageBuffer b;
        EXPECT_EQ(ReadWholeFile(c.path, &b), c.result) << c.path;
        // A failed read must leave the buffer empty, so a caller cannot see part of a file after
        // an error.
        EXPECT_EQ(b.empty(), c.result != 0) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(std::string(b.data(), b.data() + b.size()), "S01");
        }
    }
    // With allocation failing from the first request, a readable file gives -2, the same code as
    // the empty file.
    machine_.failAllocationsAfter(0);
    PageBuffer b;
    EXPECT_EQ(ReadWholeFile(dir + "a.s", &b), -2);
    EXPECT_TRUE(b.empty());
}

TEST_F(UpdaterTest, DriveCFilesAreReadOnly) {
    writeInstalled("a.s", {'x'});
    const std::string path = std::string(kInstall) + "\\a.s";
    // Both opening for writing and CREATE_ALWAYS are refused, and the bytes read back afterwards
    // are unchanged.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(readInstalled("a.s"), std::vector<std::uint8_t>{'x'});
}

}  // namespace
}  // namespace updatertest
