// Reading a whole firmware file into page memory taken from the system.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace updater {

// Page memory from VirtualAlloc, released with it when the object goes.
class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { reset(); }
    PageBuffer(PageBuffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    PageBuffer& operator=(PageBuffer&& o) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    bool allocate(std::size_t size);  // false when the system has no memory for it
    void reset();
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    bool empty() const { return data_ == nullptr; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Files beyond this are not firmware; reading one is refused as if memory ran out.
constexpr std::size_t kMaxFirmwareFileBytes = 16u << 20;

// 0, or -1 when the file cannot be opened, -2 when no memory is available (an
// empty or oversized file counts as that too). Only a complete read fills `out`.
int ReadWholeFile(const std::string& path, PageBuffer* out);

}  // namespace updater
