// The player reaching the lab's PC through the USB function driver and the
// hvscsi miniport (zu3diz labs): the PC's kernel, the USB driver's kernel
// device for the player, and the driver's disks plugged into the storage
// stack. Kept apart from the Win32 headers of the pc commands.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/storage/disk.h"
#include "platform/zu3diz/zu3diz.h"

namespace zq71 {

class DriverLink {
public:
    DriverLink(machine::Machine& m, std::shared_ptr<zu3diz::UsbFunction> usb, bool trace);
    ~DriverLink();
    DriverLink(const DriverLink&) = delete;
    DriverLink& operator=(const DriverLink&) = delete;

    // Loads hvscsi for the player and plugs its disks into the storage stack;
    // returns why no disk came up ("" when one did). *letter is the drive
    // letter of target 0's volume.
    std::string arrive(char* letter);
    // The player goes away: its disks leave the storage stack, the USB driver
    // tells hvscsi. Does nothing when it is not there.
    void leave();
    bool present() const { return !addresses_.empty(); }

private:
    struct Kernel;
    machine::Machine& machine_;
    std::shared_ptr<zu3diz::UsbFunction> usb_;
    bool trace_;
    std::unique_ptr<Kernel> kernel_;
    std::vector<storage::TargetAddress> addresses_;
};

}  // namespace zq71
