// kernel32's file and folder calls on a player volume (a RAM disk formatted by
// mkfs.fat), with the error codes Windows gives.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/windows.h"
#include "platform/win32/winioctl.h"
#include "tests/platform/storage/storage_fixture.h"

namespace {

// Lets other handles read and write the same file.
constexpr DWORD kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Passes no security attributes and no template, so a failure shows only as INVALID_HANDLE_VALUE
// with the code in GetLastError.
HANDLE open(const char* path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Succeeds only when the single WriteFile call took every byte; a short write counts as a failure.
bool writeAll(HANDLE h, const std::string& data) {
    DWORD n = 0;
    return WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr) && n == data.size();
}

// The last error as "<code>". Built with append: GCC 12 warns falsely (-Wrestrict)
// on a literal plus a temporary string in optimised builds.
std::string failure() {
    std::string s = "<";
    s.append(std::to_string(GetLastError())).append(">");
    return s;
}

// On an open failure the result is the error code in angle brackets, so a mismatched EXPECT_EQ
// shows why the open failed.
std::string readAll(const char* path) {
    HANDLE h = open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return failure();
    std::string out;
    // The loop stops when ReadFile fails or reports 0 bytes, which is the end of the file, so any
    // chunk size reads the whole file.
    char buf[700];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    CloseHandle(h);
    return out;
}

// Creates or replaces the file with no sharing, and closes the handle whether or not the write
// succeeded.
bool put(const char* path, const std::string& data) {
    HANDLE h = open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = writeAll(h, data);
    CloseHandle(h);
    return ok;
}

// Names come back in the order the search returns them. A failed FindFirstFileA gives one entry
// holding the error code, which then shows up in the compare.
std::vector<std::string> names(const char* pattern) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA d{};
    HANDLE f = FindFirstFileA(pattern, &d);
    if (f == INVALID_HANDLE_VALUE) return {failure()};
    do out.push_back(d.cFileName);
    while (FindNextFileA(f, &d));
    // The loop must have ended because the matches ran out, not because of some other error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(f);
    return out;
}

class FilesTest : public testsupport::StorageTest {
protected:
    // Each test starts with a freshly formatted player in slot 0, mounted as E:. disk_ keeps the
    // RAM disk so that a test can read and change raw sectors.
    void SetUp() override { disk_ = plugPlayer(0, 'E'); }
    storage::Volume& volume() { return *stack().volume('E'); }
    std::shared_ptr<testsupport::RamDisk> disk_;
};

TEST_F(FilesTest, WriteSeekTruncateAndReadBack) {
    HANDLE h = open("E:\\Notes.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(writeAll(h, "hello, world"));
    EXPECT_EQ(SetFilePointer(h, 7, nullptr, FILE_BEGIN), 7u);
    // "there" overwrites "world" in place, so the size stays 12.
    ASSERT_TRUE(writeAll(h, "there"));
    EXPECT_EQ(GetFileSize(h, nullptr), 12u);
    // 12 minus 2 puts the pointer at 10, and SetEndOfFile cuts the file to "hello, the".
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 10u);
    ASSERT_TRUE(SetEndOfFile(h));
    // 10 minus 20 would be -10; the call fails and reports ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // Past the end: the gap reads as zeros.
    EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    // Writing at 12 extends the file to 13 bytes, and bytes 10 and 11 read back as zeros.
    ASSERT_TRUE(writeAll(h, "!"));
    CloseHandle(h);
    // An upper-case name reaches the same file.
    EXPECT_EQ(readAll("E:\\NOTES.TXT"), std::string("hello, the\0\0!", 13));

    // Dispositions on an existing file.
    EXPECT_EQ(open("E:\\notes.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    h = open("E:\\notes.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // success, but it was there
    CloseHandle(h);
    // Cuts the file to zero bytes, which readAll then shows as "".
    h = open("E:\\notes.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(readAll("E:\\notes.txt"), "");
    // A handle without write access cannot write.
    h = open("E:\\notes.txt", GENERIC_READ, kShareRw, OPEN_EXISTING);
    DWORD n = 0;
    // The handle was opened with GENERIC_READ only.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_F(FilesTest, ErrorCodesByPath) {
    ASSERT_TRUE(CreateDirectoryA("E:\\Music", nullptr));
    ASSERT_TRUE(put("E:\\Music\\Track One.mp3", "abc"));
    struct Case {
        const char* what;
        // Returns true when the Win32 call succeeded, so every case expects false.
        std::function<bool()> call;
        DWORD error;
    } cases[] = {
        {"open a missing file",
         [] { return open("E:\\none.txt", GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"open in a missing folder",
         [] { return open("E:\\No\\x.txt", GENERIC_WRITE, 0, CREATE_ALWAYS) != INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"open on a drive that is not there",
         [] { return open("F:\\x.txt", GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"open a folder as a file",
         [] { return open("E:\\Music", GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE; }, ERROR_ACCESS_DENIED},
        {"a name with a reserved character",
         [] { return open("E:\\a|b", GENERIC_WRITE, 0, CREATE_NEW) != INVALID_HANDLE_VALUE; }, ERROR_INVALID_NAME},
        {"a path longer than MAX_PATH",
         [] {
             // One 300-character component makes the path longer than MAX_PATH, and that is the
             // error expected here.
             return open(("E:\\" + std::string(300, 'a')).c_str(), GENERIC_READ, 0, OPEN_EXISTING) !=
                    INVALID_HANDLE_VALUE;
         },
         ERROR_FILENAME_EXCED_RANGE},
        {"make an existing folder", [] { return CreateDirectoryA("E:\\music", nullptr) != 0; }, ERROR_ALREADY_EXISTS},
        {"remove a folder that is not empty", [] { return RemoveDirectoryA("E:\\Music") != 0; }, ERROR_DIR_NOT_EMPTY},
        {"remove a file as a folder", [] { return RemoveDirectoryA("E:\\Music\\Track One.mp3") != 0; },
         ERROR_DIRECTORY},
        {"delete a folder as a file", [] { return DeleteFileA("E:\\Music") != 0; }, ERROR_ACCESS_DENIED},
        {"delete a missing file", [] { return DeleteFileA("E:\\Music\\none") != 0; }, ERROR_FILE_NOT_FOUND},
        {"move onto an existing name", [] { return MoveFileA("E:\\Music\\Track One.mp3", "E:\\MUSIC") != 0; },
         ERROR_ALREADY_EXISTS},
        {"move to another drive", [] { return MoveFileA("E:\\Music\\Track One.mp3", "F:\\x") != 0; }, 17u},
        {"attributes of a missing file", [] { return GetFileAttributesA("E:\\nothing") != INVALID_FILE_ATTRIBUTES; },
         ERROR_FILE_NOT_FOUND},
        {"find in a missing folder",
         [] {
             WIN32_FIND_DATAA d;
             return FindFirstFileA("E:\\No\\*", &d) != INVALID_HANDLE_VALUE;
         },
         ERROR_PATH_NOT_FOUND},
        {"find with no match",
         [] {
             WIN32_FIND_DATAA d;
             return FindFirstFileA("E:\\Music\\*.wav", &d) != INVALID_HANDLE_VALUE;
         },
         ERROR_FILE_NOT_FOUND},
        {"the CD-ROM drive has no disc", [] { return GetFileAttributesA("D:\\x") != INVALID_FILE_ATTRIBUTES; },
         ERROR_NOT_READY},
    };
    for (const Case& c : cases) {
        // Clearing the last error first keeps a code left by an earlier case from passing this
        // one.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(FilesTest, FoldersListingAttributesAndMoves) {
    ASSERT_TRUE(CreateDirectoryA("E:\\Music", nullptr));
    ASSERT_TRUE(CreateDirectoryA("E:\\Music\\Live Sets", nullptr));
    ASSERT_TRUE(put("E:\\Music\\Song With Spaces.mp3", std::string(5000, 's')));
    ASSERT_TRUE(put("E:\\Music\\SHORT.MP3", "x"));
    ASSERT_TRUE(put("E:\\Music\\notes.txt", "y"));
    // "." and ".." come first, then the entries in the order they were made.
    EXPECT_EQ(names("E:\\Music\\*"),
              (std::vector<std::string>{".", "..", "Live Sets", "Song With Spaces.mp3", "SHORT.MP3", "notes.txt"}));
    // "*.mp3" also matches "SHORT.MP3", so patterns ignore case.
    EXPECT_EQ(names("E:\\Music\\*.mp3"), (std::vector<std::string>{"Song With Spaces.mp3", "SHORT.MP3"}));
    EXPECT_EQ(names("E:\\*"), (std::vector<std::string>{"Music"}));  // the label entry is no file
    WIN32_FIND_DATAA d{};
    HANDLE f = FindFirstFileA("E:\\Music\\song*", &d);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.nFileSizeLow, 5000u);
    // The 8.3 alias drops the spaces of "Song With Spaces" and takes tail 1.
    EXPECT_STREQ(d.cAlternateFileName, "SONGWI~1.MP3");
    // A newly written file carries only the archive bit.
    EXPECT_EQ(d.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    FindClose(f);

    EXPECT_EQ(GetFileAttributesA("E:\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // The lower-case path still finds the folder.
    EXPECT_EQ(GetFileAttributesA("E:\\music\\live sets"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // A read-only file refuses deletion and writing until the attribute goes.
    ASSERT_TRUE(SetFileAttributesA("E:\\Music\\notes.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("E:\\Music\\notes.txt"), DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileA("E:\\Music\\notes.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open("E:\\Music\\notes.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // FILE_ATTRIBUTE_NORMAL clears the read-only bit, and the delete then succeeds.
    ASSERT_TRUE(SetFileAttributesA("E:\\Music\\notes.txt", FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileA("E:\\Music\\notes.txt"));

    // Moves into another folder and gives a long name to a file that had only an 8.3 name.
    ASSERT_TRUE(MoveFileA("E:\\Music\\SHORT.MP3", "E:\\Music\\Live Sets\\Renamed Track.mp3"));
    EXPECT_EQ(readAll("E:\\Music\\Live Sets\\Renamed Track.mp3"), "x");
    EXPECT_EQ(GetFileAttributesA("E:\\Music\\SHORT.MP3"), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(DeleteFileA("E:\\Music\\Live Sets\\Renamed Track.mp3"));
    ASSERT_TRUE(RemoveDirectoryA("E:\\Music\\Live Sets"));

    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(bps, 512u);
    // The song file and the Music folder still hold clusters, so free stays below total.
    EXPECT_GT(total, freeClusters);
    EXPECT_GT(freeClusters, 0u);
}

TEST_F(FilesTest, ShareModesPerFile) {
    ASSERT_TRUE(put("E:\\a.bin", "a"));
    ASSERT_TRUE(put("E:\\b.bin", "b"));
    // Share mode 0 keeps every other open of this file out until this handle closes.
    HANDLE a = open("E:\\a.bin", GENERIC_READ, 0, OPEN_EXISTING);  // no sharing
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // The upper-case name is the same file, so the open is refused even though it shares
    // everything.
    EXPECT_EQ(open("E:\\A.BIN", GENERIC_READ, kShareRw, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A truncating open is refused before it cuts the file.
    EXPECT_EQ(open("E:\\a.bin", GENERIC_WRITE, kShareRw, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Deleting and moving count as opens of the file, so they are refused as well.
    EXPECT_FALSE(DeleteFileA("E:\\a.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileA("E:\\a.bin", "E:\\c.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Another file is not affected.
    HANDLE b = open("E:\\b.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    CloseHandle(b);
    CloseHandle(a);
    EXPECT_EQ(readAll("E:\\a.bin"), "a");

    // Readers that share reading go together; a writer then needs write sharing from them.
    HANDLE r1 = open("E:\\a.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE r2 = open("E:\\a.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(r2, INVALID_HANDLE_VALUE);
    // The readers share only reading, so a writer is refused even though it offers full sharing
    // itself.
    EXPECT_EQ(open("E:\\a.bin", GENERIC_WRITE, kShareRw, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    CloseHandle(r1);
    CloseHandle(r2);
}

TEST_F(FilesTest, OpenFileBlocksTheVolumeLock) {
    ASSERT_TRUE(put("E:\\song.mp3", "data"));
    // "\\\\.\\E:" opens the volume itself, not a file on it.
    HANDLE vol = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, kShareRw, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    HANDLE file = open("E:\\song.mp3", GENERIC_READ, kShareRw, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // A volume lock is refused while any file on the volume is open.
    EXPECT_FALSE(DeviceIoControl(vol, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);
    ASSERT_TRUE(DeviceIoControl(vol, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    // Locked: no file opens and no change by path.
    EXPECT_EQ(open("E:\\song.mp3", GENERIC_READ, kShareRw, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryA("E:\\New", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // After the unlock, the file opens again with its data unchanged.
    ASSERT_TRUE(DeviceIoControl(vol, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(vol);
    EXPECT_EQ(readAll("E:\\song.mp3"), "data");
}

TEST_F(FilesTest, DismountSeesRawSectorChangesAndEndsOldHandles) {
    ASSERT_TRUE(put("E:\\song.mp3", "before"));
    HANDLE old = open("E:\\song.mp3", GENERIC_READ, kShareRw, OPEN_EXISTING);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    // Change the file's first data bytes behind the file system's back: find
    // them on the disk and overwrite them in place.
    std::vector<std::uint8_t> image = disk_->image();
    const std::string needle = "before";
    auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
    ASSERT_NE(at, image.end());
    // Same length as "before", so the file's recorded size of 6 still covers the new bytes.
    const std::vector<std::uint8_t> after{'A', 'F', 'T', 'E', 'R', '!'};
    disk_->poke(std::size_t(at - image.begin()), after);
    HANDLE vol = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, kShareRw, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD n = 0;
    // Dismounting drops what the file system held, so the next access by path mounts again and
    // reads the raw change.
    ASSERT_TRUE(DeviceIoControl(vol, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(vol);
    char buf[8];
    // A handle opened before the dismount no longer works.
    EXPECT_FALSE(ReadFile(old, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    CloseHandle(old);
    EXPECT_EQ(readAll("E:\\song.mp3"), "AFTER!");
}

// A file's writes record its size and clusters when it is closed: CloseHandle says
// so when that fails, here because the player went away after the last write.
TEST_F(FilesTest, CloseReportsWritesItCouldNotRecord) {
    const std::string song(5000, 's');
    HANDLE h = open("E:\\song.mp3", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(writeAll(h, song));
    // On a connected player, the close records the size and clusters and returns TRUE.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(readAll("E:\\song.mp3"), song);

    h = open("E:\\other.mp3", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(writeAll(h, song));
    // The player goes away after the last write but before the close, so recording the size and
    // clusters fails in CloseHandle.
    ASSERT_TRUE(stack().unplug(address(0)));
    EXPECT_FALSE(CloseHandle(h));
    // Either code is accepted for a device that has gone.
    EXPECT_TRUE(GetLastError() == ERROR_DEVICE_NOT_CONNECTED || GetLastError() == ERROR_NOT_READY) << GetLastError();
}

TEST_F(FilesTest, UnpluggedPlayer) {
    ASSERT_TRUE(put("E:\\song.mp3", "data"));
    HANDLE h = open("E:\\song.mp3", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(stack().unplug(address(0)));
    DWORD n = 0;
    // A write through a handle opened before the unplug fails.
    EXPECT_FALSE(WriteFile(h, "more", 4, &n, nullptr));
    EXPECT_TRUE(GetLastError() == ERROR_DEVICE_NOT_CONNECTED || GetLastError() == ERROR_NOT_READY) << GetLastError();
    CloseHandle(h);
    // With the player gone, drive E: no longer resolves, so a path on it gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesA("E:\\song.mp3"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
