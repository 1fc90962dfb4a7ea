// Names a person uses: message box buttons and keys.
#include <cctype>
#include <string>
#include <vector>

#include "platform/ui/desktop.h"

namespace ui {

namespace {
// Lower-cases byte by byte; the unsigned cast keeps bytes above 127 valid for tolower.
std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// The buttons in the order they are shown; any other type, MB_OK included, gives the single OK
// button.
std::vector<int> boxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
        default: return {IDOK};
    }
}

const char* buttonName(int id) {
    switch (id) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel";
        case IDABORT: return "Abort";
        case IDRETRY: return "Retry";
        case IDIGNORE: return "Ignore";
        case IDYES: return "Yes";
        case IDNO: return "No";
        // Any id without a name gives "?".
        default: return "?";
    }
}

// Leading "ctrl+" and "shift+" prefixes may come in any order and repeat, e.g. "Shift+Ctrl+Tab"
// gives VK_TAB with both flags set; the name is matched without case.
bool parseKey(const std::string& name, int* vk, bool* ctrl, bool* shift) {
    *ctrl = *shift = false;
    // Both flags are reset first, so on a false return they show only the prefixes read, and *vk
    // is left untouched.
    std::string rest = lowerCase(name);
    for (;;) {
        if (rest.rfind("ctrl+", 0) == 0) {
            *ctrl = true;
            rest = rest.substr(5);
        } else if (rest.rfind("shift+", 0) == 0) {
            *shift = true;
            rest = rest.substr(6);
        } else {
            break;
        }
    }
    struct Key {
        const char* name;
        int vk;
    };
    // Several spellings lead to one key, e.g. "pgdn" and "pagedown" both give VK_NEXT; letters and
    // function keys are not in the table, so they give false.
    static const Key keys[] = {{"tab", VK_TAB},      {"left", VK_LEFT},     {"right", VK_RIGHT},   {"up", VK_UP},
                               {"down", VK_DOWN},    {"enter", VK_RETURN},  {"return", VK_RETURN}, {"space", VK_SPACE},
                               {"esc", VK_ESCAPE},   {"escape", VK_ESCAPE}, {"pagedown", VK_NEXT}, {"pgdn", VK_NEXT},
                               {"pageup", VK_PRIOR}, {"pgup", VK_PRIOR},    {"backspace", VK_BACK}};
    for (const Key& k : keys) {
        if (rest == k.name) {
            *vk = k.vk;
            return true;
        }
    }
    return false;
}

}  // namespace ui
