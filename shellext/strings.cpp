/*
 * Resolves the extension's strings by id. DroxString first asks LoadStringA for the id in the
 * module's resources; when that copies nothing, it looks in a fixed fallback table, and then
 * returns an empty string. On non-Windows builds, kDroxhookResources is registered for the
 * emulated library during static initialisation, and DroxString references that registration flag.
 */
#include "shellext/strings.h"

#include "platform/ui/winuser.h"

extern HINSTANCE g_hInstance;

namespace {

struct Fallback {
    UINT id;
    const char* text;
};
// Consulted only when LoadStringA returns 0 for the id. The texts here differ from
// kDroxhookResources, so the wording shown depends on whether the resource loaded.
constexpr Fallback kFallbacks[] = {
    {IDS_SAFE_TO_EJECT, "It is safe to eject the media!"},
    {IDS_MEDIA_BUSY, "The smartmedia is busy, wait!"},
    {IDS_EJECT_NEEDS_ADMIN, "Ejecting requires administrator rights!"},
    {IDS_FORMAT_HELP, "Formats the selected drive."},
    {IDS_EJECT_HELP, "Makes sure the drive can be safely removed."},
    {IDS_EJECT_CAPTION, "Drox"},
};

#ifndef _WIN32
// On the emulated PC the table is the library's string resources; a Windows
// build carries them in its image (droxhook.rc).
const bool registered = ui::registerModuleResources("droxhook.dll", &kDroxhookResources);
#endif

}  // namespace

const ui::Resources kDroxhookResources{
    .strings =
        {
            {IDS_SAFE_TO_EJECT, "It is safe to eject the media."},
            {IDS_MEDIA_BUSY,
             "The media is busy, close all windows that use the media\nor wait for the transfer to complete."},
            {IDS_EJECT_NEEDS_ADMIN, "Ejecting requires administrator rights."},
            {IDS_FORMAT_HELP, "Formats the selected drive."},
            {IDS_EJECT_HELP, "Makes sure the drive can be safely removed."},
            {IDS_EJECT_CAPTION, "ZQ-71 Media Eject"},
        },
};

const char* DroxString(UINT id, char* buffer, int size) {
#ifndef _WIN32
    (void)registered;
#endif
    // LoadStringA returns the number of characters copied, so 0 (an id not found, or an empty
    // resource string) falls through to the fallback table.
    if (LoadStringA(g_hInstance, id, buffer, size) > 0) return buffer;
    for (const Fallback& f : kFallbacks)
        if (f.id == id) return f.text;
    // An id in neither table yields a static empty string.
    return "";
}
