// The USB function driver that owns the player's USB interface, user-mode
// face: per attached player an instance number, the device links, the six
// control codes with the 16-byte control record, and the transfers that carry
// command frames and data to and from the player. Faults can be injected per
// control code and per transfer.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/device.h"
#include "platform/machine/machine.h"
#include "protocol/wire.h"
#include "sim/latency.h"
#include "sim/player.h"

namespace zu3diz {

// The 16-byte control record, as the wire format defines it.
using UserData = wire::UserData;

enum class IoctlFault {
    Fail,       // the call fails
    ZeroBytes,  // succeeds and returns no data
    Value,      // succeeds with the given 32-bit value
};

enum class TransferFault {
    Stall,  // never completes; the host must cancel it
    Short,  // completes with fewer bytes than asked
    Error,  // completes with a device error
};

// How long the player takes: each transfer completes after the time its flash
// operations need. Zero by default, so that a test's emulated time shows only
// what it arranged itself.
using Latency = sim::Latency;
using sim::kPlayerLatency;

class UsbFunction : public machine::Device {
public:
    UsbFunction(std::shared_ptr<sim::Player> player, int instance);

    int instance() const { return instance_; }
    std::shared_ptr<sim::Player> player() { return player_; }
    ~UsbFunction() override;

    // The driver's view of the control record, and how often it was written.
    UserData userData();
    void setUserData(const UserData& d);
    std::uint32_t userDataWrites();
    std::uint32_t reconfigureRequests();

    void injectIoctlFault(std::uint32_t code, IoctlFault fault, std::uint32_t value = 0);
    void clearIoctlFault(std::uint32_t code);
    // The next transfers (after `skip` good ones) suffer the fault, `count` times;
    // count kEveryTransfer: every transfer from then on, until cleared. A player
    // that stops answering from its Nth transfer on: (Stall, kEveryTransfer, N - 1).
    // A new call replaces the faults still to come.
    static constexpr std::uint32_t kEveryTransfer = 0xFFFFFFFF;
    void injectTransferFault(TransferFault fault, std::uint32_t count = 1, std::uint32_t skip = 0);
    void clearTransferFaults();
    // Reconfigure requests refused before one is accepted.
    void refuseReconfigure(std::uint32_t times);
    std::uint32_t cancelledTransfers();
    void setLatency(const Latency& latency);
    // The player was unplugged: handles still open fail with ERROR_DEVICE_NOT_CONNECTED.
    void unplug();
    bool unplugged() const { return gone_.load(); }
    // Every transfer the host started: direction and bytes asked for.
    struct Transfer {
        bool write;
        std::uint32_t bytes;
    };
    std::vector<Transfer> transferLog();
    void clearTransferLog();

    // machine::Device
    std::uint32_t ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::uint32_t& returned) override;
    machine::TransferResult write(std::span<const std::uint8_t> data) override;
    machine::TransferResult read(std::span<std::uint8_t> data) override;
    void cancelled() override;

private:
    std::optional<TransferFault> takeTransferFault();
    friend std::shared_ptr<UsbFunction> attach(machine::Machine&, std::shared_ptr<sim::Player>, int);
    machine::TransferResult finish(sim::HostTransfer t, const sim::NandCounters& before);

    std::shared_ptr<sim::Player> player_;
    int instance_;
    std::uint64_t listener_ = 0;  // the player's device-code listener that moves the links
    std::mutex m_;
    UserData userData_;
    std::uint32_t userDataWrites_ = 0;
    std::uint32_t reconfigures_ = 0;
    std::uint32_t refuseReconfigure_ = 0;
    std::uint32_t cancelled_ = 0;
    std::map<std::uint32_t, std::pair<IoctlFault, std::uint32_t>> ioctlFaults_;
    struct PlannedFault {
        TransferFault fault = TransferFault::Stall;
        std::uint32_t skip = 0, count = 0;  // count kEveryTransfer: no end
    };
    PlannedFault transferFault_;
    std::vector<Transfer> transfers_;
    std::atomic<bool> gone_{false};
    Latency latency_;
    double latencyDebtUs_ = 0;  // time owed below one millisecond, carried to the next transfer
};

// The user-mode link names of an instance on the machine's operating system.
std::string normalLinkName(machine::Os os, int instance);
std::string recoveryLinkName(int instance);
// Gives the function the user-mode link its player's mode calls for: the normal
// one, the recovery one, or none while the player is off the bus (taken off by
// hand, or running as a mass-storage disk).
void relink(machine::Machine& m, const std::shared_ptr<UsbFunction>& function);

// Attaches a player: the driver creates the link that matches the player's
// mode ("\\.\ZQ71r%d" on the NT family and Me, "\\.\ZQ71u%d" on 95 and 98,
// "\\.\HvMp3RecDevice%d" in recovery mode). A player in mass-storage mode or
// switched off gets no link. When a player loaded in recovery mode starts its
// device code, its recovery link gives way to the normal link, as the drivers
// bring a normal device up. The device status query answers 1 while the device
// code runs and 2 otherwise (boot ROM, recovery mode).
std::shared_ptr<UsbFunction> attach(machine::Machine& m, std::shared_ptr<sim::Player> player, int instance = 0);
void detach(machine::Machine& m, UsbFunction& function);

}  // namespace zu3diz
