// Finding programs and libraries on drive C: (see module_files.h), and the
// Windows folders.
#include "platform/win32/module_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/win32/files.h"

namespace win32 {

namespace {

// True when the last path part has a dot; "C:\dir.x\prog" has none, because its dot comes before
// the last slash.
bool hasExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    const std::size_t dot = path.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// A slash or colon means the name carries its own folder or drive and is not searched for.
bool hasFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

// Exists on drive C: and is not a folder; any lookup error counts as no file.
bool isFile(const std::string& path) {
    DWORD attributes = 0;
    return driveCAttributes(path, &attributes) == ERROR_SUCCESS && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An extension is added only when the name has none: "app" becomes "app.exe", while "app.bin"
// stays as it is.
std::string withExtension(const std::string& name, const char* ext) { return hasExtension(name) ? name : name + ext; }

// The folders searched for a name without a folder, in order.
std::vector<std::string> searchFolders(const std::string& current) {
    const machine::Machine& m = machine::Machine::current();
    std::vector<std::string> out;
    // The current folder comes first when given; library lookups pass none.
    if (!current.empty()) out.push_back(current);
    out.push_back(systemDirectory(m));
    // Only NT platforms search the extra system folder, e.g. C:\WINNT\system32, C:\WINNT\system,
    // C:\WINNT for Windows 2000.
    if (machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT) out.push_back(windowsDirectory(m) + "\\system");
    out.push_back(windowsDirectory(m));
    return out;
}

std::string joinPath(std::string folder, const std::string& name) {
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder + "\\" + name;
}

}  // namespace

// Stub text: the marker, the module's name up to the line end, then a line that readModuleFile
// ignores.
std::string moduleFileText(const std::string& name) {
    return std::string(kModuleMarker) + name + "\r\nA module of the emulated PC: the loader runs the built-in " + name +
           ".\r\n";
}

// Windows 2000 uses C:\WINNT, every other OS C:\WINDOWS.
std::string windowsDirectory(const machine::Machine& m) {
    return m.os() == machine::Os::Win2000 ? "C:\\WINNT" : "C:\\WINDOWS";
}

std::string systemDirectory(const machine::Machine& m) {
    return windowsDirectory(m) +
           (machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT ? "\\system32" : "\\SYSTEM");
}

// Returns the name after the marker in a stub made by moduleFileText. A file without the marker,
// or a name that is empty or over 64 characters, gives ERROR_BAD_EXE_FORMAT; read errors pass
// through.
DWORD readModuleFile(const std::string& path, std::string* name) {
    std::string text;
    if (DWORD e = driveCReadFile(path, &text)) return e;
    const std::size_t n = std::strlen(kModuleMarker);
    if (text.compare(0, n, kModuleMarker) != 0) return ERROR_BAD_EXE_FORMAT;
    // The name runs to the first CR or LF, or to the file's end when there is none.
    const std::size_t end = text.find_first_of("\r\n", n);
    std::string found = text.substr(n, end == std::string::npos ? std::string::npos : end - n);
    if (found.empty() || found.size() > 64) return ERROR_BAD_EXE_FORMAT;
    *name = found;
    return ERROR_SUCCESS;
}

// An empty result means not found. .DLL is added when the name has no extension; a name with a
// folder is checked as given, and a bare name tries each search folder in order, first match
// winning.
std::string findLibraryFile(const std::string& name) {
    if (name.empty() || name.size() >= MAX_PATH) return {};
    const std::string file = withExtension(name, ".DLL");
    if (hasFolder(file)) return isFile(file) ? file : std::string();
    for (const std::string& folder : searchFolders({})) {
        const std::string p = joinPath(folder, file);
        if (isFile(p)) return p;
    }
    return {};
}

DWORD findProgramFile(const std::string& applicationName, const std::string& commandLine,
                      const std::string& currentDirectory, std::string* path, std::string* arguments) {
    auto locate = [&](const std::string& candidate) -> std::string {
        if (candidate.empty() || candidate.size() >= MAX_PATH) return {};
        const std::string file = withExtension(candidate, ".exe");
        if (hasFolder(file)) return isFile(file) ? file : std::string();
        for (const std::string& folder : searchFolders(currentDirectory)) {
            const std::string p = joinPath(folder, file);
            if (isFile(p)) return p;
        }
        return {};
    };
    auto rest = [](const std::string& line, std::size_t at) {
        std::size_t b = line.find_first_not_of(' ', at);
        return b == std::string::npos ? std::string() : line.substr(b);
    };
    // With an application name, the program comes only from it; the command line serves just to
    // split off the arguments after its first word, quoted or not.
    if (!applicationName.empty()) {
        *path = locate(applicationName);
        // The command line still starts with the program's own name.
        std::string program;
        const std::string& line = commandLine;
        // A quoted first word with no closing quote leaves no arguments.
        if (!line.empty() && line[0] == '"') {
            const std::size_t q = line.find('"', 1);
            *arguments = q == std::string::npos ? std::string() : rest(line, q + 1);
        } else {
            const std::size_t sp = line.find(' ');
            *arguments = sp == std::string::npos ? std::string() : rest(line, sp);
        }
        return path->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    }
    const std::string& line = commandLine;
    // The quoted text is the program; an unclosed quote fails at once.
    if (!line.empty() && line[0] == '"') {
        const std::size_t q = line.find('"', 1);
        if (q == std::string::npos) return ERROR_FILE_NOT_FOUND;
        *path = locate(line.substr(1, q - 1));
        *arguments = rest(line, q + 1);
        return path->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    }
    // Tries each prefix that ends before a space, shortest first, then the whole line: "C:\Program
    // Files\app x" tries "C:\Program", then "C:\Program Files\app", then the whole line.
    for (std::size_t at = line.find(' ');; at = line.find(' ', at + 1)) {
        const std::string candidate = line.substr(0, at);
        if (std::string p = locate(candidate); !p.empty()) {
            *path = p;
            *arguments = at == std::string::npos ? std::string() : rest(line, at);
            return ERROR_SUCCESS;
        }
        if (at == std::string::npos) break;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace win32

// A buffer too small for the text and its terminator gets no copy, and the call returns the size
// needed with the terminator; success returns the length without it. "C:\WINDOWS" with uSize 10
// returns 11, with uSize 11 returns 10.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string dir = win32::windowsDirectory(machine::Machine::current());
    if (!lpBuffer || uSize <= dir.size()) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

// Same size rule as GetWindowsDirectoryA.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string dir = win32::systemDirectory(machine::Machine::current());
    if (!lpBuffer || uSize <= dir.size()) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

namespace {

// English texts for the codes listed; any other code gives null.
const char* systemText(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS: return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
        case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
        case ERROR_FILE_EXISTS: return "The file exists.";
        case 1056: return "An instance of the service is already running.";
        case 1058:
            return "The service cannot be started, either because it is disabled or because it has no "
                   "enabled devices associated with it.";
        case 1060: return "The specified service does not exist as an installed service.";
        case 1062: return "The service has not been started.";
        case 1072: return "The specified service has been marked for deletion.";
        case 1073: return "The specified service already exists.";
        default: return nullptr;
    }
}

}  // namespace

// Only FORMAT_MESSAGE_FROM_SYSTEM is served; CRLF is appended and the buffer must hold that plus
// the terminator. Insert arguments are ignored, so %1 stays in the text.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize, va_list*) {
    const char* text = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ? systemText(dwMessageId) : nullptr;
    if (!text) {
        SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    const std::string line = std::string(text) + "\r\n";
    if (!lpBuffer || nSize <= line.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, line.c_str(), line.size() + 1);
    return static_cast<DWORD>(line.size());
}
