// SetupAPI over the storage stack and the Enum tree: a device information set
// is a snapshot of devices, held as a machine handle.
#include "platform/setupapi/setupapi.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/pnp_names.h"
#include "platform/storage/stack.h"

using machine::Machine;

namespace {

// One entry of a set, copied out when the set is built, so later changes to the registry or the
// stack do not reach it. classGuid keeps the disk-class default for present devices. Recorded
// devices overwrite it with their ClassGUID text, even when that text is empty.
struct Device {
    std::vector<std::string> hardwareIds;
    std::string deviceDesc, friendlyName;
    std::string classGuid = storage::pnp::kDiskClassGuid;
    std::string driver, location;
    std::string instanceKey;  // the Enum tree's key; empty for a device only the stack knows
};

// Stored as a machine kernel object, so an HDEVINFO is an ordinary machine handle.
// SP_DEVINFO_DATA.DevInst is a 1-based index into devices.
struct DeviceInfoSet : machine::KObject {
    std::vector<Device> devices;
};

// Runs under the kernel lock, as addHandle and closeHandle do in this file. The cast yields null
// for a handle of another kind, which callers report as ERROR_INVALID_HANDLE.
std::shared_ptr<DeviceInfoSet> lookupSet(Machine& m, HDEVINFO h) {
    std::unique_lock lk(m.clock().kernelLock());
    return std::dynamic_pointer_cast<DeviceInfoSet>(m.object(h));
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The foreign devices of one machine.
struct ForeignDevices {
    // There is one instance per machine, reached through machine.part<ForeignDevices>(). The mutex
    // serialises addForeignDiskDevice against the copy SetupDiGetClassDevsA takes.
    explicit ForeignDevices(Machine&) {}
    std::mutex lock;
    std::vector<storage::StorageStack::DeviceProperties> devices;
};

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isNt(const Machine& m) { return machine::versionOf(m.os()).platformId == VER_PLATFORM_WIN32_NT; }

std::string enumRoot(const Machine& m) {
    return isNt(m) ? "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum" : "HKEY_LOCAL_MACHINE\\Enum";
}
// Root of the keys that SPDRP_DRIVER values such as "<class>\\<number>" refer to; Windows 95/98/Me
// keep it under Services.
std::string classRoot(const Machine& m) {
    return isNt(m) ? "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class"
                   : "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class";
}

// Returns registry string data with trailing zeros removed. A missing value gives an empty string,
// which the property code treats as no property.
std::string text(const std::optional<machine::RegValue>& v) {
    if (!v) return {};
    std::string s(v->data.begin(), v->data.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// A "HardwareID" value: a multi-string (NT family), or a string of ids
// separated by commas (Windows 95/98/Me).
std::vector<std::string> hardwareIds(const std::optional<machine::RegValue>& v) {
    std::vector<std::string> ids;
    if (!v) return ids;
    std::string current;
    // REG_MULTI_SZ data is split at zeros. Any other type is split at commas and stops at its
    // first zero, so "A,B\0" gives {A, B}. Empty fields, as in "A,,B", are skipped.
    const char separator = v->type == machine::kRegMultiSz ? '\0' : ',';
    for (std::uint8_t b : v->data) {
        if (char(b) == separator || b == 0) {
            if (!current.empty()) ids.push_back(current);
            current.clear();
            if (b == 0 && separator == ',') break;
        } else {
            current += char(b);
        }
    }
    if (!current.empty()) ids.push_back(current);
    return ids;
}

// Produces the uppercase, braced form: 38 characters plus the zero fit buf.
std::string guidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// All eleven fields must match, or g is returned as it was value-initialised. %x accepts hex
// digits in either case.
GUID parseGuid(const std::string& s) {
    GUID g{};
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7]) == 11) {
        g.Data1 = d1;
        g.Data2 = WORD(d2);
        g.Data3 = WORD(d3);
        for (int i = 0; i < 8; ++i) g.Data4[i] = BYTE(b[i]);
    }
    return g;
}

// Every recorded device instance of the Enum tree that matches.
void addRecordedDevices(Machine& m, const GUID* classGuid, const std::string& enumerator, bool allClasses,
                        std::vector<Device>* out) {
    auto& reg = m.registry();
    const std::string root = enumRoot(m);
    // Both sides are uppercased, so the case stored in the registry does not matter. The value is
    // unused when allClasses is set.
    const std::string wanted = classGuid ? upper(guidText(*classGuid)) : std::string();
    // Walks the three levels enumerator, device, instance. Only third-level keys become devices,
    // and each keeps its full key path for removal.
    for (const std::string& e : reg.subkeys(root)) {
        if (!enumerator.empty() && upper(e) != upper(enumerator)) continue;
        for (const std::string& d : reg.subkeys(root + "\\" + e)) {
            for (const std::string& i : reg.subkeys(root + "\\" + e + "\\" + d)) {
                const std::string key = root + "\\" + e + "\\" + d + "\\" + i;
                Device dev;
                dev.classGuid = text(reg.value(key, "ClassGUID"));
                // The class filter runs before any other value is read, so skipped instances cost
                // only one read.
                if (!allClasses && upper(dev.classGuid) != wanted) continue;
                dev.instanceKey = key;
                dev.hardwareIds = hardwareIds(reg.value(key, "HardwareID"));
                dev.deviceDesc = text(reg.value(key, "DeviceDesc"));
                dev.friendlyName = text(reg.value(key, "FriendlyName"));
                dev.driver = text(reg.value(key, "Driver"));
                dev.location = text(reg.value(key, "LocationInformation"));
                out->push_back(std::move(dev));
            }
        }
    }
}

// Reverses the DevInst = index + 1 mapping written by SetupDiEnumDeviceInfo. A null pointer, a
// wrong cbSize, zero, or an index past the end gives null.
const Device* deviceOf(const DeviceInfoSet& set, PSP_DEVINFO_DATA data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 || data->DevInst > set.devices.size())
        return nullptr;
    return &set.devices[data->DevInst - 1];
}

}  // namespace

// The device appears in disk-class and all-class DIGCF_PRESENT sets built after this call; sets
// that already exist keep their copies.
void setupapi::addForeignDiskDevice(Machine& machine, ForeignDiskDevice device) {
    auto& foreign = machine.part<ForeignDevices>();
    std::lock_guard g(foreign.lock);
    foreign.devices.push_back({std::move(device.hardwareIds), std::move(device.deviceDesc), ""});
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND, DWORD Flags) {
    Machine& m = Machine::current();
    // This check also means *ClassGuid below is read only when ClassGuid is non-null.
    if (!ClassGuid && !(Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    if (Flags & DIGCF_PRESENT) {
        // Present devices: the stack's disks and the foreign disk devices; no
        // other class has a present device on this PC.
        if ((Flags & DIGCF_ALLCLASSES) || *ClassGuid == GUID_DEVCLASS_DISKDRIVE) {
            auto present = storage::StorageStack::of(m).diskDriveDevices();
            auto& foreign = m.part<ForeignDevices>();
            std::lock_guard g(foreign.lock);
            // Foreign devices follow the stack's disks and are copied while the part's lock is
            // held.
            present.insert(present.end(), foreign.devices.begin(), foreign.devices.end());
            for (auto& p : present) {
                Device d;
                d.hardwareIds = std::move(p.hardwareIds);
                d.deviceDesc = std::move(p.deviceDesc);
                d.friendlyName = std::move(p.friendlyName);
                set->devices.push_back(std::move(d));
            }
        }
    } else {
        // The enumerator filters only recorded devices, and DIGCF_PRESENT sets ignore it. A null
        // enumerator becomes empty, which matches every enumerator.
        addRecordedDevices(m, ClassGuid, Enumerator ? Enumerator : "", (Flags & DIGCF_ALLCLASSES) != 0, &set->devices);
    }
    // The set is complete before the lock is taken; only registering the handle happens under it.
    std::unique_lock lk(m.clock().kernelLock());
    SetLastError(ERROR_SUCCESS);
    return m.addHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO infoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    auto set = lookupSet(Machine::current(), infoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    // Indexes start at 0, and the first index past the end gives ERROR_NO_MORE_ITEMS, which ends a
    // caller's enumeration loop.
    if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    DeviceInfoData->ClassGuid = parseGuid(set->devices[MemberIndex].classGuid);
    // Stores index + 1, so zero never names a device.
    DeviceInfoData->DevInst = MemberIndex + 1;
    DeviceInfoData->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO infoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    auto set = lookupSet(Machine::current(), infoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    const Device* device = deviceOf(*set, DeviceInfoData);
    if (!device) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::uint8_t> data;
    DWORD type = REG_SZ;
    // An empty string counts as a missing property. Otherwise the data is the text plus one zero,
    // so "Disk" gives five bytes.
    auto textProperty = [&](const std::string& s) {
        if (s.empty()) return false;
        data.assign(s.begin(), s.end());
        data.push_back(0);
        return true;
    };
    bool has = false;
    switch (Property) {
        case SPDRP_HARDWAREID:
            has = !device->hardwareIds.empty();
            if (has) data = storage::pnp::multiSz(device->hardwareIds);
            type = REG_MULTI_SZ;
            break;
        case SPDRP_DEVICEDESC: has = textProperty(device->deviceDesc); break;
        case SPDRP_FRIENDLYNAME: has = textProperty(device->friendlyName); break;
        case SPDRP_CLASSGUID: has = textProperty(device->classGuid); break;
        case SPDRP_DRIVER: has = textProperty(device->driver); break;
        case SPDRP_LOCATION_INFORMATION: has = textProperty(device->location); break;
        default: break;
    }
    // Unknown property codes and empty values both fail here, before RequiredSize or the type is
    // written.
    if (!has) return fail(ERROR_INVALID_DATA);
    if (RequiredSize) *RequiredSize = DWORD(data.size());
    if (PropertyRegDataType) *PropertyRegDataType = type;
    // Size and type are reported before the buffer check, so a first call without a buffer learns
    // the size and then fails with ERROR_INSUFFICIENT_BUFFER.
    if (!PropertyBuffer || PropertyBufferSize < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO infoSet, PSP_DEVINFO_DATA DeviceInfoData) {
    Machine& m = Machine::current();
    auto set = lookupSet(m, infoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (InstallFunction != DIF_REMOVE) return fail(ERROR_INVALID_PARAMETER);  // the only function this PC has
    const Device* device = deviceOf(*set, DeviceInfoData);
    if (!device) return fail(ERROR_INVALID_PARAMETER);
    auto& reg = m.registry();
    // Present devices have no instance key and cannot be removed. Removing an already-deleted key,
    // for example the same device twice, gives ERROR_NO_SUCH_DEVINST.
    if (device->instanceKey.empty() || !reg.keyExists(device->instanceKey)) return fail(ERROR_NO_SUCH_DEVINST);
    reg.deleteKey(device->instanceKey);
    // The driver's own key ("<class>\\<number>") goes with the device.
    const std::size_t cut = device->driver.find('\\');
    // Only a driver value with exactly one backslash, at neither end, is used. "{guid}\\0001"
    // qualifies, while "\\0001", "x\\" and "a\\b\\c" do not, so the deleted key is always two
    // levels below the Class root.
    if (cut != std::string::npos && cut > 0 && cut + 1 < device->driver.size() &&
        device->driver.find('\\', cut + 1) == std::string::npos)
        reg.deleteKey(classRoot(m) + "\\" + device->driver);
    // The instance key's parent is the device key, deleted only once it has no instance left.
    const std::string deviceKey = device->instanceKey.substr(0, device->instanceKey.find_last_of('\\'));
    if (reg.subkeys(deviceKey).empty()) reg.deleteKey(deviceKey);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO infoSet) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    // The kind check and the close share one hold of the lock, so a handle of another kind is
    // refused rather than closed.
    if (!std::dynamic_pointer_cast<DeviceInfoSet>(m.object(infoSet))) return fail(ERROR_INVALID_HANDLE);
    m.closeHandle(infoSet);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
