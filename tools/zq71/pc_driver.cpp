/*
 * Connects the player's USB function to the lab PC's simulated kernel and storage stack. arrive
 * checks that the suite's drivers are installed and builds the kernel on first use. It then
 * creates a kernel device for the USB function, loads hvscsi, plugs each new SCSI unit into the
 * machine's storage stack, and records the addresses. leave unplugs those addresses and then the
 * kernel device. The kernel lives on for the next arrive and is dropped only in the destructor.
 * present() is true while any address is plugged.
 */
#include "tools/zq71/pc_driver.h"

#include "miniport/port.h"
#include "platform/nt/kernel.h"
#include "platform/storage/stack.h"
#include "platform/zu3diz/kernel_face.h"
#include "tools/zq71/lab.h"
#include "tools/zq71/suite.h"

namespace zq71 {

// device is declared after kernel, so it is destroyed first; the device is built on
// kernel_->kernel and must not outlive it.
struct DriverLink::Kernel {
    explicit Kernel(machine::Machine& m) : kernel(m) {}
    nt::Kernel kernel;
    std::unique_ptr<zu3diz::KernelDevice> device;
};

DriverLink::DriverLink(machine::Machine& m, std::shared_ptr<zu3diz::UsbFunction> usb, bool trace)
    : machine_(m), usb_(std::move(usb)), trace_(trace) {}

DriverLink::~DriverLink() {
    // leave runs before kernel_.reset() because unplugging the disks and the device needs the
    // kernel still alive.
    leave();
    kernel_.reset();
}

std::string DriverLink::arrive(char* letter) {
    *letter = 0;
    // An arrive on a link that is already present returns success but leaves *letter at 0.
    if (present()) return {};
    // Windows loads hvscsi only when the suite put its drivers on the PC.
    if (std::string why = driverMissing(machine_); !why.empty()) return why;
    if (!kernel_) kernel_ = std::make_unique<Kernel>(machine_);
    HvSetTraceMask(trace_ ? TRACE_ALL : 0);
    kernel_->device = std::make_unique<zu3diz::KernelDevice>(kernel_->kernel, usb_, 0, 0);
    // hvscsi reports no error of its own here; an adapter count that did not grow after loadDriver
    // is the only sign that it found nothing.
    const int adaptersBefore = kernel_->kernel.scsiAdapterCount();
    const std::size_t unitsBefore = kernel_->kernel.scsiUnits().size();
    kernel_->kernel.loadDriver("hvscsi", DriverEntry);
    if (kernel_->kernel.scsiAdapterCount() == adaptersBefore) {
        kernel_->device->unplug();
        kernel_->device.reset();
        return "hvscsi found no adapter: the player does not run its device code (see zq71 pc " + hintLab() + " log)";
    }
    const auto units = kernel_->kernel.scsiUnits();
    std::string why;
    // Only units added by this load are plugged, starting at the count taken before it. A failure
    // is kept as the reason only for target 0, and only target 0 sets the drive letter.
    for (std::size_t i = unitsBefore; i < units.size(); ++i) {
        const nt::ScsiUnit& u = units[i];
        storage::TargetAddress a;
        a.adapter = "hvscsi";
        a.enumerator = "SCSI";
        a.port = static_cast<std::uint8_t>(u.adapter);
        a.bus = u.pathId;
        a.target = u.targetId;
        a.lun = u.lun;
        auto arrival = storage::StorageStack::of(machine_).plug(u.target, a);
        if (!arrival.disk) {
            if (u.targetId == 0) why = "the PC found no disk on the player: " + arrival.error;
            continue;
        }
        addresses_.push_back(a);
        if (u.targetId == 0) *letter = arrival.letter;
    }
    // When no unit plugged, leave() unplugs the kernel device so the next arrive starts from
    // scratch.
    if (addresses_.empty()) {
        leave();
        return why.empty() ? "the PC found no disk on the player" : why;
    }
    return {};
}

void DriverLink::leave() {
    for (const auto& a : addresses_) storage::StorageStack::of(machine_).unplug(a);
    addresses_.clear();
    if (kernel_ && kernel_->device) {
        kernel_->device->unplug();
        kernel_->device.reset();
    }
}

}  // namespace zq71
