/*
 * Reads a drive's parameters and formats it as a FAT volume through the drive locator's sector
 * reads and writes. InitDriveParameters must run first: it records the letter and locator and sets
 * the capacity, media kind, capacity index, label and, for fixed media, the sector numbers.
 * FormatDrive then picks by media kind: FormatFixed rebuilds every sector of a table row's layout,
 * FormatComputed writes an MBR, boot sector, both FATs and root directory of a layout derived from
 * the block count. On the NT family writes go to the raw drive from sector 0; on Windows 9x
 * through vwin32, volume locked, from the partition's first sector.
 */
#include "formatter/drive_parameters.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "devlib/HvMp3.h"
#include "drivelocate/volume_release.h"
#include "fatlayout/boot_sector.h"
#include "formatter/fileset.h"

namespace {

constexpr DWORD kFormatPhase = HVMP3_PHASE_CREATING_FAT;

__attribute__((format(printf, 1, 2))) void debugf(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// "\\.\X:" for a drive letter.
void drivePath(char letter, char (&path)[8]) { std::snprintf(path, sizeof path, "\\\\.\\%c:", letter); }

HANDLE openDrive(char letter) {
    char path[8];
    drivePath(letter, path);
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// The handle the sectors are written through: the drive on the NT family, vwin32
// with the logical volume locked on Windows 9x. Unlocks and closes on every path.
class SectorHandle {
public:
    SectorHandle(DriveLocator& locator, char letter) : locator_(locator), nt_(IsWindowsNT()) {
        drive_ = DriveNumberOf(letter);
        if (nt_) {
            handle_ = openDrive(letter);
        } else {
            handle_ = OpenVwin32();
            // The lock keeps other programs off the volume while it is rewritten;
            // the release before the format has already proved it free.
            if (valid()) locator_.LockVolume(handle_, drive_, 0, 0);
        }
        if (!valid()) debugf("CreateFile failed with error: %d\n", int(GetLastError()));
    }
    // Only Windows 9x unlocks, matching the lock taken in the constructor.
    ~SectorHandle() {
        if (!valid()) return;
        if (!nt_) locator_.UnlockVolume(handle_, drive_);
        CloseHandle(handle_);
    }
    SectorHandle(const SectorHandle&) = delete;
    SectorHandle& operator=(const SectorHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    bool nt() const { return nt_; }
    HANDLE get() const { return handle_; }

private:
    DriveLocator& locator_;
    bool nt_;
    BYTE drive_ = 0;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A page-granular sector buffer, zero-filled, released by its owner.
class SectorBuffer {
public:
    // VirtualAlloc commits whole pages, so the buffer is page-aligned; users must check data() for
    // null before calling zero() or span().
    explicit SectorBuffer(DWORD bytes)
        : data_(static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))),
          size_(bytes) {
        if (data_) std::memset(data_, 0, bytes);
    }
    ~SectorBuffer() {
        if (data_) VirtualFree(data_, 0, MEM_RELEASE);
    }
    SectorBuffer(const SectorBuffer&) = delete;
    SectorBuffer& operator=(const SectorBuffer&) = delete;
    BYTE* data() { return data_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    void zero() { std::memset(data_, 0, size_); }

private:
    BYTE* data_;
    DWORD size_;
};

}  // namespace

void DriveParameters::ResetDriveParameters() {
    targetId = kNoTargetId;
    capacityIndex = formatter::kNoCapacityIndex;
    volumeLabel[0] = 0;
    bootSector = firstFat = secondFat = endSector = 0;
}

bool DriveParameters::InitDriveParameters(const char* drive, DriveLocator* driveLocator) {
    locator = driveLocator;
    driveLetter = drive ? drive[0] : 0;
    // Without a locator or a letter nothing is read and the other fields keep their earlier
    // values.
    if (locator == nullptr || driveLetter == 0) return false;
    LocatedDrive info{};
    const bool found = locator->GetDriveInfo(driveLetter, &info);

    const bool nt = IsWindowsNT();
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Only the NT family opens the drive for the capacity and inquiry calls; on Windows 9x the
    // handle stays invalid and the adapter the locator found names the target instead.
    if (nt) {
        handle = openDrive(driveLetter);
        if (handle == INVALID_HANDLE_VALUE) {
            debugf("CreateFile failed with error: %d\n", int(GetLastError()));
            return false;
        }
    } else {
        targetId = found ? info.adapter : kNoTargetId;
    }
    mediaKind = formatter::mediaKindOf(found ? info.inquiry[kMediaTypeByte - kPlayerInquiryOffset] : 0);
    capacityIndex = formatter::kNoCapacityIndex;

    DWORD count = 0, size = 0;
    // On failure capacityIndex stays unknown and blockCount and blockSize keep their earlier
    // values.
    if (locator->ReadCapacity(handle, targetId, &count, &size) == 0) {
        blockCount = count;
        blockSize = size;
        // Computed media derive their index from the block figures; the others from the megabyte
        // size in the inquiry data.
        if (mediaKind == formatter::kMediaKindComputed) {
            capacityIndex = formatter::capacityIndexFromSize(blockCount, blockSize);
        } else {
            BYTE inquiry[kInquiryBytes] = {};
            if (locator->Inquiry(handle, targetId, inquiry) == 0) {
                // Bytes 41-42 read little-endian once the locator has exchanged them.
                const DWORD megabytes = DWORD(inquiry[kMediaSizeByte]) | DWORD(inquiry[kMediaSizeByte + 1]) << 8;
                capacityIndex = formatter::capacityIndexFromInquiry(megabytes);
            }
        }
    }

    char label[kVolumeLabelChars + 1] = {};
    if (!GetVolumeInformationA(drive, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0)) label[0] = 0;
    std::memcpy(volumeLabel, label, sizeof volumeLabel);
    volumeLabel[kVolumeLabelChars] = 0;

    // Computed media get no sector numbers here; their layout depends on the block count and is
    // built at format time.
    if (mediaKind != formatter::kMediaKindComputed) {
        if (const auto layout = formatter::fixedLayout(capacityIndex)) {
            bootSector = layout->row->hidden;
            firstFat = layout->row->fat1;
            secondFat = layout->row->fat2;
            endSector = layout->endSector;
        }
    }
    // True even when capacity or inquiry failed: a missing layout is refused by the format call
    // instead.
    if (nt) CloseHandle(handle);
    return true;
}

bool DriveParameters::FormatDrive(HANDLE phaseAck) {
    if (locator == nullptr) return false;
    return mediaKind == formatter::kMediaKindComputed ? FormatComputed(phaseAck) : FormatFixed(phaseAck);
}

bool DriveParameters::FormatFixed(HANDLE phaseAck) {
    HvMp3SetPhase(kFormatPhase, 0, phaseAck);
    const auto layout = formatter::fixedLayout(capacityIndex);
    // The fixed rows are sized for one capacity each; any other would leave clusters
    // without FAT entries, or a volume read as the other FAT type.
    if (!layout || !formatter::fixedLayoutFits(capacityIndex, blockCount, blockSize)) {
        debugf("Format refused: %lu sectors of %lu bytes do not fit the layout of capacity index %lu\n",
               (unsigned long)blockCount, (unsigned long)blockSize, (unsigned long)capacityIndex);
        return false;
    }
    SectorHandle handle(*locator, driveLetter);
    if (!handle.valid()) return false;
    // The NT family addresses the whole drive from sector 0; Windows 9x addresses the mounted
    // partition, so the loop starts at Hidden and numbers sectors from it.
    const DWORD first = handle.nt() ? 0 : layout->row->hidden;
    if (!handle.nt() && !VolumeHolds(handle.get(), blockCount - layout->row->hidden)) return false;
    // The steps add up to 100 over the sectors written, e.g. 128 sectors from 0 give 0.78125 each.
    const double step = 100.0 / double(layout->endSector - first);
    BYTE sector[formatter::kFixedSectorBytes];
    for (DWORD absolute = first; absolute < layout->endSector; ++absolute) {
        const DWORD relative = absolute - first;
        // A failed read or build stops the format before that sector is written; sectors already
        // written stay written.
        if (locator->ReadSectors(handle.get(), driveLetter, relative, 1, sizeof sector, sector) != 0) return false;
        if (!formatter::buildFixedSector(capacityIndex, blockCount, absolute, sector)) return false;
        if (locator->WriteSectors(handle.get(), driveLetter, relative, 1, sizeof sector, sector) != 0) return false;
        HvMp3SetProgress(step);
    }
    HvMp3SetPhase(kFormatPhase, 100, phaseAck);
    return true;
}

bool DriveParameters::VolumeHolds(HANDLE handle, DWORD sectors) {
    // On Windows 9x the sectors are those of the partition Windows mounted, which
    // the boot sector must not claim to exceed: a volume larger than its partition
    // cannot be mounted. Its last sector is read before anything is written.
    SectorBuffer probe(blockSize);
    // For 100000 sectors the probe reads sector 99999, the last one the boot sector will claim.
    if (sectors == 0 || blockSize == 0 || probe.data() == nullptr ||
        locator->ReadSectors(handle, driveLetter, sectors - 1, 1, blockSize, probe.data()) != 0) {
        debugf("Format refused: the partition of drive %c: holds fewer than the %lu sectors of the layout\n",
               driveLetter, (unsigned long)sectors);
        return false;
    }
    return true;
}

bool DriveParameters::FormatComputed(HANDLE phaseAck) {
    HvMp3SetPhase(kFormatPhase, 0, phaseAck);
    if (blockSize == 0) return false;
    const auto layout = formatter::computedLayout(blockCount, blockSize);
    if (!layout) {
        debugf("Format refused: no sound FAT volume on %lu sectors of %lu bytes\n", (unsigned long)blockCount,
               (unsigned long)blockSize);
        return false;
    }
    SectorBuffer buffer(blockSize);
    if (buffer.data() == nullptr) return false;
    SectorHandle handle(*locator, driveLetter);
    if (!handle.valid()) return false;
    // On the NT family the boot sector lies kComputedHidden sectors into the drive, after the MBR
    // at 0; on Windows 9x sector 0 of the locked volume is the boot sector.
    const DWORD base = handle.nt() ? formatter::kComputedHidden : 0;
    if (!handle.nt() && !VolumeHolds(handle.get(), layout->totalSectors)) return false;
    auto write = [&](DWORD sector) {
        return locator->WriteSectors(handle.get(), driveLetter, sector, 1, blockSize, buffer.data()) == 0;
    };

    if (handle.nt()) {
        formatter::buildComputedMbr(*layout, buffer.span());
        if (!write(0)) return false;
        HvMp3SetProgress(1.0);
    }
    const DWORD spf = layout->sectorsPerFat;
    // One step per sector after the MBR: the boot sector, 2 x spf FAT sectors, the two first FAT
    // sectors written again and the root directory; e.g. spf 9 and 32 root sectors give 100/52.
    const double step = 100.0 / double(2 * spf + 2 + layout->rootSectors);
    formatter::buildComputedBootSector(*layout, buffer.span());
    if (!write(base)) return false;
    HvMp3SetProgress(step);

    // Both FATs are zeroed in full first and their first sectors rewritten afterwards, so this
    // order must stay.
    buffer.zero();
    for (DWORD s = base + 1; s <= base + 2 * spf; ++s) {
        if (!write(s)) return false;
        HvMp3SetProgress(step);
    }
    // Only the first 512 bytes are filled; the rest of a larger block is still zero from the
    // zero() above.
    fat::writeFatFirstSector(layout->fatType, buffer.span().first(fat::kSectorBytes));
    for (DWORD s : {base + 1, base + spf + 1}) {
        if (!write(s)) return false;
        HvMp3SetProgress(step);
    }
    buffer.zero();
    // The root directory follows the boot sector and both FATs: base + 2 x spf + 1, e.g. 19 for
    // base 0 and spf 9.
    const DWORD root = base + 2 * spf + 1;
    for (DWORD s = root; s < root + layout->rootSectors; ++s) {
        if (!write(s)) return false;
        HvMp3SetProgress(step);
    }
    HvMp3SetPhase(kFormatPhase, 100, phaseAck);
    return true;
}
