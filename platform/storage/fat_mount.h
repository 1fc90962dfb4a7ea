// The FAT file system as the volumes mount it: the face the volume layer knows
// (FileSystem) over a storage::fatfs::Volume, which the Win32 file calls reach
// through fat().
//
// Open files hold the fatfs volume they were opened on (a shared pointer), so a
// dismount (FSCTL_DISMOUNT_VOLUME, a changed medium) never pulls it from under
// them: the volume is dismounted instead, and those files then answer
// Dismounted, while the next call on the volume mounts a fresh one.
#pragma once
#include <memory>

#include "platform/storage/fat/fat_volume.h"
#include "platform/storage/volume.h"

namespace machine {
class Machine;
}

namespace storage {

class FatFileSystem : public FileSystem {
public:
    explicit FatFileSystem(std::shared_ptr<fatfs::Volume> volume) : volume_(std::move(volume)) {}
    ~FatFileSystem() override;

    std::uint32_t volumeInfo(VolumeInfo& info) override;
    std::uint32_t setLabel(const std::string& label) override;

    const std::shared_ptr<fatfs::Volume>& fat() const { return volume_; }

private:
    std::shared_ptr<fatfs::Volume> volume_;
};

// The Win32 error code for a file system status. `gone`: the volume's disk has
// left, so a missing medium means the device is not connected.
std::uint32_t win32Error(const fatfs::FsStatus& status, bool gone = false);

// Mounts FAT when the sectors hold a FAT12/FAT16 volume; otherwise what the
// boot sector alone says (mountBootSector); null when neither. Time stamps
// come from the machine's clock.
std::unique_ptr<FileSystem> mountFat(machine::Machine& machine, SectorDevice& sectors);

}  // namespace storage
