// A kernel WCHAR string from a plain ASCII literal, made at compile time:
// WCHAR is UTF-16 on every platform, but its literal prefix is not (L on
// Windows, u where wchar_t is wider), so the text is widened here instead.
#pragma once
#include <array>
#include <cstddef>

#include "platform/nt/ntddk.h"

template <std::size_t N>
constexpr std::array<WCHAR, N> wideText(const char (&text)[N]) {
    std::array<WCHAR, N> wide{};
    for (std::size_t i = 0; i < N; ++i) wide[i] = WCHAR(static_cast<unsigned char>(text[i]));
    return wide;
}
