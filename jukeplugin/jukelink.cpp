// JukeLink's device interface object and its exported factory functions.
#include "jukeplugin/jukelink.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "drivelocate/drive_slots.h"
#include "formatter/fileset.h"
#include "jukeplugin/JukeLink.h"
#include "jukeplugin/jukelink_records.h"
#include "platform/win32/processes.h"

namespace jukelink {

namespace {

// Raw access to drive C needs administrator rights: the locator's way on the
// NT family depends on it.
bool administratorProbe() {
    // Only the open matters; nothing is read or written, and the handle is closed at once.
    HANDLE c = CreateFileA("\\\\.\\c:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return false;
    CloseHandle(c);
    return true;
}

// snprintf reports the length it would have written. A length equal to the size means the
// terminator did not fit: with size 260, 259 fits and 260 does not. A negative value is an error.
bool fits(int written, std::size_t size) { return written >= 0 && std::size_t(written) < size; }

// A missing field prints as blanks, so snprintf never receives a null for %s.
const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// state_ stays null when memory runs out, and most methods dereference it, which is why CreateIF
// deletes an object that is not valid(). The copy includes kDeviceName's terminator.
CJukeLink::CJukeLink() : state_(new (std::nothrow) State()) {
    if (state_) std::memcpy(state_->deviceName, kDeviceName, sizeof kDeviceName);
}

// Runs in this order: abandon a running copy (closing its files and deleting the partial file),
// close any files still open, free the device list, then free the state.
CJukeLink::~CJukeLink() {
    if (!state_) return;
    // A copy still running when the host lets go would leave a cut-short
    // file on the player: it goes, as a cancelled copy does.
    if (state_->transferState == TRANSFER_COPYING) AbandonTransfer();
    CloseTransferFiles();
    DeleteDevices();
    delete state_;
}

// The list is detached first, and each node's next pointer is saved before the node is freed. An
// empty list does nothing.
void CJukeLink::DeleteDevices() {
    DeviceInfo* device = state_->devices;
    state_->devices = nullptr;
    while (device) {
        DeviceInfo* next = device->next;
        delete device;
        device = next;
    }
}

// Handles are reset after closing, so a second call, such as the destructor's after
// AbandonTransfer, closes nothing twice.
void CJukeLink::CloseTransferFiles() {
    if (state_->source != INVALID_HANDLE_VALUE) CloseHandle(state_->source);
    if (state_->destination != INVALID_HANDLE_VALUE) CloseHandle(state_->destination);
    state_->source = INVALID_HANDLE_VALUE;
    state_->destination = INVALID_HANDLE_VALUE;
}

// The destination was opened with no sharing, so it must be closed before DeleteFileA can remove
// it.
void CJukeLink::AbandonTransfer() {
    CloseTransferFiles();
    DeleteFileA(state_->destinationPath);
    state_->transferState = TRANSFER_IDLE;
}

// Climbs parent links to the tree's root, then finds the device whose storage has that root. A
// null item or an unknown tree gives null.
CZidiZizIF::StorageInfo* CJukeLink::StorageOf(const FileInfo* item) const {
    while (item && item->parent) item = item->parent;
    for (DeviceInfo* d = state_->devices; d && item; d = d->next)
        if (d->storage && d->storage->root == item) return d->storage;
    return nullptr;
}

CZidiZizIF::Result CJukeLink::CreateFolder(FileInfo* folder, const char* name) {
    if (!folder || !name) return RESULT_FILE_SYSTEM;
    char path[kPathChars];
    if (!fits(std::snprintf(path, sizeof path, "%s%c%s", folder->path, '\\', name), sizeof path))
        return RESULT_FILE_SYSTEM;
    // An existing folder or a bad path fails here. On success, the parent is relisted and its
    // storage's free space is refreshed.
    if (!CreateDirectoryA(path, nullptr)) return RESULT_FILE_SYSTEM;
    ListFolder(folder);
    if (StorageInfo* storage = StorageOf(folder)) RefreshSpace(storage);
    return RESULT_SUCCESS;
}

// Only opens the files and arms the state; GetTransferProgress copies the data one chunk per call.
// The destination path is kept in the state so an abandoned copy can delete the file.
CZidiZizIF::Result CJukeLink::DownloadFile(const FileInfo* folder, const char* source, const char* name) {
    State& s = *state_;
    // One copy at a time: a second would lose the first one's open files.
    if (s.transferState == TRANSFER_COPYING) return RESULT_BUSY;
    if (!folder || !name ||
        !fits(std::snprintf(s.destinationPath, sizeof s.destinationPath, "%s%c%s", folder->path, '\\', name),
              sizeof s.destinationPath)) {
        s.destinationPath[0] = '\0';
        return RESULT_DESTINATION;
    }
    HANDLE in = source ? CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)
                       : INVALID_HANDLE_VALUE;
    if (in == INVALID_HANDLE_VALUE) return RESULT_SOURCE;
    // A size beyond 2 GB counts as unreadable, as a negative size would.
    DWORD high = 0;
    const DWORD size = GetFileSize(in, &high);
    // INVALID_FILE_SIZE is the error value, and empty sources are refused too. A 3 GB file
    // (0xC0000000) exceeds 0x7FFFFFFF, and a 5 GB file has high = 1, so both are refused.
    if (size == INVALID_FILE_SIZE || size == 0 || high != 0 || size > 0x7FFFFFFFu) {
        CloseHandle(in);
        return RESULT_SOURCE;
    }
    // CREATE_ALWAYS replaces a file of the same name on the player. No sharing keeps other writers
    // out during the copy.
    HANDLE out =
        CreateFileA(s.destinationPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return RESULT_DESTINATION;
    }
    // The size was measured without moving the source: it is read from its start.
    s.source = in;
    s.destination = out;
    s.transferSize = size;
    s.bytesDone = 0;
    // A cancel left over from an earlier copy must not stop this one. The state switches to
    // copying last, once everything is in place.
    s.cancel = false;
    s.chunkSize = kChunkBytes;
    s.transferState = TRANSFER_COPYING;
    return RESULT_SUCCESS;
}

// The host polls this until it reports 100. Each call reads and writes one chunk. When no copy is
// running, it reports 100 and success.
CZidiZizIF::Result CJukeLink::GetTransferProgress(int* percent) {
    State& s = *state_;
    if (s.transferState != TRANSFER_COPYING) {
        s.transferState = TRANSFER_IDLE;
        if (percent) *percent = 100;
        return RESULT_SUCCESS;
    }
    // The flag is read and cleared in one step. A cancelled copy returns success and leaves
    // percent untouched.
    if (s.cancel.exchange(false)) {
        AbandonTransfer();
        return RESULT_SUCCESS;
    }
    DWORD got = 0, written = 0;
    const bool read = ReadFile(s.source, s.chunk, s.chunkSize, &got, nullptr) != FALSE;
    const bool wrote =
        read && (got == 0 || (WriteFile(s.destination, s.chunk, got, &written, nullptr) && written == got));
    if (!wrote) {
        // A copy that cannot go on (the player is full or gone) is no copy:
        // the partial file goes and the host hears of it.
        AbandonTransfer();
        if (percent) *percent = 100;
        return RESULT_FILE_SYSTEM;
    }
    s.bytesDone += got;
    // With 4096-byte chunks and a 10000-byte source, the calls report 40, then 81, then 100 when
    // the 1808-byte read comes up short.
    if (got < s.chunkSize || s.bytesDone >= s.transferSize) {
        CloseTransferFiles();
        s.transferState = TRANSFER_IDLE;
        if (percent) *percent = 100;
        return RESULT_SUCCESS;
    }
    // bytesDone can reach 0x7FFFFFFF, and times 100 that exceeds 32 bits, so the product is taken
    // in 64 bits. The value is capped at 99 so that 100 means finished.
    const std::uint64_t done = std::uint64_t(s.bytesDone) * 100 / s.transferSize;
    if (percent) *percent = done > 99 ? 99 : int(done);
    return RESULT_SUCCESS;
}

// Only sets the flag; the next GetTransferProgress call closes and deletes the partial file.
CZidiZizIF::Result CJukeLink::CancelTransfer() {
    if (state_->transferState != TRANSFER_COPYING) return RESULT_NOTHING_TO_DO;
    state_->cancel = true;
    return RESULT_SUCCESS;
}

// Children are deleted first, since RemoveDirectoryA removes only an empty folder. The loop stops
// at the first failing child, but the item itself is still attempted.
CZidiZizIF::Result CJukeLink::DeleteItem(FileInfo* item) {
    if (!item) return RESULT_FILE_SYSTEM;
    bool failed = false;
    for (FileInfo* child = item->firstChild; child; child = child->nextSibling) {
        if (DeleteItem(child) != RESULT_SUCCESS) {
            failed = true;
            break;
        }
    }
    const BOOL removed = item->isFolder ? RemoveDirectoryA(item->path) : DeleteFileA(item->path);
    return failed || !removed ? RESULT_FILE_SYSTEM : RESULT_SUCCESS;
}

// Reads the install folder before checking storage, so a missing install folder gives
// RESULT_DESTINATION even for a null storage.
CZidiZizIF::Result CJukeLink::FormatStorage(StorageInfo* storage) {
    char folder[MAX_PATH];
    if (!ReadInstallFolder(folder, sizeof folder)) return RESULT_DESTINATION;
    if (!storage) return RESULT_FILE_SYSTEM;
    // The program is named on its own and quoted in the command line: the
    // install folder usually has blanks ("C:\Program Files\..."), and an
    // unquoted path would let a program such as "C:\Program.exe" start instead.
    char application[MAX_PATH];
    // The command line is the program's path in quotes, a blank and the drive, such as "E:". A
    // 259-character path needs 259 + 2 + 1 + 2 + 1 = 265 bytes, which fits in MAX_PATH + 8.
    // CreateProcessA may write into the command line, so it is a writable array.
    char commandLine[MAX_PATH + 8];
    if (!fits(std::snprintf(application, sizeof application, "%s\\%s", folder, kFormatterFile), sizeof application) ||
        !fits(std::snprintf(commandLine, sizeof commandLine, "\"%s\" %c:", application, storage->name[0]),
              sizeof commandLine))
        return RESULT_DESTINATION;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return RESULT_SUCCESS;
    // Blocks until the formatter exits, then closes both of its handles.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return RESULT_SUCCESS;
}

// The older interface is served by GetDeviceInfo2, with the same list given back as its base type.
CZidiZizIF::Result CJukeLink::GetDeviceInfo(int* count, DeviceInfo** list) {
    DeviceInfo2* devices = nullptr;
    const Result r = GetDeviceInfo2(count, &devices);
    if (list) *list = devices;
    return r;
}

// Each device has one storage. Its root is relisted and its space refreshed on every call, so the
// host sees the current contents.
CZidiZizIF::Result CJukeLink::GetStorageInfo(DeviceInfo* device, int* count, StorageInfo** list) {
    if (!device || !device->storage) {
        if (count) *count = 0;
        if (list) *list = nullptr;
        return RESULT_FILE_SYSTEM;
    }
    StorageInfo* storage = device->storage;
    if (storage->root) ListFolder(storage->root);
    RefreshSpace(storage);
    if (count) *count = 1;
    if (list) *list = storage;
    return RESULT_SUCCESS;
}

// The name is built from the fields "c", "a" and "b": "x", "y" and "z" give x, y and z each padded
// to 16 characters, joined by blanks, then ".mp3". That is 16 + 1 + 16 + 1 + 16 + 4 = 54
// characters. The name lives in the state and is overwritten by the next call.
CZidiZizIF::Result CJukeLink::MakeDeviceFileName(const char* a, const char* b, const char* c, const char** name) {
    // The host's third field comes first; each is cut or padded to 16.
    std::snprintf(state_->deviceFileName, sizeof state_->deviceFileName, "%-16.16s %-16.16s %-16.16s.mp3", orEmpty(c),
                  orEmpty(a), orEmpty(b));
    if (name) *name = state_->deviceFileName;
    return RESULT_SUCCESS;
}

const char* CJukeLink::GetDeviceName() { return state_->deviceName; }

// Rebuilds the device list on each call, freeing the previous one first, so pointers from an
// earlier call no longer hold. One text block gives every drive slot kDriveNameBytes bytes. The
// locator depends on the system and, on NT, on administrator rights.
CZidiZizIF::Result CJukeLink::GetDeviceInfo2(int* count, DeviceInfo2** list) {
    if (count) *count = 0;
    if (list) *list = nullptr;
    DeleteDevices();
    char* slotText = new (std::nothrow) char[kDriveSlots * kDriveNameBytes];
    if (!slotText) return RESULT_DESTINATION;
    char* driveNames[kDriveSlots];
    for (unsigned i = 0; i < kDriveSlots; ++i) driveNames[i] = slotText + i * kDriveNameBytes;
    BYTE targetIds[kDriveSlots] = {};
    BYTE unitNumbers[kDriveSlots] = {};
    const bool windowsNt = IsWindowsNT();
    if (!windowsNt)
        LocateDrivesBySetupApi(driveNames, targetIds, unitNumbers, kDriveSlots);
    else if (administratorProbe())
        LocateDrivesByProductId(driveNames, targetIds, unitNumbers, kDriveSlots);
    else
        LocateDrivesByRegistry(driveNames, targetIds, unitNumbers, kDriveSlots);
    int found = 0;
    for (unsigned j = 0; j < kDriveSlots; ++j) {
        const char letter = driveNames[j][0];
        // Slots without a drive letter from C to Z are skipped. Each device is pushed at the head,
        // so the list runs in reverse slot order.
        if (letter < 'C' || letter > 'Z') continue;
        JukeDevice* device = MakeDevice(letter, unitNumbers[j], targetIds[j], windowsNt);
        // If a device cannot be made, the devices built so far are freed, and the count stays 0.
        if (!device) {
            DeleteDevices();
            delete[] slotText;
            return RESULT_DESTINATION;
        }
        device->next = state_->devices;
        state_->devices = device;
        ++found;
    }
    delete[] slotText;
    if (count) *count = found;
    if (list) *list = static_cast<DeviceInfo2*>(state_->devices);
    return RESULT_SUCCESS;
}

}  // namespace jukelink

// A partly built object, one whose state could not be allocated, is deleted rather than handed to
// the host.
extern "C" CZidiZizIF2* CreateIF() {
    auto* object = new (std::nothrow) jukelink::CJukeLink();
    if (object && !object->valid()) {
        delete object;
        return nullptr;
    }
    return object;
}

// Deletes through the interface's virtual destructor, and delete ignores null.
extern "C" void DestroyIF(CZidiZizIF* object) { delete object; }

// CreateIF2 shares CreateIF's address and DestroyIF2 shares DestroyIF's, so both names of a pair
// run the same function.
const JukeLinkExport kJukeLinkExports[kJukeLinkExportCount] = {
    {"CreateIF", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CreateIF))},
    {"CreateIF2", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CreateIF))},
    {"DestroyIF", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DestroyIF))},
    {"DestroyIF2", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DestroyIF))},
};
