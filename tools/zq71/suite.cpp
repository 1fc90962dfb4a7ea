// The suite's installation and removal on a lab's PC (see suite.h).
#include "tools/zq71/suite.h"

#include <cstring>
#include <fstream>

#include "devlib/params.h"
#include "formatter/fileset.h"
#include "fwimage/fwimage.h"
#include "installhelper/SetupAid.h"
#include "installhelper/legacy_players.h"
#include "installhelper/setupaid_internal.h"
#include "platform/win32/files.h"
#include "platform/win32/module_files.h"
#include "platform/win32/modules.h"
#include "platform/win32/services.h"
#include "platform/win32/winsvc.h"
#include "protocol/wire.h"
#include "tools/zq71/lab.h"
#include "tools/zq71/suite_infs.h"

namespace zq71 {

namespace {

// Registry paths here begin with the root hive's name, as machine::Registry takes them. The Win32
// calls further down pass the hive as a separate handle and a relative path.
const std::string kHklm = "HKEY_LOCAL_MACHINE\\";
const std::string kUninstallKey = kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kAppPathsKey = kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
const std::string kApprovedKey = kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const std::string kMenuHandlers = "HKEY_CLASSES_ROOT\\Drive\\shellex\\ContextMenuHandlers";
// kShellClass is the class this suite's own drive menu registers. kLegacyHook is the class
// writeLegacyInstallation registers for an earlier player's hook.
constexpr char kShellClass[] = "{41BAD023-93C0-43C3-B197-81EAB1A0E5B0}";
constexpr char kLegacyHook[] = "{343DA396-6C33-42EB-9478-C1EAF35FB908}";
constexpr char kShellHandlerName[] = "droxhook";
// On 9x the USB function driver's class is written under both the GUID key and a key named
// kUsbFunctionClassName.
constexpr char kUsbFunctionClass[] = "{4FEE5E97-3EB8-48AE-8BFD-513D936E70DD}";
constexpr char kUsbFunctionClassName[] = "ZQ71USB";
// Relative to the Windows folder: installSuite unpacks its package there and removes the folder at
// the end.
constexpr char kSetupFolder[] = "TEMP\\ZQ71Setup";
constexpr char kVarnethFolder[] = "C:\\Program Files\\Varneth";

// Platform id 2 is the Win32 NT family. Every other id takes the 9x paths and registry layout
// throughout this file.
bool isNt(machine::Os os) { return machine::versionOf(os).platformId == 2; }
// Only Windows 2000 uses WINNT. Every other OS, the 9x ones included, uses WINDOWS.
std::string windowsDir(machine::Os os) { return os == machine::Os::Win2000 ? "WINNT" : "WINDOWS"; }
std::string systemDir(machine::Os os) { return isNt(os) ? "system32" : "SYSTEM"; }
// Turns a Windows-relative path into one that can be appended to a host fs::path: "Program
// Files\\A\\B" becomes "Program Files/A/B". Callers strip the drive prefix first.
std::string hostPart(const std::string& windowsRelative) {
    std::string s = windowsRelative;
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Makes the parent folders first, so callers can write deep paths on a bare drive C.
void writeHostFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    writeFileAtomic(path, text.data(), text.size());
}

// The programs and libraries the suite installs, as module files, and the
// built-in module each stands for.
struct SuiteModule {
    // The name the file is unpacked and installed under.
    const char* file;
    // The name passed to moduleFileText for the file's text and, for optional entries, to
    // Modules::offers.
    const char* module;
    bool optional;  // installed only when this build has the module
};
// The four required entries are always packaged. installSuite skips an optional one when this
// build does not offer its module.
constexpr SuiteModule kSuiteModules[] = {
    {"HvUsbMscFormat.exe", "HvUsbMscFormat", false},
    {"HvMp3Upgrade.exe", "HvMp3Upgrade", false},
    {"HvUsbMscUpgrade.exe", "HvUsbMscUpgrade", false},
    {"HvMp3.dll", "HVMP3.DLL", false},
    {"droxhook.dll", "DROXHOOK.DLL", true},
    {"JukeLink.dll", "JUKELINK.DLL", true},
};

// Adds a CR before every LF that lacks one and leaves existing CRLF pairs alone, so "a\nb\r\n"
// becomes "a\r\nb\r\n". The p == text test keeps p[-1] from reading before the string.
std::string crlf(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
        out += *p;
    }
    return out;
}

}  // namespace

// An empty report counts as ok.
bool SuiteReport::ok() const {
    for (const auto& s : steps)
        if (!s.ok) return false;
    return true;
}

// Builds one file per entry of the library's default binary file set. Chip 2610 selects the 2610
// set and any other number the 2600 set. Each file's size comes from its role, its seed is
// chip*100+k, and its version pairs are {1,k} and {2,10+k}. Chip 2600, third file: seed 260002,
// pairs {1,2} and {2,12}. Format type 1 yields S-record text; any other format yields raw bytes
// carried in a string.
std::vector<std::pair<std::string, std::string>> sampleFirmware(unsigned chip) {
    _BinaryFilesInformation set{};
    SetDefaultBinaryFiles(chip == 2610 ? wire::kChipId2610 : wire::kChipId2600, &set);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::uint32_t k = 0; k < set.NumberOfBinaryFiles; ++k) {
        const std::string role = set.FileDescription[k];
        const std::size_t bytes = role == "Boot Manager" ? 6 * 1024
                                  : role == "Player"     ? 60 * 1024  // S1 addresses are 16 bits: stay below 64 KB
                                  : role == "USB MSC"    ? 30 * 1024
                                  : role == "Resource"   ? 64 * 1024
                                                         : 24 * 1024;
        const fw::VersionPairs v{{1, static_cast<std::uint16_t>(k)}, {2, static_cast<std::uint16_t>(10 + k)}};
        if (set.FileFormatType[k] == 1) {
            out.emplace_back(set.FileName[k], fw::MakeSampleSRecord(chip * 100 + k, bytes, v, '1'));
        } else {
            const auto raw = fw::MakeSampleRaw(chip * 100 + k, bytes, v);
            out.emplace_back(set.FileName[k], std::string(raw.begin(), raw.end()));
        }
    }
    return out;
}

// Lays out the folders and registry keys of a fresh Windows on host drive C, so the installation
// code finds its parent keys and folders in place. The system folder for SHELL32.DLL matches
// systemDir.
void writeBareWindows(machine::Registry& reg, const fs::path& driveC, machine::Os os, bool aspi) {
    const fs::path windows = driveC / windowsDir(os);
    for (const char* sub : {"inf", "TEMP", "system32/drivers", "Start Menu/Programs"})
        fs::create_directories(windows / sub);
    fs::create_directories(driveC / "Program Files");
    // The shell's library, whose drive menu Explorer and the shell extension load.
    writeHostFile(windows / (isNt(os) ? "system32" : "SYSTEM") / "SHELL32.DLL", win32::moduleFileText("SHELL32.DLL"));
    // NT gets the all-users Start Menu under Documents and Settings. 9x gets IOSUBSYS and, only
    // when aspi is set, WNASPI32.DLL.
    if (isNt(os)) {
        fs::create_directories(windows / "system");
        fs::create_directories(driveC / "Documents and Settings/All Users/Start Menu/Programs");
    } else {
        fs::create_directories(windows / "SYSTEM/IOSUBSYS");
        if (aspi) writeHostFile(windows / "SYSTEM/WNASPI32.DLL", win32::moduleFileText("WNASPI32.DLL"));
    }
    for (const std::string& key :
         {kUninstallKey, kAppPathsKey, kApprovedKey, kMenuHandlers, std::string("HKEY_CLASSES_ROOT\\CLSID"),
          kHklm + "SOFTWARE\\Classes", std::string("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion")})
        reg.createKey(key);
    // NT keeps Enum, the critical device database and Services under CurrentControlSet. 9x keeps
    // Enum directly under HKLM and device classes under Services\\Class. The disk class entry 0000
    // sits under the family's own class root.
    if (isNt(os)) {
        const std::string ccs = kHklm + "SYSTEM\\CurrentControlSet\\";
        for (const char* key : {"Enum\\SCSI", "Enum\\USB", "Enum\\USBSTOR", "Enum\\STORAGE\\RemovableMedia",
                                "Control\\CriticalDeviceDatabase", "Services"})
            reg.createKey(ccs + key);
        reg.setString(ccs + "Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}\\0000", "DriverDesc", "Disk drive");
        reg.createKey(kHklm + "SYSTEM\\MountedDevices");
    } else {
        for (const char* key : {"Enum\\SCSI", "Enum\\USB"}) reg.createKey(kHklm + key);
        reg.setString(kHklm + "System\\CurrentControlSet\\Services\\Class\\DiskDrive\\0000", "DriverDesc",
                      "Disk drives");
        reg.createKey(kHklm + "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter");
    }
}

// Writes drive C and the registry as an earlier player's installation would leave them, for entry
// `row` of the legacy player table. That covers the uninstall entry, product keys, files,
// shortcut, drivers, shell hook, USB and adapter device entries, and either NT service keys or a
// 9x IOS adapter. row must index both kLegacyPlayerTable and kLegacyDisplayNames; it is not
// checked.
void writeLegacyInstallation(machine::Registry& reg, const fs::path& driveC, machine::Os os, unsigned row) {
    using setupaid::kLegacyPlayerTable;
    const setupaid::LegacyPlayer& p = kLegacyPlayerTable[row];
    const std::string display = setupaid::kLegacyDisplayNames[row];
    std::string keysName = display;
    const char* const* extra = nullptr;
    // Every substitution whose display name matches is applied, so the last match wins. One
    // without mapBack names the product keys after its full name.
    for (const auto& s : setupaid::kDisplayNameSubstitutions)
        if (display == s.displayName) {
            if (!s.mapBack) keysName = s.fullName;
            extra = s.extraKeys;
        }
    // The company is the display name up to its first space: "Ab Cd" gives "Ab". A name without a
    // space is taken whole, since substr runs to npos.
    const std::string company = display.substr(0, display.find(' '));
    const std::string product = p.product;
    const std::string installFolder = "C:\\Program Files\\" + company + "\\" + product;
    const std::string uninstallFolder = "C:\\Program Files\\" + company + "\\Uninstall";
    const bool nt = isNt(os);
    const std::string windows = windowsDir(os);
    // The row number as text goes into the USB instance ids and port location, so entries written
    // for different rows do not collide.
    const std::string tag = std::to_string(row);

    // The uninstall entry and the product's own keys and folders.
    const std::string uninstall = kUninstallKey + "\\" + p.uninstallKey;
    reg.setString(uninstall, "DisplayName", display);
    reg.setString(uninstall, "UninstallString", uninstallFolder + "\\uninst.exe");
    const std::string productKey = kHklm + "SOFTWARE\\" + company + "\\" + keysName;
    reg.setString(productKey + "\\Params", "Install Folder", installFolder);
    reg.setString(productKey + "\\Params", "Uninstall Folder", uninstallFolder);
    reg.setString(productKey + "\\1.00.000", "Version", "1.00.000");
    reg.setString(productKey + "\\params\\2600", "File1_Name", "boot_2600.s");
    reg.setString(productKey + "\\params\\2610", "File1_Name", "boot_2610.s");
    // At most two extra key names are read, and a null entry is skipped.
    if (extra)
        for (int i = 0; i < 2; ++i)
            if (extra[i]) reg.setString(kHklm + "SOFTWARE\\" + extra[i], "Owner", display);
    // Every listed name becomes a small text file. folder.substr(3) drops "C:\\" so the path lands
    // under driveC.
    for (const auto& [folder, files] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {installFolder, {"Hvmp3format.exe", "Hvmp3Update.exe", "boot_2600.s", "boot_2610.s"}},
             {uninstallFolder, {"uninst.exe", "install.log"}},
             {"C:\\Program Files\\" + company, {"readme.txt"}}})
        for (const std::string& f : files)
            writeHostFile(driveC / hostPart(folder.substr(3)) / f, "a file of " + display + "\r\n");
    reg.setString(kAppPathsKey + "\\Hvmp3format.exe", "", installFolder + "\\Hvmp3format.exe");
    reg.setString(kAppPathsKey + "\\Hvmp3Update.exe", "", installFolder + "\\Hvmp3Update.exe");
    for (const char* order : {"Start Menu\\&Programs", "Start Menu2\\Programs", "Start Menu\\Programs"})
        reg.setValue("HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\" +
                         std::string(order) + "\\" + keysName,
                     "Order", {machine::kRegBinary, {0x08, 0x00, 0x00, 0x00}});
    // NT puts the shortcut in the all-users Start Menu under Documents and Settings, 9x in the
    // Windows folder's Start Menu.
    const fs::path startMenu = nt ? driveC / "Documents and Settings/All Users/Start Menu/Programs" / keysName
                                  : driveC / windows / "Start Menu/Programs" / keysName;
    writeHostFile(startMenu / (product + ".lnk"), "a shortcut of " + display + "\r\n");

    // Its drivers and shell extension.
    const fs::path sys = driveC / windows / systemDir(os);
    // zu3diz.sys goes under system32/drivers on both families, the same place driverMissing and
    // driverFiles look.
    writeHostFile(driveC / windows / "system32/drivers/zu3diz.sys", win32::moduleFileText("zu3diz"));
    writeHostFile(sys / "droxhook.dll", "the shell extension of " + display + "\r\n");
    const std::string hookPath = "C:\\" + windows + "\\" + systemDir(os) + "\\droxhook.dll";
    // The hook is registered as an in-process class under both HKCR\\CLSID and
    // HKLM\\SOFTWARE\\Classes, approved, and named by a drive context-menu handler called "Menu".
    reg.setString("HKEY_CLASSES_ROOT\\CLSID\\" + std::string(kLegacyHook), "", display);
    reg.setString("HKEY_CLASSES_ROOT\\CLSID\\" + std::string(kLegacyHook) + "\\InProcServer32", "", hookPath);
    reg.setString(kHklm + "SOFTWARE\\Classes\\" + kLegacyHook + "\\InProcServer32", "", hookPath);
    reg.setString(kApprovedKey, kLegacyHook, display);
    reg.setString(kMenuHandlers + "\\Menu", "", kLegacyHook);

    const std::string enumRoot = nt ? kHklm + "SYSTEM\\CurrentControlSet\\Enum" : kHklm + "Enum";
    const std::string classRoot =
        nt ? kHklm + "SYSTEM\\CurrentControlSet\\Control\\Class" : kHklm + "System\\CurrentControlSet\\Services\\Class";
    // Trailing spaces are trimmed before "USB" is appended, so "ABC  " gives the class name
    // "ABCUSB". scsiId below still uses the untrimmed vendor.
    std::string vendor = p.scsiVendor;
    while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();
    const std::string className = vendor + "USB";
    // The class of its USB function driver: the GUID key, and on 9x the class-name key.
    reg.setString(classRoot + "\\" + p.deviceClass, "Class", className);
    // NT names the class key by GUID and 9x by class name, so on 9x the GUID key and the name key
    // both exist.
    const std::string classKey = nt ? classRoot + "\\" + p.deviceClass : classRoot + "\\" + className;
    reg.setString(classKey, "", display + " USB");
    // Each product id gets its own driver subkey: 0000 for 2600 and 0001 for 2610.
    for (const char* pid : {"2600", "2610"}) {
        const std::string driverName = std::string(pid) == "2600" ? "0000" : "0001";
        reg.setString(classKey + "\\" + driverName, "DriverDesc", display);
        const std::string driver = (nt ? std::string(p.deviceClass) : className) + "\\" + driverName;
        // The player on the USB bus.
        const std::string usb = enumRoot + "\\USB\\Vid_0C7D&Pid_" + pid + "\\" + tag + "&" + pid;
        const std::string hwid = "USB\\Vid_0C7D&Pid_" + std::string(pid);
        // On NT the hardware ids form a REG_MULTI_SZ, each string ended by a NUL and the list by
        // one more. On 9x they are one comma-separated string.
        if (nt)
            reg.setValue(usb, "HardwareID", {machine::kRegMultiSz, [&] {
                                                 std::string s = hwid + "&Rev_0100";
                                                 s += '\0';
                                                 s += hwid;
                                                 s += '\0';
                                                 s += '\0';
                                                 return std::vector<std::uint8_t>(s.begin(), s.end());
                                             }()});
        else
            reg.setString(usb, "HardwareID", hwid + "&Rev_0100," + hwid);
        reg.setString(usb, "ClassGUID", p.deviceClass);
        reg.setString(usb, "Class", className);
        reg.setString(usb, "Driver", driver);
        reg.setString(usb, "DeviceDesc", display);
        reg.setString(usb, "LocationInformation", "USB port " + tag);
        // The miniport's adapter under the player's own enumerator.
        const std::string dev = enumRoot + "\\" + product + "\\VEN_0C7D&DEV_" + pid + "\\0000";
        reg.setString(dev, "HardwareID", product + "\\VEN_0C7D&DEV_" + pid);
        reg.setString(dev, "ClassGUID", "{4D36E97B-E325-11CE-BFC1-08002BE10318}");
        reg.setString(dev, "Class", "SCSIAdapter");
        reg.setString(dev, "DeviceDesc", display + " SCSI adapter");
        if (nt)
            reg.setString(kHklm + "SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\" + product +
                              "#ven_0c7d&dev_" + pid,
                          "Service", "Hvscsi");
    }
    // Both services are kernel drivers (Type 1) started on demand (Start 3) with normal error
    // control (ErrorControl 1).
    if (nt) {
        const std::string services = kHklm + "SYSTEM\\CurrentControlSet\\Services\\";
        reg.setDword(services + "Hvscsi", "Type", 1);
        reg.setDword(services + "Hvscsi", "Start", 3);
        reg.setDword(services + "Hvscsi", "ErrorControl", 1);
        reg.setString(services + "Hvscsi", "Group", "SCSI miniport");
        // The bytes spell System32\\DRIVERS\\hvscsi.sys with its terminating NUL, stored as
        // REG_EXPAND_SZ.
        reg.setValue(services + "Hvscsi", "ImagePath",
                     {machine::kRegExpandSz, {'S', 'y', 's',  't', 'e', 'm', '3', '2', '\\', 'D', 'R', 'I', 'V', 'E',
                                              'R', 'S', '\\', 'h', 'v', 's', 'c', 's', 'i',  '.', 's', 'y', 's', 0}});
        reg.setDword(services + "Hvscsi\\Enum", "Count", 1);
        reg.setString(services + "Hvscsi\\Parameters\\Device", "DriverParameter", "1");
        reg.setDword(services + "Hvscsi\\Parameters\\PnpInterface", "5", 1);
        reg.setValue(services + "Hvscsi\\Security", "Security", {machine::kRegBinary, {1, 0, 0x14, 0x80}});
        reg.setDword(services + "Zu3Diz", "Type", 1);
        reg.setDword(services + "Zu3Diz", "Start", 3);
        reg.setDword(services + "Zu3Diz", "ErrorControl", 1);
        reg.setDword(services + "Zu3Diz\\Enum", "Count", 1);
        reg.setValue(services + "Zu3Diz\\Security", "Security", {machine::kRegBinary, {1, 0, 0x14, 0x80}});
        writeHostFile(driveC / windows / "system32/drivers/hvscsi.sys", win32::moduleFileText("hvscsi"));
    } else {
        writeHostFile(driveC / windows / "SYSTEM/IOSUBSYS/hvscsi.mpd", win32::moduleFileText("hvscsi"));
        // Its miniport as a SCSI adapter, and the adapter's disk.
        const std::string adapters = kHklm + "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter\\";
        char slot[16];
        // The slot is 10 + row % 28 in four digits: row 5 gives "0015" and row 30 gives "0012", so
        // legacy adapters use 0010 to 0037.
        std::snprintf(slot, sizeof slot, "%04u", 10 + row % 28);
        reg.setString(adapters + slot, "PortDriver", "HvScsi.MPD");
        reg.setString(adapters + slot, "InfSection", "HvScsi_" + product);
        reg.setString(adapters + slot, "DriverDesc", display + " SCSI adapter");
        char padded[12];
        setupaid::PadName(padded, p.product);
        // The SCSI device id joins the untrimmed vendor, the product as PadName fills the 12-byte
        // buffer, and "1".
        const std::string scsiId = std::string(p.scsiVendor) + padded + "1";
        const std::string disk = enumRoot + "\\SCSI\\" + scsiId + "\\HVSCSI&00&000000&00";
        reg.setString(disk, "HardwareID", scsiId + ",GenDisk");
        reg.setString(disk, "Class", "DiskDrive");
        reg.setString(disk, "DeviceDesc", display + " disk");
    }
}

// Returns "" when both drivers are in place, or else a message about the first one that is
// missing. On NT, ERROR_SERVICE_DOES_NOT_EXIST means the service is not registered, and any other
// nonzero result means its image is missing or damaged. On 9x, a failed readModuleFile or a module
// name other than the expected one counts as missing.
std::string driverMissing(machine::Machine& m) {
    if (isNt(m.os())) {
        for (const char* service : {"hvscsi", "zu3diz"}) {
            const DWORD e = services::checkDriverImage(m, service);
            if (e == ERROR_SERVICE_DOES_NOT_EXIST)
                return std::string("the PC has no ") + service + " service: install the suite (zq71 pc " + hintLab() +
                       " install)";
            if (e)
                return std::string("the ") + service + " driver's file is missing or damaged (" +
                       services::driverImagePath(m, service) + "): install the suite again";
        }
        return {};
    }
    const std::string windows = win32::windowsDirectory(m);
    for (const auto& [file, module] :
         {std::pair<std::string, std::string>{windows + "\\SYSTEM\\IOSUBSYS\\hvscsi.mpd", "hvscsi"},
          {windows + "\\system32\\drivers\\zu3diz.sys", "zu3diz"}}) {
        std::string name;
        if (win32::readModuleFile(file, &name) || name != module)
            return "the PC has no " + module + " driver (" + file + "): install the suite (zq71 pc " + hintLab() +
                   " install)";
    }
    return {};
}

}  // namespace zq71

namespace zq71 {

namespace {

// Appends one step to the report. ok defaults to true, so informational steps never fail it.
struct Reporter {
    SuiteReport& report;
    void operator()(const std::string& step, const std::string& detail, bool ok = true) {
        report.steps.push_back({step, detail, ok});
    }
};

// Reads GetLastError when called, so it must come right after the failing call, before any other
// Win32 call.
std::string lastError() { return "error " + std::to_string(GetLastError()); }

// The size includes the terminating NUL, as REG_SZ data carries it. A null name writes the key's
// default value.
LONG setString(HKEY key, const char* name, const std::string& value) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// Packs the value little-endian: 2048 becomes {0x00, 0x08, 0x00, 0x00}.
LONG setDword(HKEY key, const char* name, DWORD value) {
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    return RegSetValueExA(key, name, 0, REG_DWORD, bytes, 4);
}

// Creates (or opens) a key and hands it to `fn`; false when it cannot be made.
template <class Fn>
bool withKey(HKEY root, const std::string& path, Fn fn) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The key is closed whatever fn returns, and fn's result is the result.
    const bool ok = fn(key);
    RegCloseKey(key);
    return ok;
}

// Deletes a key's subkeys and the key (each family deletes one level at a time here).
void deleteTree(HKEY root, const std::string& path) {
    // A key that cannot be opened is left alone without error.
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char name[256];
    for (;;) {
        DWORD chars = sizeof name;
        // Always reads index 0, since each delete moves the remaining subkeys down. If the same
        // name is still first after its recursive delete, the loop stops rather than spin. The
        // final RegDeleteKeyA then fails while subkeys remain.
        if (RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string before = name;
        deleteTree(root, path + "\\" + name);
        chars = sizeof name;
        if (RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS && before == name)
            break;  // it would not go
    }
    RegCloseKey(key);
    RegDeleteKeyA(root, path.c_str());
}

// Deletes a key when it holds nothing.
void deleteIfEmpty(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char name[256];
    DWORD chars = sizeof name, valueChars = sizeof name;
    // Empty means no subkey and no value at index 0. Any other enumeration result counts as not
    // empty, so the key is kept.
    const bool empty =
        RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS &&
        RegEnumValueA(key, 0, name, &valueChars, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS;
    RegCloseKey(key);
    if (empty) RegDeleteKeyA(root, path.c_str());
}

// Deletes the files of a folder and the folder (no subfolders are expected).
bool removeFolder(const std::string& folder) {
    WIN32_FIND_DATAA d{};
    HANDLE find = FindFirstFileA((folder + "\\*.*").c_str(), &d);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = d.cFileName;
            if (name == "." || name == "..") continue;
            if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeFolder(folder + "\\" + name);
            else
                DeleteFileA((folder + "\\" + name).c_str());
        } while (FindNextFileA(find, &d));
        FindClose(find);
    }
    return RemoveDirectoryA(folder.c_str()) != FALSE;
}

// packageName is the file's name in the setup package, target its full path on the PC, and module
// its name for moduleFileText.
struct DriverFile {
    std::string packageName, target, module;
};

// On NT both drivers go to system32\\drivers. On 9x hvscsi goes to IOSUBSYS as an .mpd while
// zu3diz stays in system32\\drivers. These are the same paths driverMissing checks.
std::vector<DriverFile> driverFiles(machine::Machine& m) {
    const std::string windows = win32::windowsDirectory(m);
    if (isNt(m.os()))
        return {{"hvscsi.sys", windows + "\\system32\\drivers\\hvscsi.sys", "hvscsi"},
                {"zu3diz.sys", windows + "\\system32\\drivers\\zu3diz.sys", "zu3diz"}};
    return {{"hvscsi.mpd", windows + "\\SYSTEM\\IOSUBSYS\\hvscsi.mpd", "hvscsi"},
            {"zu3diz.sys", windows + "\\system32\\drivers\\zu3diz.sys", "zu3diz"}};
}

// The InfSection value that marks the 9x adapter key installSuite writes; uninstallSuite deletes
// only adapter keys that carry it.
const std::string kOurAdapterSection = "HvScsi_Install";

}  // namespace

// Removes earlier players and this suite's remnants before it writes anything, then unpacks the
// package, registers the INFs, copies the drivers, and creates the services or 9x adapter. It then
// copies programs and firmware and writes the params, App Paths and shell extension. Only a failed
// unpack ends it early. Every other failure is recorded as a step and the install goes on.
SuiteReport installSuite(machine::Machine& m, unsigned chip) {
    SuiteReport report;
    Reporter say{report};
    const bool nt = isNt(m.os());
    const std::string windows = win32::windowsDirectory(m);

    // An earlier player: the first one the table finds.
    WORD row = 0;
    char name[setupaid::kNameBytes] = {};
    // Only the first earlier player found is removed by row and name. The driver, hook and remnant
    // clean-ups after it run in every case.
    if (FindLegacyPlayers(&row, name)) {
        report.legacyRow = row;
        report.legacyName = name;
        RemoveInstalledLegacyPlayer(row, name);
        RemoveLegacyPlayerRemnants(row);
        say("earlier player", "removed row " + std::to_string(row) + ", \"" + std::string(name) + "\"");
    } else {
        say("earlier player", "none found");
    }
    RemoveLegacyPlayerDrivers();
    RemoveLegacyPlayerHook();
    say("earlier drivers", "earlier players' driver services, class keys, driver files and shell extension removed");
    RemovePlayerRemnants();
    RemoveDeviceRegEntries();
    say("remnants", "remnants of an earlier installation of this suite removed");
    // On NT a nonzero CheckServiceName result marks the step failed. On 9x it is called with an
    // empty name and its result is not looked at.
    if (nt) {
        for (const char* service : {"hvscsi", "zu3diz"}) {
            const int r = CheckServiceName(service);
            say("old service", std::string(service) + (r ? ": could not be removed" : ": none left"), r == 0);
        }
    } else {
        CheckServiceName("");
        say("old service", "mass-storage class registration checked");
    }

    // The installation's files, unpacked into the Windows folder's TEMP.
    const std::string package = windows + "\\" + kSetupFolder;
    CreateDirectoryA(package.c_str(), nullptr);
    // The package holds the two INFs with CRLF line ends, the driver images, the suite modules and
    // the firmware. programFiles lists only what is later copied to the install folder, so INFs
    // and drivers are left out.
    std::vector<std::pair<std::string, std::string>> files = {{"hvscsi.inf", crlf(kHvScsiInf)},
                                                              {"zu3diz.inf", crlf(kZu3DizInf)}};
    for (const auto& d : driverFiles(m)) files.emplace_back(d.packageName, win32::moduleFileText(d.module));
    std::vector<std::string> programFiles;
    for (const auto& mod : kSuiteModules) {
        if (mod.optional && !win32::Modules::of(m).offers(mod.module)) continue;  // not in this build
        files.emplace_back(mod.file, win32::moduleFileText(mod.module));
        programFiles.push_back(mod.file);
    }
    const auto firmware = sampleFirmware(chip);
    for (const auto& f : firmware) {
        files.push_back(f);
        programFiles.push_back(f.first);
    }
    // The first file that cannot be written stops the install. Files already written stay in the
    // package folder.
    for (const auto& [file, bytes] : files)
        if (DWORD e = win32::driveCWriteFile(package + "\\" + file, bytes)) {
            say("unpack", file + ": error " + std::to_string(e), false);
            return report;
        }
    say("unpack", std::to_string(files.size()) + " files in " + package);

    for (const char* inf : {"hvscsi.inf", "zu3diz.inf"}) {
        const std::string folder = package + "\\";
        // RegisterInf is tried first, then UpdateInf. When both return nonzero the stored copy is
        // kept, and none of the three outcomes fails the report.
        if (RegisterInf(folder.c_str(), inf) == 0)
            say("inf", std::string(inf) + " registered in " + windows + "\\inf");
        else if (UpdateInf(folder.c_str(), inf) == 0)
            say("inf", std::string(inf) + " was in the store: replaced");
        else
            say("inf", std::string(inf) + " is in the store at the same or a later version: kept");
    }

    for (const auto& d : driverFiles(m)) {
        // The target's folder is made first in case the bare system lacks it. CopyFileA with FALSE
        // overwrites an existing driver.
        const std::string dir = d.target.substr(0, d.target.find_last_of('\\'));
        CreateDirectoryA(dir.c_str(), nullptr);
        const bool ok = CopyFileA((package + "\\" + d.packageName).c_str(), d.target.c_str(), FALSE);
        say("driver file", d.target + (ok ? "" : ": " + lastError()), ok);
    }
    if (nt) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm) {
            say("services", "the service control manager could not be opened: " + lastError(), false);
        } else {
            struct {
                const char *name, *display, *image, *group;
            } const svcs[] = {{"hvscsi", "ZQ-71 SCSI adapter", "System32\\DRIVERS\\hvscsi.sys", "SCSI miniport"},
                              {"zu3diz", "ZQ-71 player", "System32\\DRIVERS\\zu3diz.sys", "Base"}};
            // Each service is created as a demand-start kernel driver. CreateServiceA fails when
            // the name already exists, and that is recorded as a failed step.
            for (const auto& s : svcs) {
                SC_HANDLE h = CreateServiceA(scm, s.name, s.display, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, s.image, s.group, nullptr,
                                             nullptr, nullptr, nullptr);
                say("service", std::string(s.name) + (h ? " created" : ": " + lastError()), h != nullptr);
                if (h) CloseServiceHandle(h);
            }
            CloseServiceHandle(scm);
        }
    } else {
        // The miniport as a SCSI adapter of the IOS, and the USB driver's device class.
        const std::string adapters = "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter";
        std::string slot;
        // Takes the first four-digit subkey that cannot be opened: with 0000 and 0001 present, the
        // adapter goes in 0002.
        for (int i = 0; i < 10000 && slot.empty(); ++i) {
            char sub[16];
            std::snprintf(sub, sizeof sub, "%04d", i);
            HKEY probe = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (adapters + "\\" + sub).c_str(), 0, KEY_READ, &probe) ==
                ERROR_SUCCESS)
                RegCloseKey(probe);
            else
                slot = sub;
        }
        // The && chain stops at the first value that fails, and the step then reports failure.
        const bool a = withKey(HKEY_LOCAL_MACHINE, adapters + "\\" + slot, [](HKEY k) {
            return setString(k, "PortDriver", "hvscsi.mpd") == ERROR_SUCCESS &&
                   setString(k, "DevLoader", "*IOS") == ERROR_SUCCESS &&
                   setString(k, "InfSection", kOurAdapterSection) == ERROR_SUCCESS &&
                   setString(k, "DriverDesc", "ZQ-71 SCSI adapter") == ERROR_SUCCESS;
        });
        const std::string classes = "System\\CurrentControlSet\\Services\\Class\\";
        const bool c = withKey(HKEY_LOCAL_MACHINE, classes + kUsbFunctionClass,
                               [](HKEY k) { return setString(k, "Class", kUsbFunctionClassName) == ERROR_SUCCESS; }) &&
                       withKey(HKEY_LOCAL_MACHINE, classes + kUsbFunctionClassName,
                               [](HKEY k) { return setString(k, nullptr, "ZQ-71 players") == ERROR_SUCCESS; });
        say("drivers", "SCSI adapter " + slot + " (hvscsi.mpd) and the ZQ71USB device class", a && c);
    }

    // The programs, libraries and firmware.
    CreateDirectoryA(kVarnethFolder, nullptr);
    CreateDirectoryA(kInstallFolder, nullptr);
    unsigned copied = 0;
    // Each failed copy is its own failed step. The summary that follows only counts the successes.
    for (const std::string& f : programFiles) {
        if (CopyFileA((package + "\\" + f).c_str(), (std::string(kInstallFolder) + "\\" + f).c_str(), FALSE))
            ++copied;
        else
            say("copy", f + ": " + lastError(), false);
    }
    say("copy", std::to_string(copied) + " files into " + kInstallFolder);

    // The three values are written in order and stop at the first failure.
    const bool params = withKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varneth\\Varneth ZQ-71\\Params", [](HKEY k) {
        return setString(k, "Install Folder", kInstallFolder) == ERROR_SUCCESS &&
               setDword(k, "DefaultQuickUpdate", 0) == ERROR_SUCCESS &&
               setDword(k, hvmp3::kReservedValue, 2048) == ERROR_SUCCESS;
    });
    say("params", "SOFTWARE\\Varneth\\Varneth ZQ-71\\Params", params);
    const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
    bool apps = true;
    // The App Paths key names differ from the file names for the two updaters, so Hvmp3Update.exe
    // resolves to HvMp3Upgrade.exe. Each key's default value is the full path and Path is the
    // folder. apps &= keeps trying the remaining keys after a failure.
    for (const auto& [key, program] : {std::pair<std::string, std::string>{"HvUsbMscFormat.exe", "HvUsbMscFormat.exe"},
                                       {"Hvmp3Update.exe", "HvMp3Upgrade.exe"},
                                       {"HvUsbMscUpdate.exe", "HvUsbMscUpgrade.exe"}})
        apps &= withKey(HKEY_LOCAL_MACHINE, appPaths + key, [&](HKEY k) {
            return setString(k, nullptr, std::string(kInstallFolder) + "\\" + program) == ERROR_SUCCESS &&
                   setString(k, "Path", kInstallFolder) == ERROR_SUCCESS;
        });
    say("app paths", "HvUsbMscFormat.exe, Hvmp3Update.exe, HvUsbMscUpdate.exe", apps);

    const std::string clsid = std::string("CLSID\\") + kShellClass;
    // Class key, InProcServer32, drive handler, then approval. The chain stops at the first key
    // that fails, and 0 stands for ERROR_SUCCESS.
    const bool shell =
        withKey(HKEY_CLASSES_ROOT, clsid, [](HKEY k) { return setString(k, nullptr, "ZQ-71 drive menu") == 0; }) &&
        withKey(HKEY_CLASSES_ROOT, clsid + "\\InProcServer32",
                [](HKEY k) {
                    return setString(k, nullptr, std::string(kInstallFolder) + "\\droxhook.dll") == 0 &&
                           setString(k, "ThreadingModel", "Apartment") == 0;
                }) &&
        withKey(HKEY_CLASSES_ROOT, std::string("Drive\\shellex\\ContextMenuHandlers\\") + kShellHandlerName,
                [](HKEY k) { return setString(k, nullptr, kShellClass) == 0; }) &&
        withKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                [](HKEY k) { return setString(k, kShellClass, "ZQ-71 drive menu") == 0; });
    say("shell extension", std::string(kShellClass) + " registered for the drive context menu", shell);

    // The package folder is removed whatever the earlier steps did, and the clean-up step is
    // always reported as ok.
    removeFolder(package);
    say("clean up", "removed " + package);
    return report;
}

// Undoes installSuite: remnants and registration first, then devices, services or the 9x adapter,
// driver files, the install folder, and the params keys. It never stops early. Only the NT service
// steps can mark the report failed.
SuiteReport uninstallSuite(machine::Machine& m) {
    SuiteReport report;
    Reporter say{report};
    const bool nt = isNt(m.os());

    RemovePlayerRemnants();
    deleteTree(HKEY_CLASSES_ROOT, std::string("Drive\\shellex\\ContextMenuHandlers\\") + kShellHandlerName);
    say("registration", "shell extension, App Paths and Start Menu entries removed");
    RemoveDeviceRegEntries();
    RemoveVolumeRegEntries();
    if (nt) {
        // The device types and counts differ by family and are passed through unchanged.
        RemoveDeviceForDeviceType("SCSI\\DiskZQ-71___", 2);
        RemoveDeviceForDeviceType("USBSTOR\\DiskVarneth", 3);
    } else {
        RemoveDeviceForDeviceType("USBSTOR\\DISKVARNETH", 3);
    }
    say("devices", "the player's device and volume entries removed");
    if (nt) {
        for (const char* service : {"hvscsi", "zu3diz"}) {
            const int r = CheckServiceName(service);
            say("service", std::string(service) + (r ? ": could not be removed" : " removed"), r == 0);
        }
    } else {
        const std::string adapters = "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter";
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, adapters.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            char sub[256];
            // i advances only when the current subkey stays, because deleting one moves the later
            // ones down. With 0000 (foreign), 0001 (ours) and 0002, index 1 is read twice: first
            // 0001, deleted, then 0002.
            for (DWORD i = 0;;) {
                DWORD chars = sizeof sub;
                if (RegEnumKeyExA(key, i, sub, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                HKEY adapter = nullptr;
                char section[64] = {};
                // The buffer is zero-filled and one byte longer than the size passed, so section
                // stays NUL-terminated even when the stored value is not.
                DWORD size = sizeof section - 1;
                bool ours = false;
                if (RegOpenKeyExA(key, sub, 0, KEY_READ, &adapter) == ERROR_SUCCESS) {
                    ours = RegQueryValueExA(adapter, "InfSection", nullptr, nullptr, reinterpret_cast<LPBYTE>(section),
                                            &size) == ERROR_SUCCESS &&
                           kOurAdapterSection == section;
                    RegCloseKey(adapter);
                }
                if (ours && RegDeleteKeyA(key, sub) == ERROR_SUCCESS) continue;
                ++i;
            }
            RegCloseKey(key);
        }
        say("drivers", "the hvscsi.mpd SCSI adapter removed");
    }
    for (const auto& d : driverFiles(m)) {
        // Only deletions that succeed are reported. A missing file adds no step.
        if (DeleteFileA(d.target.c_str())) say("driver file", d.target + " deleted");
    }
    removeFolder(kInstallFolder);
    // RemoveDirectoryA removes the parent only when it is empty, so other products' folders keep
    // it.
    RemoveDirectoryA(kVarnethFolder);
    say("files", std::string(kInstallFolder) + " removed");
    deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varneth\\Varneth ZQ-71");
    // The parent key goes only when nothing else is left in it.
    deleteIfEmpty(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varneth");
    // RegFlushKey writes the deletions out to storage before the report is returned.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    say("params", "SOFTWARE\\Varneth removed");
    return report;
}

}  // namespace zq71
