/*
 * Presents a FAT volume to the volume layer, translating each file system status into a Win32
 * error code. The fatfs volume is held by a shared pointer, so destroying this object dismounts
 * the volume while open files keep it alive and then see Dismounted. mountFat tries FAT first and,
 * when mounting fails, falls back to what the boot sector alone describes. Time stamps come from
 * the machine's millisecond clock, turned into a local date and time.
 */
#include "platform/storage/fat_mount.h"

#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace storage {

namespace {

// Local time of the emulated PC: its clock counts from the moment it was
// switched on, which we place at a fixed date so that runs repeat exactly.
fatfs::DateTime localTime(machine::Machine& m) {
    // The clock's count is taken as milliseconds: 90,061,500 gives day 2, 10:01:01.500.
    const std::uint64_t ms = m.clock().now();
    std::uint64_t seconds = ms / 1000;
    fatfs::DateTime t;
    t.year = 2004;
    t.month = 6;
    // The day cycles through 1 to 28, one step per elapsed 86400 seconds.
    t.day = 1 + std::uint8_t((seconds / 86400) % 28);  // a lab session never lasts weeks
    seconds %= 86400;
    // The hour starts at 9 and stops at 23: from the fifteenth elapsed hour of a day it stays 23
    // while minutes and seconds keep cycling.
    t.hour = std::uint8_t(9 + seconds / 3600 > 23 ? 23 : 9 + seconds / 3600);
    t.minute = std::uint8_t((seconds / 60) % 60);
    t.second = std::uint8_t(seconds % 60);
    t.millisecond = std::uint16_t(ms % 1000);
    return t;
}

}  // namespace

FatFileSystem::~FatFileSystem() { volume_->dismount(); }

std::uint32_t FatFileSystem::volumeInfo(VolumeInfo& info) {
    auto r = volume_->info();
    if (!r) return win32Error(r.status());
    // Resets the caller's struct, so fields not copied here keep their defaults rather than
    // earlier contents.
    info = {};
    info.label = r->label;
    info.serial = r->serial;
    info.fileSystem = r->fileSystem;
    info.maxComponentLength = r->maxComponentLength;
    info.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return ERROR_SUCCESS;
}

std::uint32_t FatFileSystem::setLabel(const std::string& label) { return win32Error(volume_->setLabel(label)); }

std::uint32_t win32Error(const fatfs::FsStatus& status, bool gone) {
    using fatfs::FsError;
    switch (status.error) {
        case FsError::Ok: return ERROR_SUCCESS;
        case FsError::NotFound: return ERROR_FILE_NOT_FOUND;
        case FsError::PathNotFound: return ERROR_PATH_NOT_FOUND;
        case FsError::Exists: return ERROR_FILE_EXISTS;
        case FsError::AccessDenied: return ERROR_ACCESS_DENIED;
        case FsError::NotEmpty: return ERROR_DIR_NOT_EMPTY;
        case FsError::DiskFull: return ERROR_DISK_FULL;
        case FsError::InvalidName: return ERROR_INVALID_NAME;
        case FsError::Corrupt: return ERROR_FILE_CORRUPT;
        case FsError::InUse: return ERROR_SHARING_VIOLATION;
        case FsError::Dismounted: return ERROR_NOT_READY;
        case FsError::InvalidArgument: return ERROR_INVALID_PARAMETER;
        case FsError::IoError:
            switch (status.io) {
                // The same missing medium reads as not connected when the disk has left, and as
                // not ready otherwise.
                case IoStatus::NoMedia: return gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_NOT_READY;
                case IoStatus::WriteProtected: return ERROR_WRITE_PROTECT;
                case IoStatus::OutOfRange: return ERROR_SECTOR_NOT_FOUND;
                default: return ERROR_IO_DEVICE;
            }
    }
    // Reached only for an error value outside the listed ones; every listed value returns above.
    return ERROR_GEN_FAILURE;
}

std::unique_ptr<FileSystem> mountFat(machine::Machine& machine, SectorDevice& sectors) {
    // The clock lambda holds the machine by reference, so the machine must outlive the volume and
    // every file that shares it.
    auto volume = std::make_shared<fatfs::Volume>(sectors, [&machine] { return localTime(machine); });
    // On a failed mount the fresh volume is dropped, and the boot sector alone decides.
    if (volume->mount()) return std::make_unique<FatFileSystem>(std::move(volume));
    return mountBootSector(sectors);
}

}  // namespace storage
