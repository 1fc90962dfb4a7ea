// The plug-in object of JukeLink and the records it hands the host. Windows
// sees the player's media as removable drives (through the miniport driver),
// so every operation is a plain file-system call on such a drive; which drives
// are the player's comes from the drive locator of drivelocate/drive_slots.h.
#pragma once
#include <atomic>
#include <cstddef>

#include "platform/jukehost/PortableDevice2.h"
#include "platform/win32/windows.h"

namespace jukelink {

inline constexpr char kDeviceName[] = "Varneth ZQ-71";
inline constexpr char kFormats[] = "mp3,wma";
// The device names: unit number, then target id, as the locator reports them.
inline constexpr char kNtDeviceNameFormat[] = "ZQ-71______U%d_D%d";
inline constexpr char k9xDeviceNameFormat[] = "ZQ-71___ZQ-71______U%d_D%d";
// Files other than these are not shown (compared after lower-casing).
inline constexpr char kMusicExtension[] = ".mp3";
// Folders deeper than this have their files listed but not their subfolders.
inline constexpr int kDeepestFolderWithSubfolders = 2;
// One GetTransferProgress call moves at most this much.
inline constexpr DWORD kChunkBytes = 10240;
// The destination path of a copy: up to 255 characters.
inline constexpr std::size_t kDestinationChars = 256;
// "%-16.16s %-16.16s %-16.16s.mp3": three fields of 16, two blanks, ".mp3".
inline constexpr int kNameFieldChars = 16;
inline constexpr std::size_t kDeviceFileNameChars = 3 * kNameFieldChars + 2 + 4 + 1;
// The formatter the plug-in starts, from the install folder.
inline constexpr char kFormatterFile[] = "hvmp3format.exe";

// Transfer states; 2 to 4 are handled as idle.
enum TransferState { TRANSFER_IDLE = 0, TRANSFER_COPYING = 1 };

// The plug-in's state record, allocated with the object.
struct State {
    char deviceName[sizeof kDeviceName] = {};
    CZidiZizIF2::DeviceInfo2* devices = nullptr;  // the last enumeration, newest first
    HANDLE source = INVALID_HANDLE_VALUE;         // the PC file being copied
    HANDLE destination = INVALID_HANDLE_VALUE;    // the player file being written
    int transferState = TRANSFER_IDLE;
    DWORD chunkSize = kChunkBytes;
    DWORD transferSize = 0;  // bytes of the source
    DWORD bytesDone = 0;
    // Set by CancelTransfer, handled by the next GetTransferProgress; a host
    // may cancel from its window's thread while another thread copies.
    std::atomic<bool> cancel{false};
    char destinationPath[kDestinationChars] = {};
    char deviceFileName[kDeviceFileNameChars] = {};  // MakeDeviceFileName's answer
    BYTE chunk[kChunkBytes] = {};
};

class CJukeLink : public CZidiZizIF2 {
public:
    CJukeLink();
    ~CJukeLink() override;
    // False when the state record could not be allocated.
    bool valid() const { return state_ != nullptr; }

    Result CreateFolder(FileInfo* folder, const char* name) override;
    Result DownloadFile(const FileInfo* folder, const char* source, const char* name) override;
    Result DeleteItem(FileInfo* item) override;
    Result FormatStorage(StorageInfo* storage) override;
    Result CancelTransfer() override;
    Result GetDeviceInfo(int* count, DeviceInfo** list) override;
    Result GetStorageInfo(DeviceInfo* device, int* count, StorageInfo** list) override;
    Result GetTransferProgress(int* percent) override;
    Result MakeDeviceFileName(const char* a, const char* b, const char* c, const char** name) override;
    bool ReservedTrue14() override { return true; }
    bool ReservedTrue20() override { return true; }
    const char* GetDeviceName() override;
    Result GetDeviceInfo2(int* count, DeviceInfo2** list) override;

private:
    void DeleteDevices();
    void CloseTransferFiles();
    // Ends a copy that will not complete: the partial file leaves the player.
    void AbandonTransfer();
    StorageInfo* StorageOf(const FileInfo* item) const;

    State* state_;
};

// Lists a folder afresh (its old children are deleted): lower-case names,
// ".mp3" files and subfolders down to the depth rule, each subfolder's own
// children at once. An entry whose full path does not fit is left out.
// False when memory ran out (what was listed stays).
bool ListFolder(CZidiZizIF::FileInfo* folder);
// Deletes every child record of a folder (not the files on the player).
void DeleteChildren(CZidiZizIF::FileInfo* folder);
// Total and free bytes of the storage's drive; both 0 when it cannot be read.
void RefreshSpace(CZidiZizIF::StorageInfo* storage);

}  // namespace jukelink
