/*
 * Emulates the USB function driver for one simulated player. UsbFunction answers control codes
 * from its own control record and the player's configuration, and passes bulk writes and reads on
 * to the player, delaying each by the flash work it caused. One mutex guards the counters,
 * injected faults, transfer log and latency state, and the unplug flag is atomic so transfers can
 * test it without the lock. attach builds the function, registers a device-code listener and calls
 * relink, which picks the user-mode link from the player's mode; detach marks the function
 * unplugged and drops both link names.
 */
#include "platform/zu3diz/zu3diz.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/win32/windows.h"
#include "protocol/wire.h"

namespace zu3diz {

UsbFunction::UsbFunction(std::shared_ptr<sim::Player> player, int instance)
    : player_(std::move(player)), instance_(instance) {}

// listener_ is nonzero only after attach registered one, so a function built directly removes no
// listener.
UsbFunction::~UsbFunction() {
    if (listener_) player_->removeDeviceCodeListener(listener_);
}

UserData UsbFunction::userData() {
    std::lock_guard g(m_);
    return userData_;
}

void UsbFunction::setUserData(const UserData& d) {
    std::lock_guard g(m_);
    userData_ = d;
}

std::uint32_t UsbFunction::userDataWrites() {
    std::lock_guard g(m_);
    return userDataWrites_;
}

std::uint32_t UsbFunction::reconfigureRequests() {
    std::lock_guard g(m_);
    return reconfigures_;
}

std::uint32_t UsbFunction::cancelledTransfers() {
    std::lock_guard g(m_);
    return cancelled_;
}

void UsbFunction::injectIoctlFault(std::uint32_t code, IoctlFault fault, std::uint32_t value) {
    std::lock_guard g(m_);
    ioctlFaults_[code] = {fault, value};
}

void UsbFunction::clearIoctlFault(std::uint32_t code) {
    std::lock_guard g(m_);
    ioctlFaults_.erase(code);
}

void UsbFunction::injectTransferFault(TransferFault fault, std::uint32_t count, std::uint32_t skip) {
    std::lock_guard g(m_);
    transferFault_ = {fault, skip, count};
}

void UsbFunction::clearTransferFaults() {
    std::lock_guard g(m_);
    transferFault_ = {};
}

void UsbFunction::refuseReconfigure(std::uint32_t times) {
    std::lock_guard g(m_);
    refuseReconfigure_ = times;
}

void UsbFunction::unplug() { gone_.store(true); }

std::uint32_t UsbFunction::ioctl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                 std::uint32_t& returned) {
    std::lock_guard g(m_);
    returned = 0;
    // The unplug check comes before injected faults, so an unplugged device fails every code even
    // when a fault is planned for it.
    if (gone_.load()) return ERROR_DEVICE_NOT_CONNECTED;
    // An injected fault overrides the normal answer, also for codes the switch below rejects;
    // ZeroBytes reports success with returned left at 0.
    auto fault = ioctlFaults_.find(code);
    if (fault != ioctlFaults_.end()) {
        switch (fault->second.first) {
            case IoctlFault::Fail: return ERROR_GEN_FAILURE;
            case IoctlFault::ZeroBytes: return ERROR_SUCCESS;
            case IoctlFault::Value:
                if (out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
                le::put32(out.data(), fault->second.second);
                returned = 4;
                return ERROR_SUCCESS;
        }
    }
    // Writes the value little-endian into the first four output bytes; a shorter buffer fails and
    // nothing is written.
    auto answer32 = [&](std::uint32_t v) -> std::uint32_t {
        if (out.size() < 4) return ERROR_INSUFFICIENT_BUFFER;
        le::put32(out.data(), v);
        returned = 4;
        return ERROR_SUCCESS;
    };
    const sim::PlayerConfig c = player_->config();
    switch (code) {
        case wire::IOCTL_MP3_GET_USER_DATA:
            if (out.size() < wire::kUserDataBytes) return ERROR_INSUFFICIENT_BUFFER;
            std::ranges::copy(wire::encodeUserData(userData_), out.begin());
            returned = wire::kUserDataBytes;
            return ERROR_SUCCESS;
        case wire::IOCTL_MP3_SET_USER_DATA:
            // A short input leaves both the record and userDataWrites_ unchanged.
            if (in.size() < wire::kUserDataBytes) return ERROR_INVALID_PARAMETER;
            userData_ = wire::decodeUserData(in.data());
            ++userDataWrites_;
            return ERROR_SUCCESS;
        case wire::IOCTL_MP3_RECONFIGURE:
            // Every request counts, refused or not: after refuseReconfigure(2) three requests give
            // ERROR_NOT_READY, ERROR_NOT_READY, ERROR_SUCCESS, and reconfigures_ rises by 3.
            ++reconfigures_;
            if (refuseReconfigure_ > 0) {
                --refuseReconfigure_;
                return ERROR_NOT_READY;
            }
            return ERROR_SUCCESS;
        case wire::IOCTL_MP3_GET_DEVICE_VERSION: return answer32(c.deviceVersion);
        case wire::IOCTL_MP3_GET_DEVICE_STATUS: return answer32(player_->deviceCodeRunning() ? 1 : 2);
        case wire::IOCTL_MP3_GET_CHIP_ID: return answer32(wire::chipIdOf(c.chip));
        default: return ERROR_INVALID_PARAMETER;
    }
}

std::vector<UsbFunction::Transfer> UsbFunction::transferLog() {
    std::lock_guard g(m_);
    return transfers_;
}

void UsbFunction::clearTransferLog() {
    std::lock_guard g(m_);
    transfers_.clear();
}

// Draws the fault for one transfer. With skip 2 and count 1, the first two transfers run clean,
// the third gets the fault and count drops to 0, so later ones are clean. Skip is used up only
// while count is nonzero, and count kEveryTransfer is never decremented.
std::optional<TransferFault> UsbFunction::takeTransferFault() {
    std::lock_guard g(m_);
    PlannedFault& f = transferFault_;
    if (f.count == 0) return std::nullopt;
    if (f.skip > 0) {
        --f.skip;
        return std::nullopt;
    }
    if (f.count != kEveryTransfer) --f.count;
    return f.fault;
}

void UsbFunction::setLatency(const Latency& latency) {
    std::lock_guard g(m_);
    latency_ = latency;
    // The debt is reset so a fraction left over from the old latency does not carry into the new
    // one.
    latencyDebtUs_ = 0;
}

machine::TransferResult UsbFunction::finish(sim::HostTransfer t, const sim::NandCounters& before) {
    machine::TransferResult r;
    switch (t.status) {
        // A pending transfer returns at once with no delay; its leading true matches what a Stall
        // fault returns.
        case sim::HostTransfer::Status::Pending: return {true, 0, 0};
        case sim::HostTransfer::Status::Failed: r = {false, ERROR_GEN_FAILURE, 0}; break;
        case sim::HostTransfer::Status::Done: r = {false, ERROR_SUCCESS, t.bytes}; break;
    }
    // The transfer takes as long as the flash work it caused.
    const sim::NandCounters after = player_->nand().counters();
    // The counters are read before the lock is taken, so the player is queried outside m_.
    std::lock_guard g(m_);
    // latencyDebtUs_ is passed along so time below one millisecond carries over between transfers.
    r.delayMs = sim::takeWholeMillis(latency_, before, after, latencyDebtUs_);
    return r;
}

machine::TransferResult UsbFunction::write(std::span<const std::uint8_t> data) {
    {
        std::lock_guard g(m_);
        // The log entry comes before the unplug and fault checks, so the log also holds transfers
        // that failed or stalled.
        transfers_.push_back({true, static_cast<std::uint32_t>(data.size())});
    }
    if (gone_.load()) return {false, ERROR_DEVICE_NOT_CONNECTED, 0};
    const auto fault = takeTransferFault();
    if (fault == TransferFault::Stall) return {true, 0, 0};
    if (fault == TransferFault::Error) return {false, ERROR_GEN_FAILURE, 0};
    // The snapshot is taken right before the player call so finish charges only this transfer's
    // flash work.
    const sim::NandCounters before = player_->nand().counters();
    if (fault == TransferFault::Short) {
        // Part of the data never reached the device: it sees a truncated transfer.
        auto t = player_->hostWrite(data.first(data.size() / 2));
        // The player gets only the first half, rounded down: a 528-byte write delivers 264 bytes
        // and reports 264, and a 5-byte write reports 2.
        if (t.status == sim::HostTransfer::Status::Done) t.bytes = static_cast<std::uint32_t>(data.size() / 2);
        return finish(t, before);
    }
    return finish(player_->hostWrite(data), before);
}

machine::TransferResult UsbFunction::read(std::span<std::uint8_t> data) {
    {
        std::lock_guard g(m_);
        transfers_.push_back({false, static_cast<std::uint32_t>(data.size())});
    }
    if (gone_.load()) return {false, ERROR_DEVICE_NOT_CONNECTED, 0};
    const auto fault = takeTransferFault();
    if (fault == TransferFault::Stall) return {true, 0, 0};
    if (fault == TransferFault::Error) return {false, ERROR_GEN_FAILURE, 0};
    const sim::NandCounters before = player_->nand().counters();
    auto t = player_->hostRead(data);
    // The player fills the whole buffer, but only half is reported: a 1056-byte read reports 528.
    if (fault == TransferFault::Short && t.status == sim::HostTransfer::Status::Done) t.bytes /= 2;
    return finish(t, before);
}

void UsbFunction::cancelled() {
    {
        std::lock_guard g(m_);
        ++cancelled_;
    }
    // The player is told after the lock is released.
    player_->transferCancelled();
}

std::string normalLinkName(machine::Os os, int instance) {
    const bool win9x = os == machine::Os::Win95 || os == machine::Os::Win98;
    char buf[32];
    // For example, Windows 98 with instance 0 gives "\\.\ZQ71u0"; any other system gives the ZQ71r
    // name.
    std::snprintf(buf, sizeof buf, "\\\\.\\%s%d", win9x ? "ZQ71u" : "ZQ71r", instance);
    return buf;
}

std::string recoveryLinkName(int instance) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "\\\\.\\HvMp3RecDevice%d", instance);
    return buf;
}

std::shared_ptr<UsbFunction> attach(machine::Machine& m, std::shared_ptr<sim::Player> player, int instance) {
    auto fn = std::make_shared<UsbFunction>(player, instance);
    // A player that starts its device code from recovery mode leaves the recovery
    // link for the normal one.
    std::weak_ptr<UsbFunction> weak = fn;
    // The listener holds a weak pointer so it does not keep the function alive, and a raw machine
    // pointer that it uses only while that machine is current.
    machine::Machine* machine = &m;
    fn->listener_ = player->addDeviceCodeListener([weak, machine](bool running) {
        auto f = weak.lock();
        // Stop events, a destroyed or unplugged function and a different current machine are all
        // ignored.
        if (!running || !f || f->unplugged() || machine::Machine::currentOrNull() != machine) return;
        const std::string recovery = recoveryLinkName(f->instance());
        // The link moves only while the recovery name still points at this function, so another
        // function's link is left alone.
        if (machine->findLink(recovery).get() != f.get()) return;
        machine->removeLink(recovery);
        machine->addLink(normalLinkName(machine->os(), f->instance()), f);
    });
    relink(m, fn);
    return fn;
}

void relink(machine::Machine& m, const std::shared_ptr<UsbFunction>& function) {
    const int instance = function->instance();
    // Both names are removed first so a mode change leaves at most one link and repeated calls add
    // no duplicates.
    m.removeLink(normalLinkName(m.os(), instance));
    m.removeLink(recoveryLinkName(instance));
    switch (function->player()->mode()) {
        case sim::PlayerMode::Normal: m.addLink(normalLinkName(m.os(), instance), function); break;
        case sim::PlayerMode::Recovery: m.addLink(recoveryLinkName(instance), function); break;
        // Any other mode leaves the function with no link.
        default: break;
    }
}

void detach(machine::Machine& m, UsbFunction& function) {
    // The function is marked unplugged before its links go, so handles still open fail with
    // ERROR_DEVICE_NOT_CONNECTED.
    function.unplug();
    m.removeLink(normalLinkName(m.os(), function.instance()));
    m.removeLink(recoveryLinkName(function.instance()));
}

}  // namespace zu3diz
