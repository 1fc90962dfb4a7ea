// Owner of one zeroed pool buffer of the driver (tag "Wdm "): freed when the
// owner goes out of scope unless release() handed it on. The one release path
// of every temporary buffer of the port side.
#pragma once
#include <cstring>
#include <utility>

#include "miniport/port.h"

class PoolBuffer {
public:
    explicit PoolBuffer(SIZE_T bytes, POOL_TYPE type = NonPagedPool)
        : p_(static_cast<PUCHAR>(ExAllocatePoolWithTag(type, bytes, kHvPoolTag))), bytes_(bytes) {
        if (p_) std::memset(p_, 0, bytes);
    }
    ~PoolBuffer() {
        if (p_) ExFreePoolWithTag(p_, kHvPoolTag);
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;

    explicit operator bool() const { return p_ != nullptr; }
    PUCHAR get() const { return p_; }
    SIZE_T size() const { return bytes_; }
    PUCHAR release() { return std::exchange(p_, nullptr); }

private:
    PUCHAR p_;
    SIZE_T bytes_;
};
