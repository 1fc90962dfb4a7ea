// A PC with its kernel, a simulated player behind the USB driver's kernel
// face, and hvscsi loaded over the scripted media layer (fake_media.h).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devlib/params.h"
#include "miniport/port.h"
#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "platform/storage/scsi_target.h"
#include "platform/zu3diz/kernel_face.h"
#include "sim/player.h"
#include "tests/miniport/fake_media.h"

namespace porttest {

// Registry key that load() writes the DriverParameter value under. It is written before
// DriverEntry runs, so the driver sees the argument string while it loads.
inline constexpr const char* kServiceDevice =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\hvscsi\\Parameters\\Device";

// Each test builds its own Rig, and the loops build one Rig per case. The shared fake media layer
// is reset in the constructor, so counters and scripts never carry over from an earlier case.
struct Rig {
    explicit Rig(machine::Os os = machine::Os::WinXP, sim::PlayerConfig config = {})
        : m(machine::Clock::Mode::Virtual, os), kernel(m) {
        fakeMedia().reset();
        // Setting HV_TRACE in the environment turns on every trace class. The destructor then
        // prints the machine's debug lines and clears the mask again.
        if (std::getenv("HV_TRACE")) HvSetTraceMask(TRACE_ALL);
        player = std::shared_ptr<sim::Player>(sim::Player::makeFresh(3, {}, config));
        // The same UsbFunction is later handed to the KernelDevice that attach() creates. Tests
        // reach the player through either of them.
        function = std::make_shared<zu3diz::UsbFunction>(player, 0);
    }
    ~Rig() {
        if (std::getenv("HV_TRACE"))
            for (auto& l : m.debugLines()) std::fprintf(stderr, "%s", l.c_str());
        // The device is released before the trace mask is cleared. Without this, tracing would
        // stay on until member destruction.
        device.reset();
        HvSetTraceMask(0);
    }

    // Until attach() is called there is no kernel device, so load() fails to find the adapter.
    // nameNumber chooses the device name and unitNumber is the value the unit query reports.
    void attach(int nameNumber = 0, std::uint32_t unitNumber = 0) {
        device = std::make_unique<zu3diz::KernelDevice>(kernel, function, nameNumber, unitNumber);
    }
    // Loads the driver with the argument string, if any.
    NTSTATUS load(std::optional<std::string> argument = std::nullopt) {
        // With no argument the registry is left alone, and the driver falls back to its default of
        // one target.
        if (argument) m.registry().setValue(kServiceDevice, "DriverParameter", machine::RegValue::string(*argument));
        return kernel.loadDriver("hvscsi", DriverEntry);
    }
    // Linear search of the kernel's SCSI units by target id. It returns nullptr when no unit has
    // that id, and some callers dereference the result without checking.
    std::shared_ptr<storage::ScsiTarget> target(UCHAR id = 0) {
        for (auto& u : kernel.scsiUnits())
            if (u.targetId == id) return u.target;
        return nullptr;
    }
    std::size_t units() { return kernel.scsiUnits().size(); }
    bool logged(ULONG code) {
        for (auto& e : kernel.eventLog())
            if (e.errorCode == code) return true;
        return false;
    }

    // m must be declared before kernel, because kernel is constructed from m in the initializer
    // list.
    machine::Machine m;
    nt::Kernel kernel;
    std::shared_ptr<sim::Player> player;
    std::shared_ptr<zu3diz::UsbFunction> function;
    std::unique_ptr<zu3diz::KernelDevice> device;
};

// One command on a target; `data` is the data buffer in or out.
inline storage::ScsiResult run(storage::ScsiTarget& t, std::vector<std::uint8_t> cdb,
                               storage::DataDirection dir = storage::DataDirection::None,
                               std::span<std::uint8_t> data = {}, std::uint32_t timeoutSeconds = 10) {
    return t.execute({cdb, dir, data, timeoutSeconds});
}

// Builds a 10-byte READ/WRITE(10) CDB with a big-endian LBA in bytes 2 to 5 and the block count in
// bytes 7 and 8. For example, op 0x28, lba 100, 8 blocks gives {0x28,0,0,0,0,100,0,0,8,0}.
inline std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
            0,  std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

// Fixed-format sense keeps the key in the low nibble of byte 2 and the ASC in byte 12. The sense
// buffer must therefore hold at least 13 bytes.
inline std::uint8_t senseKey(const storage::ScsiResult& r) { return r.sense[2] & 0x0F; }
inline std::uint8_t asc(const storage::ScsiResult& r) { return r.sense[12]; }

// TEST UNIT READY until the unit attention of the mapping is past.
inline storage::ScsiResult ready(storage::ScsiTarget& t) {
    storage::ScsiResult r = run(t, {0x00, 0, 0, 0, 0, 0});
    // Only sense key 6 (unit attention) gets one retry. The second result is returned as it is,
    // good or not.
    if (!r.good() && senseKey(r) == 6) r = run(t, {0x00, 0, 0, 0, 0, 0});
    return r;
}

}  // namespace porttest
