/*
 * Emulates the vwin32 device of the 9x family, whose DeviceIoControl requests carry a DOS register
 * set in and out. Each request copies a DIOC_REGISTERS block from the input, dispatches on the
 * control code to the generic IOCTL handler (function 440Dh: logical-volume lock and unlock,
 * removable-media lock) or to absolute disk read and write (7305h), then copies the registers
 * back. A DOS failure is reported through the carry flag and EAX, never through the call's own
 * result. Volumes are found by drive letter through StorageStack, and every lock is keyed by the
 * vwin32 handle id.
 */
#include "platform/storage/vwin32_device.h"

#include <cstring>

#include "platform/machine/machine.h"
#include "platform/storage/stack.h"
#include "platform/win32/vwin32.h"

namespace storage {

namespace {

constexpr std::uint32_t kGenericIoctl = 0x440D;
constexpr std::uint32_t kAbsoluteDiskReadWrite = 0x7305;
constexpr std::uint8_t kCategoryDisk = 0x08;       // block devices
constexpr std::uint8_t kCategoryFat32Disk = 0x48;  // the same, FAT32-aware (Windows 98 and later)
constexpr std::uint8_t kMinorLockLogical = 0x4A;
constexpr std::uint8_t kMinorUnlockLogical = 0x6A;
constexpr std::uint8_t kMinorRemovableMedia = 0x48;
constexpr std::uint8_t kMediaLock = 0, kMediaUnlock = 1, kMediaStatus = 2;
constexpr std::uint8_t kHighestLockLevel = 3;
// 7305h reads its request from a DISKIO block only when ECX is all ones; any other ECX is refused
// in absoluteReadWrite.
constexpr std::uint32_t kAllSectors = 0xFFFFFFFF;  // ECX of 7305h

class Vwin32Device : public machine::Device {
public:
    explicit Vwin32Device(machine::Machine& m) : machine_(m) {}

    bool ignoresDisposition() const override { return true; }

    // The device exists only on the 9x family; on the NT family the open fails as though no device
    // had that name.
    std::uint32_t openHandle(const machine::OpenInfo&) override { return nt() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS; }

    // One vwin32 handle may have locked any number of volumes, so closing it releases its id on
    // every disk's volume, which also frees a volume lock it owns.
    void closeHandle(std::uint64_t handleId) override {
        for (auto& e : StorageStack::of(machine_).disks())
            if (e.volume) e.volume->release(handleId);
    }

    std::uint32_t ioctl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                        std::uint32_t&) override {
        return ERROR_INVALID_FUNCTION;
    }

    std::uint32_t ioctlOn(std::uint64_t handleId, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out, std::uint32_t& returned) override {
        // Cleared first so that each early error return reports no output bytes.
        returned = 0;
        if (code != VWIN32_DIOC_DOS_IOCTL && code != VWIN32_DIOC_DOS_DRIVEINFO) return ERROR_NOT_SUPPORTED;
        // Both buffers must hold a whole register set, because the output receives the handler's
        // modified copy.
        if (in.size() < sizeof(DIOC_REGISTERS) || out.size() < sizeof(DIOC_REGISTERS)) return ERROR_INVALID_PARAMETER;
        DIOC_REGISTERS regs;
        std::memcpy(&regs, in.data(), sizeof regs);
        // Carry starts cleared, so a handler that returns without calling fail() reports success.
        regs.reg_Flags &= ~CARRY_FLAG;
        if (code == VWIN32_DIOC_DOS_IOCTL) {
            genericIoctl(handleId, regs);
        } else {
            absoluteReadWrite(handleId, regs);
        }
        std::memcpy(out.data(), &regs, sizeof regs);
        returned = sizeof regs;
        return ERROR_SUCCESS;  // a DOS failure is the carry flag, not a failed call
    }

    machine::TransferResult write(std::span<const std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }
    machine::TransferResult read(std::span<std::uint8_t>) override { return {false, ERROR_INVALID_FUNCTION}; }

private:
    bool nt() const { return machine::versionOf(machine_.os()).platformId == VER_PLATFORM_WIN32_NT; }

    static void fail(DIOC_REGISTERS& r, std::uint32_t dosError) {
        r.reg_Flags |= CARRY_FLAG;
        r.reg_EAX = dosError;
    }

    // The volume of a DOS drive number (1 = A:, 0 = the default drive C:),
    // or the DOS error why there is none.
    std::shared_ptr<Volume> volumeOf(std::uint32_t drive, std::uint32_t* error) {
        // Drive 0 is the system drive; otherwise 1 is A:, so drive 3 gives 'A' + 2 = 'C'.
        const char letter = drive == 0 ? kSystemDriveLetter : char('A' + drive - 1);
        if (drive > 26) {
            *error = DOS_ERROR_INVALID_DRIVE;
            return nullptr;
        }
        // With no volume mounted on the letter, the DOS error depends on which drive it is.
        if (auto v = StorageStack::of(machine_).volume(letter)) return v;
        // The system drive is always in use; the CD-ROM drive has no disc.
        *error = letter == kSystemDriveLetter  ? DOS_ERROR_ACCESS_DENIED
                 : letter == kCdromDriveLetter ? DOS_ERROR_NOT_READY
                                               : DOS_ERROR_INVALID_DRIVE;
        return nullptr;
    }

    void genericIoctl(std::uint64_t handleId, DIOC_REGISTERS& r) {
        // CH is the category and CL the minor code: ECX 084Ah gives category 08h, minor 4Ah (lock
        // logical volume).
        const std::uint8_t category = std::uint8_t(r.reg_ECX >> 8), minor = std::uint8_t(r.reg_ECX);
        // The FAT32-aware category 48h is refused only on Windows 95.
        const bool categoryOk =
            category == kCategoryDisk || (category == kCategoryFat32Disk && machine_.os() != machine::Os::Win95);
        // Only AX is compared; the upper half of EAX is ignored.
        if ((r.reg_EAX & 0xFFFF) != kGenericIoctl || !categoryOk) return fail(r, DOS_ERROR_INVALID_FUNCTION);
        std::uint32_t error = 0;
        switch (minor) {
            case kMinorLockLogical: {
                // BH is the lock level (0 to 3) and BL the drive; relocking by the same handle
                // deepens the volume's lock count.
                if (((r.reg_EBX >> 8) & 0xFF) > kHighestLockLevel) return fail(r, DOS_ERROR_INVALID_FUNCTION);
                auto v = volumeOf(r.reg_EBX & 0xFF, &error);
                if (!v) return fail(r, error);
                // Any refusal, whether another owner holds the lock or other handles are open,
                // becomes access denied.
                if (v->lock(handleId) != ERROR_SUCCESS) return fail(r, DOS_ERROR_ACCESS_DENIED);
                return;
            }
            case kMinorUnlockLogical: {
                auto v = volumeOf(r.reg_EBX & 0xFF, &error);
                if (!v) return fail(r, error);
                if (v->unlock(handleId) != ERROR_SUCCESS) return fail(r, DOS_ERROR_VOLUME_NOT_LOCKED);
                return;
            }
            case kMinorRemovableMedia: {
                // EDX is a pointer to the caller's PARAMBLOCK, used in place.
                auto* block = reinterpret_cast<PARAMBLOCK*>(r.reg_EDX);
                if (!block) return fail(r, DOS_ERROR_INVALID_FUNCTION);
                auto v = volumeOf(r.reg_EBX & 0xFF, &error);
                // Here the system drive's access-denied error is reported as invalid function
                // instead.
                if (!v) return fail(r, error == DOS_ERROR_ACCESS_DENIED ? DOS_ERROR_INVALID_FUNCTION : error);
                if (!v->disk().removable()) return fail(r, DOS_ERROR_INVALID_FUNCTION);
                switch (block->bOperation) {
                    case kMediaLock:
                        if (!v->addMediaLock()) return fail(r, DOS_ERROR_LOCK_COUNT_EXCEEDED);
                        break;
                    case kMediaUnlock:
                        if (!v->removeMediaLock()) return fail(r, DOS_ERROR_VOLUME_NOT_LOCKED);
                        break;
                    case kMediaStatus: break;
                    default: return fail(r, DOS_ERROR_INVALID_FUNCTION);
                }
                // The count after the operation is written back, also for a status query.
                block->bNumLocks = BYTE(v->mediaLocks());
                return;
            }
            default: return fail(r, DOS_ERROR_INVALID_FUNCTION);
        }
    }

    void absoluteReadWrite(std::uint64_t handleId, DIOC_REGISTERS& r) {
        if ((r.reg_EAX & 0xFFFF) != kAbsoluteDiskReadWrite || std::uint32_t(r.reg_ECX) != kAllSectors)
            return fail(r, DOS_ERROR_INVALID_FUNCTION);
        // EBX points to the caller's DISKIO block and EDX's low byte is the drive.
        auto* io = reinterpret_cast<DISKIO*>(r.reg_EBX);
        if (!io) return fail(r, DOS_ERROR_INVALID_FUNCTION);
        std::uint32_t error = 0;
        auto v = volumeOf(r.reg_EDX & 0xFF, &error);
        if (!v) return fail(r, error);
        DISKIO block;
        // The block is copied so its fields are read once; the data buffer it names is not copied.
        std::memcpy(&block, io, sizeof block);
        auto* buffer = reinterpret_cast<std::uint8_t*>(block.dwBuffer);
        // A null buffer is accepted only for zero sectors, where bytes is also zero.
        if (!buffer && block.wSectors) return fail(r, DOS_ERROR_INVALID_FUNCTION);
        const std::size_t bytes = std::size_t(block.wSectors) * kSectorBytes;
        const bool write = (r.reg_ESI & DISKIO_WRITE) != 0;
        IoStatus status;
        if (write) {
            // Writes are allowed only for the handle that holds the volume's logical lock.
            if (!v->lockedBy(handleId)) return fail(r, DOS_ERROR_WRITE_PROTECT);
            status = v->sectors().write(block.dwStartSector, block.wSectors, {buffer, bytes});
            v->invalidate();  // the file system re-reads what it holds on its next access
        } else {
            status = v->sectors().read(block.dwStartSector, block.wSectors, {buffer, bytes});
        }
        // Media errors are split into read or write faults by the direction of the request.
        switch (status) {
            case IoStatus::Ok: return;
            case IoStatus::NoMedia: return fail(r, DOS_ERROR_NOT_READY);
            case IoStatus::OutOfRange: return fail(r, DOS_ERROR_SECTOR_NOT_FOUND);
            case IoStatus::WriteProtected: return fail(r, DOS_ERROR_WRITE_PROTECT);
            case IoStatus::MediaError: return fail(r, write ? DOS_ERROR_WRITE_FAULT : DOS_ERROR_READ_FAULT);
        }
    }

    machine::Machine& machine_;
};

}  // namespace

std::shared_ptr<machine::Device> makeVwin32Device(machine::Machine& machine) {
    return std::make_shared<Vwin32Device>(machine);
}

}  // namespace storage
