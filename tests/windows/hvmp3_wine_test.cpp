// HvMp3.dll on a real Win32 implementation: its exports by name, and the
// library with no player attached. Cross-built with mingw-w64 and run under
// Wine by tests/windows/run_wine_tests.sh.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "devlib/HvMp3.h"
#include "protocol/wire.h"
#include "tests/windows/hvmp3_exports.h"

namespace {

// The names in the export directory of a loaded module.
std::set<std::string> ExportedNames(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::set<std::string> names;
    if (dir.Size == 0) return names;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

class HvMp3Dll : public ::testing::Test {
protected:
    void SetUp() override { module_ = LoadLibraryA("HvMp3.dll"); }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(HvMp3Dll, ExportsExactlyTheLibraryFunctionsByUndecoratedName) {
    ASSERT_NE(module_, nullptr) << "LoadLibraryA failed, error " << GetLastError();
    std::set<std::string> expected;
    for (const char* name : kHvMp3Exports) {
        expected.insert(name);
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    }
    EXPECT_EQ(ExportedNames(module_), expected);
}

TEST(HvMp3Import, TheProgramLoadsTheLibraryAtStartThroughItsImportLibrary) {
    // As the programs do: the runner links libHvMp3.dll.a, so Windows has
    // loaded HvMp3.dll before main.
    EXPECT_NE(GetModuleHandleA("HvMp3.dll"), nullptr);
}

TEST(HvMp3NoPlayer, OpenFailsCleanlyAndTheQueriesAnswerWithoutADevice) {
    for (DEVICE_STATUS mode : {DEVICE_STATUS_NORMAL, DEVICE_STATUS_RECOVERY}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(HvMp3OpenDriver(mode), 0);
        EXPECT_EQ(HvMp3OpenDriverEx(0, mode), 0);
        EXPECT_EQ(HvMp3OpenDriverNoBlock(0, mode), 0);
        EXPECT_EQ(HvMp3OpenDriverNoBlockEx(mode), 0);
    }
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_NONE);
    _USER_DATA data{};
    EXPECT_EQ(HvMp3GetStatus(&data), 0);
    // No answer to the chip query reads as the second generation's chip.
    EXPECT_EQ(HvMp3GetChipId(0), wire::kChipId2610);
    EXPECT_EQ(HvMp3CloseDriver(), 0);
}

}  // namespace
