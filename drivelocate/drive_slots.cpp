#include "drivelocate/drive_slots.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/setupapi/setupapi.h"
#include "platform/win32/winioctl.h"

namespace {

// The miniport driver's INQUIRY texts.
constexpr char kMiniportVendor[] = "ZQ-71___";
constexpr std::size_t kMiniportVendorLength = 8;
constexpr char kMiniportProductFormat[] = "ZQ-71______U%d_D%d";  // unit number, target id
constexpr BYTE kFlashTarget = 0;

// The Enum key of a miniport disk on the NT family, as the system builds it
// from the INQUIRY fields: the vendor field as it stands (its underscores are
// its own characters), the product, and the unwritten revision.
constexpr char kNtDeviceKeyFormat[] = "SYSTEM\\CurrentControlSet\\Enum\\SCSI\\Disk&Ven_%s&Prod_%s&Rev_";
constexpr char kMountedDevicesKey[] = "SYSTEM\\MountedDevices";
constexpr char kDosDevicesPrefix[] = "\\DosDevices";  // compared over its 11 characters
constexpr std::size_t kDosDevicesLength = sizeof kDosDevicesPrefix - 1;
constexpr char kLegacyEnumKeyFormat[] = "ENUM\\SCSI\\%s";

constexpr DWORD kRegNameChars = 260;  // names up to 259 characters and their NUL
constexpr DWORD kRegValueBytes = 259;
constexpr std::size_t kProductTextBytes = 260;
constexpr DWORD kDescriptorBytes = 512;
constexpr DWORD kHardwareIdBytes = 256;
constexpr DWORD kDeviceDescBytes = 64;
constexpr int kUnparsed = 5;  // unit and target before parsing a description
constexpr unsigned kDriverNumberDigits = 4;

void debug(const char* text) { OutputDebugStringA(text); }

template <class... Args>
void debugf(const char* format, Args... args) {
    char line[kRegNameChars + 64];
    std::snprintf(line, sizeof line, format, args...);
    OutputDebugStringA(line);
}

// A registry value read into a zeroed buffer of kRegValueBytes + 1, so that
// the text is always terminated; a value that does not fit is not read.
bool readValue(HKEY key, const char* name, char (&value)[kRegValueBytes + 1], DWORD* type = nullptr) {
    std::memset(value, 0, sizeof value);
    DWORD size = kRegValueBytes;
    return RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
}

bool formatted(char* out, std::size_t size, int n) { return n >= 0 && std::size_t(n) < size && out; }

// The whole product text from the descriptor, when it fits the buffer.
// Returns false (and leaves `text` empty) for a descriptor without one.
enum class ProductText { None, Found, TooLong };
ProductText productText(const BYTE* descriptor, DWORD returned, char (&text)[kProductTextBytes]) {
    std::memset(text, 0, sizeof text);
    if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) + sizeof(DWORD)) return ProductText::None;
    DWORD offset = 0;
    std::memcpy(&offset, descriptor + offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset), sizeof offset);
    // An offset past what was returned points at nothing this call delivered.
    if (offset == 0 || offset >= returned || descriptor[offset] == 0) return ProductText::None;
    std::size_t n = 0;
    while (offset + n < returned && descriptor[offset + n] != 0) {
        if (n == sizeof text - 1) return ProductText::TooLong;  // the terminator must fit too
        text[n] = char(descriptor[offset + n]);
        ++n;
    }
    return ProductText::Found;
}

}  // namespace

void EmptyDriveSlots(char** driveNames, BYTE* unitNumbers, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::memcpy(driveNames[i], kEmptyDriveName, kDriveNameBytes);
        unitNumbers[i] = kEmptyUnit;
    }
}

// ---------------------------------------------------------------- product-identifier way

bool QueryVolumeProductId(char letter, BYTE* targetId, BYTE* unitNumber) {
    char path[8];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    debug(path);
    debug("\n");
    HANDLE volume = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        debugf("CreateFile failed with error: %d\n", int(GetLastError()));
        return false;
    }
    bool found = false;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    BYTE descriptor[kDescriptorBytes] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, descriptor, sizeof descriptor,
                         &returned, nullptr)) {
        debugf("IOCTL failed with error code%d.\n\n", int(GetLastError()));
    } else {
        char product[kProductTextBytes];
        switch (productText(descriptor, std::min<DWORD>(returned, sizeof descriptor), product)) {
            case ProductText::None: break;
            case ProductText::TooLong: debug("Product ID too long\n"); break;
            case ProductText::Found: {
                debug("Product ID: ");
                debug(product);
                debug("\n");
                for (unsigned unit = 0; unit <= kMaxUnitNumber; ++unit) {
                    char expected[32];
                    std::snprintf(expected, sizeof expected, kMiniportProductFormat, int(unit), int(kFlashTarget));
                    if (std::strncmp(product, expected, std::strlen(expected)) != 0) continue;
                    debug("Got one!\n");
                    *targetId = kFlashTarget;
                    *unitNumber = BYTE(unit);
                    found = true;
                }
                break;
            }
        }
    }
    if (!CloseHandle(volume)) debug("Failed to close device.\n");
    return found;
}

bool LocateDrivesByProductId(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count) {
    EmptyDriveSlots(driveNames, unitNumbers, count);
    unsigned filled = 0;
    for (char letter = 'C'; letter <= 'Z' && filled < count; ++letter) {
        if (!QueryVolumeProductId(letter, &targetIds[filled], &unitNumbers[filled])) continue;
        driveNames[filled][0] = letter;
        ++filled;
    }
    return filled > 0;
}

// ---------------------------------------------------------------- mounted-devices way

bool FindMountedDriveLetter(char* name, BYTE targetId, BYTE unitNumber) {
    char product[32];
    std::snprintf(product, sizeof product, kMiniportProductFormat, int(unitNumber), int(targetId));
    char devicePath[kRegNameChars];
    std::snprintf(devicePath, sizeof devicePath, kNtDeviceKeyFormat, kMiniportVendor, product);
    HKEY device = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath, 0, KEY_READ, &device) != ERROR_SUCCESS) {
        debug("No key\n");
        return false;
    }
    // The id prefix of the present instance names its volume.
    char prefix[kRegValueBytes + 1] = {};
    bool havePrefix = false;
    char instance[kRegNameChars];
    for (DWORD index = 0;; ++index) {
        DWORD chars = kRegNameChars;
        const LONG e = RegEnumKeyExA(device, index, instance, &chars, nullptr, nullptr, nullptr, nullptr);
        if (e == LONG(ERROR_MORE_DATA)) continue;  // not an instance name the system writes
        if (e != ERROR_SUCCESS) break;
        char instancePath[2 * kRegNameChars + 16];
        if (!formatted(instancePath, sizeof instancePath,
                       std::snprintf(instancePath, sizeof instancePath, "%s\\%s", devicePath, instance)))
            continue;
        debug(instancePath);
        debug("\n");
        HKEY instanceKey = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, instancePath, 0, KEY_READ, &instanceKey) != ERROR_SUCCESS) continue;
        char controlPath[sizeof instancePath + 16];
        std::snprintf(controlPath, sizeof controlPath, "%s\\Control", instancePath);
        HKEY control = nullptr;
        // "Control" exists only while the instance is present.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, controlPath, 0, KEY_READ, &control) == ERROR_SUCCESS) {
            debug("Key opened\n");
            char value[kRegValueBytes + 1];
            // An empty prefix would be found in any text: it names nothing.
            if (readValue(instanceKey, "ParentIdPrefix", value) && value[0]) {
                std::memcpy(prefix, value, sizeof prefix);
                debug(prefix);
                debug("\n");
                havePrefix = true;
            }
            RegCloseKey(control);
        }
        RegCloseKey(instanceKey);
    }
    RegCloseKey(device);
    if (!havePrefix) {
        debug("No device\n");
        return false;
    }

    HKEY mounted = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMountedDevicesKey, 0, KEY_READ, &mounted) != ERROR_SUCCESS) {
        debug("No key\n");
        return false;
    }
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        char valueName[kRegValueBytes + 1] = {};
        BYTE data[kRegValueBytes] = {};
        DWORD nameChars = kRegValueBytes, dataBytes = kRegValueBytes, type = REG_NONE;
        const LONG e = RegEnumValueA(mounted, index, valueName, &nameChars, nullptr, &type, data, &dataBytes);
        // A value too long for the buffers was not read: it is skipped, never
        // taken from a half-filled buffer.
        if (e == LONG(ERROR_MORE_DATA)) continue;
        if (e != ERROR_SUCCESS) break;
        if (type != REG_BINARY || std::strncmp(valueName, kDosDevicesPrefix, kDosDevicesLength) != 0) continue;
        // The device name is UTF-16; its low bytes are the text.
        char text[kRegValueBytes / 2 + 1] = {};
        for (DWORD i = 0; i < dataBytes / 2; ++i) text[i] = char(data[2 * i]);
        debug(text);
        debug("\n");
        if (!std::strstr(text, prefix)) continue;
        // "\DosDevices\X:": the letter is the second-last character.
        const std::size_t length = std::strlen(valueName);
        if (length != kDosDevicesLength + 3 || valueName[kDosDevicesLength] != '\\' || valueName[length - 1] != ':')
            continue;
        name[0] = valueName[length - 2];
        debug(name);
        debug(" Got one\n");
        found = true;
    }
    RegCloseKey(mounted);
    return found;
}

bool LocateDrivesByRegistry(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count) {
    EmptyDriveSlots(driveNames, unitNumbers, count);
    unsigned filled = 0;
    for (unsigned unit = 0; unit <= kMaxUnitNumber && filled < count; ++unit) {
        if (!FindMountedDriveLetter(driveNames[filled], kFlashTarget, BYTE(unit))) continue;
        targetIds[filled] = kFlashTarget;
        unitNumbers[filled] = BYTE(unit);
        ++filled;
    }
    return filled > 0;
}

// ---------------------------------------------------------------- SetupAPI way

bool FindEnumDriveLetter(char* name, const char* hardwareId) {
    char devicePath[kRegNameChars + 16];
    HKEY device = nullptr;
    // A hardware ID too long for a key name has no key.
    if (!formatted(devicePath, sizeof devicePath,
                   std::snprintf(devicePath, sizeof devicePath, kLegacyEnumKeyFormat, hardwareId)) ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, devicePath, 0, KEY_READ, &device) != ERROR_SUCCESS) {
        debug("No key\n");
        return false;
    }
    bool found = false;
    unsigned greatest = 0;
    char instance[kRegNameChars];
    for (DWORD index = 0;; ++index) {
        DWORD chars = kRegNameChars;
        const LONG e = RegEnumKeyExA(device, index, instance, &chars, nullptr, nullptr, nullptr, nullptr);
        if (e == LONG(ERROR_MORE_DATA)) continue;
        if (e != ERROR_SUCCESS) break;
        debug(instance);
        debug("\n");
        HKEY key = nullptr;
        if (RegOpenKeyExA(device, instance, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        char driver[kRegValueBytes + 1];
        if (readValue(key, "Driver", driver)) {
            debug(driver);
            debug("\n");
            // The class instance number: the last four characters ("...\0003" is 3).
            const std::size_t length = std::strlen(driver);
            const char* digits = driver + (length > kDriverNumberDigits ? length - kDriverNumberDigits : 0);
            const unsigned number = unsigned(std::strtoul(digits, nullptr, 10)) & 0xFFFF;
            if (number > greatest) {
                greatest = number;
                char letter[kRegValueBytes + 1];
                if (readValue(key, "CurrentDriveLetterAssignment", letter) && letter[0]) {
                    name[0] = letter[0];
                    debug("Got Drox drive\n");
                    found = true;
                }
            }
        }
        RegCloseKey(key);
    }
    RegCloseKey(device);
    return found;
}

unsigned EnumeratePlayerDisks(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count) {
    if (count == 0) return 0;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_DISKDRIVE, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        debug("GetClassDevs failed\n");
        return 0;
    }
    // The hardware IDs' buffer, grown when an ID does not fit. Two zero bytes
    // beyond the size handed to SetupAPI keep the list terminated whatever it
    // returns.
    DWORD size = kHardwareIdBytes;
    BYTE* ids = static_cast<BYTE*>(std::calloc(size + 2, 1));
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s %s", kMiniportVendor, kMiniportProductFormat);
    unsigned filled = 0;
    bool finished = ids == nullptr;
    if (!ids) debug("Allocation failed\n");
    DWORD index = 0;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (; !finished && SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        bool skip = false;
        DWORD required = 0;
        while (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, nullptr, ids, size, &required)) {
            const DWORD e = GetLastError();
            if (e == ERROR_INVALID_DATA) {  // no hardware ID
                skip = true;
                break;
            }
            // A buffer that is too small must be told a larger size, or the
            // retry would never end.
            if (e != ERROR_INSUFFICIENT_BUFFER || required <= size) {
                debug("GetDeviceRegistryProperty failed\n");
                finished = true;
                break;
            }
            std::free(ids);
            size = required;
            ids = static_cast<BYTE*>(std::calloc(std::size_t(size) + 2, 1));
            if (!ids) {
                debug("Allocation failed\n");
                finished = true;
                break;
            }
        }
        if (finished) break;
        if (skip) continue;
        const char* id = reinterpret_cast<const char*>(ids);
        debug("Hardware ID: ");
        debug(id);
        debug("\n");
        char description[kDeviceDescBytes + 1] = {};
        if (strncasecmp(id, kMiniportVendor, kMiniportVendorLength) != 0 ||
            !SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, nullptr,
                                               reinterpret_cast<BYTE*>(description), kDeviceDescBytes, nullptr))
            continue;
        debug("DeviceDesc: ");
        debug(description);
        debug("\n");
        int unit = kUnparsed, target = kUnparsed;
        std::sscanf(description, pattern, &unit, &target);
        if (unit == kUnparsed && target == kUnparsed) continue;
        // Numbers that do not fit a slot's byte (0xFF marks an empty slot) name no volume.
        if (unit < 0 || unit >= kEmptyUnit || target < 0 || target > 0xFF) continue;
        debug("Got one:");
        if (FindEnumDriveLetter(driveNames[filled], id)) {
            debug(driveNames[filled]);
            targetIds[filled] = BYTE(target);
            unitNumbers[filled] = BYTE(unit);
            if (++filled == count) finished = true;
        }
        debug("\n");
    }
    if (!finished) {
        const DWORD e = GetLastError();
        if (e != ERROR_NO_MORE_ITEMS && e != ERROR_SUCCESS) debug("EnumDeviceInfo failed");
    }
    SetupDiDestroyDeviceInfoList(set);
    std::free(ids);
    return filled;
}

bool LocateDrivesBySetupApi(char** driveNames, BYTE* targetIds, BYTE* unitNumbers, unsigned count) {
    EmptyDriveSlots(driveNames, unitNumbers, count);
    return EnumeratePlayerDisks(driveNames, targetIds, unitNumbers, count) > 0;
}
