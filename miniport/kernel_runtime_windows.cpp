// The small C and C++ runtime that hvscsi.sys needs on Windows, over the
// kernel's own exports; a driver links no user-mode runtime library.
//
// - printf-style formatting (std::snprintf of the trace and of the inquiry
//   and device names) goes to the kernel's _vsnprintf, with the C99 promise
//   kept: the text always ends in a NUL, and a text that did not fit reports
//   at least the buffer's size.
// - There is no operator new or delete and nothing the C++ library throws
//   through: the driver allocates with ExAllocatePoolWithTag itself, and the
//   shared firmware image code it compiles in reports a refused file in a
//   fixed record, building no text. Code that would need them does not link.
#ifdef _WIN32

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "miniport/port.h"

extern "C" int __mingw_vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
    if (count == 0) return 0;
    const int written = _vsnprintf(buffer, count, format, args);
    buffer[count - 1] = '\0';
    return written < 0 ? int(count) : written;
}

#endif  // _WIN32
