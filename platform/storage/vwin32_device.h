// "\\.\vwin32" of Windows 95/98/Me over the machine's volumes: DOS IOCTL
// 440Dh (logical-volume lock and unlock, removable-media lock, unlock and
// status) and INT 21h 7305h absolute sector read and write relative to the
// volume. Locks belong to the vwin32 handle that took them and end with it.
// A sector write needs the volume locked by the writing handle, as on the
// real system (DOS error 13h otherwise).
#pragma once
#include <memory>

#include "platform/machine/device.h"

namespace machine {
class Machine;
}

namespace storage {

std::shared_ptr<machine::Device> makeVwin32Device(machine::Machine& machine);

}  // namespace storage
