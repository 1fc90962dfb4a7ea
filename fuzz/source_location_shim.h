// clang before 15 cannot build libstdc++'s std::source_location; the kernel
// declarations name it only for their leak report, which this fuzz target has
// not. Force-included into every source of the target.
#pragma once
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current() noexcept { return {}; }
};
}  // namespace std
#endif
