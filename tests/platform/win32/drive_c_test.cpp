// Drive C: as an installation changes it, the registry deletions of each
// family, the Windows folders, and programs and libraries found as files.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/process.h"
#include "platform/win32/modules.h"
#include "platform/win32/processes.h"
#include "tests/platform/win32/win32_fixture.h"

namespace {

using win32test::PcTest;

// Adds nothing to PcTest, so each test gets its own scratch folder as drive C: and a machine of
// the XP family, the default of PcTest's constructor.
class DriveCTest : public PcTest {};

// Returns the names in the order FindFirstFileA and FindNextFileA give them, with "/" after each
// folder. When the search fails it returns one element holding the error code, for example
// {"<3>"}, so a failed search shows its code in the test's message instead of an empty list.
std::vector<std::string> list(const char* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d{};
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return {"<" + std::to_string(GetLastError()) + ">"};
    // A do-while, because FindFirstFileA has already put the first match into d before the loop
    // starts.
    do names.push_back(d.cFileName + std::string(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "/" : ""));
    while (FindNextFileA(h, &d));
    FindClose(h);
    return names;
}

TEST_F(DriveCTest, FoldersAndFilesAsAnAdministratorChangesThem) {
    EXPECT_TRUE(CreateDirectoryA("C:\\Program Files\\Varneth", nullptr));
    // This path differs from the one above only in case, so folder names are matched without
    // regard to case and the second create fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CreateDirectoryA("C:\\program files\\VARNETH", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // C:\No does not exist, and CreateDirectoryA makes no parent folders, so the error is
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryA("C:\\No\\Such", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // put writes through the host file system and not through the API, so the source file is there
    // whatever rights the machine has.
    put("setup/a.txt", "alpha");
    EXPECT_TRUE(CopyFileA("C:\\setup\\a.txt", "C:\\Program Files\\Varneth\\a.txt", TRUE));
    // With fail-if-exists set, "A.TXT" clashes with the "a.txt" copied above because names ignore
    // case, so the error is ERROR_FILE_EXISTS.
    EXPECT_FALSE(CopyFileA("C:\\setup\\a.txt", "C:\\Program Files\\Varneth\\A.TXT", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_TRUE(CopyFileA("C:\\setup\\a.txt", "C:\\Program Files\\Varneth\\b.txt", FALSE));
    EXPECT_TRUE(CreateDirectoryA("C:\\Program Files\\Varneth\\sub", nullptr));
    // "*.*" also matches "." and "..", which come first. The expected order after them is a.txt,
    // b.txt, sub/.
    EXPECT_EQ(list("C:\\Program Files\\Varneth\\*.*"),
              (std::vector<std::string>{"./", "../", "a.txt", "b.txt", "sub/"}));
    // "*.txt" matches only the two files, without the dot entries or the folder.
    EXPECT_EQ(list("C:\\Program Files\\Varneth\\*.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The folder still holds sub, and RemoveDirectoryA removes only empty folders.
    EXPECT_FALSE(RemoveDirectoryA("C:\\Program Files\\Varneth"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // DeleteFileA on a folder fails with ERROR_ACCESS_DENIED, not ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(DeleteFileA("C:\\Program Files\\Varneth\\sub"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (const char* f : {"a.txt", "b.txt"})
        EXPECT_TRUE(DeleteFileA((std::string("C:\\Program Files\\Varneth\\") + f).c_str()));
    EXPECT_FALSE(DeleteFileA("C:\\Program Files\\Varneth\\a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Deletion goes inside out: first the files, then sub, then the folder that held it. Otherwise
    // the ERROR_DIR_NOT_EMPTY case above would apply again.
    EXPECT_TRUE(RemoveDirectoryA("C:\\Program Files\\Varneth\\sub"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\Program Files\\Varneth"));
    EXPECT_FALSE(exists("Program Files/Varneth"));
}

TEST_F(DriveCTest, AUserChangesNothingAndNoPathLeavesDriveC) {
    put("setup/a.txt", "alpha");
    // As a user and not an administrator, every change to drive C: is refused with
    // ERROR_ACCESS_DENIED.
    machine_.setAdministrator(false);
    EXPECT_FALSE(CreateDirectoryA("C:\\x", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA("C:\\setup\\a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileA("C:\\setup\\a.txt", "C:\\setup\\b.txt", FALSE));
    // The refused copy left its source file where it was.
    EXPECT_TRUE(exists("setup/a.txt"));
    // Rights are given back so that each refusal below comes from the path alone and not from
    // missing rights.
    machine_.setAdministrator(true);
    // A ".." that climbs above C: is refused, and so is a "." part, even though "C:\setup\.\a.txt"
    // would stay inside the drive. Each gives ERROR_INVALID_NAME.
    for (const char* path : {"C:\\..\\outside", "C:\\setup\\..\\..\\outside", "C:\\setup\\.\\a.txt"}) {
        EXPECT_FALSE(CreateDirectoryA(path, nullptr)) << path;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << path;
        EXPECT_FALSE(DeleteFileA(path)) << path;
    }
    // A link in drive C:'s folder is not followed out of it.
    std::filesystem::create_directory_symlink(drive_.path().parent_path(), drive_.path() / "link");
    // The link points at the folder that holds the drive's folder. The next line checks that
    // nothing was created there.
    EXPECT_FALSE(CreateDirectoryA("C:\\link\\x", nullptr));
    EXPECT_FALSE(std::filesystem::exists(drive_.path().parent_path() / "x"));
    // "C:\" plus MAX_PATH letters is 263 characters, longer than MAX_PATH, so the error is
    // ERROR_FILENAME_EXCED_RANGE and not a name error.
    EXPECT_FALSE(CreateDirectoryA(("C:\\" + std::string(MAX_PATH, 'a')).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(DriveCTest, RegDeleteKeyAsEachFamilyHasIt) {
    auto& reg = machine_.registry();
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\A";
    // Writing the value creates A, A\B and A\B\C together, so A has a subkey at the first delete.
    reg.setString(key + "\\B\\C", "v", "1");
    HKEY soft = nullptr;
    // ASSERT, because every later call uses soft and an unopened handle would make them
    // meaningless.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &soft), LONG(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteKeyA(soft, "A"), LONG(ERROR_ACCESS_DENIED));  // NT: subkeys first
    // NT: a subkey name starting with a backslash is no name.
    HKEY k = nullptr;
    // The leading backslash is refused in the same way by open, create and delete.
    EXPECT_EQ(RegOpenKeyExA(soft, "\\A", 0, KEY_READ, &k), LONG(ERROR_BAD_PATHNAME));
    EXPECT_EQ(RegCreateKeyExA(soft, "\\N", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), LONG(ERROR_BAD_PATHNAME));
    EXPECT_EQ(RegDeleteKeyA(soft, "\\A\\B\\C"), LONG(ERROR_BAD_PATHNAME));
    EXPECT_EQ(RegDeleteKeyA(soft, "A\\B\\C"), LONG(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteKeyA(soft, "A\\B\\C"), LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(reg.keyExists(key + "\\B"));
    // The machine changes family while soft stays open, so the same handle now follows the 9x
    // rules.
    machine_.setOs(machine::Os::Win98);
    ASSERT_EQ(RegOpenKeyExA(soft, "\\A", 0, KEY_READ, &k), LONG(ERROR_SUCCESS));  // 9x: a path from the key
    RegCloseKey(k);
    // Under 9x, A is deleted with B still below it, and the whole tree goes at once.
    EXPECT_EQ(RegDeleteKeyA(soft, "A"), LONG(ERROR_SUCCESS));  // 9x: the whole tree
    EXPECT_FALSE(reg.keyExists(key));
    // An empty subkey name is refused with ERROR_BADKEY. It does not mean soft itself.
    EXPECT_EQ(RegDeleteKeyA(soft, ""), LONG(ERROR_BADKEY));
    // The value calls below run while the machine is still in the 9x family.
    reg.setString("HKEY_CURRENT_USER\\X", "v", "1");
    HKEY user = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "X", 0, KEY_ALL_ACCESS, &user), LONG(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteValueA(user, "v"), LONG(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteValueA(user, "v"), LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegFlushKey(user), LONG(ERROR_SUCCESS));
    RegCloseKey(user);
    RegCloseKey(soft);
}

TEST_F(DriveCTest, WindowsFolders) {
    char dir[MAX_PATH];
    struct Case {
        machine::Os os;
        const char *windows, *system;
    } cases[] = {{machine::Os::WinXP, "C:\\WINDOWS", "C:\\WINDOWS\\system32"},
                 {machine::Os::Win2000, "C:\\WINNT", "C:\\WINNT\\system32"},
                 {machine::Os::Win98, "C:\\WINDOWS", "C:\\WINDOWS\\SYSTEM"}};
    for (const auto& c : cases) {
        machine_.setOs(c.os);
        // On success the call returns the length without the closing zero. For example,
        // "C:\WINDOWS" gives 10.
        EXPECT_EQ(GetWindowsDirectoryA(dir, sizeof dir), std::strlen(c.windows));
        EXPECT_STREQ(dir, c.windows);
        EXPECT_EQ(GetSystemDirectoryA(dir, sizeof dir), std::strlen(c.system));
        EXPECT_STREQ(dir, c.system);
        // With a buffer too small, the call returns the length with the closing zero: 11 for
        // "C:\WINDOWS" and 9 for "C:\WINNT". What dir then holds is not checked.
        EXPECT_EQ(GetWindowsDirectoryA(dir, 4), std::strlen(c.windows) + 1);  // too small: the size needed
    }
}

TEST_F(DriveCTest, LibrariesLoadFromTheirFileOnDriveC) {
    // Registering the exports does not make the module loadable by itself. The next line shows
    // that a file is also needed.
    win32::Modules::of(machine_).provide("SAMPLE.DLL", [] { return win32::ModuleExports{}; });
    EXPECT_EQ(LoadLibraryA("SAMPLE.DLL"), nullptr);  // no file anywhere Windows looks
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The file name is lower case while the module it names is "SAMPLE.DLL".
    putModule("WINDOWS/system32/sample.dll", "SAMPLE.DLL");
    // A name without an extension finds sample.dll in system32, regardless of case.
    HMODULE h = LoadLibraryA("sample");
    ASSERT_NE(h, nullptr);
    FreeLibrary(h);
    // By path: the file names the module, whatever the file is called.
    putModule("Program Files/x/other.dll", "SAMPLE.DLL");
    h = LoadLibraryA("C:\\Program Files\\x\\other.dll");
    ASSERT_NE(h, nullptr);
    FreeLibrary(h);
    // A file that holds only "MZ" is not a module file, so loading it by path fails with
    // ERROR_BAD_EXE_FORMAT.
    put("Program Files/x/plain.dll", "MZ");
    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\x\\plain.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    std::filesystem::remove(drive_.path() / "WINDOWS/system32/sample.dll");
    // After the system32 file is gone, loading by name fails again, even though other.dll under
    // Program Files names the same module.
    EXPECT_EQ(LoadLibraryA("SAMPLE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(DriveCTest, ProgramsStartFromTheirFileOnDriveC) {
    std::atomic<int> runs{0};
    std::string seen;
    // Registers a program under the name that a module file can carry. Its body keeps the command
    // line it was given and counts its runs.
    machine::registerProgram({"SampleTool", [&](machine::Process& p) {
                                  seen = p.commandLine;
                                  ++runs;
                                  return 0u;
                              }});
    PROCESS_INFORMATION pi{};
    // A writable array, because CreateProcessA may write into its command-line buffer.
    char line[] = "C:\\Program Files\\Tools\\tool.exe E:";
    // Before any file exists, each way of splitting the blanks in the path finds nothing, so the
    // error is ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // An unquoted path with blanks is found word by word, as Windows finds it.
    putModule("Program Files/Tools/tool.exe", "SampleTool");
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    // The program is given only what follows the executable's path, "E:".
    EXPECT_EQ(seen, "E:");
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    put("Program Files/Tools/bad.exe", "not a program");
    // The quotes make the whole path one name. The file is not a module, so the start fails with
    // ERROR_BAD_EXE_FORMAT.
    char bad[] = "\"C:\\Program Files\\Tools\\bad.exe\"";
    EXPECT_FALSE(CreateProcessA(nullptr, bad, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    // Only the one good start ran the program's body.
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
