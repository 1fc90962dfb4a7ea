// The small C and C++ runtime that hvscsi.sys needs on Windows, over the
// kernel's own exports; a driver links no user-mode runtime library.
//
// - printf-style formatting (std::snprintf of the trace and of the inquiry
//   and device names) goes to the kernel's _vsnprintf, with the C99 promise
//   kept: the text always ends in a NUL, and a text that did not fit reports
//   at least the buffer's size.
// - operator new and delete take non-paged pool. The driver allocates with
//   ExAllocatePoolWithTag itself; these serve the shared firmware image code
//   it compiles in. Kernel code has no exceptions: where the C++ library
//   would throw, the system stops with a bug check.
#ifdef _WIN32

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "miniport/port.h"
#include "platform/nt/pool_tag.h"

namespace {

// Bug check codes: pool exhausted where the caller cannot be told, and a
// broken precondition inside the C++ library.
constexpr ULONG kNoPool = 0x41;      // MUST_SUCCEED_POOL_EMPTY
constexpr ULONG kLibraryFault = 0xE2;  // MANUALLY_INITIATED_CRASH: no better fits a library fault

[[noreturn]] void Stop(ULONG code) {
    KeBugCheckEx(code, 0, 0, 0, 0);
    __builtin_unreachable();
}

}  // namespace

extern "C" int __mingw_vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
    if (count == 0) return 0;
    const int written = _vsnprintf(buffer, count, format, args);
    buffer[count - 1] = '\0';
    return written < 0 ? int(count) : written;
}

void* operator new(std::size_t bytes) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, bytes ? bytes : 1, kHvPoolTag);
    if (!p) Stop(kNoPool);
    return p;
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete(void* p) noexcept {
    if (p) ExFreePoolWithTag(p, kHvPoolTag);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace std {
void __throw_bad_alloc() { Stop(kNoPool); }
void __throw_length_error(const char*) { Stop(kLibraryFault); }
void __throw_logic_error(const char*) { Stop(kLibraryFault); }
void __throw_out_of_range(const char*) { Stop(kLibraryFault); }
void __throw_out_of_range_fmt(const char*, ...) { Stop(kLibraryFault); }
void __throw_invalid_argument(const char*) { Stop(kLibraryFault); }
void __throw_bad_array_new_length() { Stop(kLibraryFault); }
}  // namespace std

#endif  // _WIN32
