// The cross-built library and plain Win32 calls under Wine, against the lab's
// simulated player through the bridge (ZQ71Bridge.sys in winedevice.exe, the
// player's side in `zq71 wine`). Run by tests/winebridge/run_bridge_tests.sh
// as `zq71 wine LAB zq_bridge_tests.exe`, which passes the bridge's port in
// ZQ71_BRIDGE_PORT; the control channel on that port unplugs the player and
// injects faults, once it has shown the session's token (ZQ71_BRIDGE_TOKEN).
// ZQ71_BRIDGE_OS says which Windows the lab and the prefix run
// ("98" or "xp"): each run picks the tests of its kind with --gtest_filter.
#include <winsock2.h>
// winsock2.h goes before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devlib/HvMp3.h"
#include "platform/winebridge/bridge_frame.h"
#include "protocol/wire.h"

namespace {

using namespace winebridge;

constexpr DWORD kErrorSemTimeout = 121;

// The bridge's control channel: one command line, one answer.
class Control {
public:
    Control() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        const char* port = std::getenv("ZQ71_BRIDGE_PORT");
        if (!port) return;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
            return;
        }
        // The session's token comes first on every connection.
        const char* token = std::getenv("ZQ71_BRIDGE_TOKEN");
        bool ok = false;
        send(std::string("token ") + (token ? token : ""), &ok);
        if (!ok) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    ~Control() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        WSACleanup();
    }
    bool connected() const { return socket_ != INVALID_SOCKET; }

    // The answer, or "" with `ok` false when the command was refused or the channel broke.
    std::string send(const std::string& command, bool* ok = nullptr) {
        if (ok) *ok = false;
        if (socket_ == INVALID_SOCKET) return "";
        BridgeHeader h;
        h.kind = BridgeKind::Control;
        h.request = ++request_;
        h.payload = static_cast<uint32_t>(command.size());
        uint8_t raw[kHeaderBytes];
        encodeBridgeHeader(h, raw);
        std::string out(reinterpret_cast<const char*>(raw), kHeaderBytes);
        out += command;
        if (!all(const_cast<char*>(out.data()), static_cast<int>(out.size()), true)) return "";
        if (!all(reinterpret_cast<char*>(raw), kHeaderBytes, false)) return "";
        BridgeHeader reply;
        if (decodeBridgeHeader(raw, reply) != HeaderCheck::Ok || reply.kind != BridgeKind::ControlReply) return "";
        std::string text(reply.payload, '\0');
        if (reply.payload && !all(text.data(), static_cast<int>(text.size()), false)) return "";
        if (ok) *ok = reply.a == 0;
        return text;
    }

    // The value of `key` in the status line.
    std::string status(const std::string& key) {
        const std::string line = " " + send("status");
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) return "";
        const auto from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }

    // Polls the status until `key` reads `value`, at most five seconds.
    bool waitStatus(const std::string& key, const std::string& value) {
        for (int i = 0; i < 100; ++i) {
            if (status(key) == value) return true;
            Sleep(50);
        }
        return false;
    }

private:
    bool all(char* p, int n, bool sending) {
        while (n > 0) {
            const int done = sending ? ::send(socket_, p, n, 0) : recv(socket_, p, n, 0);
            if (done <= 0) return false;
            p += done;
            n -= done;
        }
        return true;
    }
    SOCKET socket_ = INVALID_SOCKET;
    uint32_t request_ = 0;
};

HANDLE OpenLink(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(control_.connected()) << "no bridge control channel (ZQ71_BRIDGE_PORT)"; }
    Control control_;
};

TEST_F(Bridge, TheSessionOutlivesTheProgramsThatStartedIt) {
    // sc.exe and reg.exe started the driver and ended before this program
    // began: the driver's one connection is still the first.
    EXPECT_EQ(control_.status("hellos"), "1");
    HANDLE h = OpenLink("\\\\.\\ZQ71r0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

TEST_F(Bridge, TheLibraryReadsChipVersionPowerAndScansTheBlockMap) {
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
    EXPECT_EQ(HvMp3GetChipId(1), wire::chipIdOf(2610));
    unsigned long version = 0;
    EXPECT_NE(HvMp3GetDeviceVersion(&version), 0);
    EXPECT_NE(version, 0u);
    unsigned long power = 99;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    EXPECT_EQ(power, 0u);
    unsigned long sizes[1] = {36}, failed = 0;
    ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
    _BinaryFilesInformation files{};
    EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 0, 1, &files, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(HvMp3CloseDriver(), 1);
    EXPECT_TRUE(control_.waitStatus("handles", "0"));
}

TEST_F(Bridge, AControlCallCompletesInItsCallAndASilentPeerFailsItInBoundedTime) {
    HANDLE h = OpenLink("\\\\.\\ZQ71r0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE out[4] = {};
    DWORD returned = 0;
    // Overlapped handle, overlapped call: still answered before the call returns.
    EXPECT_TRUE(DeviceIoControl(h, wire::IOCTL_MP3_GET_CHIP_ID, nullptr, 0, out, sizeof out, &returned, &ov))
        << GetLastError();
    EXPECT_EQ(returned, 4u);

    ASSERT_TRUE(control_.waitStatus("handles", "1"));
    bool ok = false;
    control_.send("silent on", &ok);
    ASSERT_TRUE(ok);
    // A silent peer: the call fails with the time-out's error instead of
    // hanging (the run's time limit is what stops a hang).
    EXPECT_FALSE(DeviceIoControl(h, wire::IOCTL_MP3_GET_CHIP_ID, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), kErrorSemTimeout);
    control_.send("silent off", &ok);
    // The driver goes on after a time-out.
    EXPECT_TRUE(DeviceIoControl(h, wire::IOCTL_MP3_GET_CHIP_ID, nullptr, 0, out, sizeof out, &returned, nullptr));
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(Bridge, ClosingAHandleWithAReadPendingCancelsTheRead) {
    const std::string cancelledBefore = control_.status("cancelled");
    HANDLE h = OpenLink("\\\\.\\ZQ71r0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[64];
    // No command was sent: the player has nothing to say and the read waits.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(control_.waitStatus("pending", "1"));
    CloseHandle(h);
    EXPECT_TRUE(control_.waitStatus("pending", "0"));
    EXPECT_TRUE(control_.waitStatus("handles", "0"));
    EXPECT_NE(control_.status("cancelled"), cancelledBefore);
    CloseHandle(ov.hEvent);
    // The player is none the worse: the library talks to it at once.
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    unsigned long version = 0;
    EXPECT_NE(HvMp3GetDeviceVersion(&version), 0);
    unsigned long power = 99;
    EXPECT_EQ(HvMp3GetPowerStatus(&power), ACCESS_DEVICE_OK);
    HvMp3CloseDriver();
}

TEST_F(Bridge, CancelIoEndsAPendingReadAsAborted) {
    HANDLE h = OpenLink("\\\\.\\ZQ71r0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[64];
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIo(h));
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(control_.waitStatus("pending", "0"));
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(Bridge, TheRecoveryModeMovesTheLink) {
    bool ok = false;
    control_.send("mode recovery", &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(control_.waitStatus("links", "HvMp3RecDevice0"));
    // Ready: the driver has made the link.
    ASSERT_TRUE(control_.waitStatus("ready", "1"));
    HANDLE h = OpenLink("\\\\.\\ZQ71r0");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HvMp3OpenDriver(DEVICE_STATUS_RECOVERY), 1);
    EXPECT_EQ(HvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
    HvMp3CloseDriver();
    control_.send("mode normal", &ok);
    ASSERT_TRUE(control_.waitStatus("links", "ZQ71r0"));
    EXPECT_TRUE(control_.waitStatus("ready", "1"));
}

// Last of the session: the player leaves and comes back.
TEST_F(Bridge, ZUnplugDuringTheScanFailsTheLibraryInsteadOfHanging) {
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    unsigned long sizes[1] = {36}, failed = 0;
    ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
    bool ok = false;
    // The player leaves the bus as the scan's twentieth transfer goes out.
    control_.send("unplug-after 20", &ok);
    ASSERT_TRUE(ok);
    _BinaryFilesInformation files{};
    // The scan ends with the library's failure (a hang meets the run's time limit).
    EXPECT_NE(HvMp3BuildBlockStatus(sizes, 0, 1, &files, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(control_.status("unplugged"), "1");
    EXPECT_TRUE(control_.waitStatus("links", ""));
    EXPECT_TRUE(control_.waitStatus("ready", "1"));
    HvMp3CloseDriver();
    EXPECT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 0);

    control_.send("plug", &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(control_.waitStatus("ready", "1"));
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    ASSERT_EQ(HvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_OK);
    EXPECT_EQ(HvMp3BuildBlockStatus(sizes, 0, 1, &files, nullptr), PROGRAM_MEDIA_OK);
    HvMp3CloseDriver();
}

// A prefix that reports Windows 98 and a Windows 98 lab: the 95/98 name.
TEST_F(Bridge, Win98PrefixGetsTheWin9xLinkName) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&v));
#pragma GCC diagnostic pop
    EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));
    EXPECT_EQ(control_.status("links"), "ZQ71u0");
    HANDLE h = OpenLink("\\\\.\\ZQ71u0");
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(OpenLink("\\\\.\\ZQ71r0"), INVALID_HANDLE_VALUE);
    ASSERT_EQ(HvMp3OpenDriver(DEVICE_STATUS_NORMAL), 1);
    EXPECT_EQ(HvMp3GetChipId(1), wire::chipIdOf(2610));
    HvMp3CloseDriver();
}

}  // namespace
