/*
 * Implements PageBuffer on VirtualAlloc and VirtualFree, and ReadWholeFile. ReadWholeFile opens
 * the file, rejects sizes it will not hold, reads it with one ReadFile into a fresh PageBuffer and
 * only then moves that into out, while FileHandle closes the handle on every return.
 */
#include "updater/file_read.h"

#include <utility>

#include "platform/win32/windows.h"

namespace updater {

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
        reset();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

bool PageBuffer::allocate(std::size_t size) {
    reset();
    data_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    if (!data_) return false;
    size_ = size;
    return true;
}

void PageBuffer::reset() {
    // MEM_RELEASE takes size 0 and the base address VirtualAlloc returned.
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    size_ = 0;
}

namespace {
struct FileHandle {
    HANDLE h;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
}  // namespace

int ReadWholeFile(const std::string& path, PageBuffer* out) {
    FileHandle file{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return -1;
    DWORD high = 0;
    const DWORD size = GetFileSize(file.h, &high);
    // high != 0 rejects files of 4 GiB or more, whose size needs two DWORDs; those, empty files
    // and files over 16 MiB all give -2.
    if (size == INVALID_FILE_SIZE || high != 0 || size == 0 || size > kMaxFirmwareFileBytes) return -2;
    PageBuffer buffer;
    if (!buffer.allocate(size)) return -2;
    DWORD done = 0;
    // A short or failed read gives -1 and leaves out as it was.
    if (!ReadFile(file.h, buffer.data(), size, &done, nullptr) || done != size) return -1;
    *out = std::move(buffer);
    return 0;
}

}  // namespace updater
