// shell32's drop lists (DragQueryFileA) and its resources: the menu 247 that
// holds the drive commands Format (8) and Eject (10) in the system's wording,
// and the strings of Explorer's own drive commands.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shell/shell32_resources.h"
#include "platform/shell/shellapi.h"
#include "platform/ui/resources.h"

namespace {

// The names of a drop list, read within the block's bounds; a list without
// its final zero ends at the block's end.
std::vector<std::string> dropNames(HDROP hDrop) {
    std::vector<std::string> names;
    const auto* base = static_cast<const unsigned char*>(GlobalLock(reinterpret_cast<HGLOBAL>(hDrop)));
    const std::size_t size = GlobalSize(reinterpret_cast<HGLOBAL>(hDrop));
    if (!base || size < sizeof(DROPFILES)) return names;
    DROPFILES header;
    std::memcpy(&header, base, sizeof header);
    const std::size_t unit = header.fWide ? 2 : 1;
    std::size_t at = header.pFiles;
    while (at + unit <= size) {
        std::string name;
        bool ended = false;
        for (; at + unit <= size; at += unit) {
            unsigned c = base[at];
            if (unit == 2) c |= unsigned(base[at + 1]) << 8;
            if (c == 0) {
                at += unit;
                ended = true;
                break;
            }
            name += c < 0x80 ? static_cast<char>(c) : '?';
        }
        if (name.empty()) break;  // the zero that ends the list
        names.push_back(std::move(name));
        if (!ended) break;
    }
    GlobalUnlock(reinterpret_cast<HGLOBAL>(hDrop));
    return names;
}

const ui::Resources kShell32Resources{
    .strings =
        {
            {shell32::kIdsFormatHelp, "Formats the disk in the selected drive."},
            {shell32::kIdsEjectHelp, "Ejects the media from the selected drive."},
        },
    .menus =
        {
            {shell32::kDriveMenu,
             {
                 {0,
                  "",
                  MF_POPUP,
                  {
                      {shell32::kFormatCommand, "F&ormat..."},
                      {shell32::kEjectCommand, "E&ject"},
                  }},
             }},
        },
};

const bool registered = ui::registerModuleResources("shell32.dll", &kShell32Resources);

}  // namespace

UINT DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch) {
    (void)registered;
    const auto names = dropNames(hDrop);
    if (iFile == 0xFFFFFFFF) return static_cast<UINT>(names.size());
    if (iFile >= names.size()) return 0;
    const std::string& name = names[iFile];
    if (!lpszFile) return static_cast<UINT>(name.size());
    if (cch == 0) return 0;
    const std::size_t n = std::min<std::size_t>(name.size(), cch - 1);
    std::memcpy(lpszFile, name.data(), n);
    lpszFile[n] = 0;
    return static_cast<UINT>(n);
}
