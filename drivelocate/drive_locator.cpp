/*
 * Finds the player's mass-storage drives and sends SCSI commands and sector transfers to them, in
 * one of two ways chosen by the caller. The NT-family locator opens each volume from D: to Z: and
 * sends each command as one combined pass-through request. The 9x locator sends commands through
 * the loaded ASPI layer to target 0 of each host adapter, takes drive letters from the registry,
 * and moves sectors through vwin32's absolute disk read/write. Both scans empty and refill the
 * shared located-drive table through IsPlayerInquiry and AddLocated, so IsPlayerDrive and
 * GetDriveInfo see only what the latest Scan found.
 */
#include "drivelocate/drive_locator.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "drivelocate/volume_release.h"
#include "platform/win32/vwin32.h"
#include "platform/win32/winioctl.h"

namespace {

// The player's mass-storage INQUIRY texts, compared over the whole field.
constexpr char kPlayerVendor[] = "Varneth ";
constexpr char kPlayerProduct[] = "ZQ-71           ";
constexpr std::size_t kVendorOffset = 8, kVendorLength = 8;
constexpr std::size_t kProductOffset = 16, kProductLength = 16;
constexpr std::size_t kRevisionOffset = 32;
// Bits 5-7 of byte 0 are the peripheral qualifier; any value of 32 or more has a nonzero
// qualifier, and both Inquiry variants return 1 for it.
constexpr BYTE kNoDeviceQualifier = 32;  // byte 0 at or above: no device at the target

constexpr BYTE kOpInquiry = 0x12, kOpReadCapacity = 0x25, kOpRead10 = 0x28, kOpWrite10 = 0x2A;
constexpr BYTE kReadCapacityBytes = 8;
// READ(10) and WRITE(10) carry the sector count in two bytes, so 65535 is the most one command
// moves.
constexpr DWORD kMaxSectorsPerCommand = 0xFFFF;

// The pass-through request: header, sense area, data, in one allocation.
constexpr USHORT kSptLength = sizeof(SCSI_PASS_THROUGH);
constexpr ULONG kSptSenseOffset = 48;
constexpr UCHAR kSptSenseLength = 18;
// The data area starts right after the 18-byte sense area: 48 + 18 = 66. A whole request, header
// included, takes kSptDataOffset + length bytes.
constexpr ULONG kSptDataOffset = 66;
constexpr ULONG kSptTimeoutSeconds = 20;

// ASPI requests.
constexpr BYTE kAspiSenseLength = 14;
constexpr DWORD kAspiWaitMs = kSptTimeoutSeconds * 1000;  // as long as a pass-through request may take
constexpr DWORD kAspiAbortWaitMs = 1000;                  // between looks at an aborted request

// INT 21h 7305h.
constexpr ULONG_PTR kAbsoluteDiskReadWrite = 0x7305;
constexpr ULONG_PTR kAllSectors = 0xFFFFFFFF;
constexpr ULONG_PTR kWriteNormalFileData = 0x6001;

constexpr char kLegacyEnumKey[] = "ENUM\\SCSI\\%s";
constexpr DWORD kRegNameChars = 260;  // names up to 259 characters and their NUL
constexpr DWORD kRegValueBytes = 259;

void putBe32(BYTE* p, DWORD v) { p[0] = BYTE(v >> 24), p[1] = BYTE(v >> 16), p[2] = BYTE(v >> 8), p[3] = BYTE(v); }
DWORD getBe32(const BYTE* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; }

// Ten-byte READ/WRITE command: opcode, sector number big-endian in bytes 2-5, count big-endian in
// bytes 7-8, all else zero. Example: first 0x12345 and count 0x100 give bytes 2-5 = 00 01 23 45
// and bytes 7-8 = 01 00.
void readWriteCdb(BYTE* cdb, BYTE op, DWORD first, DWORD count) {
    std::memset(cdb, 0, 10);
    cdb[0] = op;
    putBe32(cdb + 2, first);
    cdb[7] = BYTE(count >> 8);
    cdb[8] = BYTE(count);
}

// The byte length of `count` sectors; false when a single command cannot
// carry them.
bool transferLength(DWORD count, DWORD sectorSize, DWORD* bytes) {
    const std::uint64_t n = std::uint64_t(count) * sectorSize;
    // Two limits apply: the count must fit the command's 16 bits, and kSptDataOffset plus the byte
    // length must still fit the DWORD request size in passThrough. Example: 128 sectors of 512
    // bytes give 65536 bytes.
    if (count > kMaxSectorsPerCommand || n > 0xFFFFFFFFu - kSptDataOffset) return false;
    *bytes = DWORD(n);
    return true;
}

// Received INQUIRY data as the locator hands it on: the player's medium size
// (bytes 41-42, most significant first) turned little-endian.
void exchangeSizeBytes(BYTE* inquiry) { std::swap(inquiry[kMediaSizeByte], inquiry[kMediaSizeByte + 1]); }

// One SCSI command through IOCTL_SCSI_PASS_THROUGH on a volume handle.
// `dataIn`: data comes to the host into `data`, copied there only on success;
// otherwise `data` goes to the device.
int passThrough(HANDLE handle, const BYTE* cdb, UCHAR cdbLength, BYTE* data, DWORD length, bool dataIn) {
    const DWORD size = kSptDataOffset + length;
    // Header, sense and data share one zeroed block, passed as both the input and the output
    // buffer of the IOCTL, so the reply's status and data land in the same place.
    BYTE* request = static_cast<BYTE*>(std::calloc(size, 1));
    if (!request) return int(ERROR_NOT_ENOUGH_MEMORY);
    SCSI_PASS_THROUGH spt{};
    spt.Length = kSptLength;
    spt.CdbLength = cdbLength;
    spt.SenseInfoLength = kSptSenseLength;
    spt.DataIn = dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    spt.DataTransferLength = length;
    spt.TimeOutValue = kSptTimeoutSeconds;
    spt.SenseInfoOffset = kSptSenseOffset;
    spt.DataBufferOffset = kSptDataOffset;
    std::memcpy(spt.Cdb, cdb, cdbLength);
    std::memcpy(request, &spt, sizeof spt);
    if (!dataIn && length) std::memcpy(request + kSptDataOffset, data, length);
    DWORD returned = 0;
    int result = 0;
    if (!DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, request, size, request, size, &returned, nullptr)) {
        result = int(GetLastError());
        if (result == 0) result = 1;  // a failure never reads as success
    } else {
        // The returned header is copied back to read the SCSI status; any status other than GOOD
        // (0) is reported as 1.
        std::memcpy(&spt, request, sizeof spt);
        if (spt.ScsiStatus != 0) result = 1;
    }
    // On any failure the caller's buffer is left untouched.
    if (result == 0 && dataIn && length) std::memcpy(data, request + kSptDataOffset, length);
    std::free(request);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- common

DriveLocator::DriveLocator() { std::memset(locatedDrives, 0, sizeof locatedDrives); }

bool DriveLocator::IsPlayerDrive(const char* letter) {
    // The string is one letter: "E" or "e", not "E:".
    if (!letter || !letter[0] || letter[1]) return false;
    // Compared ignoring case; entries whose letter is still 0 never match.
    const int wanted = std::toupper(static_cast<unsigned char>(*letter));
    // locatedCount is a public field, so the loop also stops at the table size.
    for (unsigned i = 0; i < locatedCount && i < kMaxLocatedDrives; ++i)
        if (locatedDrives[i].letter && std::toupper(static_cast<unsigned char>(locatedDrives[i].letter)) == wanted)
            return true;
    return false;
}

// Unlike IsPlayerDrive, the comparison is exact; `info` may be null to test only whether the
// letter is located.
bool DriveLocator::GetDriveInfo(char letter, LocatedDrive* info) const {
    if (!letter) return false;
    for (unsigned i = 0; i < locatedCount && i < kMaxLocatedDrives; ++i) {
        if (locatedDrives[i].letter != letter) continue;
        if (info) *info = locatedDrives[i];
        return true;
    }
    return false;
}

// strncasecmp compares the whole 8- and 16-byte fields, stopping early only at a NUL, so the
// padding blanks must match as well.
bool DriveLocator::IsPlayerInquiry(const BYTE* inquiry) {
    return strncasecmp(reinterpret_cast<const char*>(inquiry + kVendorOffset), kPlayerVendor, kVendorLength) == 0 &&
           strncasecmp(reinterpret_cast<const char*>(inquiry + kProductOffset), kPlayerProduct, kProductLength) == 0;
}

bool DriveLocator::AddLocated(char letter, BYTE adapter, const BYTE* inquiry) {
    if (locatedCount >= kMaxLocatedDrives) return false;
    LocatedDrive& d = locatedDrives[locatedCount];
    std::memset(&d, 0, sizeof d);
    d.letter = letter;
    d.adapter = adapter;
    // Keeps bytes 36 to 42, which include the media type byte 40 and the already exchanged size
    // bytes 41-42; the rest of the 20-byte room stays zero from the memset.
    std::memcpy(d.inquiry, inquiry + kPlayerInquiryOffset, kPlayerInquiryBytes);
    ++locatedCount;
    return true;
}

// ---------------------------------------------------------------- pass-through

void SptiDriveLocator::Scan() {
    // Each scan starts over: entries from an earlier scan are overwritten, never merged.
    locatedCount = 0;
    for (char letter = 'D'; letter <= 'Z' && locatedCount < kMaxLocatedDrives; ++letter) {
        char path[8];
        std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
        // The pass-through IOCTL needs read and write access; a letter without a volume fails to
        // open, is logged and skipped.
        HANDLE drive = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            char line[64];
            std::snprintf(line, sizeof line, "CreateFile failed with error: %d\n", int(GetLastError()));
            OutputDebugStringA(line);
            continue;
        }
        BYTE inquiry[kInquiryBytes] = {};
        // On this family the adapter is always stored as 0; the letter identifies the drive.
        if (Inquiry(drive, 0, inquiry) == 0 && IsPlayerInquiry(inquiry)) AddLocated(letter, 0, inquiry);
        CloseHandle(drive);
    }
}

int SptiDriveLocator::Inquiry(HANDLE handle, BYTE, BYTE* buffer) {
    const BYTE cdb[6] = {kOpInquiry, 0, 0, 0, BYTE(kInquiryBytes), 0};
    BYTE data[kInquiryBytes] = {};
    if (const int r = passThrough(handle, cdb, sizeof cdb, data, kInquiryBytes, true)) return r;
    // Checked on the raw reply, before the size bytes are exchanged.
    if (data[0] >= kNoDeviceQualifier) return 1;
    exchangeSizeBytes(data);
    std::memcpy(buffer, data, kInquiryBytes);
    return 0;
}

int SptiDriveLocator::ReadCapacity(HANDLE handle, BYTE, DWORD* blockCount, DWORD* blockSize) {
    // A program with dialogs has no console: its console lines go to the debugger output.
    OutputDebugStringA("Sending Read Capacity\n");
    const BYTE cdb[10] = {kOpReadCapacity};
    BYTE data[kReadCapacityBytes] = {};
    if (const int r = passThrough(handle, cdb, sizeof cdb, data, kReadCapacityBytes, true)) return r;
    // The reply holds the last sector number and the sector size, both big-endian; the count is
    // one more. Example: last 0x0001FFFF gives 131072 sectors.
    const DWORD last = getBe32(data);
    if (last == 0xFFFFFFFF) return 1;  // too large for this command: the count would wrap to 0
    *blockCount = last + 1;
    *blockSize = getBe32(data + 4);
    return 0;
}

int SptiDriveLocator::ReadSectors(HANDLE handle, char, DWORD firstSector, DWORD count, DWORD sectorSize, BYTE* buffer) {
    DWORD length = 0;
    if (!transferLength(count, sectorSize, &length)) return int(ERROR_INVALID_PARAMETER);
    BYTE cdb[10];
    readWriteCdb(cdb, kOpRead10, firstSector, count);
    return passThrough(handle, cdb, sizeof cdb, buffer, length, true);
}

int SptiDriveLocator::WriteSectors(HANDLE handle, char, DWORD firstSector, DWORD count, DWORD sectorSize,
                                   const BYTE* buffer) {
    DWORD length = 0;
    if (!transferLength(count, sectorSize, &length)) return int(ERROR_INVALID_PARAMETER);
    BYTE cdb[10];
    readWriteCdb(cdb, kOpWrite10, firstSector, count);
    // The data only goes out; passThrough copies from it and never writes it.
    return passThrough(handle, cdb, sizeof cdb, const_cast<BYTE*>(buffer), length, false);
}

// ---------------------------------------------------------------- ASPI

AspiDriveLocator::AspiDriveLocator() {
    // Without the DLL both entry points stay null and Scan returns with nothing located.
    module_ = LoadLibraryA("WNASPI32.DLL");
    if (!module_) return;
    getSupportInfo_ = reinterpret_cast<GETASPI32SUPPORTINFO>(
        reinterpret_cast<void*>(GetProcAddress(module_, "GetASPI32SupportInfo")));
    // SendASPI32Command is looked up only when the support-info entry exists, so aspiLoaded()
    // being true means both are present.
    if (getSupportInfo_)
        sendCommand_ =
            reinterpret_cast<SENDASPI32COMMAND>(reinterpret_cast<void*>(GetProcAddress(module_, "SendASPI32Command")));
}

AspiDriveLocator::~AspiDriveLocator() {
    if (module_) FreeLibrary(module_);
}

void AspiDriveLocator::Scan() {
    locatedCount = 0;
    if (!getSupportInfo_ || !sendCommand_) return;
    // The low byte of the support information is taken as the number of host adapters to probe.
    const unsigned adapters = getSupportInfo_() & 0xFF;
    char revision = 0;
    bool found = false;
    for (unsigned adapter = 0; adapter < adapters && locatedCount < kMaxLocatedDrives; ++adapter) {
        BYTE inquiry[kInquiryBytes] = {};
        // Execute always addresses target 0, LUN 0 of the adapter.
        if (Inquiry(nullptr, BYTE(adapter), inquiry) != 0 || !IsPlayerInquiry(inquiry)) continue;
        // Letter 0 for now; ReadRegistryLetters fills letters in afterwards, in table order.
        AddLocated(0, BYTE(adapter), inquiry);
        // When several adapters hold a player, the last one's revision names the registry key.
        revision = char(inquiry[kRevisionOffset]);
        found = true;
    }
    // The registry names the device by its revision too; with no player on
    // any adapter there is nothing to name.
    if (found) ReadRegistryLetters(revision);
}

void AspiDriveLocator::ReadRegistryLetters(char revision) {
    // The device's name under Enum\SCSI: vendor, product and the revision's
    // first character, with every blank (and, as the system names it, every
    // unprintable byte) as "_".
    char name[32];
    // Vendor 8, product 16 and one revision character: 25 characters and the NUL fit the 32-byte
    // buffer; a zero revision becomes a blank, and then '_'.
    std::snprintf(name, sizeof name, "%s%s%c", kPlayerVendor, kPlayerProduct, revision ? revision : ' ');
    for (char* p = name; *p; ++p)
        if (*p == ' ' || static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7F) *p = '_';

    char keyPath[64];
    std::snprintf(keyPath, sizeof keyPath, kLegacyEnumKey, name);
    HKEY device = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &device) != ERROR_SUCCESS) {
        OutputDebugStringA("No key\n");
        return;
    }
    unsigned letters = 0;
    char instance[kRegNameChars];
    // Stops once every located drive has a letter or the instances run out; letters go to table
    // entries in the order the registry enumerates instances.
    for (DWORD index = 0; letters < locatedCount; ++index) {
        DWORD chars = kRegNameChars;
        const LONG e = RegEnumKeyExA(device, index, instance, &chars, nullptr, nullptr, nullptr, nullptr);
        if (e == LONG(ERROR_MORE_DATA)) continue;  // a name longer than the buffer: not one of ours
        if (e != ERROR_SUCCESS) break;
        OutputDebugStringA(instance);
        OutputDebugStringA("\n");
        HKEY key = nullptr;
        if (RegOpenKeyExA(device, instance, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        BYTE value[kRegValueBytes + 1];
        // Each read clears `value`, and the buffer keeps one zero byte beyond what the call may
        // fill, so the text stays terminated; after the chain `value` holds the last value read.
        auto read = [&](const char* valueName) {
            DWORD size = kRegValueBytes;
            std::memset(value, 0, sizeof value);
            return RegQueryValueExA(key, valueName, nullptr, nullptr, value, &size) == ERROR_SUCCESS;
        };
        // All three values must exist; only the first byte of CurrentDriveLetterAssignment is
        // taken as the letter.
        if (read("Int13") && read("PModeInt13") && read("CurrentDriveLetterAssignment") && value[0]) {
            // The i-th letter belongs to the i-th located drive.
            locatedDrives[letters++].letter = char(value[0]);
            OutputDebugStringA("Got Drox drive\n");
        }
        RegCloseKey(key);
    }
    RegCloseKey(device);
}

int AspiDriveLocator::Execute(BYTE adapter, const BYTE* cdb, BYTE cdbLength, BYTE* data, DWORD length) {
    if (!sendCommand_) return 1;
    // Manual-reset and unsignalled; with SRB_EVENT_NOTIFY the layer signals it when the request
    // ends.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!done) {
        const int e = int(GetLastError());
        return e ? e : 1;
    }
    SRB_ExecSCSICmd srb;
    std::memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = adapter;
    // Data always flows to the host, which suits the only two commands sent here, INQUIRY and READ
    // CAPACITY.
    srb.SRB_Flags = SRB_DIR_IN | SRB_EVENT_NOTIFY;
    srb.SRB_Target = 0;
    srb.SRB_Lun = 0;
    srb.SRB_BufLen = length;
    srb.SRB_BufPointer = data;
    srb.SRB_SenseLen = kAspiSenseLength;
    srb.SRB_CDBLen = cdbLength;
    srb.SRB_PostProc = done;
    std::memcpy(srb.CDBByte, cdb, cdbLength);
    int result = 1;
    // Success needs the request to be queued (SS_PENDING) and then end with SS_COMP; any other
    // immediate status leaves the result at 1.
    if (sendCommand_(&srb) == SS_PENDING) {
        if (WaitForSingleObject(done, kAspiWaitMs) == WAIT_OBJECT_0) {
            if (srb.SRB_Status == SS_COMP) result = 0;
        } else {
            // Until the request ends, the layer holds the request block and the
            // caller's buffer, and would write into them after we had gone:
            // abort it and wait until the layer has let go of both.
            SRB_Abort abort;
            std::memset(&abort, 0, sizeof abort);
            abort.SRB_Cmd = SC_ABORT_SRB;
            abort.SRB_HaId = adapter;
            abort.SRB_ToAbort = &srb;
            // After the abort is sent, the status is looked at each second and Execute returns
            // only once it is no longer pending; a request that timed out still returns 1.
            sendCommand_(&abort);
            while (srb.SRB_Status == SS_PENDING) WaitForSingleObject(done, kAspiAbortWaitMs);
        }
    }
    CloseHandle(done);
    return result;
}

int AspiDriveLocator::Inquiry(HANDLE, BYTE adapter, BYTE* buffer) {
    const BYTE cdb[6] = {kOpInquiry, 0, 0, 0, BYTE(kInquiryBytes), 0};
    BYTE data[kInquiryBytes] = {};
    if (Execute(adapter, cdb, sizeof cdb, data, kInquiryBytes) != 0) return 1;
    if (data[0] >= kNoDeviceQualifier) return 1;
    exchangeSizeBytes(data);
    std::memcpy(buffer, data, kInquiryBytes);
    return 0;
}

int AspiDriveLocator::ReadCapacity(HANDLE, BYTE adapter, DWORD* blockCount, DWORD* blockSize) {
    const BYTE cdb[10] = {kOpReadCapacity};
    BYTE data[kReadCapacityBytes] = {};
    if (Execute(adapter, cdb, sizeof cdb, data, kReadCapacityBytes) != 0) return 1;
    const DWORD last = getBe32(data);
    if (last == 0xFFFFFFFF) return 1;
    *blockCount = last + 1;
    *blockSize = getBe32(data + 4);
    return 0;
}

int AspiDriveLocator::SectorIo(HANDLE vwin32, char letter, DWORD firstSector, DWORD count, BYTE* buffer, bool write) {
    const BYTE drive = DriveNumberOf(letter);
    // A drive number of 0 is refused, counts above 65535 do not fit DISKIO's WORD, and a nonzero
    // count needs a buffer; each failure returns -1.
    if (drive == 0 || count > kMaxSectorsPerCommand || (count && !buffer)) return -1;
    DISKIO io{};
    io.dwStartSector = firstSector;
    io.wSectors = WORD(count);
    io.dwBuffer = reinterpret_cast<ULONG_PTR>(buffer);
    DIOC_REGISTERS regs{};
    regs.reg_EAX = kAbsoluteDiskReadWrite;
    // Function 7305h gets its sector, count and buffer from the DISKIO block EBX points to; ESI is
    // 0 for a read and kWriteNormalFileData for a write.
    regs.reg_ECX = kAllSectors;
    regs.reg_EDX = drive;
    regs.reg_ESI = write ? kWriteNormalFileData : 0;
    regs.reg_EBX = reinterpret_cast<ULONG_PTR>(&io);
    DWORD returned = 0;
    if (!DeviceIoControl(vwin32, VWIN32_DIOC_DOS_DRIVEINFO, &regs, sizeof regs, &regs, sizeof regs, &returned, nullptr))
        return -1;
    // The IOCTL can succeed while the DOS function fails; the carry flag in the returned registers
    // reports that.
    return (regs.reg_Flags & CARRY_FLAG) ? -1 : 0;
}

// sectorSize is not used: the vwin32 call counts in sectors.
int AspiDriveLocator::ReadSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD, BYTE* buffer) {
    return SectorIo(handle, letter, firstSector, count, buffer, false);
}

int AspiDriveLocator::WriteSectors(HANDLE handle, char letter, DWORD firstSector, DWORD count, DWORD,
                                   const BYTE* buffer) {
    // vwin32 only reads from the buffer of a write.
    return SectorIo(handle, letter, firstSector, count, const_cast<BYTE*>(buffer), true);
}

int AspiDriveLocator::LockVolume(HANDLE vwin32, BYTE driveNumber, BYTE lockLevel, DWORD permissions) {
    // The vwin32 lock helpers' boolean result becomes the locator's 0-or-1 code.
    return LockLogicalVolume(vwin32, driveNumber, lockLevel, permissions) ? 0 : 1;
}

int AspiDriveLocator::UnlockVolume(HANDLE vwin32, BYTE driveNumber) {
    return UnlockLogicalVolume(vwin32, driveNumber) ? 0 : 1;
}
