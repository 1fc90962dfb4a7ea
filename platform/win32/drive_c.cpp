// Files of drive C: (the machine's host folder) through kernel32: the
// programs read their firmware files from the install folder (CreateFileA
// opens them for reading only, each read whole when it is opened); an
// installation creates and removes folders and copies and deletes files by
// path, as an administrator.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/files.h"

namespace fs = std::filesystem;

namespace {

// Files beyond this are not what a program reads from drive C: here.
constexpr std::uintmax_t kMaxDriveCFile = 64u << 20;
// Any of these bits in the requested access makes createDriveCFile refuse the open with
// ERROR_ACCESS_DENIED, since drive C: files are only opened for reading.
constexpr DWORD kWriteRights = GENERIC_WRITE | 0x2;

// The cast to unsigned char keeps bytes above 0x7F from reaching std::toupper as negative values,
// which it does not accept.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The host file of "C:\...", each component matched without regard to case;
// never leaves the host folder.
DWORD resolve(const std::string& path, fs::path* out) {
    // An empty host folder means the machine has no drive C:, reported as a missing path.
    const std::string root = machine::Machine::current().driveC();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    std::vector<std::string> parts;
    std::string part;
    // Skips the three characters of "C:\" and splits on both slash kinds; doubled or trailing
    // separators leave empty parts, which the walk below rejects. Example: "C:\fw\a.bin" gives
    // "fw" and "a.bin", while "C:\fw\\a.bin" gives "fw", "", "a.bin" and fails with
    // ERROR_INVALID_NAME.
    for (char c : path.substr(3)) {
        if (c == '\\' || c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    fs::path at = root;
    std::error_code ec;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // Empty, "." and ".." components are refused outright, so the walk can only go downward
        // from the host folder.
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return ERROR_INVALID_NAME;
        fs::path next = at / parts[i];
        // The exact name is tried first; only when it is missing is the folder scanned for a
        // case-insensitive match, and if several entries match, the last one the iterator yields
        // wins.
        if (!fs::exists(next, ec)) {
            for (const auto& e : fs::directory_iterator(at, ec))
                if (upper(e.path().filename().string()) == upper(parts[i])) next = e.path();
        }
        // A missing last component is a missing file, a missing earlier one a missing folder, the
        // two errors Windows keeps apart.
        if (!fs::exists(next, ec)) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        at = next;
    }
    // Canonical forms resolve symbolic links, so a link inside the host folder pointing outside
    // gives a relative path starting with "..", which is refused; an empty result means the path
    // named the root itself.
    const fs::path rel = fs::weakly_canonical(at, ec).lexically_relative(fs::weakly_canonical(root, ec));
    if (rel.empty() || *rel.begin() == "..") return ERROR_ACCESS_DENIED;
    // Folders and other non-regular entries cannot be opened as files here.
    if (!fs::is_regular_file(at, ec)) return ERROR_ACCESS_DENIED;
    *out = at;
    return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {

// Only the "C:\" or "C:/" prefix is checked, with the letter in either case; the rest of the path
// is not looked at.
bool isDriveCPath(const std::string& path) {
    return path.size() >= 3 && std::toupper(static_cast<unsigned char>(path[0])) == 'C' && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// The whole file is read into a DriveCFileObject at open time; ReadFile and GetFileSize then work
// on that in-memory copy, so changes on the host after the open are not seen through the handle.
HANDLE createDriveCFile(const std::string& path, DWORD access, DWORD disposition) {
    fs::path host;
    // Write access or any disposition other than OPEN_EXISTING is refused before the path is even
    // resolved, so this call can never create or truncate a file.
    DWORD error = (access & kWriteRights) || disposition != OPEN_EXISTING ? ERROR_ACCESS_DENIED : resolve(path, &host);
    std::error_code ec;
    // A file over 64 MiB is reported as out of memory instead of being loaded.
    if (!error && fs::file_size(host, ec) > kMaxDriveCFile) error = ERROR_NOT_ENOUGH_MEMORY;
    auto object = std::make_shared<DriveCFileObject>();
    if (!error) {
        std::ifstream in(host, std::ios::binary);
        object->bytes.assign(std::istreambuf_iterator<char>(in), {});
        // A failed stream state without end-of-file, such as a file that could not be opened, is
        // reported as access denied.
        if (!in && !in.eof()) error = ERROR_ACCESS_DENIED;
    }
    if (error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    machine::Machine& m = machine::Machine::current();
    HANDLE h;
    {
        // The handle table is changed under the kernel lock of the machine's clock, the same lock
        // driveCFileOf takes to look handles up.
        std::unique_lock lk(m.clock().kernelLock());
        h = m.addHandle(object);
    }
    // Success also clears any error left by an earlier call.
    SetLastError(ERROR_SUCCESS);
    return h;
}

// Null when the handle names nothing or an object of another kind, which lets ReadFile and
// GetFileSize try drive C: first and fall back to volume files.
std::shared_ptr<DriveCFileObject> driveCFileOf(HANDLE h) {
    machine::Machine& m = machine::Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    return std::dynamic_pointer_cast<DriveCFileObject>(m.object(h));
}

}  // namespace win32

// ---- Changes on drive C: ---------------------------------------------------

namespace {

// Limit of 1 MiB for driveCReadFile, which also bounds every copy made by driveCCopyFile.
constexpr std::uintmax_t kMaxReadWhole = 1u << 20;

// Result of resolveForChange: the host path and whether its last component exists yet.
struct Resolved {
    fs::path host;
    bool exists = false;
};

// The host path of "C:\a\b": every existing component matched without regard
// to case, the last one allowed to be missing. The parent must exist.
DWORD resolveForChange(const std::string& path, Resolved* out) {
    const std::string root = machine::Machine::current().driveC();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // Unlike resolve, this function checks the "C:\" prefix itself.
    if (!win32::isDriveCPath(path)) return ERROR_PATH_NOT_FOUND;
    std::vector<std::string> parts;
    std::string part;
    // Empty parts from doubled or trailing separators are dropped here, so "C:\a\\b\" names the
    // same entry as "C:\a\b".
    for (char c : path.substr(3)) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    // "C:\" alone leaves no parts; changing the root is refused, and driveCAttributes relies on
    // this error to report the root as a folder.
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // the root itself
    fs::path at = root;
    std::error_code ec;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const std::string& name = parts[i];
        // Characters Windows forbids in names are refused before any lookup.
        if (name == "." || name == ".." || name.find_first_of("<>:\"|?*") != std::string::npos)
            return ERROR_INVALID_NAME;
        fs::path next = at / name;
        // symlink_status looks at a link itself rather than its target, so a dangling link still
        // counts as existing and is caught by the link check below.
        if (!fs::exists(fs::symlink_status(next, ec))) {
            for (const auto& e : fs::directory_iterator(at, ec))
                if (upper(e.path().filename().string()) == upper(name)) next = e.path();
        }
        const bool exists = fs::exists(fs::symlink_status(next, ec));
        if (fs::is_symlink(fs::symlink_status(next, ec))) return ERROR_ACCESS_DENIED;  // never follow out
        // Every component but the last must be an existing folder; the last may be missing so that
        // creating and writing can name new entries.
        if (!last) {
            if (!exists) return ERROR_PATH_NOT_FOUND;
            if (!fs::is_directory(next, ec)) return ERROR_PATH_NOT_FOUND;
        }
        at = next;
        if (last) out->exists = exists;
    }
    out->host = at;
    return ERROR_SUCCESS;
}

// Only administrators may change drive C:; the checks made before each call to this still report
// missing or existing entries to any user.
bool administrator() { return machine::Machine::current().administrator(); }

}  // namespace

namespace win32 {

DWORD driveCCreateDirectory(const std::string& path) {
    Resolved r;
    if (DWORD e = resolveForChange(path, &r)) return e;
    // Existence is reported before the rights check, so a non-administrator also gets
    // ERROR_ALREADY_EXISTS.
    if (r.exists) return ERROR_ALREADY_EXISTS;
    if (!administrator()) return ERROR_ACCESS_DENIED;
    std::error_code ec;
    // create_directory makes one level only; its parent exists because resolveForChange required
    // it.
    return fs::create_directory(r.host, ec) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD driveCRemoveDirectory(const std::string& path) {
    Resolved r;
    if (DWORD e = resolveForChange(path, &r)) return e;
    if (!r.exists) return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    // Checks run in order: missing, not a folder, not empty, then rights.
    if (!fs::is_directory(r.host, ec)) return ERROR_DIRECTORY;
    if (!fs::is_empty(r.host, ec)) return ERROR_DIR_NOT_EMPTY;
    if (!administrator()) return ERROR_ACCESS_DENIED;
    return fs::remove(r.host, ec) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD driveCDeleteFile(const std::string& path) {
    Resolved r;
    if (DWORD e = resolveForChange(path, &r)) return e;
    if (!r.exists) return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    // Folders are refused here and must go through driveCRemoveDirectory.
    if (fs::is_directory(r.host, ec)) return ERROR_ACCESS_DENIED;
    if (!administrator()) return ERROR_ACCESS_DENIED;
    return fs::remove(r.host, ec) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD driveCReadFile(const std::string& path, std::string* text) {
    fs::path host;
    // resolve requires an existing regular file inside the host folder, reached without the extra
    // checks of resolveForChange.
    if (DWORD e = resolve(path, &host)) return e;
    std::error_code ec;
    // A file over 1 MiB is refused whole rather than read in part.
    if (fs::file_size(host, ec) > kMaxReadWhole) return ERROR_NOT_ENOUGH_MEMORY;
    std::ifstream in(host, std::ios::binary);
    if (!in) return ERROR_ACCESS_DENIED;
    text->assign(std::istreambuf_iterator<char>(in), {});
    return ERROR_SUCCESS;
}

// Creates or replaces a whole file: the bytes go to a sibling temporary first, which is then
// renamed over the target, so a failed write leaves the old contents in place.
DWORD driveCWriteFile(const std::string& path, const std::string& bytes) {
    Resolved r;
    if (DWORD e = resolveForChange(path, &r)) return e;
    std::error_code ec;
    if (r.exists && fs::is_directory(r.host, ec)) return ERROR_ACCESS_DENIED;
    if (!administrator()) return ERROR_ACCESS_DENIED;
    fs::path tmp = r.host;
    // driveCList hides entries with this suffix, so a leftover temporary does not show in
    // listings.
    tmp += ".zq71-tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Flushing first makes buffered write errors show in the stream state; any failure removes
        // the temporary and is reported as a full disk.
        if (!out) {
            fs::remove(tmp, ec);
            return ERROR_DISK_FULL;
        }
    }
    fs::rename(tmp, r.host, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The source is read whole before the target is touched, so copying a file onto itself rewrites
// the same bytes.
DWORD driveCCopyFile(const std::string& from, const std::string& to, bool failIfExists) {
    std::string bytes;
    if (DWORD e = driveCReadFile(from, &bytes)) return e;
    Resolved r;
    if (DWORD e = resolveForChange(to, &r)) return e;
    // failIfExists is checked here because driveCWriteFile always replaces an existing file.
    if (r.exists && failIfExists) return ERROR_FILE_EXISTS;
    return driveCWriteFile(to, bytes);
}

DWORD driveCAttributes(const std::string& path, DWORD* attributes) {
    Resolved r;
    if (DWORD e = resolveForChange(path, &r)) {
        // The root of drive C: is a folder.
        if (e == ERROR_ACCESS_DENIED && path.size() <= 3 && !machine::Machine::current().driveC().empty()) {
            *attributes = FILE_ATTRIBUTE_DIRECTORY;
            return ERROR_SUCCESS;
        }
        return e;
    }
    // Only two attributes are given, folder or archive; read-only, hidden and the rest are never
    // reported.
    if (!r.exists) return ERROR_FILE_NOT_FOUND;
    std::error_code ec;
    *attributes = fs::is_directory(r.host, ec) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    return ERROR_SUCCESS;
}

// Builds one folder's full listing sorted by name without regard to case, with "." and ".." first
// for every folder except the root.
DWORD driveCList(const std::string& folder, std::vector<WIN32_FIND_DATAA>* entries) {
    fs::path host;
    std::error_code ec;
    std::string f = folder;
    while (f.size() > 3 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
    if (f.size() <= 3) {
        host = machine::Machine::current().driveC();
        if (host.empty()) return ERROR_PATH_NOT_FOUND;
    } else {
        Resolved r;
        if (DWORD e = resolveForChange(f, &r)) return e;
        if (!r.exists || !fs::is_directory(r.host, ec)) return ERROR_PATH_NOT_FOUND;
        host = r.host;
    }
    auto add = [&](const std::string& name, bool dir, std::uintmax_t size) {
        WIN32_FIND_DATAA d{};
        d.dwFileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        // Only the low 32 bits of the size are stored; names are cut to fit cFileName, whose last
        // byte stays zero from the value-initialisation.
        d.nFileSizeLow = static_cast<DWORD>(size);
        const std::size_t n = std::min(name.size(), sizeof d.cFileName - 1);
        std::memcpy(d.cFileName, name.data(), n);
        entries->push_back(d);
    };
    if (f.size() > 3) {
        add(".", true, 0);
        add("..", true, 0);
    }
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : fs::directory_iterator(host, ec)) {
        const std::string name = e.path().filename().string();
        // Names too long for WIN32_FIND_DATAA and leftover temporaries of driveCWriteFile are
        // skipped.
        if (name.size() >= MAX_PATH || name.ends_with(".zq71-tmp")) continue;
        names.emplace_back(name, e.is_directory(ec));
    }
    // Sorting on upper-cased names gives an order independent of the host's own. Example: "b.txt"
    // and "A.BIN" list as "A.BIN", then "b.txt".
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
    for (const auto& [name, dir] : names) add(name, dir, dir ? 0 : fs::file_size(host / name, ec));
    return ERROR_SUCCESS;
}

}  // namespace win32
