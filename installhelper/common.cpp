// The operating-system tests and the small helpers every part of the
// installer helper uses.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "installhelper/setupaid_internal.h"

namespace setupaid {

namespace {

// v starts zero-filled. If GetVersionExA fails, the fields stay zero and every version test below
// returns false.
OSVERSIONINFOA version() {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    GetVersionExA(&v);
    return v;
}

}  // namespace

bool IsWindowsNT() { return version().dwPlatformId == VER_PLATFORM_WIN32_NT; }

// Tests version 4 with a minor version of 90 or more.
bool IsWindowsMe() {
    const OSVERSIONINFOA v = version();
    return v.dwMajorVersion == 4 && v.dwMinorVersion >= 90;
}

// Tests only major version 4 with a minor version up to 10. The platform id is not checked.
bool IsWin95Or98() {
    const OSVERSIONINFOA v = version();
    return v.dwMajorVersion == 4 && v.dwMinorVersion <= 10;
}

void Trace(const char* text) { OutputDebugStringA(text); }

// Output is cut to kPathBytes - 1 characters by vsnprintf.
void TraceF(const char* format, ...) {
    char line[kPathBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// Returns false and leaves out empty when the text does not fit or the format fails. For example,
// size 4 with "abcd" needs 4 characters plus a terminator, so the result is "" and false.
bool Format(char* out, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size) out[0] = '\0';
        return false;
    }
    return true;
}

// Succeeds only for REG_SZ or REG_EXPAND_SZ data that has a terminator within size bytes. A value
// too long for out fails the query. After any failure, out is all zeros.
bool ReadString(HKEY key, LPCSTR name, char* out, DWORD size) {
    DWORD type = 0, bytes = size;
    std::memset(out, 0, size);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(out), &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || std::memchr(out, '\0', size) == nullptr) {
        std::memset(out, 0, size);
        return false;
    }
    return true;
}

// True for a non-empty name with no '\' or '/' that is neither "." nor "..". Such a name stays one
// key level when it is joined into a path.
bool IsPlainName(const char* name) {
    return name && *name && std::strpbrk(name, "\\/") == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// An empty prefix matches any text. A text shorter than the prefix fails at its terminator, for
// example "US" against "USB".
bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (!*text ||
            std::toupper(static_cast<unsigned char>(*text)) != std::toupper(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

}  // namespace setupaid
