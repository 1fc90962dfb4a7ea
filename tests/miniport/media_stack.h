// The whole driver on an emulated PC for the media tests: a player behind the
// USB driver's kernel face, hvscsi loaded by ScsiPort, and its flash target
// ready for SCSI commands (the first TEST UNIT READY maps the medium and
// answers UNIT ATTENTION; the stack retries as the disk class does).
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "devlib/params.h"
#include "miniport/port.h"
#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "platform/storage/scsi_target.h"
#include "platform/zu3diz/kernel_face.h"
#include "platform/zu3diz/zu3diz.h"
#include "sim/player.h"
#include "smartmedia/block_address.h"
#include "smartmedia/spare.h"

namespace mediastack {

class Stack {
public:
    explicit Stack(unsigned sizeIndex) : Stack(std::shared_ptr<sim::Player>(sim::Player::makeFresh(sizeIndex, {}, {}))) {}
    // Around a player that already holds data (a "re-plug").
    // `reservedKb`: the Params value "TotalKiloBytesReserved" the driver reads.
    explicit Stack(std::shared_ptr<sim::Player> p, std::uint32_t reservedKb = 0) : player(std::move(p)) {
        if (reservedKb) machine.registry().setDword(hvmp3::kParamsPath, hvmp3::kReservedValue, reservedKb);
        kernel = std::make_unique<nt::Kernel>(machine);
        usb = zu3diz::attach(machine, player, 0);
        device = std::make_unique<zu3diz::KernelDevice>(*kernel, usb, 0, 0);
        if (kernel->loadDriver("hvscsi", DriverEntry) != STATUS_SUCCESS) {
            problem = "the driver did not load";
            return;
        }
        for (const nt::ScsiUnit& u : kernel->scsiUnits())
            if (u.targetId == 0) target = u.target;
        if (!target) {
            problem = "no flash target";
            return;
        }
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = command({0x00, 0, 0, 0, 0, 0}).good();
        if (!ready_) problem = "the flash target never became ready";
    }
    ~Stack() {
        target.reset();
        if (device) device->unplug();
        device.reset();
        kernel.reset();
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    bool ready() const { return ready_; }
    storage::ScsiResult command(std::vector<std::uint8_t> cdb, storage::DataDirection dir = storage::DataDirection::None,
                                std::span<std::uint8_t> data = {}) {
        storage::ScsiRequest r;
        r.cdb = cdb;
        r.direction = dir;
        r.data = data;
        return target->execute(r);
    }
    static std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint32_t count) {
        return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba), 0,
                std::uint8_t(count >> 8), std::uint8_t(count), 0};
    }
    // Whole requests of at most 128 sectors; the first failure is returned.
    storage::ScsiResult write(std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t> data) {
        storage::ScsiResult r;
        for (std::uint32_t done = 0; done < count && r.good(); done += 128) {
            const std::uint32_t n = std::min<std::uint32_t>(128, count - done);
            r = command(rw10(0x2A, lba + done, n), storage::DataDirection::Out,
                        std::span(data).subspan(std::size_t(done) * 512, std::size_t(n) * 512));
        }
        return r;
    }
    storage::ScsiResult read(std::uint32_t lba, std::uint32_t count, std::vector<std::uint8_t>* out) {
        out->assign(std::size_t(count) * 512, 0);
        storage::ScsiResult r;
        for (std::uint32_t done = 0; done < count && r.good(); done += 128) {
            const std::uint32_t n = std::min<std::uint32_t>(128, count - done);
            r = command(rw10(0x28, lba + done, n), storage::DataDirection::In,
                        std::span(*out).subspan(std::size_t(done) * 512, std::size_t(n) * 512));
        }
        return r;
    }
    static std::vector<std::uint8_t> pattern(std::uint32_t first, std::uint32_t count, std::uint8_t generation) {
        std::vector<std::uint8_t> out(std::size_t(count) * 512);
        for (std::uint32_t s = 0; s < count; ++s)
            for (std::size_t i = 0; i < 512; ++i)
                out[std::size_t(s) * 512 + i] = std::uint8_t((first + s) * 13 + i * 5 + generation * 77);
        return out;
    }
    // The physical block of zone 0 that claims a logical block on the flash
    // (the later one when two do); 0xFFFF when none.
    std::uint32_t physicalBlockOf(std::uint32_t logical) {
        std::uint32_t found = 0xFFFF;
        std::array<std::uint8_t, 528> page;
        bool cis = false;
        for (std::uint32_t b = 0; b < 1024; ++b) {
            if (!player->nand().readPage(b, 0, page)) continue;
            const bool good = page[512 + sm::kBlockStatusAt] == 0xFF;
            if (!cis) {
                cis = good;
                continue;
            }
            if (good && !(page[518] == 0xFF && page[519] == 0xFF) &&
                sm::blockAddressBits(page[518], page[519]) == logical)
                found = b;
        }
        return found;
    }

    machine::Machine machine;
    std::unique_ptr<nt::Kernel> kernel;
    std::shared_ptr<sim::Player> player;
    std::shared_ptr<zu3diz::UsbFunction> usb;
    std::unique_ptr<zu3diz::KernelDevice> device;
    std::shared_ptr<storage::ScsiTarget> target;
    std::string problem;

private:
    bool ready_ = false;
};

}  // namespace mediastack
