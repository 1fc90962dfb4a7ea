/*
 * Wraps a media stack as a DriverDrive. The constructor plugs the stack's target into the
 * machine's storage stack and records either the drive letter or the reason no letter came up.
 * lowerTransfers counts the USB link's logged transfers. The destructor unplugs only when plugging
 * produced a disk.
 */
#include "bench/miniport_drive.h"

#include "platform/storage/stack.h"
#include "tests/miniport/media_stack.h"

namespace benchsupport {
namespace {

class StackDrive : public DriverDrive {
public:
    StackDrive(std::shared_ptr<sim::Player> player, std::uint32_t reservedKb) : stack(std::move(player), reservedKb) {
        // A stack that did not come up leaves letter at 0 and plugged false, so the destructor
        // unplugs nothing.
        if (!stack.ready()) {
            problem = stack.problem;
            return;
        }
        auto arrival = storage::StorageStack::of(stack.machine).plug(stack.target, address);  // hvscsi, target 0
        letter = arrival.letter;
        plugged = arrival.disk != nullptr;
        if (!letter) problem = "no drive: " + arrival.error;
    }
    std::uint64_t lowerTransfers() override { return stack.usb->transferLog().size(); }
    ~StackDrive() override {
        if (plugged) storage::StorageStack::of(stack.machine).unplug(address);
    }
    mediastack::Stack stack;
    storage::TargetAddress address;
    bool plugged = false;
};

}  // namespace

std::unique_ptr<DriverDrive> plugDriverDrive(std::shared_ptr<sim::Player> player, std::uint32_t reservedKb) {
    return std::make_unique<StackDrive>(std::move(player), reservedKb);
}

}  // namespace benchsupport
