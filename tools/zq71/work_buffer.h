// Large buffers for converting a firmware file: memory straight from the system,
// not filled, in 2 MiB pages where the system has them, so that reading a file of
// some megabytes into it and building its image costs a handful of page faults
// instead of one for every 4 KiB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace zq71 {

class WorkBuffer {
public:
    WorkBuffer() = default;
    // `size` bytes, reading as zero until written; ok() is false when the memory
    // cannot be had.
    explicit WorkBuffer(std::size_t size);
    ~WorkBuffer();
    WorkBuffer(WorkBuffer&& other) noexcept;
    WorkBuffer& operator=(WorkBuffer&& other) noexcept;
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;

    bool ok() const { return data_ != nullptr || size_ == 0; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    // Keeps the first `size` bytes (at most the size now).
    void shrink(std::size_t size) { size_ = size < size_ ? size : size_; }

private:
    void release();
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads a whole regular file of at most `limit` bytes, with the checks and messages
// of readFile (lab.h), into a WorkBuffer of its size.
WorkBuffer readLargeFile(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace zq71
