// A pool tag from its four characters, in memory order: poolTag("Wdm ").
#pragma once
#include "platform/nt/ntddk.h"

constexpr ULONG poolTag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}
