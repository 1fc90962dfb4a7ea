// Removing the player's devices and their registry entries, and the remnants
// of earlier installations of this system.
#include <cstring>
#include <memory>
#include <new>

#include "installhelper/SetupAid.h"
#include "installhelper/setupaid_internal.h"
#include "platform/setupapi/setupapi.h"

namespace setupaid {

namespace {

// The three bytes after this buffer size (512) are only starting sizes. readIds grows the buffer,
// and each caller allocates a fresh buffer for every device, so a large id list from one device
// does not carry over to the next.
constexpr DWORD kFirstIdBytes = 512;       // SearchAndRemoveDevices' first hardware-id buffer
constexpr DWORD kFirstTypeIdBytes = 1024;  // RemoveDeviceForDeviceType's
// readIds adds this to the size the device asks for. For example, a device asking for 700 bytes
// gets a 764-byte buffer, and the retry reads into it.
constexpr DWORD kIdSlack = 64;
// Growth is refused when the requested size or the requested size plus kIdSlack reaches this. For
// example, a request of 5060 gives 5124, which is at least 5120, so that device is skipped.
constexpr DWORD kIdLimit = 5120;  // a hardware-id list this long is no player's
// Fixed sizes for string properties and values. The property reads pass one byte less than these
// sizes into zero-filled arrays, so the last byte stays a terminator.
constexpr DWORD kGuidBytes = 64;
constexpr DWORD kClassGuidBytes = 80;
constexpr DWORD kDriverBytes = 64;
constexpr DWORD kShortBytes = 32;
constexpr DWORD kPortDriverBytes = 16;

// An 8-character vendor field followed by the product that PadName widens to 11 characters forms
// the prefix that RemoveDeviceRegEntries matches against SCSI hardware ids.
constexpr char kPlayerVendor[] = "ZQ-71___";
constexpr char kPlayerProduct[] = "ZQ-71";
constexpr char kPlayerEnumerator[] = "ZQ-71";
// Compared without regard to case against a device's SPDRP_CLASSGUID and against "ClassGUID"
// registry values. It is also the key name passed to removeClassRegistration. It holds the same
// value as kUsbFunction in RemoveDeviceForDeviceType.
constexpr char kUsbFunctionClass[] = "{4fee5e97-3eb8-48ae-8bfd-513d936e70dd}";
// Used as a value name under kApproved and as a key name under CLSID and SOFTWARE\Classes in
// RemovePlayerRemnants.
constexpr char kShellExtensionClass[] = "{41bad023-93c0-43c3-b197-81eab1a0e5b0}";
// Matched as a prefix, without regard to case, against each SCSI adapter's "PortDriver" value.
constexpr char kEarlierPortDriver[] = "ZQ71s";
constexpr char kApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr char kAppPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// RemovePlayerRemnants sets this key's default value to an empty string instead of deleting the
// key.
constexpr char kMenuHandler[] = "Drive\\shellex\\ContextMenuHandlers\\Menu";
// Relative to HKEY_CURRENT_USER, without a leading separator: the NT family
// refuses a subkey name that begins with one (ERROR_BAD_PATHNAME).
constexpr const char* kMenuOrders[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\&Programs",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu2\\Programs",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MenuOrder\\Start Menu\\Programs",
};

// Owns an open registry key and closes it when it leaves scope. Code that closes h early sets it
// back to nullptr, so the destructor does not close it a second time.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    bool open(HKEY root, LPCSTR path) { return RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS; }
};

// Owns a device information set and destroys it on every return path. RemoveDeviceForDeviceType
// destroys the set itself and then resets h to INVALID_HANDLE_VALUE so this destructor skips it.
struct DeviceSet {
    HDEVINFO h = INVALID_HANDLE_VALUE;
    ~DeviceSet() {
        if (h != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h);
    }
};

// A zero-filled buffer for a device's hardware ids.
struct IdBuffer {
    std::unique_ptr<BYTE[]> bytes;
    DWORD size = 0;
    // Replaces any earlier buffer. The () value-initialises the new bytes to zero. On allocation
    // failure the buffer is left empty with size 0, and the call returns false.
    bool allocate(DWORD n) {
        bytes.reset(new (std::nothrow) BYTE[n]());
        size = bytes ? n : 0;
        return bytes != nullptr;
    }
};

// Ok means the ids were read and *used is set. NoIds means the device has no hardware-id property
// (ERROR_INVALID_DATA). Skip passes over this device only. Stop ends the caller's whole device
// loop.
enum class IdRead { Ok, NoIds, Skip, Stop };

// Reads the hardware ids of a device, growing the buffer while the device asks
// for more (up to kIdLimit). `hosed`: RemoveDeviceForDeviceType's check that
// the size asked for exceeds the buffer.
IdRead readIds(HDEVINFO set, SP_DEVINFO_DATA* device, IdBuffer* buffer, DWORD* used, bool hosed) {
    for (;;) {
        // The buffer is cleared before every attempt, so the bytes after the ids are zero. eachId
        // relies on this to find where the list ends.
        std::memset(buffer->bytes.get(), 0, buffer->size);
        DWORD type = 0, required = 0;
        if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, buffer->bytes.get(), buffer->size,
                                              &required)) {
            *used = required < buffer->size ? required : buffer->size;
            return IdRead::Ok;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_INVALID_DATA) return IdRead::NoIds;
        if (e != ERROR_INSUFFICIENT_BUFFER) return IdRead::Stop;
        // For RemoveDeviceForDeviceType only: a device that reports too small a buffer while
        // asking for no more than the buffer already has is passed over rather than read again.
        if (hosed && required <= buffer->size) {
            Trace("This thing is hosed\n");
            return IdRead::Skip;
        }
        // The new size is the requested size plus slack. For example, a request of 1030 bytes
        // against a 1024-byte buffer leads to an allocation of 1094 bytes, and then the loop tries
        // the read again.
        const DWORD next = required + kIdSlack;
        if (required >= kIdLimit || next >= kIdLimit) return IdRead::Skip;  // refused, not read
        TraceF("SetupDiGetDeviceRegistryProperty failed - allocating %d bytes\n", int(next));
        // The old buffer has already been released by reset, so a failure here leaves the buffer
        // empty, and the caller stops enumerating.
        if (!buffer->allocate(next)) {
            Trace("\nAllocation failed\n");
            return IdRead::Stop;
        }
    }
}

// Calls `fn` with each id of a multi-string of `used` bytes; stops when it returns true.
template <class Fn>
void eachId(const IdBuffer& buffer, DWORD used, Fn fn) {
    // Walks a multi-string such as "A\0B\0\0" with used = 5. It calls fn with "A" and then "B",
    // and then stops at the empty string that ends the list.
    const char* p = reinterpret_cast<const char*>(buffer.bytes.get());
    const char* end = p + used;
    while (p < end && *p) {
        const char* stop = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
        if (!stop) return;  // not terminated inside the data: not an id
        if (fn(p)) return;
        p = stop + 1;
    }
}

// Equal lengths combined with a case-insensitive prefix match amount to whole-string equality
// without regard to case. For example, "usb" equals "USB", but "USB2" does not.
bool equalNoCase(const char* a, const char* b) { return std::strlen(a) == std::strlen(b) && StartsWithNoCase(a, b); }

// "<class>\<number>": the only driver key name a device's "Driver" may name.
bool isDriverKeyName(const char* name) {
    // Accepts "<class>\0003". It rejects "\0003" (empty class part), "x\" (empty number part),
    // "a\b\c" (more than one separator), "a\.." and any name starting with "..\". The number part
    // is not checked for digits.
    const char* cut = std::strchr(name, '\\');
    return cut && cut != name && cut[1] && !std::strchr(cut + 1, '\\') && std::strcmp(cut + 1, "..") != 0 &&
           std::strncmp(name, "..\\", 3) != 0;
}

// Deletes `sub` below `root\path`, when `path` opens.
void deleteBelow(HKEY root, LPCSTR path, LPCSTR sub) {
    // The result of the delete is ignored. A missing path or a failed delete both leave the
    // registry as it was.
    Key key;
    if (key.open(root, path)) RegDeleteKeyA(key.h, sub);
}

// Deletes a class registration of Windows 95/98/Me: the GUID key under
// `classRoot`, its class-name key, and (when the class has no "InfPath") the
// driver keys 0000 to 0029 below it.
void removeClass9x(LPCSTR classRoot, LPCSTR guid, bool nameKeyIsClassKey) {
    // Every path is built with Format, which empties its output and returns false when the text
    // does not fit. A GUID that makes the path too long therefore ends the call without deleting
    // anything.
    char guidKey[kPathBytes];
    if (!Format(guidKey, sizeof guidKey, "%s\\%s", classRoot, guid)) return;
    Key key;
    if (!key.open(HKEY_LOCAL_MACHINE, guidKey)) return;
    char className[kShortBytes];
    // The class name becomes part of a key path. If it is not a single plain name, no name key is
    // used and only the GUID key is dealt with.
    const bool named = ReadString(key.h, "Class", className, sizeof className) && IsPlainName(className);
    // The GUID key is closed here because it is deleted at the end of this function.
    RegCloseKey(key.h);
    key.h = nullptr;
    char classKey[kPathBytes];
    if (nameKeyIsClassKey) {
        if (!named || !Format(classKey, sizeof classKey, "%s\\%s", classRoot, className)) classKey[0] = '\0';
    } else {
        // With nameKeyIsClassKey false, the driver keys are looked for directly under the GUID
        // key. guidKey already fits this buffer, which has the same size.
        Format(classKey, sizeof classKey, "%s", guidKey);
    }
    if (classKey[0]) {
        Key cls;
        if (cls.open(HKEY_LOCAL_MACHINE, classKey)) {
            char infPath[kShortBytes];
            // A readable "InfPath" keeps the driver keys and only logs the value. ReadString also
            // fails on a value longer than 31 characters, and that case takes the deletion branch.
            if (!ReadString(cls.h, "InfPath", infPath, sizeof infPath)) {
                // Deletes "0000" through "0029" by name, without enumerating. Numbers the class
                // has not used simply fail to delete.
                for (int i = 0; i < 30; ++i) {
                    char sub[8];
                    Format(sub, sizeof sub, "%04d", i);
                    RegDeleteKeyA(cls.h, sub);
                }
            } else {
                TraceF("\t\tZu3Diz OEM Name: %s\n", infPath);
            }
        }
    }
    // The GUID key is deleted after its driver subkeys. With nameKeyIsClassKey, the separate
    // class-name key is deleted after it.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, guidKey);
    if (nameKeyIsClassKey && classKey[0]) RegDeleteKeyA(HKEY_LOCAL_MACHINE, classKey);
}

}  // namespace

// Off the NT family, the driver keys live under the class-name key. On NT, they are looked for
// under the GUID key itself.
void removeClassRegistration(LPCSTR classRoot, LPCSTR guid) { removeClass9x(classRoot, guid, !IsWindowsNT()); }

// out must hold 12 bytes. The name is cut or padded with '_' to 11 characters: "ZQ-71" becomes
// "ZQ-71______" (5 characters plus 6 underscores), and a null name becomes 11 underscores.
void PadName(char* out, LPCSTR name) {
    constexpr std::size_t kWidth = 11;
    std::size_t i = 0;
    for (; name && name[i] && i < kWidth; ++i) out[i] = name[i];
    for (; i < kWidth; ++i) out[i] = '_';
    out[kWidth] = '\0';
}

// Enumerates every device of every class under the enumerator and reads each one's hardware ids.
// The first id starting with idPrefix decides the device's fate, so at most one removal is
// attempted per device.
void SearchAndRemoveDevices(LPCSTR enumerator, LPCSTR idPrefix, LPCSTR classGuid) {
    Trace("\nSearching for: ");
    Trace(enumerator);
    Trace(" \\ ");
    Trace(idPrefix);
    DeviceSet set;
    set.h = SetupDiGetClassDevsA(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
    if (set.h == INVALID_HANDLE_VALUE) {
        Trace("\nGetClassDevs failed\n");
        return;
    }
    const bool usb = equalNoCase(enumerator, "USB");
    IdBuffer buffer;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set.h, index, &device)) break;
        // A fresh 512-byte buffer for each device, because readIds may have grown the previous
        // one.
        if (!buffer.allocate(kFirstIdBytes)) {
            Trace("\nAllocation failed\n");
            break;
        }
        DWORD used = 0;
        const IdRead read = readIds(set.h, &device, &buffer, &used, false);
        // NoIds and Skip fall through to the next device. Only Stop ends the search.
        if (read == IdRead::Stop) break;
        if (read == IdRead::Ok) {
            eachId(buffer, used, [&](const char* id) {
                Trace("\nComparing ID: ");
                Trace(id);
                if (!StartsWithNoCase(id, idPrefix)) return false;
                // For USB devices with a class given, a class mismatch or an unreadable class ends
                // the scan of this device's ids without removing it.
                if (usb && classGuid) {
                    Trace("Checking GUID - ");
                    char guid[kGuidBytes] = {};
                    DWORD type = 0;
                    const bool got =
                        SetupDiGetDeviceRegistryPropertyA(set.h, &device, SPDRP_CLASSGUID, &type,
                                                          reinterpret_cast<PBYTE>(guid), sizeof guid - 1, nullptr);
                    if (!got || !equalNoCase(guid, classGuid)) {
                        Trace("Mismatched\n");
                        return true;
                    }
                    Trace("Matched\n");
                }
                Trace("\nRemoving: ");
                Trace(id);
                if (SetupDiCallClassInstaller(DIF_REMOVE, set.h, &device)) {
                    Trace("Removed\n");
                    char key[kPathBytes];
                    // Off NT, a removed SCSI device also has its key Enum\SCSI\<matched id>
                    // deleted under HKEY_LOCAL_MACHINE. An id too long for the path skips this
                    // deletion silently.
                    if (!IsWindowsNT() && equalNoCase(enumerator, "SCSI") &&
                        Format(key, sizeof key, "Enum\\%s\\%s", enumerator, id)) {
                        if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, key) == ERROR_SUCCESS) {
                            Trace("DeleteKey OK\n");
                        } else {
                            Trace("delete key failed ");
                            Trace(key);
                        }
                    }
                } else {
                    Trace("CallClassInstaller failed\n");
                }
                // Returning true ends eachId after the first matching id, whether or not the
                // removal succeeded.
                return true;
            });
        }
        Trace("On to the next\n");
    }
    Trace("\nDone\n");
}

// Deletes root\path\key with all its subkeys, depth first. With classGuid set, the key is deleted
// only if at least one direct subkey has a "ClassGUID" value equal to classGuid. It returns
// ERROR_FILENAME_EXCED_RANGE, ERROR_FILE_NOT_FOUND or the result of the final RegDeleteKeyA.
LONG EnumAndDestroyKeys(HKEY root, LPCSTR path, LPCSTR key, LPCSTR classGuid) {
    Trace("EnumAndDestroyKeys\n");
    char joined[kPathBytes];
    if (!Format(joined, sizeof joined, "%s\\%s", path, key)) return ERROR_FILENAME_EXCED_RANGE;
    Key open;
    if (!open.open(root, joined)) return ERROR_FILE_NOT_FOUND;
    Trace("Found: ");
    Trace(joined);
    char name[kNameBytes];
    if (classGuid) {
        bool carried = false;
        for (DWORD i = 0;; ++i) {
            // RegEnumKeyExA overwrites chars with the length of the name it found, so the size is
            // reset before each call.
            DWORD chars = sizeof name;
            const LONG r = RegEnumKeyExA(open.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) continue;  // a name longer than the buffer: not read
            Trace(name);
            Key sub;
            char guid[kClassGuidBytes];
            if (sub.open(open.h, name) && ReadString(sub.h, "ClassGUID", guid, sizeof guid) &&
                equalNoCase(guid, classGuid))
                carried = true;
        }
        if (!carried) return ERROR_FILE_NOT_FOUND;
    }
    // Each deletion takes the subkey out of the enumeration: index 0 is always the next one.
    for (;;) {
        DWORD chars = sizeof name;
        const LONG r = RegEnumKeyExA(open.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // A failure to enumerate index 0 is kept as the status, so the loop below ends instead of
        // asking for index 0 forever.
        LONG status = r;
        if (r == ERROR_SUCCESS) {
            Trace("Deleting ");
            Trace(name);
            Key sub;
            char first[kNameBytes];
            DWORD firstChars = sizeof first;
            // A subkey that cannot be opened counts as having no children, and a plain delete is
            // tried on it.
            const bool hasSubkeys =
                sub.open(open.h, name) &&
                RegEnumKeyExA(sub.h, 0, first, &firstChars, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
            // The subkey handle is closed before the key is deleted or recursed into.
            RegCloseKey(sub.h);
            sub.h = nullptr;
            // A subkey with children is handled by recursion with joined as its path. For example,
            // path "Enum\USB" and key "X" give the child path "Enum\USB\X" for each child.
            status = hasSubkeys ? EnumAndDestroyKeys(root, joined, name, nullptr) : RegDeleteKeyA(open.h, name);
        }
        // Any failure stops the loop. Otherwise index 0 would keep returning the same key that
        // could not be deleted.
        if (status != ERROR_SUCCESS) {
            TraceF("status: %ld\n", long(status));
            break;
        }
    }
    // The key's own handle is closed before the key itself is deleted by its full path from root.
    RegCloseKey(open.h);
    open.h = nullptr;
    Trace("Deleting: ");
    Trace(joined);
    const LONG r = RegDeleteKeyA(root, joined);
    if (r != ERROR_SUCCESS) TraceF("\nError deleting key: %x\n", unsigned(r));
    return r;
}

void EnumAndDestroySCSIKeys(LPCSTR prefix) {
    Trace("EnumAndDestroySCSIKeys: ");
    Trace(prefix);
    // Off 95/98 the enumeration tree is under SYSTEM\CurrentControlSet. On 95/98 it is the
    // top-level Enum key.
    const char* path = IsWin95Or98() ? "Enum\\SCSI" : "SYSTEM\\CurrentControlSet\\Enum\\SCSI";
    Key scsi;
    if (!scsi.open(HKEY_LOCAL_MACHINE, path)) return;
    char name[kNameBytes];
    // The index moves forward only past keys that stay. A deleted key shifts the next one into its
    // slot.
    for (DWORD i = 0;;) {
        DWORD chars = sizeof name;
        const LONG r = RegEnumKeyExA(scsi.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            ++i;  // a name longer than the buffer is no key of ours
            continue;
        }
        Trace(name);
        if (!StartsWithNoCase(name, prefix)) {
            ++i;
            continue;
        }
        Trace("\nEnumAndDestory SCSI key: ");
        Trace(name);
        // A key that stayed keeps its place; a destroyed one leaves it to the next.
        if (EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, path, name, nullptr) != ERROR_SUCCESS) ++i;
    }
}

}  // namespace setupaid

using namespace setupaid;

// Works only where IsWin95Or98 holds, and always returns 0. It removes devices in this order: SCSI
// devices by padded vendor and product, devices under the player enumerator, and USB devices for
// two ids filtered by class. It then deletes the leftover Enum\USB trees and the enumerator's own
// Enum key.
int WINAPI RemoveDeviceRegEntries() {
    if (!IsWin95Or98()) return 0;
    // padded is sized for PadName's 11 characters plus the terminator.
    char padded[12], prefix[kNameBytes], id[kNameBytes];
    PadName(padded, kPlayerProduct);
    // The 8-character vendor followed by the 11-character padded product gives a 19-character
    // prefix.
    Format(prefix, sizeof prefix, "%s%s", kPlayerVendor, padded);
    SearchAndRemoveDevices("SCSI", prefix, nullptr);
    Format(id, sizeof id, "%s\\VEN_%s&DEV_%s", kPlayerEnumerator, "0F2C", "500E");
    SearchAndRemoveDevices(kPlayerEnumerator, id, nullptr);
    for (const char* usbId : {"VID_0F2C&PID_500E", "VID_0F2C&PID_500D"}) {
        Format(id, sizeof id, "USB\\%s", usbId);
        SearchAndRemoveDevices("USB", id, kUsbFunctionClass);
    }
    // Class devices may already have gone through SetupAPI above. This second pass clears the raw
    // Enum\USB\<id> trees whose subkeys carry the function class.
    for (const char* usbId : {"VID_0F2C&PID_500E", "VID_0F2C&PID_500D"})
        EnumAndDestroyKeys(HKEY_LOCAL_MACHINE, "Enum\\USB", usbId, kUsbFunctionClass);
    char model[kPathBytes];
    Format(model, sizeof model, "Enum\\%s", kPlayerEnumerator);
    Trace("Deleting model: ");
    Trace(model);
    // Only the outcome is traced. The function returns 0 either way.
    if (const LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, model); r != ERROR_SUCCESS)
        TraceF("error deleting key - %x\n", unsigned(r));
    return 0;
}

// type selects the device class and enumerator to search: 0 USB, 1 SCSI adapter, 2 disk, 3 USB
// storage, 4 USB mass storage, 5 volume. A null prefix or an unknown type returns 1 without
// searching.
int WINAPI RemoveDeviceForDeviceType(LPCSTR idPrefix, int type) {
    static const GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    static const GUID kUsbFunction = {0x4FEE5E97, 0x3EB8, 0x48AE, {0x8B, 0xFD, 0x51, 0x3D, 0x93, 0x6E, 0x70, 0xDD}};
    static const GUID kScsiAdapter = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    static const GUID kDisk = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    static const GUID kVolume = {0x71A27CDD, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
    static const GUID kMsc = {0x81D0A487, 0x3B19, 0x46C1, {0xA5, 0xEB, 0xBA, 0xC6, 0x92, 0xD4, 0xC9, 0xC8}};
    Trace("Trying to remove: ");
    Trace(idPrefix ? idPrefix : "");
    if (!idPrefix) return 1;
    const bool nt = IsWindowsNT(), me = IsWindowsMe();
    const GUID* cls = nullptr;
    const char* enumerator = nullptr;
    DWORD flags = 0;
    switch (type) {
        case 0:
            Trace("DeviceType: DEVICETYPE_USB\n");
            // Type 0 searches kUsbClass on NT and Me, and kUsbFunction elsewhere.
            cls = nt || me ? &kUsbClass : &kUsbFunction;
            enumerator = "USB";
            break;
        case 1:
            Trace("DeviceType: DEVICETYPE_SCSI\n");
            cls = &kScsiAdapter;
            break;
        case 2:
            Trace("DeviceType: DEVICETYPE_DISK\n");
            cls = &kDisk;
            enumerator = "SCSI";
            break;
        case 3:
            Trace("DeviceType: DEVICETYPE_USBSTOR\n");
            cls = &kDisk;
            // On Me, DIGCF_ALLCLASSES makes the set span every class, so the USBSTOR enumerator
            // alone picks the devices.
            if (me) {
                Trace("Windows Me\n");
                cls = &kVolume;
                flags = DIGCF_ALLCLASSES;
            }
            enumerator = "USBSTOR";
            break;
        case 4:
            Trace("DeviceType: DEVICETYPE_USBMSC\n");
            // Type 4 is refused on 95/98 and returns 1.
            if (IsWin95Or98()) return 1;
            cls = &kMsc;
            enumerator = "USB";
            break;
        case 5:
            Trace("DeviceType: DEVICETYPE_VOLUME\n");
            cls = &kVolume;
            enumerator = "STORAGE";
            break;
        default: Trace("GetClassDevs failed\n"); return 1;
    }
    DeviceSet set;
    set.h = SetupDiGetClassDevsA(cls, enumerator, nullptr, flags);
    if (set.h == INVALID_HANDLE_VALUE) {
        Trace("GetClassDevs failed\n");
        return 1;
    }
    // A format string with one %s. The device's "Driver" value is put in its place to name the
    // driver key that is deleted after the device is removed.
    const char* classRoot =
        nt ? "System\\CurrentControlSet\\Control\\Class\\%s" : "System\\CurrentControlSet\\Services\\Class\\%s";
    IdBuffer buffer;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set.h, index, &device)) break;
        // A fresh 1024-byte buffer for each device, because readIds may have grown the previous
        // one.
        if (!buffer.allocate(kFirstTypeIdBytes)) {
            Trace("Allocation failed\n");
            break;
        }
        DWORD used = 0;
        const IdRead read = readIds(set.h, &device, &buffer, &used, true);
        if (read == IdRead::Stop) break;
        // NoIds and Skip move on to the next device.
        if (read != IdRead::Ok) continue;
        eachId(buffer, used, [&](const char* id) {
            Trace("Compare device ID: ");
            Trace(id);
            if (!StartsWithNoCase(id, idPrefix)) return false;
            Trace("Found\n");
            char driver[kDriverBytes] = {}, driverKey[kPathBytes] = {};
            DWORD t = 0;
            // A driver key name other than "<class>\<number>" would delete another key.
            const bool haveDriver =
                SetupDiGetDeviceRegistryPropertyA(set.h, &device, SPDRP_DRIVER, &t, reinterpret_cast<PBYTE>(driver),
                                                  sizeof driver - 1, nullptr) &&
                isDriverKeyName(driver) && Format(driverKey, sizeof driverKey, classRoot, driver);
            // The driver and location properties are read before DIF_REMOVE removes the device
            // they belong to.
            char location[kPathBytes] = {};
            if (SetupDiGetDeviceRegistryPropertyA(set.h, &device, SPDRP_LOCATION_INFORMATION, &t,
                                                  reinterpret_cast<PBYTE>(location), sizeof location - 1, nullptr)) {
                Trace("Location Info:");
                Trace(location);
            }
            Trace(SetupDiCallClassInstaller(DIF_REMOVE, set.h, &device)
                      ? "Removed\n"
                      : "SetupDiCallClassInstaller(DIF_REMOVE) failed\n");
            // The driver key is deleted even when the class installer failed.
            if (haveDriver) {
                Trace("Deleting:");
                Trace(driverKey);
                Trace(RegDeleteKeyA(HKEY_LOCAL_MACHINE, driverKey) == ERROR_SUCCESS ? "Deleted\n" : "Delete failed\n");
            }
            return true;
        });
    }
    // The set is destroyed here so that the result reflects the last error after the destroy. h is
    // reset so the destructor does not destroy it a second time.
    SetupDiDestroyDeviceInfoList(set.h);
    set.h = INVALID_HANDLE_VALUE;
    // The thread's last-error value decides the result: 0 gives 0, anything else gives 1.
    return GetLastError() != 0 ? 1 : 0;
}

// Looks under USBSTOR for the first subkey whose name starts with the built prefix. For each
// instance under it, it follows "ParentIdPrefix" to the matching removable-media key, deletes that
// key's driver key, its Control and LogConf subkeys, and then the key itself. It always returns 0.
int WINAPI RemoveVolumeRegEntries() {
    Trace("\nDeleting Volume registry entries\n");
    char prefix[kNameBytes];
    Format(prefix, sizeof prefix, "Disk&Ven_%s&Prod_%s&Rev", "Varneth", "ZQ-71");
    Key usbstor;
    if (!usbstor.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR")) return 0;
    char name[kNameBytes];
    for (DWORD i = 0;; ++i) {
        DWORD chars = sizeof name;
        const LONG r = RegEnumKeyExA(usbstor.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // Keys that do not match are left alone, so the index simply moves on.
        if (r != ERROR_SUCCESS || !StartsWithNoCase(name, prefix)) continue;
        Key device;
        // A matching key that cannot be opened ends the whole search.
        if (!device.open(usbstor.h, name)) break;
        char instance[kNameBytes];
        for (DWORD k = 0;; ++k) {
            chars = sizeof instance;
            const LONG e = RegEnumKeyExA(device.h, k, instance, &chars, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            if (e != ERROR_SUCCESS) continue;
            Key inst;
            if (!inst.open(device.h, instance)) continue;
            Trace("Querying device instance\n");
            char parent[kShortBytes];
            // The parent prefix becomes part of a key path, so it must be a single plain name.
            if (!ReadString(inst.h, "ParentIdPrefix", parent, sizeof parent) || !IsPlainName(parent)) continue;
            Trace("ParentIdPrefix: ");
            Trace(parent);
            char media[kPathBytes];
            if (!Format(media, sizeof media, "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\Removablemedia\\%s&RM", parent))
                continue;
            Key rm;
            if (!rm.open(HKEY_LOCAL_MACHINE, media)) continue;
            Trace("Querying driver class instance\n");
            char driver[kDriverBytes];
            if (!ReadString(rm.h, "Driver", driver, sizeof driver) || !isDriverKeyName(driver)) continue;
            Trace("Driver instance:");
            Trace(driver);
            // rm is closed before any key is deleted, and reopened afterwards to reach its
            // subkeys.
            RegCloseKey(rm.h);
            rm.h = nullptr;
            // With driver of the form "<class>\<number>", this deletes
            // Control\Class\<class>\<number>.
            deleteBelow(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", driver);
            if (rm.open(HKEY_LOCAL_MACHINE, media)) {
                // The child keys are removed first because RegDeleteKeyA on the NT family does not
                // delete a key that still has subkeys.
                RegDeleteKeyA(rm.h, "Control");
                RegDeleteKeyA(rm.h, "LogConf");
                RegCloseKey(rm.h);
                rm.h = nullptr;
            }
            char media9[kNameBytes];
            Format(media9, sizeof media9, "%s&RM", parent);
            deleteBelow(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\STORAGE\\RemovableMedia", media9);
        }
        break;  // only the first matching device key
    }
    Trace("Key closed.  Returning\n");
    return 0;
}

// Deletes the shell extension's approval value and its class keys, blanks the drive menu handler,
// removes the menu-order entries and app paths, and on 95/98 also removes earlier SCSI adapters
// and the class registration. It always returns 1.
int WINAPI RemovePlayerRemnants() {
    Trace("Searching for player remnants\n");
    Key approved;
    if (approved.open(HKEY_LOCAL_MACHINE, kApproved)) RegDeleteValueA(approved.h, kShellExtensionClass);
    char key[kPathBytes];
    Format(key, sizeof key, "CLSID\\%s", kShellExtensionClass);
    // InProcServer32 is deleted first so that the class key itself can then be deleted under
    // CLSID.
    if (Key k; k.open(HKEY_CLASSES_ROOT, key)) {
        RegDeleteKeyA(k.h, "InProcServer32");
        deleteBelow(HKEY_CLASSES_ROOT, "CLSID", kShellExtensionClass);
    }
    Format(key, sizeof key, "SOFTWARE\\Classes\\%s", kShellExtensionClass);
    if (Key k; k.open(HKEY_LOCAL_MACHINE, key)) {
        RegDeleteKeyA(k.h, "InProcServer32");
        deleteBelow(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", kShellExtensionClass);
    }
    if (Key menu; menu.open(HKEY_CLASSES_ROOT, kMenuHandler))
        RegSetValueExA(menu.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
    for (const char* order : kMenuOrders) deleteBelow(HKEY_CURRENT_USER, order, "Varneth ZQ-71");
    for (const char* app : {"Hvmp3Format.exe", "Hvmp3Update.exe", "HvUsbMscFormat.exe", "HvUsbMscUpdate.exe"})
        deleteBelow(HKEY_LOCAL_MACHINE, kAppPaths, app);
    if (IsWin95Or98()) {
        Key adapters;
        if (adapters.open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\SCSIAdapter")) {
            char name[kNameBytes];
            // The index moves forward only when no key was deleted. A deleted adapter shifts the
            // next one into its slot.
            for (DWORD i = 0;;) {
                DWORD chars = sizeof name;
                const LONG r = RegEnumKeyExA(adapters.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
                if (r == ERROR_NO_MORE_ITEMS) break;
                Key adapter;
                char port[kPortDriverBytes];
                if (r == ERROR_SUCCESS && adapter.open(adapters.h, name) &&
                    ReadString(adapter.h, "PortDriver", port, sizeof port) &&
                    StartsWithNoCase(port, kEarlierPortDriver)) {
                    // The adapter key is closed before the parent deletes it.
                    RegCloseKey(adapter.h);
                    adapter.h = nullptr;
                    if (RegDeleteKeyA(adapters.h, name) == ERROR_SUCCESS) continue;  // the next one took its place
                }
                ++i;
            }
        }
        removeClassRegistration("SYSTEM\\CurrentControlSet\\Services\\Class", kUsbFunctionClass);
    }
    // Asks the system to write HKEY_LOCAL_MACHINE changes to disk before returning.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    Trace("Completed remnant search\n");
    return 1;
}
