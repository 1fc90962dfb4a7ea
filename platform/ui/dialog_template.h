// A dialog's template in the binary form the Win32 dialog manager reads
// (DLGTEMPLATE with DS_SETFONT, then one DLGITEMTEMPLATE per control), built
// from a program's resource data (platform/ui/resources.h). On Windows the
// framework hands it to CreateDialogIndirectParamA and to property sheet
// pages; the layout is plain data, so it is the same on every host.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/ui/resources.h"

namespace ui {

// How a template is used: a top-level dialog (caption, system menu, modal
// frame) or a property page (a child the sheet places and shows).
enum class TemplateUse { Dialog, Page };

// The window styles a control of `item`'s kind gets (WS_CHILD, visibility,
// tab stop and the kind's own style bits, with the item's style added).
std::uint32_t itemStyle(const DialogItem& item);

// The template as 16-bit words, ready to be passed as LPCDLGTEMPLATEA (the
// vector's storage is DWORD-aligned enough for the dialog manager on every
// allocator the platforms have: new[] aligns to at least 8 bytes). Texts are
// taken as Windows-1252 bytes; the resource tables are ASCII.
std::vector<std::uint16_t> buildDialogTemplate(const DialogTemplate& dialog, TemplateUse use);

}  // namespace ui
