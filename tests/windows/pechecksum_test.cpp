// The PE checksum in every shipped image, checked with the system's own
// imagehlp: the value CheckSumMappedFile computes over the file is the one
// its header carries, and it is set (Windows loads no boot-start driver
// without it).
#include <windows.h>
// imagehlp.h needs windows.h before it.
#include <imagehlp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ShippedImages() {  // beside the runner, as run_wine_tests.sh puts them
    std::vector<std::string> names;
    for (const char* pattern : {"*.sys", "*.dll"}) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do names.push_back(found.cFileName);
        while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return names;
}

// The stored and the computed checksum, through a read-only view of the file.
bool Checksums(const std::string& path, DWORD& stored, DWORD& computed) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD size = GetFileSize(file, nullptr);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    const bool ok = view && CheckSumMappedFile(view, size, &stored, &computed) != nullptr;
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
    return ok;
}

TEST(PeChecksum, EveryShippedImageCarriesTheChecksumImagehlpComputes) {
    const std::vector<std::string> images = ShippedImages();
    for (const char* expected : {"hvscsi.sys", "zqnull.sys", "HvMp3.dll", "SetupAid.dll", "JukeLink.dll"}) {
        bool present = false;
        for (const std::string& name : images) present |= lstrcmpiA(name.c_str(), expected) == 0;
        EXPECT_TRUE(present) << expected;
    }
    for (const std::string& name : images) {
        DWORD stored = 0, computed = 0;
        ASSERT_TRUE(Checksums(name, stored, computed)) << name << ": error " << GetLastError();
        EXPECT_NE(stored, 0u) << name;
        EXPECT_EQ(stored, computed) << name;
    }
}

}  // namespace
