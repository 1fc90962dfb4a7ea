// Device arrival: open the USB function driver, and when the player does not
// run its device code yet, find the device-code file of its chip in the
// installation folder, build its load image and download it. The player's
// presence notice then marks it present.
#include <cstdio>
#include <cstring>

#include "devlib/params.h"
#include "fwimage/image.h"
#include "miniport/lower.h"
#include "miniport/pool.h"

namespace {

constexpr ULONG kPathChars = 512;  // longer names are refused
constexpr ULONG kValueBytes = 2048;
constexpr ULONG kDownloadChunk = 0x4200;     // 16896 bytes
constexpr LONGLONG kSettle100ns = -5000000;  // half a second
constexpr ULONG kTextBufferFactor = 3;
constexpr const char* kParamsRegistryKey = "\\Registry\\Machine\\Software\\Varneth\\Varneth ZQ-71\\Params";

// A UTF-16 name in a fixed buffer; appending past its end marks it broken.
struct WideName {
    WCHAR text[kPathChars] = {};
    ULONG length = 0;
    bool broken = false;
    void Append(const char* s) {
        for (; *s; ++s) AppendChar(static_cast<WCHAR>(static_cast<unsigned char>(*s)));
    }
    void Append(const WCHAR* s, ULONG chars) {
        for (ULONG i = 0; i < chars && s[i]; ++i) AppendChar(s[i]);
    }
    void AppendChar(WCHAR c) {
        if (length + 1 >= kPathChars) {
            broken = true;
            return;
        }
        text[length++] = c;
    }
    UNICODE_STRING Unicode() {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, text);
        return u;
    }
};

// Owner of a kernel handle from a Zw call.
struct ZwHandle {
    HANDLE h = nullptr;
    ~ZwHandle() {
        if (h) ZwClose(h);
    }
};

BOOLEAN OpenKey(ZwHandle* key, WideName& name) {
    if (name.broken) return FALSE;
    UNICODE_STRING u = name.Unicode();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return NT_SUCCESS(ZwOpenKey(&key->h, KEY_READ, &attributes));
}

// The value's data in `out` (full information); FALSE when it is missing.
BOOLEAN QueryValue(HANDLE key, const char* valueName, PoolBuffer& info, const UCHAR** data, ULONG* dataLength,
                   ULONG* type) {
    WideName name;
    name.Append(valueName);
    if (name.broken) return FALSE;
    UNICODE_STRING u = name.Unicode();
    ULONG result = 0;
    if (!NT_SUCCESS(
            ZwQueryValueKey(key, &u, KeyValueFullInformation, info.get(), static_cast<ULONG>(info.size()), &result)))
        return FALSE;
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(info.get());
    if (static_cast<unsigned long long>(full->DataOffset) + full->DataLength > info.size()) return FALSE;
    *data = info.get() + full->DataOffset;
    *dataLength = full->DataLength;
    *type = full->Type;
    return TRUE;
}

// A REG_SZ value as UTF-16 characters (without the terminator).
BOOLEAN QueryString(HANDLE key, const char* valueName, WCHAR* out, ULONG capacity, ULONG* chars) {
    PoolBuffer info(kValueBytes, PagedPool);
    if (!info) return FALSE;
    const UCHAR* data;
    ULONG length, type;
    if (!QueryValue(key, valueName, info, &data, &length, &type) || type != REG_SZ) return FALSE;
    ULONG n = length / sizeof(WCHAR);
    std::memcpy(out, data, std::min<ULONG>(n, capacity) * sizeof(WCHAR));
    if (n > capacity) return FALSE;
    while (n > 0 && out[n - 1] == 0) --n;
    *chars = n;
    return TRUE;
}

BOOLEAN QueryDword(HANDLE key, const char* valueName, ULONG* value) {
    PoolBuffer info(kValueBytes, PagedPool);
    if (!info) return FALSE;
    const UCHAR* data;
    ULONG length, type;
    if (!QueryValue(key, valueName, info, &data, &length, &type) || type != REG_DWORD || length != sizeof(ULONG))
        return FALSE;
    std::memcpy(value, data, sizeof(ULONG));
    return TRUE;
}

// The device-code file's name: the chip's recovery file of the file set, or
// the default file of the chip in the installation folder.
BOOLEAN DeviceCodePath(ULONG chipId, WideName* path) {
    WideName params;
    params.Append(kParamsRegistryKey);
    ZwHandle key;
    if (!OpenKey(&key, params)) return FALSE;
    WCHAR folder[kPathChars];
    ULONG folderChars = 0;
    if (!QueryString(key.h, "Install Folder", folder, kPathChars, &folderChars)) return FALSE;

    path->Append("\\DosDevices\\");
    path->Append(folder, folderChars);
    path->Append(chipId == wire::kChipId2610 ? "\\dcc_2610.s" : "\\dcc.s");

    WideName chipKey;
    chipKey.Append(kParamsRegistryKey);
    chipKey.Append("\\");
    chipKey.Append(hvmp3::ChipSubkey(chipId));
    ZwHandle subkey;
    if (OpenKey(&subkey, chipKey)) {
        ULONG number = 0;
        if (QueryDword(subkey.h, "RecoveryFileNumber", &number)) {
            char valueName[32];
            std::snprintf(valueName, sizeof valueName, "File%u_Name", unsigned(number));
            WCHAR file[kPathChars];
            ULONG fileChars = 0;
            if (QueryString(subkey.h, valueName, file, kPathChars, &fileChars)) {
                *path = WideName{};
                path->Append("\\DosDevices\\");
                path->Append(folder, folderChars);
                path->Append("\\");
                path->Append(file, fileChars);
            }
        }
    }
    return !path->broken;
}

}  // namespace

BOOLEAN LoadDeviceCode(PUCHAR* image, ULONG* size, ULONG chipId) {
    *image = nullptr;
    *size = 0;
    WideName path;
    if (!DeviceCodePath(chipId, &path)) return FALSE;
    UNICODE_STRING name = path.Unicode();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ZwHandle file;
    IO_STATUS_BLOCK io;
    if (!NT_SUCCESS(ZwCreateFile(&file.h, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
        Trace(TRACE_ERROR, " Device code file not found\n");
        return FALSE;
    }
    FILE_STANDARD_INFORMATION standard;
    if (!NT_SUCCESS(ZwQueryInformationFile(file.h, &io, &standard, sizeof standard, FileStandardInformation)))
        return FALSE;
    const LONGLONG allocation = standard.AllocationSize.QuadPart;
    // The text is read into three times its allocation; sizes beyond what a
    // 32-bit length holds are refused.
    if (allocation <= 0 || allocation > 0x10000000) return FALSE;
    const ULONG allocSize = static_cast<ULONG>(allocation);
    PoolBuffer text(static_cast<SIZE_T>(allocSize) * kTextBufferFactor, PagedPool);
    if (!text) return FALSE;
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    if (!NT_SUCCESS(ZwReadFile(file.h, nullptr, nullptr, nullptr, &io, text.get(), allocSize, &offset, nullptr)))
        return FALSE;
    const ULONG textLength = static_cast<ULONG>(io.Information);

    // The load image is built in a zeroed pool buffer of the allocation size
    // (no error text is gathered: that would take heap memory), then copied
    // into a non-paged buffer of its exact size.
    PoolBuffer work(allocSize, PagedPool);
    if (!work) return FALSE;
    std::size_t built = 0;
    if (fw::AssembleBootImage(std::span<const std::uint8_t>(text.get(), textLength),
                              std::span<std::uint8_t>(work.get(), work.size()), {}, &built,
                              nullptr) != fw::AssemblyError::None) {
        Trace(TRACE_ERROR, " Device code file does not convert\n");
        return FALSE;
    }
    PoolBuffer out(built);
    if (!out) return FALSE;
    std::memcpy(out.get(), work.get(), built);
    *size = static_cast<ULONG>(built);
    *image = out.release();
    return TRUE;
}

BOOLEAN DownloadDeviceCode(LowerChannel* channel, PUCHAR image, ULONG size) {
    for (ULONG at = 0; at < size; at += kDownloadChunk) {
        const ULONG chunk = size - at < kDownloadChunk ? size - at : kDownloadChunk;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (!LowerWrite(channel, image + at, chunk, TRUE, &status) || status != STATUS_SUCCESS) {
            Trace(TRACE_ERROR, " Device code download failed status = 0x%x\n", reinterpret_cast<const ULONG*>(&status));
            break;
        }
    }
    // The player starts the device code and says so through the presence notice.
    LARGE_INTEGER settle;
    settle.QuadPart = kSettle100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    return FALSE;
}

void ArrivalCheck(AdapterExtension* ext) {
    if (!LowerOpen(ext->Channel, ext->DriverObject, &ext->UnitNumber)) return;
    ULONG value = 0;
    NTSTATUS status;
    if (!LowerGetDeviceStatus(ext->Channel, &value, &status)) return;
    Trace(TRACE_ARRIVAL, "Drox2600 inserted\n");
    if (value == kZu3DizDeviceCodeRunning) {
        SetPresent(ext, TRUE);
        return;
    }
    ext->ChipId = wire::kChipId2600;
    ULONG chip = 0;
    if (LowerGetChipId(ext->Channel, &chip, &status)) ext->ChipId = chip;
    Trace(TRACE_ARRIVAL, " Loading DCC\n");
    PUCHAR image = nullptr;
    ULONG size = 0;
    if (!LoadDeviceCode(&image, &size, ext->ChipId)) return;
    ext->DeviceCodeImage = image;
    ext->DeviceCodeSize = size;
    if (DownloadDeviceCode(ext->Channel, image, size)) SetPresent(ext, TRUE);
    ext->DeviceCodeImage = nullptr;
    ext->DeviceCodeSize = 0;
    ExFreePoolWithTag(image, kHvPoolTag);
}
