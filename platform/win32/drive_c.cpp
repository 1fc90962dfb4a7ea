// Reading files of drive C: (the machine's host folder) through kernel32:
// the programs read their firmware files from the install folder. Files on
// drive C: are read-only here; each is read whole when it is opened.
#include <algorithm>
#include <cctype>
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
constexpr DWORD kWriteRights = GENERIC_WRITE | 0x2;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The host file of "C:\...", each component matched without regard to case;
// never leaves the host folder.
DWORD resolve(const std::string& path, fs::path* out) {
    const std::string root = machine::Machine::current().driveC();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    std::vector<std::string> parts;
    std::string part;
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
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return ERROR_INVALID_NAME;
        fs::path next = at / parts[i];
        if (!fs::exists(next, ec)) {
            for (const auto& e : fs::directory_iterator(at, ec))
                if (upper(e.path().filename().string()) == upper(parts[i])) next = e.path();
        }
        if (!fs::exists(next, ec)) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        at = next;
    }
    const fs::path rel = fs::weakly_canonical(at, ec).lexically_relative(fs::weakly_canonical(root, ec));
    if (rel.empty() || *rel.begin() == "..") return ERROR_ACCESS_DENIED;
    if (!fs::is_regular_file(at, ec)) return ERROR_ACCESS_DENIED;
    *out = at;
    return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {

bool isDriveCPath(const std::string& path) {
    return path.size() >= 3 && std::toupper(static_cast<unsigned char>(path[0])) == 'C' && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

HANDLE createDriveCFile(const std::string& path, DWORD access, DWORD disposition) {
    fs::path host;
    DWORD error = (access & kWriteRights) || disposition != OPEN_EXISTING ? ERROR_ACCESS_DENIED : resolve(path, &host);
    std::error_code ec;
    if (!error && fs::file_size(host, ec) > kMaxDriveCFile) error = ERROR_NOT_ENOUGH_MEMORY;
    auto object = std::make_shared<DriveCFileObject>();
    if (!error) {
        std::ifstream in(host, std::ios::binary);
        object->bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (!in && !in.eof()) error = ERROR_ACCESS_DENIED;
    }
    if (error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    machine::Machine& m = machine::Machine::current();
    HANDLE h;
    {
        std::unique_lock lk(m.clock().kernelLock());
        h = m.addHandle(object);
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

std::shared_ptr<DriveCFileObject> driveCFileOf(HANDLE h) {
    machine::Machine& m = machine::Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    return std::dynamic_pointer_cast<DriveCFileObject>(m.object(h));
}

}  // namespace win32
