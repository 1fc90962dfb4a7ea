// clang before 15 cannot build libstdc++'s std::source_location; the kernel
// declarations name it only for their leak report, which a fuzz build does
// without. Force-included into every source of the fuzz build by such a clang.
#pragma once
#include <cstdint>
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current() noexcept { return {}; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
    constexpr std::uint_least32_t line() const noexcept { return 0; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
};
}  // namespace std
#endif
