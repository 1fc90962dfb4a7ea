// The extension's string table: ids, texts, and the built-in fallbacks used
// when a string cannot be loaded.
#pragma once
#include "platform/ui/resources.h"

inline constexpr UINT IDS_SAFE_TO_EJECT = 18;
inline constexpr UINT IDS_MEDIA_BUSY = 20;
inline constexpr UINT IDS_EJECT_NEEDS_ADMIN = 21;
inline constexpr UINT IDS_FORMAT_HELP = 22;
inline constexpr UINT IDS_EJECT_HELP = 23;
inline constexpr UINT IDS_EJECT_CAPTION = 24;

extern const ui::Resources kDroxhookResources;

// The text of `id` from the module's string table, or its fallback.
const char* DroxString(UINT id, char* buffer, int size);
