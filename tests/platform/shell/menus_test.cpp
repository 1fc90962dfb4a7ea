// Menus of their own, libraries' resources (shell32's drive menu, string
// tables by module) and the use counts of loaded libraries.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/shell/shell32_resources.h"
#include "platform/ui/menus.h"
#include "platform/ui/resources.h"
#include "platform/ui/winuser.h"
#include "platform/win32/modules.h"

namespace {

// Returns an empty string when GetMenuStringA copies nothing, so the buffer is read only after a
// successful copy.
std::string textAt(HMENU m, UINT where, UINT flags) {
    char buffer[64];
    return GetMenuStringA(m, where, buffer, sizeof buffer, flags) > 0 ? buffer : "";
}

// Each item is shown as "text=id", and a separator as "-". A pop-up's id shows as 4294967295, i.e.
// 0xFFFFFFFF.
std::vector<std::string> texts(HMENU m) {
    std::vector<std::string> out;
    for (const auto& i : ui::menus::items(m)) out.push_back(i.separator ? "-" : i.text + "=" + std::to_string(i.id));
    return out;
}

// Build order: Open, separator; Explore inserted at position 1; First inserted before command 100;
// the pop-up appended through position 0xFFFFFFFF; Properties placed at position 2. That gives the
// six items checked below.
TEST(Menus, InsertRemoveAndReadByPositionAndCommand) {
    machine::Machine m;
    HMENU menu = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    ASSERT_TRUE(menu && sub && menu != sub);
    EXPECT_TRUE(AppendMenuA(menu, MF_STRING, 100, "&Open"));
    EXPECT_TRUE(AppendMenuA(menu, MF_SEPARATOR, 0, nullptr));
    EXPECT_TRUE(InsertMenuA(menu, 1, MF_BYPOSITION | MF_STRING, 101, "E&xplore"));
    EXPECT_TRUE(InsertMenuA(menu, 100, MF_BYCOMMAND | MF_STRING, 99, "First"));
    EXPECT_TRUE(InsertMenuA(menu, 0xFFFFFFFF, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "Send &To"));
    EXPECT_TRUE(AppendMenuA(sub, MF_STRING, 200, "Floppy"));
    MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE;
    info.wID = 102;
    info.fState = MFS_DEFAULT;
    char text[] = "P&roperties";
    info.dwTypeData = text;
    EXPECT_TRUE(InsertMenuItemA(menu, 2, TRUE, &info));
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"First=99", "&Open=100", "P&roperties=102", "E&xplore=101", "-",
                                                     "Send &To=4294967295"}));
    EXPECT_EQ(GetMenuItemCount(menu), 6);
    EXPECT_FALSE(InsertMenuA(menu, 555, MF_BYCOMMAND, 1, "nowhere")) << "no item with that command";

    EXPECT_EQ(GetMenuItemID(menu, 1), 100u);
    EXPECT_EQ(GetMenuItemID(menu, 4), 0u) << "a separator";
    EXPECT_EQ(GetMenuItemID(menu, 5), 0xFFFFFFFFu) << "a pop-up";
    EXPECT_EQ(GetMenuItemID(menu, 6), 0xFFFFFFFFu);
    EXPECT_EQ(GetSubMenu(menu, 5), sub);
    EXPECT_EQ(textAt(menu, 200, MF_BYCOMMAND), "Floppy") << "commands are found in pop-ups too";
    EXPECT_EQ(textAt(menu, 4, MF_BYPOSITION), "") << "a separator has no text";
    // A null buffer returns the text length: 5 for "First".
    EXPECT_EQ(GetMenuStringA(menu, 0, nullptr, 0, MF_BYPOSITION), 5);
    char small[4];
    // A 4-byte buffer gets 3 characters plus the NUL, with the ampersand kept.
    EXPECT_EQ(GetMenuStringA(menu, 101, small, sizeof small, MF_BYCOMMAND), 3);
    EXPECT_STREQ(small, "E&x");
    // An out-of-range position returns 0 and leaves the buffer empty.
    EXPECT_EQ(GetMenuStringA(menu, 7, small, sizeof small, MF_BYPOSITION), 0);
    EXPECT_STREQ(small, "");

    MENUITEMINFOA read{};
    read.cbSize = sizeof read;
    read.fMask = MIIM_ID | MIIM_STATE;
    ASSERT_TRUE(GetMenuItemInfoA(menu, 102, FALSE, &read));
    EXPECT_EQ(read.wID, 102u);
    EXPECT_EQ(read.fState, MFS_DEFAULT);

    // RemoveMenu leaves a pop-up alive; DeleteMenu destroys it.
    EXPECT_TRUE(RemoveMenu(menu, 5, MF_BYPOSITION));
    EXPECT_TRUE(ui::menus::isMenu(sub));
    EXPECT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "Again"));
    EXPECT_TRUE(DeleteMenu(menu, 0, MF_BYPOSITION));
    EXPECT_FALSE(ui::menus::isMenu(sub));
    EXPECT_TRUE(DeleteMenu(menu, 99, MF_BYCOMMAND));
    EXPECT_FALSE(RemoveMenu(menu, 99, MF_BYCOMMAND));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
    // A destroyed handle reports -1 items.
    EXPECT_EQ(GetMenuItemCount(menu), -1);
}

TEST(Menus, AcceleratorsAreLeftOffWhenReadAsText) {
    EXPECT_EQ(ui::menus::withoutAccelerators("F&ormat..."), "Format...");
    // "&&" becomes a literal ampersand and everything from the tab on is dropped.
    EXPECT_EQ(ui::menus::withoutAccelerators("Save && &Quit\tCtrl+Q"), "Save & Quit");
    EXPECT_EQ(ui::menus::withoutAccelerators("&"), "");
}

// The library and the program both define string 18, so the text read back shows whose table
// answered.
const ui::Resources kLibraryResources{.strings = {{18, "From the library"}},
                                      .menus = {{5, {{7, "Seven"}, {0, "", MF_SEPARATOR}}}}};
const ui::Resources kProgramResources{.strings = {{18, "From the program"}}};
int gAttach = 0, gDetach = 0;
HINSTANCE gInstance = nullptr;
// Counts attach and detach calls and records the instance that attach receives.
BOOL WINAPI TestDllMain(HINSTANCE h, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ++gAttach, gInstance = h;
    if (reason == DLL_PROCESS_DETACH) ++gDetach;
    return TRUE;
}

TEST(ModuleResources, Shell32DriveMenuAndStringTablesByModule) {
    machine::Machine m;
    HMODULE shell = LoadLibraryA("shell32.dll");
    ASSERT_NE(shell, nullptr);
    HMENU drive = LoadMenuA(shell, MAKEINTRESOURCEA(shell32::kDriveMenu));
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(textAt(drive, shell32::kFormatCommand, MF_BYCOMMAND), "F&ormat...");
    EXPECT_EQ(textAt(drive, shell32::kEjectCommand, MF_BYCOMMAND), "E&ject");
    EXPECT_TRUE(DestroyMenu(drive));
    EXPECT_EQ(LoadMenuA(shell, MAKEINTRESOURCEA(999)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // A named menu resource is not found, whereas the numeric drive menu was.
    EXPECT_EQ(LoadMenuA(shell, "NAMED"), nullptr);

    // A library's string table is its own; other handles read the program's.
    ui::registerModuleResources("C:\\Some Folder\\strings.dll", &kLibraryResources);
    win32::Modules::of(m).provide("STRINGS.DLL", [] {
        return std::optional<win32::ModuleExports>(
            win32::ModuleExports{{"DllMain", reinterpret_cast<FARPROC>(&TestDllMain)}});
    });
    ui::setFallbackResources(&kProgramResources);
    gAttach = gDetach = 0;
    HMODULE lib = LoadLibraryA("strings");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(gAttach, 1);
    EXPECT_EQ(gInstance, reinterpret_cast<HINSTANCE>(lib));
    char text[40];
    EXPECT_EQ(LoadStringA(lib, 18, text, sizeof text), 16);
    EXPECT_STREQ(text, "From the library");
    // A null module reads the fallback program table.
    EXPECT_EQ(LoadStringA(nullptr, 18, text, sizeof text), 16);
    EXPECT_STREQ(text, "From the program");
    EXPECT_EQ(LoadStringA(lib, 19, text, sizeof text), 0);
    EXPECT_EQ(LoadStringA(shell, 18, text, sizeof text), 0) << "shell32 has no such string";
    HMENU own = LoadMenuA(lib, MAKEINTRESOURCEA(5));
    EXPECT_EQ(GetMenuItemCount(own), 2);
    DestroyMenu(own);

    // Loaded again: the same handle, one more use; it goes with the last use.
    EXPECT_EQ(LoadLibraryA("C:\\elsewhere\\STRINGS.DLL"), lib);
    EXPECT_EQ(gAttach, 1);
    EXPECT_EQ(GetModuleHandleA("strings.dll"), lib);
    char name[MAX_PATH];
    EXPECT_GT(GetModuleFileNameA(lib, name, sizeof name), 0u);
    EXPECT_STREQ(name, "strings");
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(gDetach, 0);
    EXPECT_EQ(GetModuleHandleA("strings.dll"), lib);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(gDetach, 1);
    EXPECT_EQ(GetModuleHandleA("strings.dll"), nullptr);
    EXPECT_FALSE(FreeLibrary(lib));
    EXPECT_EQ(GetModuleFileNameA(lib, name, sizeof name), 0u);
    EXPECT_TRUE(FreeLibrary(shell));
    // Clears the program fallback so later tests start without it.
    ui::setFallbackResources(nullptr);
}

}  // namespace
