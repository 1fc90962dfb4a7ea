// The records JukeLink hands the host, and the folder listing and free space
// behind them.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "jukeplugin/jukelink.h"
#include "jukeplugin/jukelink_records.h"

namespace jukelink {

namespace {

// Formats into a fixed buffer; false (the buffer left empty) when the text does not fit.
template <typename... Args>
bool formatInto(char* buffer, std::size_t size, const char* format, Args... args) {
    // snprintf returns the length it wanted, so a result equal to or above size means truncation.
    // For example, "C:\\" plus the terminator needs exactly 4 bytes.
    const int n = std::snprintf(buffer, size, format, args...);
    if (n < 0 || std::size_t(n) >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

// A name shorter than the extension is rejected before the tail pointer is formed. For "a.mp3",
// n=5 and e=4, so the compare starts at index 1.
bool isMusicFile(const char* lowerName) {
    const std::size_t n = std::strlen(lowerName), e = std::strlen(kMusicExtension);
    return n >= e && std::strcmp(lowerName + n - e, kMusicExtension) == 0;
}

}  // namespace

// Each child's own destructor empties its children in turn, so deleting a folder frees the whole
// subtree.
JukeFile::~JukeFile() { DeleteChildren(this); }

JukeStorage::~JukeStorage() { delete root; }

JukeDevice::~JukeDevice() { delete storage; }

void DeleteChildren(CZidiZizIF::FileInfo* folder) {
    CZidiZizIF::FileInfo* child = folder->firstChild;
    // The folder is detached first, so it never points at records being freed.
    folder->firstChild = nullptr;
    while (child) {
        CZidiZizIF::FileInfo* next = child->nextSibling;
        delete child;
        child = next;
    }
}

bool ListFolder(CZidiZizIF::FileInfo* folder) {
    DeleteChildren(folder);
    char pattern[CZidiZizIF::kPathChars];
    // A pattern that does not fit leaves the folder empty but reports success, since memory did
    // not run out.
    if (!formatInto(pattern, sizeof pattern, "%s%c*", folder->path, '\\')) return true;
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool enoughMemory = true;
    // Appending through the tail pointer keeps children in the order FindNextFileA returns them,
    // without walking the list.
    CZidiZizIF::FileInfo** tail = &folder->firstChild;
    do {
        char name[CZidiZizIF::kNameChars];
        std::size_t i = 0;
        // Names longer than the buffer are cut to kNameChars-1 characters while being lower-cased.
        for (; found.cFileName[i] && i + 1 < sizeof name; ++i)
            name[i] = char(std::tolower(static_cast<unsigned char>(found.cFileName[i])));
        name[i] = '\0';
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The root is depth 0, so folders down to depth 3 are listed, and a depth-3 folder shows
        // only its files.
        if (isFolder && folder->depth > kDeepestFolderWithSubfolders) continue;
        if (!isFolder && !isMusicFile(name)) continue;
        auto* item = new (std::nothrow) JukeFile();
        if (!item) {
            enoughMemory = false;
            break;
        }
        if (!formatInto(item->path, sizeof item->path, "%s%c%s", folder->path, '\\', name)) {
            delete item;
            continue;
        }
        std::memcpy(item->name, name, std::strlen(name) + 1);
        // Only the low 32 bits of the file size are kept.
        item->size = found.nFileSizeLow;
        item->isFolder = isFolder;
        item->canHoldFiles = isFolder;
        item->depth = folder->depth + 1;
        item->parent = folder;
        *tail = item;
        tail = &item->nextSibling;
        // The subfolder is already linked, so a memory failure inside it keeps what was listed and
        // stops every level above.
        if (isFolder && !ListFolder(item)) {
            enoughMemory = false;
            break;
        }
    } while (FindNextFileA(search, &found));
    // Reached after a break as well, so the search handle is always closed.
    FindClose(search);
    return enoughMemory;
}

void RefreshSpace(CZidiZizIF::StorageInfo* storage) {
    storage->totalBytes = 0;
    storage->freeBytes = 0;
    char root[4];
    if (!formatInto(root, sizeof root, "%c:%c", storage->name[0], '\\')) return;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) return;
    // Multiplying in 64 bits keeps large drives correct. For example, 4096-byte clusters times
    // 2,000,000 clusters is about 8.2e9, beyond 32 bits.
    const std::uint64_t cluster = std::uint64_t(sectorsPerCluster) * bytesPerSector;
    storage->totalBytes = cluster * totalClusters;
    storage->freeBytes = cluster * freeClusters;
}

JukeDevice* MakeDevice(char letter, BYTE unitNumber, BYTE targetId, bool windowsNt) {
    auto* device = new (std::nothrow) JukeDevice();
    auto* storage = new (std::nothrow) JukeStorage();
    auto* root = new (std::nothrow) JukeFile();
    // None of the three is linked to another yet, so each is freed on its own; deleting a null
    // pointer does nothing.
    if (!device || !storage || !root) {
        delete device;
        delete storage;
        delete root;
        return nullptr;
    }
    std::snprintf(device->name, sizeof device->name, windowsNt ? kNtDeviceNameFormat : k9xDeviceNameFormat,
                  int(unitNumber), int(targetId));
    std::snprintf(device->formats, sizeof device->formats, "%s", kFormats);
    device->driveLetter = letter;
    device->storageCount = 1;
    device->storage = storage;
    std::snprintf(storage->name, sizeof storage->name, "%c:", letter);
    storage->writable = true;
    storage->root = root;
    // The root path has no trailing backslash, so ListFolder's pattern becomes "X:\\*".
    std::snprintf(root->path, sizeof root->path, "%c:", letter);
    std::snprintf(root->name, sizeof root->name, "%c:", letter);
    root->isFolder = true;
    root->canHoldFiles = true;
    return device;
}

}  // namespace jukelink
