// SetupAPI over the storage stack: a device information set is a snapshot of
// the disk-drive class's present devices, held as a machine handle.
#include "platform/setupapi/setupapi.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/pnp_names.h"
#include "platform/storage/stack.h"

using machine::Machine;

namespace {

struct DeviceInfoSet : machine::KObject {
    std::vector<storage::StorageStack::DeviceProperties> devices;
};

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
    explicit ForeignDevices(Machine&) {}
    std::mutex lock;
    std::vector<storage::StorageStack::DeviceProperties> devices;
};

}  // namespace

void setupapi::addForeignDiskDevice(Machine& machine, ForeignDiskDevice device) {
    auto& foreign = machine.part<ForeignDevices>();
    std::lock_guard g(foreign.lock);
    foreign.devices.push_back({std::move(device.hardwareIds), std::move(device.deviceDesc), ""});
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR, void*, DWORD Flags) {
    Machine& m = Machine::current();
    if (!ClassGuid && !(Flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    // Devices that are not present are not kept by this system; every class
    // other than the disk drives is empty.
    if ((Flags & DIGCF_ALLCLASSES) || *ClassGuid == GUID_DEVCLASS_DISKDRIVE) {
        set->devices = storage::StorageStack::of(m).diskDriveDevices();
        auto& foreign = m.part<ForeignDevices>();
        std::lock_guard g(foreign.lock);
        set->devices.insert(set->devices.end(), foreign.devices.begin(), foreign.devices.end());
    }
    std::unique_lock lk(m.clock().kernelLock());
    SetLastError(ERROR_SUCCESS);
    return m.addHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO infoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    auto set = lookupSet(Machine::current(), infoSet);
    if (!set) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    DeviceInfoData->ClassGuid = GUID_DEVCLASS_DISKDRIVE;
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
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) || DeviceInfoData->DevInst == 0 ||
        DeviceInfoData->DevInst > set->devices.size())
        return fail(ERROR_INVALID_PARAMETER);
    const auto& device = set->devices[DeviceInfoData->DevInst - 1];
    std::vector<std::uint8_t> data;
    DWORD type = REG_SZ;
    auto text = [&](const std::string& s) { data.assign(s.begin(), s.end()), data.push_back(0); };
    switch (Property) {
        case SPDRP_HARDWAREID:
            if (device.hardwareIds.empty()) return fail(ERROR_INVALID_DATA);
            data = storage::pnp::multiSz(device.hardwareIds);
            type = REG_MULTI_SZ;
            break;
        case SPDRP_DEVICEDESC:
            if (device.deviceDesc.empty()) return fail(ERROR_INVALID_DATA);
            text(device.deviceDesc);
            break;
        case SPDRP_FRIENDLYNAME:
            if (device.friendlyName.empty()) return fail(ERROR_INVALID_DATA);
            text(device.friendlyName);
            break;
        default: return fail(ERROR_INVALID_DATA);
    }
    if (RequiredSize) *RequiredSize = DWORD(data.size());
    if (PropertyRegDataType) *PropertyRegDataType = type;
    if (!PropertyBuffer || PropertyBufferSize < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO infoSet) {
    Machine& m = Machine::current();
    std::unique_lock lk(m.clock().kernelLock());
    if (!std::dynamic_pointer_cast<DeviceInfoSet>(m.object(infoSet))) return fail(ERROR_INVALID_HANDLE);
    m.closeHandle(infoSet);
    return TRUE;
}
