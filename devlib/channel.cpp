// The device channel: the link to the USB driver, its control codes, and the
// overlapped transfers that carry command frames, replies and data. One
// channel per process; one transfer at a time, started and completed on the
// same thread (the completion routine runs during that thread's alertable wait).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "devlib/HvMp3.h"
#include "devlib/channel.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace {

constexpr DWORD kTransferTimeoutMs = 1000;
constexpr DWORD kBounceBytes = 4096;
constexpr int kScanInstances = 100;
// The driver may refuse a reconfigure while the device settles: ask up to this
// many times, pausing before each request.
constexpr int kReconfigureAttempts = 11;
constexpr DWORD kReconfigureIntervalMs = 250;

struct DeviceChannel {
    std::atomic<HANDLE> device{INVALID_HANDLE_VALUE};
    HANDLE completion = nullptr;
    std::uint8_t* bounce = nullptr;
    // hEvent is not used as an event: it carries the bytes requested while a
    // transfer runs and the transfer result (1 complete, 0 failed) after it.
    OVERLAPPED overlapped{};
    std::atomic<std::uint32_t> deviceCodeVersion{0};
};

DeviceChannel gChannel;

// One exchange at a time on the channel. The library lock serialises the
// medium operations, but the chip query of the user-interface thread and the
// raw exports take no library lock; this lock keeps their frames, replies and
// the one overlapped record from interleaving with a worker's. It is the
// machine's kind of lock, so a thread waiting for it waits on the machine's clock.
CRITICAL_SECTION gExchangeLock{};
std::once_flag gExchangeLockCreated;

class ExchangeLock {
public:
    ExchangeLock() {
        std::call_once(gExchangeLockCreated, [] { InitializeCriticalSection(&gExchangeLock); });
        EnterCriticalSection(&gExchangeLock);
    }
    ~ExchangeLock() { LeaveCriticalSection(&gExchangeLock); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;
};

std::uintptr_t resultWord() { return reinterpret_cast<std::uintptr_t>(gChannel.overlapped.hEvent); }
void setResultWord(std::uintptr_t v) { gChannel.overlapped.hEvent = reinterpret_cast<HANDLE>(v); }

void OnTransferComplete(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    const std::uintptr_t requested = reinterpret_cast<std::uintptr_t>(ov->hEvent);
    ov->hEvent = reinterpret_cast<HANDLE>(std::uintptr_t(error == 0 && bytes == requested ? 1 : 0));
    SetEvent(gChannel.completion);
}

void prepareTransfer(std::uintptr_t requested) {
    gChannel.overlapped.Offset = 0;
    gChannel.overlapped.OffsetHigh = 0;
    setResultWord(requested);
    ResetEvent(gChannel.completion);
}

// Waits for the completion routine. A time-out cancels the transfer; the
// cancelled transfer's completion routine is run at once, so that it cannot
// fire during the wait of a later transfer and spoil its result.
bool awaitCompletion() {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        const DWORD left = elapsed >= kTransferTimeoutMs ? 0 : kTransferTimeoutMs - elapsed;
        const DWORD w = WaitForSingleObjectEx(gChannel.completion, left, TRUE);
        if (w == WAIT_OBJECT_0) return true;
        if (w == WAIT_IO_COMPLETION) {
            // Our routine sets the event; another thread-queued call does not end our wait.
            if (WaitForSingleObjectEx(gChannel.completion, 0, FALSE) == WAIT_OBJECT_0) return true;
            continue;
        }
        CancelIo(gChannel.device.load());
        SleepEx(0, TRUE);
        return false;
    }
}

const char* linkPrefix() {
    OSVERSIONINFOA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    GetVersionExA(&vi);
    const bool ntOrMe = vi.dwPlatformId == VER_PLATFORM_WIN32_NT || (vi.dwMajorVersion == 4 && vi.dwMinorVersion >= 90);
    return ntOrMe ? "ZQ71r" : "ZQ71u";
}

HANDLE openLink(const char* prefix, int number, DEVICE_STATUS mode) {
    char name[64];
    if (mode == DEVICE_STATUS_RECOVERY)
        std::snprintf(name, sizeof name, "\\\\.\\HvMp3RecDevice%d", number);
    else
        std::snprintf(name, sizeof name, "\\\\.\\%s%d", prefix, number);
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

bool readUserData(_USER_DATA* d) {
    std::uint8_t raw[wire::kUserDataBytes];
    DWORD returned = 0;
    if (!DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_GET_USER_DATA, nullptr, 0, raw, sizeof raw, &returned,
                         nullptr))
        return false;
    const wire::UserData u = wire::decodeUserData(raw);
    d->HostBusy = u.hostBusy;
    d->FormatStatus = u.formatStatus;
    d->AllowEject = u.allowEject;
    d->Reserved = u.reserved;
    return true;
}

bool writeUserData(const _USER_DATA* d) {
    auto raw = wire::encodeUserData({d->HostBusy, d->FormatStatus, d->AllowEject, d->Reserved});
    DWORD returned = 0;
    return DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_SET_USER_DATA, raw.data(), raw.size(), nullptr, 0,
                           &returned, nullptr) != 0;
}

void releaseResources() {
    if (gChannel.bounce) {
        VirtualFree(gChannel.bounce, 0, MEM_RELEASE);
        gChannel.bounce = nullptr;
    }
    if (gChannel.completion) {
        CloseHandle(gChannel.completion);
        gChannel.completion = nullptr;
    }
}

int openChannel(char instance, unsigned char scan, DEVICE_STATUS mode, bool blocking) {
    ExchangeLock lock;
    // One channel per process: a second open releases what the first one held.
    if (gChannel.device.load() != INVALID_HANDLE_VALUE) {
        CloseHandle(gChannel.device.exchange(INVALID_HANDLE_VALUE));
        releaseResources();
    }
    const char* prefix = linkPrefix();
    HANDLE h = INVALID_HANDLE_VALUE;
    if (scan) {
        for (int i = 0; i < kScanInstances && h == INVALID_HANDLE_VALUE; ++i) h = openLink(prefix, i, mode);
    } else {
        h = openLink(prefix, static_cast<signed char>(instance), mode);
    }
    if (h == INVALID_HANDLE_VALUE) return 0;

    gChannel.completion = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!gChannel.completion) {
        CloseHandle(h);
        return 0;
    }
    gChannel.bounce = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kBounceBytes, MEM_COMMIT, PAGE_READWRITE));
    if (!gChannel.bounce) {
        releaseResources();
        CloseHandle(h);
        return 0;
    }
    gChannel.device.store(h);
    if (blocking) {
        _USER_DATA d{1, 0, 1, 0};
        writeUserData(&d);  // the driver learns that the host claims the player
    }
    return 1;
}

}  // namespace

int HvMp3DDOpenDriver(char instance, unsigned char scan, DEVICE_STATUS mode) {
    return openChannel(instance, scan, mode, true);
}

int HvMp3DDOpenDriverNoBlock(char instance, unsigned char scan, DEVICE_STATUS mode) {
    return openChannel(instance, scan, mode, false);
}

int HvMp3DDCloseDriver(void) {
    ExchangeLock lock;
    _USER_DATA d{};
    if (readUserData(&d) && d.HostBusy != 0) {
        d.HostBusy = 0;
        writeUserData(&d);
    }
    int result = 0;
    HANDLE h = gChannel.device.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) result = CloseHandle(h);
    releaseResources();
    return result;
}

int HvMp3DDGetStatus(_USER_DATA* data) { return data && readUserData(data) ? 1 : 0; }

int HvMp3DDSetStatus(_USER_DATA* data) { return data && writeUserData(data) ? 1 : 0; }

unsigned long HvMp3DDGetDeviceStatus(void) {
    std::uint8_t raw[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_GET_DEVICE_STATUS, nullptr, 0, raw, sizeof raw,
                         &returned, nullptr))
        return DEVICE_STATUS_NONE;
    if (returned == 0) return DEVICE_STATUS_UNKNOWN;
    return le::get32(raw) == 1 ? DEVICE_STATUS_NORMAL : DEVICE_STATUS_RECOVERY;
}

int HvMp3DDSetFormatStatus(int status) {
    ExchangeLock lock;
    _USER_DATA d{};
    readUserData(&d);
    d.HostBusy = 1;
    d.FormatStatus = static_cast<std::uint32_t>(status);
    return writeUserData(&d) ? 1 : 0;
}

unsigned char HvMp3DDGetDeviceVersion(unsigned long* version) {
    std::uint8_t raw[4] = {};
    DWORD returned = 0;
    if (!version || !DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_GET_DEVICE_VERSION, nullptr, 0, raw,
                                     sizeof raw, &returned, nullptr))
        return 0;
    *version = le::get32(raw);
    return 1;
}

int HvMp3DDReconfigure(void) {
    for (int attempt = 0; attempt < kReconfigureAttempts; ++attempt) {
        Sleep(kReconfigureIntervalMs);
        DWORD returned = 0;
        if (DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_RECONFIGURE, nullptr, 0, nullptr, 0, &returned,
                            nullptr))
            return 1;
    }
    return 0;
}

unsigned long HvMp3DDGetChipId(void) {
    std::uint8_t raw[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(gChannel.device.load(), wire::IOCTL_MP3_GET_CHIP_ID, nullptr, 0, raw, sizeof raw, &returned,
                         nullptr) ||
        returned < 4)
        return wire::kChipId2610;
    return le::get32(raw);
}

int HvMp3DDWrite(unsigned char* buffer, unsigned long length) {
    ExchangeLock lock;
    if (!gChannel.completion || length > 0xFFFFFFFFul) return 0;
    prepareTransfer(length);
    if (!WriteFileEx(gChannel.device.load(), buffer, static_cast<DWORD>(length), &gChannel.overlapped,
                     OnTransferComplete))
        return 0;
    if (!awaitCompletion()) return 0;
    return static_cast<int>(resultWord());
}

int HvMp3DDRead(unsigned char* buffer, unsigned long length) {
    ExchangeLock lock;
    if (!gChannel.completion || length > 0xFFFFFFFFul) return 0;
    const bool direct = length % wire::kPacket == 0;
    const unsigned long rounded = (length + wire::kPacket - 1) / wire::kPacket * wire::kPacket;
    // Odd-sized reads land in the 4096-byte bounce buffer; a longer one would overrun it.
    if (!direct && rounded > kBounceBytes) return 0;
    prepareTransfer(direct ? length : rounded);
    if (!ReadFileEx(gChannel.device.load(), direct ? buffer : gChannel.bounce,
                    static_cast<DWORD>(direct ? length : rounded), &gChannel.overlapped, OnTransferComplete))
        return 0;
    if (!awaitCompletion()) return 0;
    if (!direct) std::memcpy(buffer, gChannel.bounce, length);
    return static_cast<int>(resultWord());
}

namespace hvmp3 {

std::uint32_t DeviceCodeVersion() { return gChannel.deviceCodeVersion.load(); }
void SetDeviceCodeVersion(std::uint32_t v) { gChannel.deviceCodeVersion.store(v); }

std::uint8_t FlashFlag(std::uint8_t direction) { return DeviceCodeVersion() > 0x100 ? direction : 0; }

bool CommandWithReply(std::span<const std::uint8_t> frame, std::uint8_t* reply, std::uint32_t replyLength) {
    ExchangeLock lock;
    std::vector<std::uint8_t> f(frame.begin(), frame.end());
    return HvMp3DDWrite(f.data(), f.size()) && HvMp3DDRead(reply, replyLength);
}

bool CommandWithData(std::span<const std::uint8_t> frame, std::uint8_t* data, std::uint32_t dataLength) {
    ExchangeLock lock;
    std::vector<std::uint8_t> f(frame.begin(), frame.end());
    return HvMp3DDWrite(f.data(), f.size()) && HvMp3DDWrite(data, dataLength);
}

int ReadDeviceInfo(std::uint8_t* buffer64) {
    const wire::FrameBytes frame = wire::encodeFrame({.cls = wire::CMD_CLASS_DEVICE, .op = wire::CMD_GET_INFO});
    return CommandWithReply(frame.span(), buffer64, wire::kGetInfoReply) ? 1 : 0;
}

void ReadDeviceCodeVersion() {
    gChannel.deviceCodeVersion.store(0);
    std::uint8_t info[wire::kGetInfoReply] = {};
    std::uint32_t version = 0;
    if (ReadDeviceInfo(info)) version = wire::infoValue(info, wire::kInfoKindDeviceCode).value_or(0);
    gChannel.deviceCodeVersion.store(version);
    char line[64];
    std::snprintf(line, sizeof line, "Smartmedia DCC Version: %x\n", version);
    OutputDebugStringA(line);
}

}  // namespace hvmp3
