// Finding and removing an earlier player's installation.
#include <cstring>
#include <string>

#include "installhelper/SetupAid.h"
#include "installhelper/legacy_players.h"
#include "installhelper/setupaid_internal.h"

using namespace setupaid;

namespace {

constexpr char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kAppPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr char kApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr char kLegacyHook[] = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
constexpr char kMenuHandler[] = "Drive\\shellex\\ContextMenuHandlers\\Menu";
// Relative to HKEY_CURRENT_USER, without a leading separator: the NT family
// refuses a subkey name that begins with one (ERROR_BAD_PATHNAME).
constexpr const char* kMenuOrders[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\&Programs",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu2\\Programs",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs",
};
constexpr DWORD kPortDriverBytes = 16;
constexpr DWORD kShortBytes = 32;
constexpr int kScsiAdapterSlots = 38;

// Owns one open registry key and closes it when it goes out of scope. close() releases the key
// early and resets h, so the destructor does not close it a second time.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Asks for KEY_ALL_ACCESS, because the opened key is used to delete subkeys and values as well
    // as to read them.
    bool open(HKEY root, LPCSTR path) { return RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS; }
    void close() {
        if (h) RegCloseKey(h);
        h = nullptr;
    }
};

// Deletes the subkey `sub` of `root\path`, and does nothing when `path` cannot be opened. On the
// NT family, RegDeleteKeyA removes only a key without subkeys, so callers delete children before
// their parent. Failures are not reported.
void deleteBelow(HKEY root, LPCSTR path, LPCSTR sub) {
    Key key;
    if (key.open(root, path)) RegDeleteKeyA(key.h, sub);
}

// Equal lengths plus a case-blind prefix match means the whole strings match. "program files"
// equals "Program Files" (13 characters each), but "Program Files (x86)" (19 characters) does not.
bool equalNoCase(const char* a, const char* b) { return std::strlen(a) == std::strlen(b) && StartsWithNoCase(a, b); }

// A folder an earlier installation recorded may be removed only when it is a
// folder of its own: not a drive's root, not the Windows folder or anything
// in it, and not a folder every program shares.
bool ownFolder(const char* path) {
    // Only an absolute drive path such as "C:\X" passes, with no "\.." or "\.\" step and no
    // forward slash. "C:\" is only 3 characters and is refused.
    if (std::strlen(path) < 4 || path[1] != ':' || path[2] != '\\' || std::strstr(path, "\\..") ||
        std::strstr(path, "\\.\\") || std::strchr(path, '/'))
        return false;
    char windows[kNameBytes] = {};
    // If the call fails, windows stays all zeros and this test is skipped. A match counts only
    // when the Windows folder ends at a separator or at the path's end. With "C:\WINDOWS",
    // "C:\Windows\Temp" is refused but "C:\WindowsApps" is not.
    GetWindowsDirectoryA(windows, sizeof windows);
    if (windows[0] && StartsWithNoCase(path, windows) &&
        (path[std::strlen(windows)] == '\0' || path[std::strlen(windows)] == '\\'))
        return false;
    // rest is the part after "X:\", with trailing separators stripped. "C:\\" leaves it empty (a
    // root), and "C:\Program Files\" becomes "Program Files"; both are refused. A folder below
    // them, such as "C:\Program Files\Tessaryn", passes.
    std::string rest = path + 3;
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    return !rest.empty() && !equalNoCase(rest.c_str(), "Program Files") &&
           !equalNoCase(rest.c_str(), "Documents and Settings");
}

}  // namespace

namespace setupaid {

// Deletes only the files directly inside the folder, then the folder itself. RemoveDirectoryA
// removes only an empty folder, so a folder that still holds a subfolder or an undeletable file
// stays. A pattern that does not fit the buffer leaves everything in place.
void DeleteFolder(LPCSTR path) {
    TraceF("\tDeleting %s\n", path);
    char pattern[kPathBytes];
    if (!Format(pattern, sizeof pattern, "%s\\%s", path, "*.*")) return;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Each listing returns the "." and ".." entries, which name the folder and its parent,
            // not files in it.
            if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
            char file[kPathBytes];
            if (!Format(file, sizeof file, "%s\\%s", path, found.cFileName)) continue;
            TraceF("\t%s\n", file);
            DeleteFileA(file);
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(path);
}

// Deletes the helper's DLL and driver files below the Windows folder. A path that does not fit is
// skipped, and a missing file is simply not deleted.
void DeleteLegacyDriverFiles() {
    char windows[kNameBytes];
    if (!GetWindowsDirectoryA(windows, sizeof windows) || std::strlen(windows) >= sizeof windows) return;
    // The miniport's file depends on the system family: NT keeps "hvscsi.sys" under
    // system32\drivers, the others keep "hvscsi.mpd" under system\iosubsys.
    const char* files[] = {"system32\\droxhook.dll", "system\\droxhook.dll", "system32\\drivers\\zu3diz.sys",
                           IsWindowsNT() ? "system32\\drivers\\hvscsi.sys" : "system\\iosubsys\\hvscsi.mpd"};
    for (const char* f : files) {
        char path[kPathBytes];
        if (Format(path, sizeof path, "%s\\%s", windows, f)) DeleteFileA(path);
    }
}

}  // namespace setupaid

// Tries the rows in table order and stops at the first one whose uninstall entry under
// HKEY_LOCAL_MACHINE holds a readable DisplayName. It writes that row's number and the name shown
// to the user, and returns 1; it returns 0 when nothing is found or a pointer is null. A read name
// has at most kNameBytes - 1 characters, so the caller's buffer needs kNameBytes bytes.
int WINAPI FindLegacyPlayers(WORD* row, LPSTR displayName) {
    if (!row || !displayName) return 0;
    for (std::size_t i = 0; i < kLegacyPlayerCount; ++i) {
        char path[kPathBytes];
        if (!Format(path, sizeof path, "%s\\%s", kUninstall, kLegacyPlayerTable[i].uninstallKey)) continue;
        Key key;
        if (!key.open(HKEY_LOCAL_MACHINE, path)) continue;
        char name[kNameBytes];
        if (!ReadString(key.h, "DisplayName", name, sizeof name)) continue;  // missing, or longer than the buffer
        const char* shown = name;
        // An installation that wrote "Brevimar BV-200" is shown as "Brevimar BV-200 Digital Audio
        // Player". Names match regardless of case.
        for (const DisplayNameSubstitution& s : kDisplayNameSubstitutions)
            if (equalNoCase(name, s.displayName)) shown = s.fullName;
        *row = static_cast<WORD>(i);
        std::memcpy(displayName, shown, std::strlen(shown) + 1);
        return 1;
    }
    return 0;
}

// Returns 1 whether the request is refused or the removal has run. The name is later joined into
// registry and folder paths, which is why it is checked for separators and "..".
int WINAPI RemoveInstalledLegacyPlayer(WORD row, LPCSTR displayName) {
    // A row outside the table, or a name that does not fit its buffer or would
    // lead a path elsewhere, is refused.
    if (row >= kLegacyPlayerCount || !displayName || std::strlen(displayName) >= kNameBytes ||
        std::strpbrk(displayName, "\\/") || std::strstr(displayName, ".."))
        return 1;
    const LegacyPlayer& player = kLegacyPlayerTable[row];
    TraceF("\nFound %s\n", displayName);
    TraceF("\t\t%s %s %s\n", player.uninstallKey, player.product, player.scsiVendor);
    char company[kNameBytes];
    // The company is the name up to the first blank: "Tessaryn TS3 Music Manager" gives
    // "Tessaryn". A name without a blank is used whole. n is below kNameBytes because of the
    // length check above.
    std::size_t n = std::strcspn(displayName, " ");
    std::memcpy(company, displayName, n);
    company[n] = '\0';
    TraceF("\t\tCompany: %s  Model: %s\n", company, player.product);

    deleteBelow(HKEY_LOCAL_MACHINE, kUninstall, player.uninstallKey);

    char name[kNameBytes];
    std::memcpy(name, displayName, std::strlen(displayName) + 1);
    const DisplayNameSubstitution* owner = nullptr;
    // For a mapBack entry, the full name reverts to the short name the keys live under: "Brevimar
    // BV-200 Digital Audio Player" becomes "Brevimar BV-200". The later folder and menu-order
    // steps also use this mapped name.
    for (const DisplayNameSubstitution& s : kDisplayNameSubstitutions) {
        if (s.mapBack && equalNoCase(name, s.fullName))
            std::memcpy(name, s.displayName, std::strlen(s.displayName) + 1);
    }
    // The owner entry is found by either of its names, so "Tessaryn TS3 Music Manager" finds the
    // entry whose extra keys are TessarynMedia and TessarynSync.
    for (const DisplayNameSubstitution& s : kDisplayNameSubstitutions)
        if (equalNoCase(name, s.displayName) || equalNoCase(name, s.fullName)) owner = &s;

    char params[kPathBytes], product[kPathBytes];
    // The company becomes one key and one folder name, so it must be a plain name. If either path
    // does not fit, every step that needs the company's product key is skipped.
    if (IsPlainName(company) && Format(params, sizeof params, "SOFTWARE\\%s\\%s\\Params", company, name) &&
        Format(product, sizeof product, "SOFTWARE\\%s\\%s", company, name)) {
        Key key;
        if (key.open(HKEY_LOCAL_MACHINE, params)) {
            // The folders are read before their key goes, and the handle is closed before the
            // product key's children are deleted.
            char install[kNameBytes], uninstall[kNameBytes];
            const bool haveInstall = ReadString(key.h, "Install Folder", install, sizeof install);
            const bool haveUninstall = ReadString(key.h, "Uninstall Folder", uninstall, sizeof uninstall);
            TraceF("\t\tInstall folder: %s\n", install);
            TraceF("\t\tUninstall folder: %s\n", uninstall);
            key.close();
            // Children are deleted before parents: "params\2600" and "params\2610" go before
            // "params", and all of these go before the product key, and that before the company
            // key. On NT, the company key goes only once nothing else is left under it.
            for (const char* sub : {"1.00.000", "params\\2600", "params\\2610", "params"})
                deleteBelow(HKEY_LOCAL_MACHINE, product, sub);
            char companyProduct[kPathBytes];
            Format(companyProduct, sizeof companyProduct, "%s\\%s", company, name);
            deleteBelow(HKEY_LOCAL_MACHINE, "SOFTWARE", companyProduct);
            if (owner)
                for (const char* extra : owner->extraKeys)
                    if (extra) deleteBelow(HKEY_LOCAL_MACHINE, "SOFTWARE", extra);
            deleteBelow(HKEY_LOCAL_MACHINE, "SOFTWARE", company);
            // A recorded folder is deleted only if ownFolder accepts it, so an entry naming "C:\"
            // or the Windows folder removes nothing.
            if (haveInstall && ownFolder(install)) DeleteFolder(install);
            if (haveUninstall && ownFolder(uninstall)) DeleteFolder(uninstall);
        }
    }

    // These App Paths entries are removed whichever row was found, as are the HKEY_CURRENT_USER
    // menu-order entries for the name.
    for (const char* app : {"Hvmp3format.exe", "Hvmp3Update.exe"}) deleteBelow(HKEY_LOCAL_MACHINE, kAppPaths, app);
    for (const char* order : kMenuOrders) deleteBelow(HKEY_CURRENT_USER, order, name);

    char windows[kNameBytes];
    if (GetWindowsDirectoryA(windows, sizeof windows) && std::strlen(windows) < sizeof windows) {
        // The drive is the Windows folder's first two characters: "C:" from "C:\WINDOWS". Each
        // start-menu layout is tried, and a folder that does not exist just fails to delete.
        char drive[3] = {windows[0], windows[1], '\0'};
        char folder[kPathBytes];
        if (Format(folder, sizeof folder, "%s\\Start Menu\\Programs\\%s", windows, name)) DeleteFolder(folder);
        if (IsPlainName(company) && Format(folder, sizeof folder, "%s\\Program Files\\%s", drive, company))
            DeleteFolder(folder);
        if (Format(folder, sizeof folder, "%s\\Documents and Settings\\All Users\\Start Menu\\Programs\\%s", drive,
                   name))
            DeleteFolder(folder);
        if (Format(folder, sizeof folder, "%s\\Documents and Settings\\All Users.WINNT\\Start Menu\\Programs\\%s",
                   drive, name))
            DeleteFolder(folder);
    }
    DeleteLegacyDriverFiles();
    // Writes the HKEY_LOCAL_MACHINE changes to disk before the call returns.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return 1;
}

// Removes the shell extension's approval, its class keys and its hook. The class keys are taken
// children first: InProcServer32 goes, then the handle is closed, then the GUID key is deleted
// from its parent. Always returns 1.
int WINAPI RemoveLegacyPlayerHook() {
    if (Key approved; approved.open(HKEY_LOCAL_MACHINE, kApproved)) RegDeleteValueA(approved.h, kLegacyHook);
    char key[kPathBytes];
    Format(key, sizeof key, "CLSID\\%s", kLegacyHook);
    if (Key k; k.open(HKEY_CLASSES_ROOT, key)) {
        RegDeleteKeyA(k.h, "InProcServer32");
        k.close();
        deleteBelow(HKEY_CLASSES_ROOT, "CLSID", kLegacyHook);
    }
    Format(key, sizeof key, "SOFTWARE\\Classes\\%s", kLegacyHook);
    if (Key k; k.open(HKEY_LOCAL_MACHINE, key)) {
        RegDeleteKeyA(k.h, "InProcServer32");
        k.close();
        deleteBelow(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", kLegacyHook);
    }
    // The handler's key stays; its default value no longer names a class.
    if (Key menu; menu.open(HKEY_CLASSES_ROOT, kMenuHandler))
        RegSetValueExA(menu.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
    return 1;
}

// On Windows 95/98, removes the SCSI adapter entries served by HvScsi.MPD. Otherwise, removes the
// Hvscsi and Zu3Diz service keys, children first. Then it removes every row's device class below
// the class root for that system. Always returns 1.
int WINAPI RemoveLegacyPlayerDrivers() {
    const char* classRoot;
    if (IsWin95Or98()) {
        Key adapters;
        if (adapters.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\SCSIAdapter")) {
            for (int i = 0; i < kScsiAdapterSlots; ++i) {
                char sub[8];
                // "%04d" names the adapter keys: i = 7 gives "0007". The loop covers "0000" to
                // "0037", and 5 bytes fit in sub.
                Format(sub, sizeof sub, "%04d", i);
                Key adapter;
                char port[kPortDriverBytes];
                // "HvScsi.MPD" is 10 characters and fits in 16 bytes. A longer PortDriver fails
                // ReadString, so that adapter is skipped.
                if (!adapter.open(adapters.h, sub) || !ReadString(adapter.h, "PortDriver", port, sizeof port) ||
                    !equalNoCase(port, "HvScsi.MPD"))
                    continue;
                char section[kNameBytes];
                if (!ReadString(adapter.h, "InfSection", section, sizeof section)) section[0] = '\0';
                TraceF("\t\tSCSI index: %04d   HvScsi InfSection: %s\n", i, section);
                // The adapter's own handle is closed before the parent deletes it.
                adapter.close();
                RegDeleteKeyA(adapters.h, sub);
            }
        }
        classRoot = "SYSTEM\\CurrentControlSet\\Services\\Class";
    } else {
        Key services;
        if (services.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services")) {
            for (const char* sub :
                 {"Hvscsi\\Enum", "Hvscsi\\Parameters\\Device", "Hvscsi\\Parameters\\PnpInterface",
                  "Hvscsi\\Parameters", "Hvscsi\\Security", "Hvscsi\\", "Zu3Diz\\Enum", "Zu3Diz\\Security", "Zu3Diz"})
                RegDeleteKeyA(services.h, sub);
        } else {
            Trace("Error opening Services key\n");
        }
        classRoot = "SYSTEM\\CurrentControlSet\\Control\\Class";
    }
    for (const LegacyPlayer& player : kLegacyPlayerTable) removeClassRegistration(classRoot, player.deviceClass);
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return 1;
}

// Clears device entries left by a row's player: the SCSI view, when the Enum entries show one
// exists, then the USB entries, the product's enumerator and the critical device database. Every
// path, including a bad row, returns 0.
int WINAPI RemoveLegacyPlayerRemnants(WORD row) {
    if (row >= kLegacyPlayerCount) return 0;
    const LegacyPlayer& player = kLegacyPlayerTable[row];
    const char* product = player.product;
    const bool nt = IsWindowsNT();
    char path[kPathBytes], id[kPathBytes];
    bool present = false;
    for (const char* dev : {"2600", "2610"}) {
        Key key;
        if (Format(path, sizeof path, "Enum\\%s\\VEN_0C7D&DEV_%s", product, dev) && key.open(HKEY_LOCAL_MACHINE, path))
            present = true;
    }
    if (present) {
        char padded[12], prefix[kNameBytes];
        // Vendor fields are 8 characters with trailing blanks kept ("IRIDUNE "), so the padded
        // product always starts at offset 8 of the prefix.
        PadName(padded, product);
        Format(prefix, sizeof prefix, "%s%s", player.scsiVendor, padded);
        SearchAndRemoveDevices("SCSI", prefix, nullptr);
        EnumAndDestroySCSIKeys(prefix);
    }
    for (const char* dev : {"2600", "2610"})
        if (Format(id, sizeof id, "%s\\VEN_0C7D&DEV_%s", product, dev)) SearchAndRemoveDevices(product, id, nullptr);
    // The row's class GUID is passed along, so these USB devices and keys are checked against this
    // player's class.
    for (const char* pid : {"USB\\Vid_0C7D&Pid_2600", "USB\\Vid_0C7D&Pid_2610"})
        SearchAndRemoveDevices("USB", pid, player.deviceClass);
    // NT keeps the enumeration tree under SYSTEM\CurrentControlSet\Enum, while the other systems
    // keep it at HKEY_LOCAL_MACHINE\Enum.
    const char* usbRoot = nt ? "SYSTEM\\CurrentControlSet\\Enum\\USB" : "Enum\\USB";
    for (const char* key : {"Vid_0C7D&Pid_2610", "Vid_0C7D&Pid_2600"})
        EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, usbRoot, key, player.deviceClass);
    EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, nt ? "SYSTEM\\CurrentControlSet\\Enum" : "Enum", product,
                       player.deviceClass);
    Key critical;
    if (!critical.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase")) return 0;
    for (const char* dev : {"2600", "2610"})
        if (Format(id, sizeof id, "%s#ven_0c7d&dev_%s", product, dev)) RegDeleteKeyA(critical.h, id);
    return 0;
}
