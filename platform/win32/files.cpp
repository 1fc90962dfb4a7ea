// kernel32's file and folder calls on the volumes of the PC's disks, over the
// FAT file system each volume mounts (storage/fat_mount.h).
//
// Every open file counts as a handle on its volume (Volume::acquire), so the
// volume lock (FSCTL_LOCK_VOLUME, vwin32's lock) is refused while a file is
// open and files cannot be opened while someone holds the lock. Share modes
// are kept here per file: the volume sees each file as sharing everything,
// which leaves a volume handle opened without sharing in conflict with every
// file on it, as on Windows.
//
// A file handle keeps the FAT volume it was opened on; after a dismount it
// answers ERROR_NOT_READY and the next call by path mounts the volume again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/fat_mount.h"
#include "platform/storage/stack.h"
#include "platform/win32/files.h"

using machine::Machine;
namespace fatfs = storage::fatfs;

namespace {

// Any of these bits counts as read access for shareConflict and fileOf.
constexpr DWORD kReadRights = GENERIC_READ | 0x1;    // FILE_READ_DATA
constexpr DWORD kWriteRights = GENERIC_WRITE | 0x2;  // FILE_WRITE_DATA
// Returned by MoveFileA when the two paths have different drive letters.
constexpr DWORD kErrorNotSameDevice = 17;

// Every use of the machine's handle table in this file goes through this lock.
std::unique_lock<std::mutex> kernel(Machine& m) { return std::unique_lock<std::mutex>(m.clock().kernelLock()); }

// Handle ids of files; kept apart from the ids kernel32 gives device links.
std::atomic<std::uint64_t> gFileIds{std::uint64_t(1) << 62};

// A path split into its drive and the path inside the volume.
struct Place {
    // Always upper case after parsePlace.
    char letter = 0;
    std::string inner;  // "\dir\name", "\" for the root
};

// Splits "X:\path" into its letter and the rest and turns forward slashes into backslashes, so
// later checks look only for '\'. Example: "d:/game/a.dat" gives letter 'D' and inner
// "\game\a.dat".
DWORD parsePlace(LPCSTR text, Place* place) {
    if (!text) return ERROR_INVALID_PARAMETER;
    const std::string s = text;
    if (s.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // Paths on the system drive letter are not volume paths, so they fail here as not found.
    if (!win32::isVolumePath(s)) return ERROR_PATH_NOT_FOUND;
    place->letter = char(std::toupper(static_cast<unsigned char>(s[0])));
    place->inner = s.substr(2);
    for (char& c : place->inner)
        if (c == '/') c = '\\';
    return ERROR_SUCCESS;
}

// True for "\" and any run of backslashes, the forms the root takes after parsePlace.
bool isRoot(const std::string& inner) { return inner.find_first_not_of('\\') == std::string::npos; }

// The volume behind a drive letter, or the error Windows gives for the drive.
std::shared_ptr<storage::Volume> volumeOf(char letter, DWORD* error) {
    auto volume = storage::StorageStack::of(Machine::current()).volume(letter);
    // A missing CD-ROM drive reports not ready, as an empty drive does on Windows; any other
    // missing letter is a missing path.
    if (!volume) *error = letter == storage::kCdromDriveLetter ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
    return volume;
}

// Runs `fn` on the FAT volume mounted on `volume`.
using FatFn = std::function<DWORD(const std::shared_ptr<fatfs::Volume>&)>;
// createVolumeFile passes false for checkLock, after its own Volume::acquire call on the volume.
DWORD onFat(storage::Volume& volume, const FatFn& fn, bool checkLock = true) {
    if (checkLock && volume.locked()) return ERROR_ACCESS_DENIED;  // held for raw access
    return volume.withFileSystem([&](storage::FileSystem& fs) -> std::uint32_t {
        auto* fat = dynamic_cast<storage::FatFileSystem*>(&fs);
        // A volume whose file system is not FAT cannot be used by any of these calls.
        if (!fat) return ERROR_UNRECOGNIZED_VOLUME;
        return fn(fat->fat());
    });
}

// The translation of a FAT status also depends on whether the volume has gone.
DWORD errorOf(const fatfs::FsStatus& status, const storage::Volume& volume) {
    return storage::win32Error(status, volume.gone());
}

// Sets the last error on every outcome, so success also clears any earlier error.
BOOL finish(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// Share modes of the open files, by the entry they are open on.
struct ShareKey {
    // Identifies an open entry by its FAT volume object and its key on that volume; the defaulted
    // ordering lets std::map use it.
    const fatfs::Volume* volume = nullptr;
    fatfs::EntryKey entry;
    auto operator<=>(const ShareKey&) const = default;
};
struct ShareRecord {
    DWORD access = 0, share = 0;
};
std::mutex gShareLock;
// For each open entry, the access and share mode of every open handle on it, by file id; guarded
// by gShareLock.
std::map<ShareKey, std::map<std::uint64_t, ShareRecord>> gShares;

// Reads gShares without locking, so callers hold gShareLock. A new open conflicts when it reads or
// writes without an existing handle sharing that, or when an existing handle reads or writes and
// the new share mode does not allow it. Example: a handle with read access and FILE_SHARE_READ
// blocks a new writer, and a new reader passing share 0.
bool shareConflict(const ShareKey& key, DWORD access, DWORD share) {
    auto it = gShares.find(key);
    if (it == gShares.end()) return false;
    const bool reads = access & kReadRights, writes = access & kWriteRights;
    for (const auto& [id, o] : it->second) {
        const bool oReads = o.access & kReadRights, oWrites = o.access & kWriteRights;
        if ((reads && !(o.share & FILE_SHARE_READ)) || (writes && !(o.share & FILE_SHARE_WRITE)) ||
            (oReads && !(share & FILE_SHARE_READ)) || (oWrites && !(share & FILE_SHARE_WRITE)))
            return true;
    }
    return false;
}

// Takes gShareLock itself, so it must not be called while that mutex is held.
bool entryOpen(const ShareKey& key) {
    std::lock_guard g(gShareLock);
    auto it = gShares.find(key);
    return it != gShares.end() && !it->second.empty();
}

// An open file on a volume.
struct VolumeFileObject : machine::KObject {
    // Acquired on the volume under id and released in the destructor.
    std::shared_ptr<storage::Volume> volume;
    // Held by the handle, so the FAT volume it was opened on stays alive after a dismount.
    std::shared_ptr<fatfs::Volume> fat;
    std::unique_ptr<fatfs::File> file;
    std::uint64_t id = 0;
    ShareKey key;
    DWORD access = 0;
    std::mutex m;  // one transfer at a time moves the position

    // Order matters: the FAT file closes first, then its share record is dropped (with the entry's
    // map once empty), and last the volume handle is released so the volume lock can be taken
    // again. createVolumeFile clears volume when acquire fails, so no id is released that was
    // never acquired.
    ~VolumeFileObject() override {
        file.reset();
        {
            std::lock_guard g(gShareLock);
            auto it = gShares.find(key);
            if (it != gShares.end()) {
                it->second.erase(id);
                if (it->second.empty()) gShares.erase(it);
            }
        }
        if (volume) volume->release(id);
    }
};

// A folder listing taken by FindFirstFileA.
struct FindObject : machine::KObject {
    // Filled when the search starts; FindNextFileA only steps next through it.
    std::vector<WIN32_FIND_DATAA> entries;
    std::size_t next = 0;
};

// Looks the handle up under the kernel lock; null when it names nothing or an object of another
// type.
template <class T>
std::shared_ptr<T> lookup(HANDLE h) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    return std::dynamic_pointer_cast<T>(m.object(h));
}

// 100-ns intervals since 1601-01-01 of a FAT time stamp (kept as local time:
// the emulated PC's time zone is UTC).
FILETIME fileTime(const fatfs::DateTime& t) {
    // Days from 1970-01-01 of a civil date (proleptic Gregorian).
    const int y = t.year - (t.month <= 2 ? 1 : 0);
    // The era is rounded toward minus infinity so negative years still work; yoe is then 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Months are counted from March so the leap day falls last: mp is 0 for March and 11 for
    // February.
    const unsigned mp = (t.month + 9) % 12;
    // (153*mp+2)/5 counts the days before month mp in a year starting in March. Example: month 1
    // gives mp 10 and (153*10+2)/5 = 306, the days from March through December.
    const unsigned doy = (153 * mp + 2) / 5 + t.day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant shifts the count so the Unix epoch falls on day 0; for a date ten years later
    // (two leap days) days comes out as 3652.
    const std::int64_t days = std::int64_t(era) * 146097 + doe - 719468;
    const std::int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    // 11644473600 seconds lie between the FILETIME epoch and the Unix epoch; a second is
    // 10,000,000 ticks of 100 ns and a millisecond 10,000.
    const std::uint64_t ticks =
        std::uint64_t(seconds + 11644473600LL) * 10000000ULL + std::uint64_t(t.millisecond) * 10000ULL;
    return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// Keeps only the changeable FAT bits and the folder bit; an entry with none of them is reported as
// FILE_ATTRIBUTE_NORMAL, which Windows uses only on its own.
DWORD win32Attributes(std::uint8_t fat) {
    const DWORD a = fat & (fatfs::attr::Changeable | fatfs::attr::Directory);
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// "*" and "?" against a name, ignoring case; "*.*" matches names without a dot too.
bool wildcardMatch(const char* p, const char* s) {
    if (std::strcmp(p, "*.*") == 0) return true;
    // Greedy matching with one backtrack point: on a mismatch after a '*', the star takes one more
    // character of the name and matching resumes. Example: "A*C" against "abxc": the star first
    // takes nothing, 'C' fails on 'b' and then 'x', and finally matches 'c'.
    const char *star = nullptr, *resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p == '?' ||
                   std::toupper(static_cast<unsigned char>(*p)) == std::toupper(static_cast<unsigned char>(*s))) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    // Trailing stars have already been skipped, so they match an empty rest of the name.
    return *p == '\0';
}

// Copies at most size-1 bytes and always terminates, so a long name is cut rather than
// overflowing.
void copyName(char* out, std::size_t size, const std::string& name) {
    const std::size_t n = std::min(name.size(), size - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

}  // namespace

namespace win32 {

// The system drive letter is excluded, so paths on it are never treated as volume paths here.
bool isVolumePath(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/') &&
           std::toupper(static_cast<unsigned char>(path[0])) != storage::kSystemDriveLetter;
}

// Steps in order: parse the path and disposition, find the volume, take a handle on it, then under
// the FAT volume check sharing and open; the HANDLE is added only after all of these succeed.
HANDLE createVolumeFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    Place place;
    DWORD error = parsePlace(path.c_str(), &place);
    fatfs::Disposition how{};
    switch (disposition) {
        case CREATE_NEW: how = fatfs::Disposition::CreateNew; break;
        case CREATE_ALWAYS: how = fatfs::Disposition::CreateAlways; break;
        case OPEN_EXISTING: how = fatfs::Disposition::OpenExisting; break;
        case OPEN_ALWAYS: how = fatfs::Disposition::OpenAlways; break;
        case TRUNCATE_EXISTING:
            how = fatfs::Disposition::TruncateExisting;
            // TRUNCATE_EXISTING needs write access; the first error found wins, so a bad path is
            // reported before a bad disposition.
            if (!(access & kWriteRights)) error = error ? error : ERROR_INVALID_PARAMETER;
            break;
        default: error = error ? error : ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<storage::Volume> volume = error ? nullptr : volumeOf(place.letter, &error);
    if (error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<VolumeFileObject>();
    object->volume = volume;
    // The counter starts at 2^62 and each open takes the next id.
    object->id = ++gFileIds;
    object->access = access;
    // The volume is told every file shares read and write, so only a volume handle opened without
    // sharing conflicts with it; the file's own share mode is checked below against gShares.
    if ((error = volume->acquire(object->id, access, FILE_SHARE_READ | FILE_SHARE_WRITE))) {
        // Clearing volume stops the destructor releasing an id that was never acquired.
        object->volume = nullptr;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    bool existed = false;
    error = onFat(
        *volume,
        [&](const std::shared_ptr<fatfs::Volume>& shared) -> DWORD {
            fatfs::Volume& fat = *shared;
            // The share check comes before the open: a truncating open must not
            // touch a file that someone holds without write sharing.
            std::lock_guard g(gShareLock);
            // stat, check, open and record all happen under gShareLock, so no other open of the
            // same entry can come between the check and the record.
            auto found = fat.stat(place.inner);
            existed = found.ok();
            if (existed && shareConflict({&fat, found->key}, access, share)) return ERROR_SHARING_VIOLATION;
            // CREATE_ALWAYS and TRUNCATE_EXISTING change the file even without write access, so
            // the file is opened writable for them.
            const bool write = (access & kWriteRights) || how == fatfs::Disposition::CreateAlways ||
                               how == fatfs::Disposition::TruncateExisting;
            // Only the read-only, hidden and system flag bits are passed to open as attributes.
            const std::uint8_t attributes =
                std::uint8_t(flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
            auto opened = fat.open(place.inner, how, write, attributes);
            if (!opened) return errorOf(opened.status(), *volume);
            object->fat = shared;
            object->file = std::move(opened.value());
            // The key comes from the opened file, so a file just created is recorded under its new
            // entry.
            object->key = {&fat, object->file->key()};
            gShares[object->key][object->id] = {access, share};
            return ERROR_SUCCESS;
        },
        false);
    if (error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    Machine& m = Machine::current();
    HANDLE h;
    {
        auto lk = kernel(m);
        h = m.addHandle(object);
    }
    // On success, CREATE_ALWAYS and OPEN_ALWAYS leave ERROR_ALREADY_EXISTS when the file was there
    // before, as Windows reports it.
    const bool opensExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(existed && opensExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace win32

namespace {

// The file behind a handle for a transfer, or null with the error set.
std::shared_ptr<VolumeFileObject> fileOf(HANDLE h, DWORD rights, DWORD* error) {
    // rights 0 skips the access check, as seeking and size queries do.
    auto f = lookup<VolumeFileObject>(h);
    if (!f)
        *error = ERROR_INVALID_HANDLE;
    else if (rights && !(f->access & rights))
        *error = ERROR_ACCESS_DENIED;
    else
        *error = ERROR_SUCCESS;
    return *error ? nullptr : f;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED) {
    if (lpRead) *lpRead = 0;
    // Drive C: handles are tried first and read from their in-memory copy: take is the smaller of
    // n and what is left after position, and position moves on by it.
    if (auto c = win32::driveCFileOf(hFile)) {
        // A null buffer is allowed only for a zero-byte read.
        if (!lpBuffer && n) return finish(ERROR_INVALID_PARAMETER);
        std::lock_guard g(c->m);
        const std::size_t take = std::min<std::size_t>(n, c->bytes.size() - c->position);
        std::copy_n(c->bytes.begin() + std::ptrdiff_t(c->position), take, static_cast<std::uint8_t*>(lpBuffer));
        c->position += take;
        if (lpRead) *lpRead = DWORD(take);
        return finish(ERROR_SUCCESS);
    }
    DWORD error;
    auto f = fileOf(hFile, kReadRights, &error);
    if (!f) return finish(error);
    if (!lpBuffer && n) return finish(ERROR_INVALID_PARAMETER);
    // The per-file mutex keeps two transfers on one handle from moving the position at once.
    std::lock_guard g(f->m);
    auto r = f->file->read({static_cast<std::uint8_t*>(lpBuffer), n});
    if (!r) return finish(errorOf(r.status(), *f->volume));
    if (lpRead) *lpRead = *r;
    return finish(ERROR_SUCCESS);
}

// Drive C: handles hold no VolumeFileObject, so fileOf answers ERROR_INVALID_HANDLE for them.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED) {
    if (lpWritten) *lpWritten = 0;
    DWORD error;
    auto f = fileOf(hFile, kWriteRights, &error);
    if (!f) return finish(error);
    if (!lpBuffer && n) return finish(ERROR_INVALID_PARAMETER);
    std::lock_guard g(f->m);
    auto r = f->file->write({static_cast<const std::uint8_t*>(lpBuffer), n});
    if (!r) return finish(errorOf(r.status(), *f->volume));
    if (lpWritten) *lpWritten = *r;
    return finish(ERROR_SUCCESS);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    DWORD error;
    auto f = fileOf(hFile, 0, &error);
    // Move methods above FILE_END are refused; f is checked first because a failed lookup has
    // already set error.
    if (f && dwMoveMethod > FILE_END) error = ERROR_INVALID_PARAMETER;
    if (error) {
        SetLastError(error);
        return INVALID_SET_FILE_POINTER;
    }
    // With a high part the two 32-bit halves form one signed 64-bit distance; without it the low
    // part alone is sign-extended. Example: high -1 and low 0xFFFFFFF0 give -16.
    const std::int64_t distance =
        lpDistanceToMoveHigh
            ? std::int64_t((std::uint64_t(std::uint32_t(*lpDistanceToMoveHigh)) << 32) | std::uint32_t(lDistanceToMove))
            : std::int64_t(lDistanceToMove);
    const fatfs::SeekFrom from = dwMoveMethod == FILE_BEGIN     ? fatfs::SeekFrom::Begin
                                 : dwMoveMethod == FILE_CURRENT ? fatfs::SeekFrom::Current
                                                                : fatfs::SeekFrom::End;
    std::lock_guard g(f->m);
    auto r = f->file->seek(distance, from);
    if (!r) {
        // An InvalidArgument from the seek is reported as ERROR_NEGATIVE_SEEK, the error Windows
        // gives for a seek before the start.
        SetLastError(r.error() == fatfs::FsError::InvalidArgument ? ERROR_NEGATIVE_SEEK
                                                                  : errorOf(r.status(), *f->volume));
        return INVALID_SET_FILE_POINTER;
    }
    // The new position is split back into halves; without a high pointer only the low 32 bits come
    // back.
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = LONG(*r >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(*r);
}

BOOL SetEndOfFile(HANDLE hFile) {
    DWORD error;
    auto f = fileOf(hFile, kWriteRights, &error);
    if (!f) return finish(error);
    std::lock_guard g(f->m);
    // Runs under the same mutex as transfers, so the position cannot move during the call.
    return finish(errorOf(f->file->setEndOfFile(), *f->volume));
}

// Only volume files opened with write rights are flushed; any other object or a read-only file
// gives success with no work.
DWORD win32::closeVolumeFile(machine::KObject& object) {
    auto* f = dynamic_cast<VolumeFileObject*>(&object);
    if (!f || !(f->access & kWriteRights)) return ERROR_SUCCESS;
    std::lock_guard g(f->m);
    if (!f->file) return ERROR_SUCCESS;
    const fatfs::FsStatus s = f->file->flush();
    // A file opened before a dismount has nothing of its own left to write.
    return s.ok() || s.error == fatfs::FsError::Dismounted ? ERROR_SUCCESS : errorOf(s, *f->volume);
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    // The copy of a drive C: file is at most 64 MiB, so its high part is always 0.
    if (auto c = win32::driveCFileOf(hFile)) {
        if (lpFileSizeHigh) *lpFileSizeHigh = 0;
        SetLastError(ERROR_SUCCESS);
        return DWORD(c->bytes.size());
    }
    DWORD error;
    auto f = fileOf(hFile, 0, &error);
    if (!f) {
        SetLastError(error);
        return INVALID_FILE_SIZE;
    }
    auto r = f->file->size();
    if (!r) {
        SetLastError(errorOf(r.status(), *f->volume));
        return INVALID_FILE_SIZE;
    }
    // The high part is set to 0 and the size returned as the low part.
    if (lpFileSizeHigh) *lpFileSizeHigh = 0;
    SetLastError(ERROR_SUCCESS);
    return *r;
}

namespace {

// Runs a change or a query by path on the FAT volume of the path's drive.
DWORD byPath(LPCSTR path, Place* place, const std::function<DWORD(fatfs::Volume&, storage::Volume&)>& fn) {
    // parsePlace fills place before fn runs, so callers' lambdas can read place.inner through
    // their reference captures.
    DWORD error = parsePlace(path, place);
    auto volume = error ? nullptr : volumeOf(place->letter, &error);
    if (error) return error;
    // onFat's lock check applies here, so every call by path on a locked volume fails with
    // ERROR_ACCESS_DENIED.
    return onFat(*volume, [&](const std::shared_ptr<fatfs::Volume>& fat) { return fn(*fat, *volume); });
}

}  // namespace

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    // Drive C: paths go to the drive C: functions; all others must be volume paths.
    if (lpPathName && win32::isDriveCPath(lpPathName)) return finish(win32::driveCCreateDirectory(lpPathName));
    Place place;
    return finish(byPath(lpPathName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        if (isRoot(place.inner)) return ERROR_ACCESS_DENIED;
        const auto st = fat.makeDirectory(place.inner);
        // Exists maps to ERROR_ALREADY_EXISTS; every other status uses the general translation.
        return st.error == fatfs::FsError::Exists ? ERROR_ALREADY_EXISTS : errorOf(st, v);
    }));
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (lpPathName && win32::isDriveCPath(lpPathName)) return finish(win32::driveCRemoveDirectory(lpPathName));
    Place place;
    return finish(byPath(lpPathName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        if (isRoot(place.inner)) return ERROR_ACCESS_DENIED;
        auto found = fat.stat(place.inner);
        if (!found) return errorOf(found.status(), v);
        // A path naming a file gives ERROR_DIRECTORY rather than removing anything.
        if (!found->isDirectory()) return ERROR_DIRECTORY;
        return errorOf(fat.removeDirectory(place.inner), v);
    }));
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName && win32::isDriveCPath(lpFileName)) return finish(win32::driveCDeleteFile(lpFileName));
    Place place;
    return finish(byPath(lpFileName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        if (isRoot(place.inner)) return ERROR_ACCESS_DENIED;
        auto found = fat.stat(place.inner);
        if (!found) return errorOf(found.status(), v);
        if (found->isDirectory()) return ERROR_ACCESS_DENIED;
        // A file open through any handle cannot be deleted; entryOpen takes gShareLock itself,
        // which is not held at this point.
        if (entryOpen({&fat, found->key})) return ERROR_SHARING_VIOLATION;
        return errorOf(fat.removeFile(place.inner), v);
    }));
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    Place to;
    // The target is parsed first, so a bad target is reported before the source is looked up.
    DWORD error = parsePlace(lpNewFileName, &to);
    if (error) return finish(error);
    Place from;
    return finish(byPath(lpExistingFileName, &from, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        // Renames work only within one volume.
        if (to.letter != from.letter) return kErrorNotSameDevice;
        if (isRoot(from.inner) || isRoot(to.inner)) return ERROR_ACCESS_DENIED;
        auto found = fat.stat(from.inner);
        if (!found) return errorOf(found.status(), v);
        // Only the source's open state is checked; a target that already exists gives
        // ERROR_ALREADY_EXISTS.
        if (entryOpen({&fat, found->key})) return ERROR_SHARING_VIOLATION;
        const auto st = fat.rename(from.inner, to.inner);
        return st.error == fatfs::FsError::Exists ? ERROR_ALREADY_EXISTS : errorOf(st, v);
    }));
}

namespace {

// FindFirstFileA on a folder of drive C:.
HANDLE findFirstOnDriveC(const std::string& path, LPWIN32_FIND_DATAA data) {
    auto find = std::make_shared<FindObject>();
    // Splits at the last separator into folder and pattern. Example: "C:\fw\*.bin" gives "C:\fw"
    // and "*.bin"; "C:\*.*" gives "C:", which gets its backslash back before listing.
    const std::size_t cut = path.find_last_of("\\/");
    const std::string folder = path.substr(0, cut);
    const std::string pattern = path.substr(cut + 1);
    std::vector<WIN32_FIND_DATAA> all;
    DWORD error = path.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE
                  : pattern.empty()       ? ERROR_FILE_NOT_FOUND
                                          : win32::driveCList(folder.size() < 3 ? folder + "\\" : folder, &all);
    // Matching runs over the full listing, so "." and ".." also match patterns such as "*".
    for (const WIN32_FIND_DATAA& d : all)
        if (wildcardMatch(pattern.c_str(), d.cFileName)) find->entries.push_back(d);
    if (!error && find->entries.empty()) error = ERROR_FILE_NOT_FOUND;
    // On an error or a null output the listing is dropped and no handle is made.
    if (error || !data) {
        SetLastError(error ? error : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    *data = find->entries[find->next++];
    Machine& m = Machine::current();
    auto lk = kernel(m);
    SetLastError(ERROR_SUCCESS);
    return m.addHandle(find);
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFileName && win32::isDriveCPath(lpFileName)) return findFirstOnDriveC(lpFileName, lpFindFileData);
    auto find = std::make_shared<FindObject>();
    Place place;
    DWORD error = byPath(lpFileName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        const std::size_t cut = place.inner.find_last_of('\\');
        // folder keeps its trailing backslash, "\" at the root. Example: "\game\*.dat" gives
        // folder "\game\" and pattern "*.dat".
        const std::string folder = cut == std::string::npos ? "\\" : place.inner.substr(0, cut + 1);
        const std::string pattern = cut == std::string::npos ? place.inner : place.inner.substr(cut + 1);
        if (pattern.empty()) return ERROR_FILE_NOT_FOUND;
        auto list = fat.list(folder);
        // A missing folder is a missing path, which Windows keeps apart from no matching file.
        if (!list) return list.error() == fatfs::FsError::NotFound ? ERROR_PATH_NOT_FOUND : errorOf(list.status(), v);
        for (const fatfs::DirEntryInfo& e : *list) {
            // The volume label entry is skipped unless it also carries the folder bit.
            if ((e.attributes & fatfs::attr::VolumeLabel) && !e.isDirectory()) continue;
            // A name matches if either its long or its short form does, as on Windows.
            if (!wildcardMatch(pattern.c_str(), e.longName.c_str()) &&
                !wildcardMatch(pattern.c_str(), e.shortName.c_str()))
                continue;
            WIN32_FIND_DATAA d{};
            d.dwFileAttributes = win32Attributes(e.attributes);
            d.ftCreationTime = fileTime(e.created);
            d.ftLastAccessTime = fileTime(e.accessed);
            d.ftLastWriteTime = fileTime(e.modified);
            d.nFileSizeLow = e.size;
            copyName(d.cFileName, sizeof d.cFileName, e.longName);
            // cAlternateFileName is filled only when the short name differs from the long one;
            // otherwise it stays empty.
            if (e.longName != e.shortName) copyName(d.cAlternateFileName, sizeof d.cAlternateFileName, e.shortName);
            find->entries.push_back(d);
        }
        return find->entries.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    });
    if (error || !lpFindFileData) {
        SetLastError(error ? error : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = find->entries[find->next++];
    Machine& m = Machine::current();
    auto lk = kernel(m);
    SetLastError(ERROR_SUCCESS);
    return m.addHandle(find);
}

// The kernel lock also serialises steps of next between threads sharing one find handle.
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    auto find = std::dynamic_pointer_cast<FindObject>(m.object(hFindFile));
    if (!find) return finish(ERROR_INVALID_HANDLE);
    if (!lpFindFileData) return finish(ERROR_INVALID_PARAMETER);
    if (find->next >= find->entries.size()) return finish(ERROR_NO_MORE_FILES);
    *lpFindFileData = find->entries[find->next++];
    return finish(ERROR_SUCCESS);
}

BOOL FindClose(HANDLE hFindFile) {
    Machine& m = Machine::current();
    auto lk = kernel(m);
    // Only find handles are closed here; any other kind gives ERROR_INVALID_HANDLE.
    if (!std::dynamic_pointer_cast<FindObject>(m.object(hFindFile))) return finish(ERROR_INVALID_HANDLE);
    m.closeHandle(hFindFile);
    return finish(ERROR_SUCCESS);
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    Place place;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (lpFileName && win32::isDriveCPath(lpFileName)) {
        // The last error is set on both outcomes, as on the volume path below.
        const DWORD error = win32::driveCAttributes(lpFileName, &attributes);
        SetLastError(error);
        return error ? INVALID_FILE_ATTRIBUTES : attributes;
    }
    const DWORD error = byPath(lpFileName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        // The root has no entry of its own and is reported as a folder.
        if (isRoot(place.inner)) {
            attributes = FILE_ATTRIBUTE_DIRECTORY;
            return ERROR_SUCCESS;
        }
        auto found = fat.stat(place.inner);
        if (!found) return errorOf(found.status(), v);
        attributes = win32Attributes(found->attributes);
        return ERROR_SUCCESS;
    });
    SetLastError(error);
    return error ? INVALID_FILE_ATTRIBUTES : attributes;
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    Place place;
    return finish(byPath(lpFileName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        if (isRoot(place.inner)) return ERROR_ACCESS_DENIED;
        // Only the changeable FAT bits are written; the folder bit and any others in the request
        // are dropped.
        return errorOf(fat.setAttributes(place.inner, std::uint8_t(dwFileAttributes & fatfs::attr::Changeable)), v);
    }));
}

BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
    Place place;
    fatfs::SpaceInfo space;
    const DWORD error = byPath(lpRootPathName, &place, [&](fatfs::Volume& fat, storage::Volume& v) -> DWORD {
        // Only a root path is accepted: "D:\" works while "D:\game" fails with ERROR_INVALID_NAME.
        if (!isRoot(place.inner)) return ERROR_INVALID_NAME;
        auto r = fat.space();
        if (!r) return errorOf(r.status(), v);
        space = *r;
        return ERROR_SUCCESS;
    });
    // Outputs are written only on success, each only when its pointer is set.
    if (error) return finish(error);
    if (lpSectorsPerCluster) *lpSectorsPerCluster = space.sectorsPerCluster;
    if (lpBytesPerSector) *lpBytesPerSector = space.bytesPerSector;
    if (lpNumberOfFreeClusters) *lpNumberOfFreeClusters = space.freeClusters;
    if (lpTotalNumberOfClusters) *lpTotalNumberOfClusters = space.totalClusters;
    return finish(ERROR_SUCCESS);
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    // Both paths must be on drive C:; any other pair, even within one volume, fails with
    // ERROR_NOT_SUPPORTED.
    if (!lpExistingFileName || !lpNewFileName) return finish(ERROR_INVALID_PARAMETER);
    if (!win32::isDriveCPath(lpExistingFileName) || !win32::isDriveCPath(lpNewFileName))
        return finish(ERROR_NOT_SUPPORTED);  // copies between drive C: and a player's drive are not needed here
    return finish(win32::driveCCopyFile(lpExistingFileName, lpNewFileName, bFailIfExists != FALSE));
}
