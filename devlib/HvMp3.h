// HvMp3: the device access library of the ZQ-71 host suite. The programs
// reach the player only through the functions declared here.
//
// Functions return 1/0, an ACCESS_DEVICE_STATUS or a PROGRAM_MEDIA_STATUS;
// nothing here throws. Device operations are serialised by one process-wide
// lock. The first successful open creates it and it then lives as long as the
// process: a close that deleted it could pull it from under a thread about to
// enter it, so a successful close only ends the channel.
#pragma once
#include <cstdint>

// Mode of the player, as reported by the USB driver and as chosen for an open.
enum DEVICE_STATUS : std::uint32_t {
    DEVICE_STATUS_NONE = 0,      // the driver did not answer
    DEVICE_STATUS_NORMAL = 1,    // normal USB mode
    DEVICE_STATUS_RECOVERY = 2,  // media recovery mode
    DEVICE_STATUS_UNKNOWN = 3,   // the driver answered without data
};

enum ACCESS_DEVICE_STATUS : std::uint32_t {
    ACCESS_DEVICE_OK = 0,
    ACCESS_DEVICE_FAILED = 1,
};

enum PROGRAM_MEDIA_STATUS : std::uint32_t {
    PROGRAM_MEDIA_OK = 0,
    PROGRAM_MEDIA_NO_MEMORY = 1,
    PROGRAM_MEDIA_BAD_FILE = 2,
    PROGRAM_MEDIA_DEVICE_ERROR = 3,
    PROGRAM_MEDIA_FORMAT_FAILED = 4,
    PROGRAM_MEDIA_PROGRAM_FAILED = 6,
    PROGRAM_MEDIA_NOT_SUPPORTED = 8,
    PROGRAM_MEDIA_NO_SYSTEM_AREA = 9,
    PROGRAM_MEDIA_NO_ROOM = 10,
};
const char* ProgramMediaStatusName(PROGRAM_MEDIA_STATUS status);

// The control record exchanged with the USB driver: 16 bytes, four 32-bit fields.
struct _USER_DATA {
    std::uint32_t HostBusy;
    std::uint32_t FormatStatus;
    std::uint32_t AllowEject;
    std::uint32_t Reserved;
};
static_assert(sizeof(_USER_DATA) == 16);

struct _VERSION_PAIR {
    std::uint16_t First;
    std::uint16_t Second;
};

constexpr int kMaxBinaryFiles = 12;
constexpr int kFileNameChars = 260;

// The firmware file set: filled by the programs, versions completed by the library.
struct _BinaryFilesInformation {
    std::uint32_t NumberOfBinaryFiles;
    char FileName[kMaxBinaryFiles][kFileNameChars];
    char FileDescription[kMaxBinaryFiles][kFileNameChars];
    std::uint32_t BootManagerFileNumber;
    std::uint32_t RecoveryFileNumber;
    std::uint32_t PlayerFileNumber;
    std::uint8_t FileTag[kMaxBinaryFiles];
    std::uint32_t FileFormatType[kMaxBinaryFiles];
    _VERSION_PAIR DeviceVersion[kMaxBinaryFiles];
    _VERSION_PAIR DeviceVersionAux[kMaxBinaryFiles];
    _VERSION_PAIR FileVersion[kMaxBinaryFiles];
    _VERSION_PAIR FileVersionAux[kMaxBinaryFiles];
};

// Memory card registers as the device delivers them.
struct _MMC_CID {
    std::uint8_t Bytes[18];
};
struct _MMC_CSD {
    std::uint8_t Bytes[16];
};

// The exported functions have C linkage: they are exported by these names,
// undecorated, on every platform.
extern "C" {

// Raw channel to the USB driver.
int HvMp3DDOpenDriver(char instance, unsigned char scan, DEVICE_STATUS mode);
int HvMp3DDOpenDriverNoBlock(char instance, unsigned char scan, DEVICE_STATUS mode);
int HvMp3DDCloseDriver(void);
int HvMp3DDGetStatus(_USER_DATA* data);
int HvMp3DDSetStatus(_USER_DATA* data);
unsigned long HvMp3DDGetDeviceStatus(void);
int HvMp3DDSetFormatStatus(int status);
unsigned char HvMp3DDGetDeviceVersion(unsigned long* version);
int HvMp3DDReconfigure(void);
unsigned long HvMp3DDGetChipId(void);
int HvMp3DDWrite(unsigned char* buffer, unsigned long length);
int HvMp3DDRead(unsigned char* buffer, unsigned long length);

// Open, close and status.
int HvMp3OpenDriver(DEVICE_STATUS mode);
int HvMp3OpenDriverEx(char instance, DEVICE_STATUS mode);
int HvMp3OpenDriverNoBlock(char instance, DEVICE_STATUS mode);
int HvMp3OpenDriverNoBlockEx(DEVICE_STATUS mode);
int HvMp3CloseDriver(void);
int HvMp3GetStatus(_USER_DATA* data);
int HvMp3SetStatus(_USER_DATA* data);
DEVICE_STATUS HvMp3GetDeviceStatus(void);

// Device queries.
unsigned long HvMp3GetChipId(unsigned char mode);
ACCESS_DEVICE_STATUS HvMp3GetPowerStatus(unsigned long* power);
int HvMp3GetDeviceVersion(unsigned long* version);
ACCESS_DEVICE_STATUS HvMp3GetFlashSizes(unsigned long* sizes, unsigned long* failed);
int HvMp3FreeMemoryDevice(unsigned char media);
unsigned char HvMp3FatPrepareSupported(unsigned char media);

// Progress and phase channel between a worker and a user interface. The phase
// numbers: the programs set 0, 1, 9 and 10 around the library's own steps.
enum HVMP3_PHASE : std::uint32_t {
    HVMP3_PHASE_IDLE = 0,            // nothing running
    HVMP3_PHASE_INITIALIZING = 1,    // a program prepares; the scan then reports under 2
    HVMP3_PHASE_SCANNING = 2,        // HvMp3BuildBlockStatus, started from phase 1
    HVMP3_PHASE_ERASING_MEDIUM = 3,  // HvMp3FatFormatEx: erase after the CIS block
    HVMP3_PHASE_MARKING_SYSTEM = 4,  // marking the system blocks, closing the reserved area
    HVMP3_PHASE_WRITING_FILES = 5,   // writing the firmware files
    HVMP3_PHASE_UNUSED = 6,          // no step reports it
    HVMP3_PHASE_CREATING_FAT = 7,    // HvMp3QuickFormatDrox: building the volume
    HVMP3_PHASE_ERASING = 8,         // erasing free blocks: the zone, or the data area
    HVMP3_PHASE_CLOSING_DEVICE = 9,  // a program releases the medium and closes
    HVMP3_PHASE_COMPLETE = 10,       // a program reports the end
};
// How long HvMp3SetPhase waits for the interface to acknowledge a phase change.
constexpr unsigned long kPhaseAckTimeoutMs = 2000;

int HvMp3SetPhase(unsigned long phase, double percent, void* event);
int HvMp3SetProgress(double delta);
int HvMp3GetProgress(double* percent, unsigned long* phase);

// Medium operations.
PROGRAM_MEDIA_STATUS HvMp3BuildBlockStatus(unsigned long* sizes, unsigned char media, int flag,
                                           _BinaryFilesInformation* files, void* event);
PROGRAM_MEDIA_STATUS HvMp3FatEraseDataArea(unsigned long* sizes, unsigned char media, void* event);
PROGRAM_MEDIA_STATUS HvMp3QuickFormatDrox(unsigned long* sizes, unsigned char media, int quick,
                                          _BinaryFilesInformation* files, void* event);
PROGRAM_MEDIA_STATUS HvMp3FatFormatEx(unsigned long* sizes, unsigned char media, int program,
                                      unsigned char** const data, unsigned long* const dataSize,
                                      unsigned char** const prefix, unsigned long* const prefixSize,
                                      _BinaryFilesInformation* files, void* event);
PROGRAM_MEDIA_STATUS HvMp3ProgramDroxMedia(unsigned long* sizes, unsigned char media, unsigned char** const data,
                                           unsigned long* const dataSize, unsigned char** const prefix,
                                           unsigned long* const prefixSize, _BinaryFilesInformation* files,
                                           void* event);
PROGRAM_MEDIA_STATUS HvMp3GetFirmwareVersion(unsigned long* sizes, unsigned char media, _BinaryFilesInformation* files);
PROGRAM_MEDIA_STATUS HvMp3GetFileVersion(unsigned char** const data, unsigned long* const dataSize,
                                         _BinaryFilesInformation* files);

// Memory card.
int HvMp3MMCDetectMedia(unsigned char slot, unsigned long* sectors, unsigned char* status, unsigned char* type,
                        unsigned char* eraseUnit);
int HvMp3MMCReadStatus(unsigned char slot, unsigned short* cardStatus);
int HvMp3MMCReadCID(unsigned char slot, _MMC_CID* cid, unsigned char* status);
int HvMp3MMCReadOCR(unsigned char slot, unsigned long* ocr, unsigned char* status);
int HvMp3MMCReadCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status);
int HvMp3MMCProgramCSD(unsigned char slot, _MMC_CSD* csd, unsigned char* status);
int HvMp3MMCReadBlock(unsigned char slot, unsigned long sector, unsigned char* data);
int HvMp3MMCReadMultipleBlock(unsigned char slot, unsigned long sector, unsigned short count, unsigned char* data);
int HvMp3MMCWriteBlock(unsigned char slot, unsigned long sector, unsigned char* data);
int HvMp3MMCWriteMultipleBlock(unsigned char slot, unsigned long sector, unsigned short count, unsigned char* data);
int HvMp3MMCErase(unsigned char slot, unsigned long start, unsigned long count, unsigned char* status);
int HvMp3MMCEraseFileSystemSectors(unsigned char slot, unsigned long sectors, double* progress);
int HvMp3MMCEraseAllBlocks(unsigned char slot, unsigned long sectors, double* progress);
int HvMp3MMCFormat(unsigned char slot, unsigned long sectors, double* progress);

}  // extern "C"
