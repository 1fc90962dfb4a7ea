// A library's process-wide data. Windows gives every process that loads a
// library its own copy of the library's static data, so two programs using
// the same library never see each other's state. The emulated PC runs all of
// its programs in one host process; a library therefore keeps its
// process-wide data in a ProcessLocal<T>, which holds one T per emulated
// process (made on first use, when a thread of that process asks for it).
// Threads that belong to no emulated process (a test's own thread) share one
// T of their own. On Windows a ProcessLocal<T> is simply a static T.
#pragma once

#ifdef _WIN32

template <class T>
class ProcessLocal {
public:
    T& get() { return value_; }
    T* operator->() { return &value_; }

private:
    T value_{};
};

#else

#include <memory>

namespace win32 {
// The calling thread's process's instance for `key`, made by `make` on first use.
void* processLocalInstance(const void* key, std::shared_ptr<void> (*make)());
}  // namespace win32

template <class T>
class ProcessLocal {
public:
    ProcessLocal() = default;
    ProcessLocal(const ProcessLocal&) = delete;
    ProcessLocal& operator=(const ProcessLocal&) = delete;

    T& get() { return *static_cast<T*>(win32::processLocalInstance(this, &make)); }
    T* operator->() { return &get(); }

private:
    static std::shared_ptr<void> make() { return std::make_shared<T>(); }
};

#endif
