/*
 * Gives WorkBuffer its memory from an anonymous private mapping that is 2 MiB larger than asked.
 * It hands out the first 2 MiB boundary inside that mapping and unmaps the whole mapping on
 * release, destruction or move-assignment. Moves pass the mapping on and leave the source empty,
 * so only one object ever unmaps it. readLargeFile checks the file through checkReadableFile,
 * opens it, sizes a WorkBuffer to the reported size, fills it with a loop of read calls and
 * shrinks it to what arrived.
 */
#include "tools/zq71/work_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/zq71/lab.h"

namespace zq71 {

namespace {

// 2 << 20 is 2 MiB, a power of two, which the alignment masks below rely on.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

}  // namespace

WorkBuffer::WorkBuffer(std::size_t size) {
    // A zero size maps nothing: data_ stays null with size_ 0, which ok() still counts as success.
    if (size == 0) return;
    // Room to start on a 2 MiB boundary, so that whole huge pages fit inside.
    if (size > SIZE_MAX - kHugePage) return;
    // For 5 MiB the mapping is 7 MiB; its next 2 MiB boundary lies less than 2 MiB in, so 5 MiB
    // always fit after it.
    const std::size_t mappingSize = size + kHugePage;
    void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    mappingSize_ = mappingSize;
    // Rounds up by adding 2 MiB - 1 and clearing the low 21 bits; an address already on a boundary
    // stays where it is.
    const auto start = (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    data_ = reinterpret_cast<std::uint8_t*>(start);
    size_ = size;
    // Only advice: without huge pages the buffer works the same, in small pages.
    ::madvise(data_, (size + kHugePage - 1) & ~(kHugePage - 1), MADV_HUGEPAGE);
}

WorkBuffer::~WorkBuffer() { release(); }

WorkBuffer::WorkBuffer(WorkBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

WorkBuffer& WorkBuffer::operator=(WorkBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappingSize_ = std::exchange(other.mappingSize_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// munmap gets the mapping's own start and length, not data_ and size_, since data_ may lie inside
// it and shrink() lowers size_.
void WorkBuffer::release() {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    mappingSize_ = 0;
    data_ = nullptr;
    size_ = 0;
}

WorkBuffer readLargeFile(const std::filesystem::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const std::uintmax_t size = checkReadableFile(path, limit, &ec);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot read '" + path.string() + "': " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The checkReadableFile error is thrown only after Closer holds the descriptor, so it is
    // closed on this and every later throw.
    if (ec) throw Failure("cannot read '" + path.string() + "': " + ec.message());
    WorkBuffer buffer(static_cast<std::size_t>(size));
    if (!buffer.ok()) throw Failure("cannot read '" + path.string() + "': " + std::strerror(ENOMEM));
    // Up to the size the file had; a file that shrank meanwhile gives what it holds.
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        // A read interrupted by a signal is retried; a zero return is end of file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("cannot read '" + path.string() + "': " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.shrink(got);
    return buffer;
}

}  // namespace zq71
