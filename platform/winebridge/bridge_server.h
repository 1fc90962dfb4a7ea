// The player's side of the bridge: a TCP server on 127.0.0.1 that the
// test-fixture driver under Wine (driver/bridge_driver.cpp) connects to. It
// carries the driver's requests to the USB function driver of the emulated
// platform attached to a simulated player, exactly as the emulated PC's
// CreateFileA, DeviceIoControl, ReadFileEx/WriteFileEx, CancelIo and
// CloseHandle do: a transfer the player does not answer stays pending until
// it is cancelled or its handle closed; a transfer that takes the player time
// is answered after that time; control calls are answered at once.
//
// The server tells the driver which user-mode links to have: the one the
// player's mode calls for on the operating system given (the normal link,
// "ZQ71r<n>" on the NT family and Me or "ZQ71u<n>" on 95/98, or the recovery
// link), none while it is unplugged or off the bus, and moves them when the
// player's mode changes (a loaded device code brings the normal link up).
//
// Every connection shows the session's token first (the driver in its Hello,
// a control connection as its first command, "token TOKEN"); one that does
// not is dropped: no other local program may act as the driver or the test.
//
// Control channel: a connection whose first frame is a Control frame sends
// command lines and gets a ControlReply each:
//   status                       "hellos=N handles=N pending=N delayed=N cancelled=N links=A,B ready=0|1 unplugged=0|1"
//   unplug | plug                the player leaves the bus (pending transfers fail with
//                                ERROR_DEVICE_NOT_CONNECTED, links go) / comes back
//   unplug-after N               the player leaves as the Nth transfer from now starts
//   fault stall|short|error [COUNT [SKIP]]   the next transfers suffer the fault
//   fault clear
//   silent on|off                control calls get no answer (the driver's time-out shows)
//   mode normal|recovery|off     the player's mode, as a hand on it sets it
//
// All work on the device and the player happens on the server's own thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"

namespace winebridge {

class BridgeServer {
public:
    using Log = std::function<void(const std::string&)>;
    // `usb` is the player's USB function (not attached to a machine's links:
    // the driver under Wine holds the links). `os` chooses the normal link's name.
    BridgeServer(std::shared_ptr<sim::Player> player, std::shared_ptr<zu3diz::UsbFunction> usb, machine::Os os,
                 std::string token, Log log);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Link changes go to the log too. Before start().
    void setTrace(bool on);
    // Listens on 127.0.0.1:port (0: any free port) and serves on a thread of
    // its own. Returns the port. Throws std::runtime_error when it cannot listen.
    std::uint16_t start(std::uint16_t port = 0);
    // Ends the thread and every connection. Idempotent.
    void stop();

    // True once a driver said Hello and acknowledged the links the player
    // calls for; false when `timeout` passes first.
    bool waitReady(std::chrono::milliseconds timeout);
    // The USB function the server drives now (a new one after `plug`).
    std::shared_ptr<zu3diz::UsbFunction> usb();
    // Runs a control command (the lines above) as a control connection would:
    // whether it was done, and the answer. Waits at most five seconds.
    std::pair<bool, std::string> command(const std::string& line);
    // The status line of the control command "status".
    std::string statusLine();
    // The first protocol error of a connection, if any (it was dropped).
    std::string lastError();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The names of the links the player calls for, without "\\.\".
std::vector<std::string> wantedLinks(const sim::Player& player, const zu3diz::UsbFunction& usb, machine::Os os);

}  // namespace winebridge
