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
#include "platform/win32/process_local.h"
#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace {

constexpr DWORD kTransferTimeoutMs = 1000;
// How long a timed-out transfer's cancellation may take to come back.
constexpr DWORD kCancelledCompletionMs = 1000;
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

    // One exchange at a time on the channel. The library lock serialises the
    // medium operations, but the chip query of the user-interface thread and
    // the raw exports take no library lock; this lock keeps their frames,
    // replies and the one overlapped record from interleaving with a worker's.
    // It is the machine's kind of lock, so a thread waiting for it waits on
    // the machine's clock.
    CRITICAL_SECTION exchangeLock{};
    std::once_flag exchangeLockCreated;
    bool exchangeLockReady = false;

    DeviceChannel() = default;
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;
    // The process ends: the buffer goes with it, as Windows takes back a
    // process's memory.
    ~DeviceChannel() {
        if (bounce) VirtualFree(bounce, 0, MEM_RELEASE);
        if (exchangeLockReady) DeleteCriticalSection(&exchangeLock);
    }
};

// Each process that uses the library has its own channel.
ProcessLocal<DeviceChannel> gChannels;
DeviceChannel& channel() { return gChannels.get(); }

class ExchangeLock {
public:
    ExchangeLock() : channel_(channel()) {
        std::call_once(channel_.exchangeLockCreated, [this] {
            InitializeCriticalSection(&channel_.exchangeLock);
            channel_.exchangeLockReady = true;
        });
        EnterCriticalSection(&channel_.exchangeLock);
    }
    ~ExchangeLock() { LeaveCriticalSection(&channel_.exchangeLock); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

private:
    DeviceChannel& channel_;
};

std::uintptr_t resultWord() { return reinterpret_cast<std::uintptr_t>(channel().overlapped.hEvent); }
void setResultWord(std::uintptr_t v) { channel().overlapped.hEvent = reinterpret_cast<HANDLE>(v); }

void WINAPI OnTransferComplete(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    const std::uintptr_t requested = reinterpret_cast<std::uintptr_t>(ov->hEvent);
    ov->hEvent = reinterpret_cast<HANDLE>(std::uintptr_t(error == 0 && bytes == requested ? 1 : 0));
    SetEvent(channel().completion);
}

void prepareTransfer(std::uintptr_t requested) {
    channel().overlapped.Offset = 0;
    channel().overlapped.OffsetHigh = 0;
    setResultWord(requested);
    ResetEvent(channel().completion);
}

// Waits alertably, at most `ms`, until the completion routine has set the
// event; true when it has.
bool waitForRoutine(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        const DWORD left = elapsed >= ms ? 0 : ms - elapsed;
        const DWORD w = WaitForSingleObjectEx(channel().completion, left, TRUE);
        if (w == WAIT_OBJECT_0) return true;
        if (w != WAIT_IO_COMPLETION) return false;
        // Our routine sets the event; another thread-queued call does not end our wait.
        if (WaitForSingleObjectEx(channel().completion, 0, FALSE) == WAIT_OBJECT_0) return true;
    }
}

// Waits for the completion routine. A time-out cancels the transfer. CancelIo
// only asks for the cancellation: the driver ends the transfer afterwards and
// its routine runs in this thread's next alertable wait. Were that the wait of
// the next transfer, the old routine would set the next transfer's event and
// result word; so wait for it here, for a bounded time, before giving up.
bool awaitCompletion() {
    if (waitForRoutine(kTransferTimeoutMs)) return true;
    CancelIo(channel().device.load());
    waitForRoutine(kCancelledCompletionMs);
    return false;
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
    if (!DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_GET_USER_DATA, nullptr, 0, raw, sizeof raw, &returned,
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
    return DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_SET_USER_DATA, raw.data(), raw.size(), nullptr, 0,
                           &returned, nullptr) != 0;
}

void releaseResources() {
    if (channel().bounce) {
        VirtualFree(channel().bounce, 0, MEM_RELEASE);
        channel().bounce = nullptr;
    }
    if (channel().completion) {
        CloseHandle(channel().completion);
        channel().completion = nullptr;
    }
}

int openChannel(char instance, unsigned char scan, DEVICE_STATUS mode, bool blocking) {
    ExchangeLock lock;
    // One channel per process: a second open releases what the first one held.
    if (channel().device.load() != INVALID_HANDLE_VALUE) {
        CloseHandle(channel().device.exchange(INVALID_HANDLE_VALUE));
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

    channel().completion = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!channel().completion) {
        CloseHandle(h);
        return 0;
    }
    channel().bounce = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kBounceBytes, MEM_COMMIT, PAGE_READWRITE));
    if (!channel().bounce) {
        releaseResources();
        CloseHandle(h);
        return 0;
    }
    channel().device.store(h);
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
    HANDLE h = channel().device.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) result = CloseHandle(h);
    releaseResources();
    return result;
}

int HvMp3DDGetStatus(_USER_DATA* data) { return data && readUserData(data) ? 1 : 0; }

int HvMp3DDSetStatus(_USER_DATA* data) { return data && writeUserData(data) ? 1 : 0; }

unsigned long HvMp3DDGetDeviceStatus(void) {
    std::uint8_t raw[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_GET_DEVICE_STATUS, nullptr, 0, raw, sizeof raw,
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
    if (!version || !DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_GET_DEVICE_VERSION, nullptr, 0, raw,
                                     sizeof raw, &returned, nullptr))
        return 0;
    *version = le::get32(raw);
    return 1;
}

int HvMp3DDReconfigure(void) {
    for (int attempt = 0; attempt < kReconfigureAttempts; ++attempt) {
        Sleep(kReconfigureIntervalMs);
        DWORD returned = 0;
        if (DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_RECONFIGURE, nullptr, 0, nullptr, 0, &returned,
                            nullptr))
            return 1;
    }
    return 0;
}

unsigned long HvMp3DDGetChipId(void) {
    std::uint8_t raw[4] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(channel().device.load(), wire::IOCTL_MP3_GET_CHIP_ID, nullptr, 0, raw, sizeof raw, &returned,
                         nullptr) ||
        returned < 4)
        return wire::kChipId2610;
    return le::get32(raw);
}

int HvMp3DDWrite(unsigned char* buffer, unsigned long length) {
    ExchangeLock lock;
    if (!channel().completion || length > 0xFFFFFFFFul) return 0;
    prepareTransfer(length);
    if (!WriteFileEx(channel().device.load(), buffer, static_cast<DWORD>(length), &channel().overlapped,
                     OnTransferComplete))
        return 0;
    if (!awaitCompletion()) return 0;
    return static_cast<int>(resultWord());
}

int HvMp3DDRead(unsigned char* buffer, unsigned long length) {
    ExchangeLock lock;
    if (!channel().completion || length > 0xFFFFFFFFul) return 0;
    const bool direct = length % wire::kPacket == 0;
    const unsigned long rounded = (length + wire::kPacket - 1) / wire::kPacket * wire::kPacket;
    // Odd-sized reads land in the 4096-byte bounce buffer; a longer one would overrun it.
    if (!direct && rounded > kBounceBytes) return 0;
    prepareTransfer(direct ? length : rounded);
    if (!ReadFileEx(channel().device.load(), direct ? buffer : channel().bounce,
                    static_cast<DWORD>(direct ? length : rounded), &channel().overlapped, OnTransferComplete))
        return 0;
    if (!awaitCompletion()) return 0;
    if (!direct) std::memcpy(buffer, channel().bounce, length);
    return static_cast<int>(resultWord());
}

namespace hvmp3 {

std::uint32_t DeviceCodeVersion() { return channel().deviceCodeVersion.load(); }
void SetDeviceCodeVersion(std::uint32_t v) { channel().deviceCodeVersion.store(v); }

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
    channel().deviceCodeVersion.store(0);
    std::uint8_t info[wire::kGetInfoReply] = {};
    std::uint32_t version = 0;
    if (ReadDeviceInfo(info)) version = wire::infoValue(info, wire::kInfoKindDeviceCode).value_or(0);
    channel().deviceCodeVersion.store(version);
    char line[64];
    std::snprintf(line, sizeof line, "Smartmedia DCC Version: %x\n", version);
    OutputDebugStringA(line);
}

}  // namespace hvmp3
